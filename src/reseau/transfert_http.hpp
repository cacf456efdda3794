#pragma once
// One HTTP POST on a libcurl handle: its body (multipart fields, JSON or nothing), its bearer
// token, the trust placed in the server, its time-outs, and what comes back (status, headers,
// body). A driver (PiloteMulti) moves it forward.
//
// The time-out bounds the connection set-up and each wait for data, never the whole exchange:
// a large upload or download that keeps moving is not cut.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commun/probleme.hpp"
#include "crypto/octets.hpp"

namespace olvex {

// Largest answer body taken by default.
inline constexpr std::size_t kLimiteTailleReponse = 52428800;

// A body larger than the limit (httpCorpsReponseDepasseLimite).
ErreurSecurite erreurCorpsTropGrand(std::size_t iLimite);

using EntetesHttp = std::vector<std::pair<std::string, std::string>>;

// A field's value: owned text, or borrowed bytes that must outlive the exchange.
class ContenuChamp {
public:
    ContenuChamp(std::string iTexte) : mContenu(std::move(iTexte)) {}
    ContenuChamp(const char* iTexte) : mContenu(std::string(iTexte)) {}
    ContenuChamp(VueOctets iOctets) : mContenu(iOctets) {}

    VueOctets vue() const;

private:
    std::variant<std::string, VueOctets> mContenu;
};

// One part of a multipart/form-data body; its name is also its file name.
struct Champ {
    std::string nom;
    ContenuChamp contenu;
};
using ChampsRequete = std::vector<Champ>;

// Sets "Authorization: Bearer <token>" on a request.
class AuthentificationJWT {
public:
    explicit AuthentificationJWT(std::string iJeton) : mJeton(std::move(iJeton)) {}
    curl_slist* appliquer(curl_slist* ioEntetes) const;
    bool operator==(const AuthentificationJWT&) const = default;

private:
    std::string mJeton;
};

// HTTPS trusted through a private authority only: its certificate (PEM text, given to TLS from
// memory, never through a file) is the single trust anchor, and the server's certificate must
// carry the expected name (the URL's host when none).
struct AdaptateurCertifPrive {
    std::string certAC;
    std::optional<std::string> nomCertDest;
};

struct RequeteHttp {
    std::string url;
    // Sent as multipart/form-data when not empty; otherwise the JSON text when given; otherwise
    // the body is empty.
    ChampsRequete champs;
    std::optional<std::string> json;
    std::optional<AuthentificationJWT> authentification;
    double echeance = 60.0;
    std::optional<AdaptateurCertifPrive> certifPrive;
    // Whether the request may reuse a kept connection and leave its own open. Only a driver that
    // binds each destination to one trust may set it: a connection checked against one expected
    // certificate name must never carry a request that expects another.
    bool connexionDurable = false;
};

enum class NatureEchec {
    connexion,          // refused, unreachable, name not resolved, or broken during the exchange
    echeanceConnexion,  // the connection was not set up in time
    echeanceLecture,    // the server stopped sending, or never answered
    autre,              // TLS, certificate, malformed URL …
};

// A failure of the HTTP client, before it is turned into an error of the error model.
class EchecTransport : public std::runtime_error {
public:
    EchecTransport(NatureEchec iNature, bool iAvantEnvoi, const std::string& iMessage)
        : std::runtime_error(iMessage), mNature(iNature), mAvantEnvoi(iAvantEnvoi) {}

    NatureEchec accNature() const { return mNature; }
    // True when no byte of the request was sent: trying again cannot do anything twice.
    bool accAvantEnvoi() const { return mAvantEnvoi; }

private:
    NatureEchec mNature;
    bool mAvantEnvoi;
};

// Sends libcurl's wire-level trace (headers and connection events, never bodies, the
// Authorization header masked) to the debug log. Off unless switched on.
void activerLogsRequete(bool iActif = true);

class TransfertHttp {
public:
    // `iRequete` must outlive the transfer. With `iFlux` a reader pulls the body (the transfer
    // pauses while unread data piles up); otherwise the body is kept whole, up to `iLimiteCorps`.
    TransfertHttp(const RequeteHttp& iRequete, bool iFlux, std::size_t iLimiteCorps = kLimiteTailleReponse);
    ~TransfertHttp();
    TransfertHttp(const TransfertHttp&) = delete;
    TransfertHttp& operator=(const TransfertHttp&) = delete;

    CURL* poignee() const { return mPoignee; }
    // The driver holding the handle, removed from it when the transfer ends its life.
    void attacher(CURLM* iMulti) { mMulti = iMulti; }

    // Called by the driver once libcurl is done with the transfer.
    void terminer(CURLcode iCode);
    bool termine() const { return mTermine; }
    // The failure of a finished transfer, if any (EchecTransport, or an error of the error model).
    std::exception_ptr echec() const { return mEchec; }
    // For an EchecTransport: whether nothing had been sent.
    bool echecAvantEnvoi() const { return mAvantEnvoi; }

    // Status and headers of the final answer (interim 1xx answers are skipped).
    bool entetesRecus() const { return mEntetesRecus; }
    int status() const { return mStatus; }
    const EntetesHttp& entetes() const { return mEntetes; }

    // Body bytes received and not taken yet.
    std::string& tampon() { return mTampon; }
    // While a destination is set, body bytes go straight into it.
    void definirDestination(std::span<std::byte> iDestination);
    std::size_t oterDestination();
    bool destinationPleine() const { return mRecusDestination == mDestination.size(); }
    // A wait for data starts now: resumes a paused transfer.
    void debutAttente();
    // After this the request body is never read again (its borrowed bytes may go).
    void libererCorpsRequete() { mCorpsLibere = true; }
    // The last time the server sent something or took bytes of the request; none yet.
    std::optional<std::chrono::steady_clock::time_point> derniereVie() const { return mDerniereVie; }

private:
    struct SourceChamp {
        VueOctets vue;
        std::size_t position = 0;
        const bool* libere = nullptr;
    };

    static size_t rappelEntete(char* iDonnees, size_t iTaille, size_t iNombre, void* iMoi);
    static size_t rappelEcriture(char* iDonnees, size_t iTaille, size_t iNombre, void* iMoi);
    static int rappelProgression(void* iMoi, curl_off_t, curl_off_t, curl_off_t, curl_off_t iEnvoyes);
    static int rappelConnecte(void* iMoi, char*, char*, int, int);
    static size_t rappelLectureChamp(char* oTampon, size_t iTaille, size_t iNombre, void* iSource);
    static int rappelPositionChamp(void* iSource, curl_off_t iPosition, int iOrigine);
    static CURLcode rappelContexteSsl(CURL*, void* iContexte, void* iNom);

    void liberer();
    void configurerCorps(const RequeteHttp& iRequete);
    void configurerConfiance(const RequeteHttp& iRequete);
    void recevoirEntete(std::string_view iLigne);
    size_t recevoirCorps(std::string_view iDonnees);
    int verifierAttente(curl_off_t iEnvoyes);
    void marquerActivite() { mDerniereActivite = std::chrono::steady_clock::now(); }
    void marquerVie() {
        marquerActivite();
        mDerniereVie = mDerniereActivite;
    }

    CURL* mPoignee = nullptr;
    CURLM* mMulti = nullptr;
    curl_mime* mMime = nullptr;
    curl_slist* mEntetesRequete = nullptr;
    std::vector<SourceChamp> mSources;
    std::string mNomCertDest;
    std::string mCheminAC;
    char mErreurCurl[CURL_ERROR_SIZE] = {};

    bool mFlux;
    std::size_t mLimiteCorps;
    std::chrono::duration<double> mEcheance;

    bool mCorpsLibere = false;
    bool mConnecte = false;
    bool mEnPause = false;
    bool mEcheanceLecture = false;
    bool mCorpsTropGrand = false;
    curl_off_t mEnvoyes = 0;
    std::chrono::steady_clock::time_point mDerniereActivite;
    std::optional<std::chrono::steady_clock::time_point> mDerniereVie;

    bool mEntetesRecus = false;
    int mStatus = 0;
    EntetesHttp mEntetes;
    std::string mTampon;
    std::span<std::byte> mDestination;
    std::size_t mRecusDestination = 0;

    bool mTermine = false;
    bool mAvantEnvoi = false;
    std::exception_ptr mEchec;
};

}  // namespace olvex
