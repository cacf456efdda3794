/*
 * Runs one HTTP POST on a libcurl easy handle: the constructor sets the options, then libcurl
 * calls back into the object while a driver moves the transfer forward. Header lines build the
 * status and the header list, body bytes fill the caller's destination and then a buffer, and the
 * progress callback enforces the wait time-out. A callback that stops the transfer leaves a flag
 * behind, which terminer reads to turn libcurl's bare result code into the stored exception. Field
 * bytes and JSON text are lent to libcurl, not copied, so they must stay in place while the
 * transfer may read them.
 */
#include "reseau/transfert_http.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "reseau/politique_tls.hpp"

namespace olvex {
namespace {

// Unread streamed data held before the transfer pauses.
constexpr std::size_t kSeuilPause = 262144;
// Longest part of a trace line kept, in bytes, the direction mark not counted.
constexpr std::size_t kLongueurMaxLigneTrace = 1000;
// Declared long because curl_easy_setopt is variadic: it reads these options as a long, and an int
// would not be converted.
constexpr long kTailleTamponCurl = 512 * 1024;

// Read once by the constructor of each transfer, so switching it affects the transfers built
// afterwards and not those under way.
std::atomic<bool> gLogsRequete{false};

// If the initialisation throws, call_once leaves its flag unset, so the next transfer tries again
// instead of running on an uninitialised library.
void initialiserCurl() {
    static std::once_flag fait;
    std::call_once(fait, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw ErreurFatale({.titre = "La bibliothèque HTTP n'a pas pu être initialisée."});
    });
}

// Returns a view into the argument, with no copy, so it must not outlive the text it was given.
// Text made only of blanks gives an empty view.
std::string_view sansBlancs(std::string_view iTexte) {
    const auto debut = iTexte.find_first_not_of(" \t\r\n");
    if (debut == std::string_view::npos) return {};
    const auto fin = iTexte.find_last_not_of(" \t\r\n");
    return iTexte.substr(debut, fin - debut + 1);
}

// libcurl gives a pointer and a size, with no terminating zero, hence the explicit length. It
// expects 0 back from this callback.
int rappelDebug(CURL*, curl_infotype iType, char* iDonnees, size_t iTaille, void*) {
    const char* sens = nullptr;
    switch (iType) {
        case CURLINFO_TEXT: sens = "*"; break;
        case CURLINFO_HEADER_IN: sens = "<"; break;
        case CURLINFO_HEADER_OUT: sens = ">"; break;
        default: return 0;  // bodies and TLS records: never traced
    }
    // One call may carry several lines, as the request headers do. They are split so that the test
    // on the Authorization header sees the start of each one.
    for (const auto& brute : decouper(std::string_view(iDonnees, iTaille), '\n')) {
        std::string_view ligne = sansBlancs(brute);
        if (ligne.empty()) continue;
        // "authorization:" is 14 characters long. The comparison ignores case, and the whole line
        // is replaced before it is cut and traced.
        if (ligne.size() >= 14 && egalSansCasse(ligne.substr(0, 14), "authorization:")) ligne = "Authorization: ********";
        TRACE_DEBUG("{} {}", sens, ligne.substr(0, kLongueurMaxLigneTrace));
    }
    return 0;
}

// The first Content-Length found decides. The value must be digits to its very end: "120" gives
// 120, while "120, 120", an empty value or a number too large for size_t gives nothing. The result
// only sizes a reservation, so having none costs speed and not correctness.
std::optional<std::size_t> longueurAnnoncee(const EntetesHttp& iEntetes) {
    for (const auto& [nom, valeur] : iEntetes) {
        if (!egalSansCasse(nom, "Content-Length")) continue;
        std::size_t oLongueur = 0;
        const auto* fin = valeur.data() + valeur.size();
        const auto [p, erreur] = std::from_chars(valeur.data(), fin, oLongueur);
        if (erreur == std::errc() && p == fin) return oLongueur;
        return std::nullopt;
    }
    return std::nullopt;
}

// Turns a refused option into a fatal error that names it. In the constructor, the catch block
// then frees what was already built.
void verifierCurl(CURLcode iCode, std::string_view iOption) {
    if (iCode != CURLE_OK)
        throw ErreurFatale({.titre = "Une option de la bibliothèque HTTP a été refusée.",
                            .privees = Json{{"option", iOption}, {"erreur", curl_easy_strerror(iCode)}}});
}

}  // namespace

// The view points into this object's own string or at the borrowed bytes. For owned text it is
// valid only while the object stays where it is: a short string may live inside the object, and
// moving it would leave the view dangling.
VueOctets ContenuChamp::vue() const {
    if (const auto* texte = std::get_if<std::string>(&mContenu)) return vueOctets(*texte);
    return std::get<VueOctets>(mContenu);
}

// curl_slist_append copies the text, so the local string may go. When it fails it leaves the given
// list untouched and still owned by the caller, which frees it after the exception.
curl_slist* AuthentificationJWT::appliquer(curl_slist* ioEntetes) const {
    const std::string entete = "Authorization: Bearer " + mJeton;
    curl_slist* oEntetes = curl_slist_append(ioEntetes, entete.c_str());
    if (!oEntetes) throw std::bad_alloc();
    return oEntetes;
}

void activerLogsRequete(bool iActif) { gLogsRequete = iActif; }

// The wait limit is kept at 1 ms or more, so a zero or negative time-out does not make the first
// check fail at once.
TransfertHttp::TransfertHttp(const RequeteHttp& iRequete, bool iFlux, std::size_t iLimiteCorps)
    : mFlux(iFlux), mLimiteCorps(iLimiteCorps), mEcheance(std::max(iRequete.echeance, 0.001)) {
    initialiserCurl();
    mPoignee = curl_easy_init();
    if (!mPoignee) throw std::bad_alloc();
    try {
        CURL* h = mPoignee;
        verifierCurl(curl_easy_setopt(h, CURLOPT_URL, iRequete.url.c_str()), "url");
        // libcurl knows many other schemes, such as file and ftp; a URL using one of them is
        // refused.
        verifierCurl(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), "protocoles");
        // A 3xx answer is handed back as it is, and the token and body are not sent on to another
        // address.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its time-outs, which would disturb a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // libcurl writes into this buffer until the handle is cleaned up, which is why it is a
        // member. This address, like the `this` given to the callbacks, would be wrong in a copy:
        // the class cannot be copied.
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, mErreurCurl);
        // Lets code that holds only the easy handle find this object again, through
        // CURLINFO_PRIVATE.
        curl_easy_setopt(h, CURLOPT_PRIVATE, this);

        // In milliseconds, and at least 1, because libcurl reads 0 as its own default of 300
        // seconds. A time-out of 2.5 gives 2500, and 0.0004 gives 1 instead of being cut to 0.
        const auto echeanceMs = static_cast<long>(std::max(1.0, iRequete.echeance * 1000.0));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, echeanceMs);
        // Despite its name this option must be 0 for the progress callback to run, and the wait
        // time-out depends on that callback.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TransfertHttp::rappelProgression);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
        // Runs once the connection is ready and before the request is sent, the moment when the
        // wait time-out takes over from the connection time-out.
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &TransfertHttp::rappelConnecte);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, this);

        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TransfertHttp::rappelEntete);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TransfertHttp::rappelEcriture);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);

        // Both options go together: libcurl calls the debug function only in verbose mode.
        if (gLogsRequete) {
            curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
            curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &rappelDebug);
        }

        // Blocks of megabytes pass in large steps: the defaults (16 and 64 KiB) cost one callback,
        // one poll and one socket call per few TLS records.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kTailleTamponCurl);
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kTailleTamponCurl);

        // No "100-continue" round trip before large bodies.
        mEntetesRequete = curl_slist_append(mEntetesRequete, "Expect:");
        if (iRequete.authentification) mEntetesRequete = iRequete.authentification->appliquer(mEntetesRequete);
        configurerCorps(iRequete);
        // Set after the body, which may add a Content-Type line. libcurl keeps the pointer without
        // copying the list, so the list has to live as long as the handle uses it.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, mEntetesRequete);
        configurerConfiance(iRequete);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handle, the
        // form and the header list are released here.
        liberer();
        throw;
    }
}

TransfertHttp::~TransfertHttp() { liberer(); }

// The order matters: the handle leaves its multi handle before it is cleaned up, and the form and
// headers it refers to go last. The pointers are reset, so a second call does nothing.
void TransfertHttp::liberer() {
    if (mPoignee) {
        if (mMulti) curl_multi_remove_handle(mMulti, mPoignee);
        curl_easy_cleanup(mPoignee);
        mPoignee = nullptr;
    }
    curl_mime_free(mMime);
    mMime = nullptr;
    curl_slist_free_all(mEntetesRequete);
    mEntetesRequete = nullptr;
}

void TransfertHttp::configurerCorps(const RequeteHttp& iRequete) {
    CURL* h = mPoignee;
    if (!iRequete.champs.empty()) {
        mMime = curl_mime_init(h);
        if (!mMime) throw std::bad_alloc();
        // libcurl keeps the address of each source as its callback argument. Without room reserved
        // for all the fields, a growing vector would move the earlier ones and leave those
        // addresses dangling.
        mSources.reserve(iRequete.champs.size());
        for (const auto& champ : iRequete.champs) {
            curl_mimepart* partie = curl_mime_addpart(mMime);
            if (!partie) throw std::bad_alloc();
            verifierCurl(curl_mime_name(partie, champ.nom.c_str()), "nom de champ");
            verifierCurl(curl_mime_filename(partie, champ.nom.c_str()), "nom de fichier");
            // The bytes are read where they are, never copied into the form.
            auto& source = mSources.emplace_back(SourceChamp{champ.contenu.vue(), 0, &mCorpsLibere});
            // Giving the size up front lets libcurl compute the length of the whole form and
            // announce it.
            verifierCurl(curl_mime_data_cb(partie, static_cast<curl_off_t>(source.vue.size()),
                                           &TransfertHttp::rappelLectureChamp, &TransfertHttp::rappelPositionChamp,
                                           nullptr, &source),
                         "contenu de champ");
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mMime);
    } else if (iRequete.json) {
        // With the size given, libcurl does not search the text for a terminating zero.
        // CURLOPT_POSTFIELDS keeps the pointer without copying, one reason why the request must
        // outlive the transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(iRequete.json->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, iRequete.json->c_str());
        mEntetesRequete = curl_slist_append(mEntetesRequete, "Content-Type: application/json");
    } else {
        // The explicit size of 0 is what makes an empty POST; without it libcurl could turn to the
        // read callback for a body.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
}

void TransfertHttp::configurerConfiance(const RequeteHttp& iRequete) {
    CURL* h = mPoignee;
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 is the full check: the certificate must carry the host name of the URL.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Sets the lowest version accepted, so TLS 1.3 is still negotiated when both sides have it.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    verifierCurl(curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, std::string(kSuitesTls12).c_str()), "suites TLS");
    verifierCurl(curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, std::string(kSuitesTls13).c_str()), "suites TLS");
    if (iRequete.certifPrive) {
        const auto& contenu = iRequete.certifPrive->certAC;
        // curl_blob takes a pointer to non-const data, hence the cast. With the copy flag libcurl
        // keeps its own bytes, so this local structure may go.
        curl_blob autorite{.data = const_cast<char*>(contenu.data()), .len = contenu.size(), .flags = CURL_BLOB_COPY};
        // No file as well: the built-in bundle must not be trusted beside the authority.
        verifierCurl(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr), "autorité");
        verifierCurl(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &autorite), "autorité");
        // Also drops the directory of authorities, which libcurl would otherwise consult beside
        // the blob.
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        // 0 keeps the certificate store from being cached between transfers.
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        // A resumed session would skip the name check of this request; so would a kept
        // connection, unless its driver binds it to this request's trust.
        curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        // Both directions are closed: the first option refuses a connection that is already open,
        // the second keeps this one from serving a later request.
        if (!iRequete.connexionDurable) {
            curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        }
        if (iRequete.certifPrive->nomCertDest) {
            // OpenSSL checks the expected name during the handshake, in place of the URL's host.
            mNomCertDest = *iRequete.certifPrive->nomCertDest;
            // libcurl's comparison with the URL's host is off because the certificate is expected
            // to carry another name. The peer check set above stays on: it is what makes a failed
            // verification in OpenSSL end the handshake.
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
            verifierCurl(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &TransfertHttp::rappelContexteSsl),
                         "contexte TLS");
            // libcurl keeps this address until the handshake, so it points to the member and not
            // to a local copy.
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &mNomCertDest);
        }
    } else if (auto bundle = Environnement::lire(Environnement::kBundleAC); bundle && !bundle->empty()) {
        // Reached only when no private authority is given and the variable is set and not empty;
        // otherwise libcurl's default authorities apply.
        mCheminAC = *bundle;
        verifierCurl(curl_easy_setopt(h, CURLOPT_CAINFO, mCheminAC.c_str()), "autorité");
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
}

// Called before the handshake, when the TLS context is ready. The parameters still belong to the
// context and are not freed here, while OpenSSL copies the name. A result other than CURLE_OK ends
// the connection attempt.
CURLcode TransfertHttp::rappelContexteSsl(CURL*, void* iContexte, void* iNom) {
    const auto& nom = *static_cast<const std::string*>(iNom);
    X509_VERIFY_PARAM* parametres = SSL_CTX_get0_param(static_cast<SSL_CTX*>(iContexte));
    if (X509_VERIFY_PARAM_set1_host(parametres, nom.c_str(), nom.size()) != 1) return CURLE_SSL_CERTPROBLEM;
    return CURLE_OK;
}

// Copies what fits and moves the position on. With 10 bytes left and room for 4, successive calls
// return 4, 4, 2, then 0, which libcurl takes as the end of the field.
size_t TransfertHttp::rappelLectureChamp(char* oTampon, size_t iTaille, size_t iNombre, void* iSource) {
    auto& source = *static_cast<SourceChamp*>(iSource);
    // Tested before the bytes are touched: once the body is released its borrowed memory may be
    // gone, yet libcurl can still ask for it, for example to send a request again.
    if (*source.libere) return CURL_READFUNC_ABORT;
    const std::size_t n = std::min(iTaille * iNombre, source.vue.size() - source.position);
    std::memcpy(oTampon, source.vue.data() + source.position, n);
    source.position += n;
    return n;
}

// Lets libcurl rewind a field when it has to send the body again. Only absolute positions are
// accepted, from 0 up to and including the size, so the subtraction in rappelLectureChamp cannot
// wrap.
int TransfertHttp::rappelPositionChamp(void* iSource, curl_off_t iPosition, int iOrigine) {
    auto& source = *static_cast<SourceChamp*>(iSource);
    if (iOrigine != SEEK_SET || iPosition < 0 || static_cast<std::size_t>(iPosition) > source.vue.size())
        return CURL_SEEKFUNC_CANTSEEK;
    source.position = static_cast<std::size_t>(iPosition);
    return CURL_SEEKFUNC_OK;
}

// Starts the clock of the wait time-out. It marks activity but not life, since the server has not
// answered anything yet, so derniereVie stays empty.
int TransfertHttp::rappelConnecte(void* iMoi, char*, char*, int, int) {
    auto& moi = *static_cast<TransfertHttp*>(iMoi);
    moi.mConnecte = true;
    moi.marquerActivite();
    return CURL_PREREQFUNC_OK;
}

// Each call brings one header line. Returning a number other than the size received would make
// libcurl fail the transfer.
size_t TransfertHttp::rappelEntete(char* iDonnees, size_t iTaille, size_t iNombre, void* iMoi) {
    static_cast<TransfertHttp*>(iMoi)->recevoirEntete(std::string_view(iDonnees, iTaille * iNombre));
    return iTaille * iNombre;
}

// For "HTTP/1.1 100 Continue", an empty line, then "HTTP/1.1 200 OK", the first empty line is
// ignored because 100 is below 200; the one that ends the second block marks the headers as
// received.
void TransfertHttp::recevoirEntete(std::string_view iLigne) {
    marquerVie();
    const std::string_view ligne = sansBlancs(iLigne);
    if (ligne.starts_with("HTTP/")) {
        // A new answer begins (after an interim one): only the last is kept.
        mEntetes.clear();
        mEntetesRecus = false;
        mStatus = 0;
        const auto espace = ligne.find(' ');
        if (espace != std::string_view::npos) {
            // "HTTP/1.1 200 OK" gives "200 OK" after the space, then "200". A code that is not a
            // number leaves the status at 0, so the headers are not marked as received.
            const auto code = sansBlancs(ligne.substr(espace + 1)).substr(0, 3);
            std::from_chars(code.data(), code.data() + code.size(), mStatus);
        }
        return;
    }
    if (ligne.empty()) {
        // Only a final status counts. The reservation below is capped at the body limit, so an
        // announced length of any size cannot ask for more than that.
        if (mStatus >= 200) {
            mEntetesRecus = true;
            // A body read whole is received in one allocation instead of growing by copies.
            if (!mFlux)
                if (const auto longueur = longueurAnnoncee(mEntetes)) mTampon.reserve(std::min(*longueur, mLimiteCorps));
        }
        return;
    }
    // Only the first colon separates name and value: "Date: 10:20" keeps "10:20" as its value. A
    // line without a colon is dropped.
    const auto deuxPoints = ligne.find(':');
    if (deuxPoints == std::string_view::npos) return;
    mEntetes.emplace_back(std::string(sansBlancs(ligne.substr(0, deuxPoints))),
                          std::string(sansBlancs(ligne.substr(deuxPoints + 1))));
}

size_t TransfertHttp::rappelEcriture(char* iDonnees, size_t iTaille, size_t iNombre, void* iMoi) {
    return static_cast<TransfertHttp*>(iMoi)->recevoirCorps(std::string_view(iDonnees, iTaille * iNombre));
}

// The return value steers libcurl: the full size means the block was taken, the pause code makes
// it keep the block and deliver it again later, and another value fails the transfer. With 100
// bytes of room in the destination, a block of 250 puts 100 there and 150 in the buffer.
size_t TransfertHttp::recevoirCorps(std::string_view iDonnees) {
    marquerVie();
    std::size_t pris = 0;
    // The destination is used only while the buffer is empty; otherwise new bytes would overtake
    // older ones not read yet.
    if (mTampon.empty() && mRecusDestination < mDestination.size()) {
        pris = std::min(iDonnees.size(), mDestination.size() - mRecusDestination);
        std::memcpy(mDestination.data() + mRecusDestination, iDonnees.data(), pris);
        mRecusDestination += pris;
    }
    const std::string_view reste = iDonnees.substr(pris);
    if (reste.empty()) return iDonnees.size();
    if (mFlux) {
        // No pause once part of the block has gone to the destination: libcurl would deliver the
        // whole block again and those bytes would count twice. The size is tested before the block
        // is added, so the buffer may pass the threshold by one block.
        if (pris == 0 && mTampon.size() >= kSeuilPause) {
            mEnPause = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    } else if (mTampon.size() + reste.size() > mLimiteCorps) {
        // Returning 0 ends the transfer with a plain write error; the flag lets terminer report
        // the limit instead. With a limit of 100 and 60 bytes held, a block of 40 passes and one
        // of 41 does not.
        mCorpsTropGrand = true;
        return 0;
    }
    mTampon.append(reste);
    return iDonnees.size();
}

int TransfertHttp::rappelProgression(void* iMoi, curl_off_t, curl_off_t, curl_off_t, curl_off_t iEnvoyes) {
    return static_cast<TransfertHttp*>(iMoi)->verifierAttente(iEnvoyes);
}

// A result other than 0 makes libcurl abort. Progress on the upload is seen here through the count
// of bytes sent, while received data resets the clock in recevoirEntete and recevoirCorps.
int TransfertHttp::verifierAttente(curl_off_t iEnvoyes) {
    // Before the connection is up the connection time-out applies; while paused nobody reads.
    if (!mConnecte || mEnPause) return 0;
    if (iEnvoyes != mEnvoyes) {
        mEnvoyes = iEnvoyes;
        marquerVie();
        return 0;
    }
    if (std::chrono::steady_clock::now() - mDerniereActivite > mEcheance) {
        // libcurl will only report an abort by callback, so the flag is what tells terminer that
        // it was a time-out.
        mEcheanceLecture = true;
        return 1;
    }
    return 0;
}

// The memory stays the caller's and must remain valid until oterDestination. Bytes already in the
// buffer are not moved into it, and while they remain nothing is written to the destination.
void TransfertHttp::definirDestination(std::span<std::byte> iDestination) {
    mDestination = iDestination;
    mRecusDestination = 0;
}

// Returns how many bytes were written, then forgets the memory so that later blocks go to the
// buffer.
std::size_t TransfertHttp::oterDestination() {
    const std::size_t oRecus = mRecusDestination;
    mDestination = {};
    mRecusDestination = 0;
    return oRecus;
}

void TransfertHttp::debutAttente() {
    // The clock restarts here so that the time the reader spent elsewhere is not charged to the
    // server.
    marquerActivite();
    if (mEnPause && !mTermine) {
        // Cleared before the call, because curl_easy_pause may deliver the held block at once and
        // recevoirCorps may pause again. Clearing it afterwards would erase that new pause.
        mEnPause = false;
        curl_easy_pause(mPoignee, CURLPAUSE_CONT);
    }
}

void TransfertHttp::terminer(CURLcode iCode) {
    mTermine = true;
    // A transfer can succeed for libcurl without a usable status line; without final headers it is
    // recorded as a failure.
    if (iCode == CURLE_OK) {
        if (!mEntetesRecus)
            mEchec = std::make_exception_ptr(EchecTransport(NatureEchec::autre, false, "réponse sans en-têtes"));
        return;
    }
    // Tested before the code is classified, since libcurl only knows that the write callback
    // refused the data.
    if (mCorpsTropGrand) {
        mEchec = std::make_exception_ptr(erreurCorpsTropGrand(mLimiteCorps));
        return;
    }
    long envoyes = 0;
    curl_easy_getinfo(mPoignee, CURLINFO_REQUEST_SIZE, &envoyes);
    // A request written on a kept connection that its server had closed is sent again by libcurl
    // on a new one; when that one cannot be made, the server received nothing either.
    mAvantEnvoi = envoyes == 0 || iCode == CURLE_COULDNT_CONNECT || iCode == CURLE_COULDNT_RESOLVE_HOST ||
                  iCode == CURLE_COULDNT_RESOLVE_PROXY;

    NatureEchec nature = NatureEchec::autre;
    // Tested before the code, which in this case only says that a callback aborted the transfer.
    if (mEcheanceLecture) {
        nature = NatureEchec::echeanceLecture;
    } else {
        switch (iCode) {
            // No overall time limit is set: a time-out can only be the connection's.
            case CURLE_OPERATION_TIMEDOUT: nature = NatureEchec::echeanceConnexion; break;
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE: nature = NatureEchec::connexion; break;
            default: break;
        }
    }
    std::string message = curl_easy_strerror(iCode);
    // The buffer often holds more detail than the general text for the code, and stays empty when
    // libcurl had nothing to add.
    if (mErreurCurl[0] != '\0') message += std::string(" : ") + mErreurCurl;
    mEchec = std::make_exception_ptr(EchecTransport(nature, mAvantEnvoi, message));
}

ErreurSecurite erreurCorpsTropGrand(std::size_t iLimite) {
    return ErreurSecurite({.titre = "Le corps de la réponse dépasse la limite",
                           .publiques = Json{{"limite", iLimite}},
                           .specialisation = CodeErreur::httpCorpsReponseDepasseLimite});
}

}  // namespace olvex
