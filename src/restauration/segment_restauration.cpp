/*
 * Fetches the blocks of a segment from the storage targets, rebuilds the segment, decrypts and
 * decompresses it, then hands it to the restore's output. The segment object carries the state
 * from step to step: the download fills its blocks, consolidation replaces them with one binary,
 * decryption and decompression swap that binary for their result, and the output step moves it
 * out. The order matters, since a step works on what the previous one left. The pivot client is
 * the other way in: it receives the binary from the central server, without blocks, and then
 * applies the same decryption and decompression.
 */
#include "restauration/segment_restauration.hpp"

#include <zlib.h>

#include <chrono>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/reserve_octets.hpp"
#include "commun/role.hpp"
#include "commun/texte_erreur.hpp"
#include "commun/traces.hpp"
#include "crypto/codec_fernet.hpp"
#include "crypto/condensat.hpp"
#include "crypto/formats_chiffrement.hpp"
#include "crypto/serialisation.hpp"
#include "reseau/client_http.hpp"
#include "reseau/envoi_http.hpp"
#include "reseau/routes.hpp"
#include "reseau/sentinelle_http.hpp"
#include "restauration/erreurs_restauration.hpp"
#include "sauvegarde/code_effacement.hpp"

namespace olvex {

namespace {

// A missing key and a null both give an empty string, so callers test absence with empty(). A
// value of another type makes the JSON library throw.
std::string texteOuVide(const Json& iDict, const char* iCle) {
    const auto it = iDict.find(iCle);
    return it == iDict.end() || it->is_null() ? std::string() : it->get<std::string>();
}

std::string hote(const Json& iBloc) {
    const std::string adresse = iBloc.at("adresse").get<std::string>();
    const bool ipv6 = adresse.find(':') != std::string::npos;
    return "https://" + (ipv6 ? "[" + adresse + "]" : adresse) + ":" +
           std::to_string(iBloc.at("port_stockage").get<std::int64_t>());
}

}  // namespace

// A non-string identifier is given as its JSON text, so the number 42 becomes "42". This form
// serves messages; the pivot request sends the raw JSON value instead.
std::string SegmentRestauration::accId() const {
    const auto it = mMetadonnees.find("id");
    if (it == mMetadonnees.end()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string SegmentRestauration::accCondensat() const { return texteOuVide(mMetadonnees, "condensat"); }

// Throws when there is no binary, so a step run before consolidation, or after the binary was
// taken out, stops here instead of working on nothing.
const Octets& SegmentRestauration::accBinaire() const {
    if (!mBinaire) throw ErreurFatale({.titre = "Le segment ne possède pas de binaire."});
    return *mBinaire;
}

// Setting the binary also drops the blocks and frees their memory. Views into the blocks are
// dangling from then on.
void SegmentRestauration::affecterBinaire(Octets iOctets) {
    mBinaire = std::move(iOctets);
    mBlocs.reset();
}

// The call to accBinaire is there for its check. The reset is needed because a moved-from optional
// still counts as filled: without it a second extraction would pass off a moved-from buffer as the
// segment.
Octets SegmentRestauration::extraireBinaire() {
    accBinaire();
    Octets oOctets = std::move(*mBinaire);
    mBinaire.reset();
    return oOctets;
}

namespace {

// Longest pause between two passes of the collecting loop. A silent target produces no event, so
// the loop has to look again by itself to notice the silence.
constexpr auto kTourCollecte = std::chrono::milliseconds(100);

// A block is requested at most once: it goes from nonDemande to enCours, then to obtenu or echoue.
// A doubtful block stays enCours, as its answer may still arrive.
enum class EtatBloc { nonDemande, enCours, obtenu, echoue };

// The requests started together for some blocks of the segment: entry j of the batch is block
// blocs[j].
struct Vague {
    LotEnvoi lot;
    std::vector<std::size_t> blocs;
};

// For messages and traces only; unlike in hote, an IPv6 address gets no brackets here.
std::string origineBloc(const Json& iBloc) {
    return iBloc.at("adresse").get<std::string>() + ":" + std::to_string(iBloc.at("port_stockage").get<std::int64_t>());
}

std::string libelleCible(const Json& iBloc) {
    return iBloc.at("id_cible").get<std::string>() + " (" + origineBloc(iBloc) + ")";
}

// The block's bytes once the answer is checked.
std::string blocVerifie(std::future<ReponseHttp>& ioResultat, const Json& iBloc) {
    // The future is read inside the sentinel's call, so a failed request, rethrown by get(), and a
    // bad status take the same path. A future yields its result once: the caller must move the
    // block out of enCours whatever the outcome.
    const Json registre = Json::object();
    const SentinelleHTTP sentinelle(registre, "");
    ReponseHttp reponse = sentinelle.executer([&] {
        ReponseHttp oReponse = ioResultat.get();
        verifierStatutReponse(oReponse, registre, "Échec de la récupération d'un bloc.");
        return oReponse;
    });
    // This is a view of the answer's body, which is why the body is moved out only at the return,
    // after the checks. A block with a wrong digest or size must be refused here: it then counts
    // as failed and another can replace it, whereas the decoder would mix it into the whole
    // segment.
    const auto octets = vueOctets(reponse.corps);
    const std::string recu = CondensatDonnees.condensatTxt(octets);
    if (recu != texteOuVide(iBloc, "condensat") ||
        static_cast<std::int64_t>(octets.size()) != iBloc.at("taille").get<std::int64_t>())
        throw ErreurTraitement({.titre = "Bloc invalide reçu",
                                .details = "Le condensat ou la taille du bloc reçu ne correspond pas à ce qui est attendu.",
                                .privees = Json{{"condensat_recu", recu}, {"taille_recue", octets.size()}},
                                .specialisation = CodeErreur::restaurationBlocInvalide});
    return std::move(reponse.corps);
}

std::string raisonEchec(const std::exception& iErreur) {
    if (const auto* probleme = dynamic_cast<const Probleme*>(&iErreur)) return probleme->accTitre();
    return iErreur.what();
}

}  // namespace

// Collects blocks until k of them are valid or none can come any more. Having too few is not an
// error here: the missing entries stay empty and _consoliderBlocs decides. Absent block details or
// an absent storage authority certificate do throw, before anything is requested.
void TelechargementSegment::executer(SegmentRestauration& ioSegment, const RegistreSignatures& iRegistre,
                                     EtatCibles* ioCibles, Canal* ioCanal) {
    const Json& meta = ioSegment.accMetadonnees();
    const auto itBlocs = meta.find("blocs");
    if (itBlocs == meta.end() || !itBlocs->is_array())
        throw ErreurTraitement({.titre = "Les blocs ne sont pas détaillés dans les métadonnées",
                                .details = "Il est possible que le mode pivot soit activé côté SC mais pas côté Olvex."});
    const Json& blocs = *itBlocs;
    const auto certificat = iRegistre.accCert(PSM::AC, TexteJeton(Role::authoriteStockage));
    if (!certificat)
        throw ErreurConfiguration({.titre = "Le certificat de l'autorité de stockage est absent.",
                                   .details = "L'agent doit être lié à nouveau pour obtenir le certificat de "
                                              "l'autorité qui signe les certificats des cibles de stockage."});
    // When the caller passes its own target state, failures seen on this segment are still known
    // for the next ones; otherwise the knowledge lasts for this call.
    EtatCibles ciblesSegment;
    EtatCibles& cibles = ioCibles ? *ioCibles : ciblesSegment;
    const auto signaler = [&](std::optional<std::string> iMessage) {
        if (iMessage && ioCanal) ioCanal->msg(*iMessage);
    };
    const std::size_t m = blocs.size();
    // m is the number of blocks, p the parity ones and k the number to obtain: m = 12 and p = 4
    // give k = 8. A parity that is absent or not an integer counts as 0, hence k = m.
    const auto parite = meta.value("quantite_parite", Json(0));
    const std::int64_t p = parite.is_number_integer() ? parite.get<std::int64_t>() : 0;
    // Without a usable code every block is awaited; rebuilding then says what is wrong.
    const std::size_t k = p >= 0 && static_cast<std::int64_t>(m) > p ? m - static_cast<std::size_t>(p) : m;

    // The batches share one notice, so a single wait covers the first requests and the later ones.
    const auto avis = std::make_shared<AvisLots>();
    std::deque<Vague> vagues;
    std::vector<EtatBloc> etats(m, EtatBloc::nonDemande);
    // Blocks still awaited whose target has failed meanwhile: they may never come.
    std::vector<bool> douteux(m, false);
    // Indexed by position in the metadata, not by order of arrival: the decoder needs that
    // position as the block's number.
    std::vector<std::optional<std::string>> obtenus(m);
    // Starts one batch. URLs, tokens and certificate names are filled in the same loop so that
    // entry j of each list describes request j, and blocs[j] leads back to the block.
    const auto lancer = [&](std::vector<std::size_t> iBlocs) {
        std::vector<std::string> urls;
        OptionsLot options{.nEssais = 5, .delaiAttente = 0.1, .echeance = 10.0, .certAC = *certificat,
                           .avis = avis};
        for (const std::size_t i : iBlocs) {
            urls.push_back(hote(blocs[i]) + std::string(valeur(AccesServeurStockage::obtenirBloc)));
            options.jetonsSecurite.push_back(blocs[i].at("autorisation").get<std::string>());
            options.nomsCertDest.push_back(blocs[i].at("id_cible").get<std::string>());
            etats[i] = EtatBloc::enCours;
        }
        // These requests carry no fields, hence one empty entry per URL.
        std::vector<ChampsRequete> contenus(urls.size());
        vagues.push_back(Vague{.lot = envoyerParLot(std::move(urls), std::move(contenus), options), .blocs = std::move(iBlocs)});
    };

    // k blocks are asked first, data blocks before parity ones (the code is systematic: those
    // need no decoding), since every block fetched costs its transfer, its TLS and its digest;
    // the others are asked as soon as one of these fails or stays silent.
    std::vector<std::size_t> sains;
    // Built in ascending order, which both keeps data blocks ahead of parity ones and lets the
    // trace loop below walk the list once.
    for (std::size_t i = 0; i < m; ++i)
        if (!cibles.defaillante(blocs[i].at("id_cible").get<std::string>())) sains.push_back(i);
    std::vector<std::size_t> premiers = sains;
    // With fewer than k healthy targets the segment cannot be rebuilt without the failing ones, so
    // all m blocks are asked at once.
    if (sains.size() < k) {
        premiers.resize(m);
        std::iota(premiers.begin(), premiers.end(), std::size_t{0});
    } else {
        // For m = 6, k = 4 and block 1 on a failing target, sains is {0, 2, 3, 4, 5} and blocks 0,
        // 2, 3 and 4 are asked. Blocks 1 and 5 stay nonDemande and remain available as
        // replacements.
        premiers.resize(k);
    }
    for (std::size_t i = 0, j = 0; i < m; ++i) {
        if (j < sains.size() && sains[j] == i) {
            ++j;
            continue;
        }
        if (sains.size() >= k)
            TRACE_INFO("Le bloc {} n'est pas demandé à la cible défaillante {} : les autres cibles du segment suffisent.",
                       texteOuVide(blocs[i], "condensat"), libelleCible(blocs[i]));
    }
    lancer(std::move(premiers));

    // Each pass first updates the states from the batches, then decides in this order: stop with
    // enough blocks, ask for the remaining ones, stop because nothing is pending, or wait.
    while (true) {
        const auto maintenant = EtatCibles::Horloge::now();
        for (auto& vague : vagues) {
            for (std::size_t j = 0; j < vague.blocs.size(); ++j) {
                const std::size_t i = vague.blocs[j];
                // Blocks already settled are skipped, since their future has been consumed.
                if (etats[i] != EtatBloc::enCours) continue;
                const Json& bloc = blocs[i];
                const std::string idCible = bloc.at("id_cible").get<std::string>();
                if (!vague.lot.pret(j)) {
                    const auto observation = vague.lot.observer(j);
                    // Reported even for a doubtful block, before the test below, so that a target
                    // that recovers is seen alive.
                    if (observation.derniereVie) cibles.signalerVie(idCible, *observation.derniereVie);
                    // A block raises doubt about its target once; later passes would otherwise
                    // report the same failure again and again.
                    if (douteux[i]) continue;
                    // Silence runs from the last sign of life, or from the start if there was
                    // none: started at 0 s, last heard at 3 s, observed at 5 s, the wait is 2 s.
                    const auto attente = maintenant - std::max(observation.debut, observation.derniereVie.value_or(observation.debut));
                    // An attempt has failed but the request is not over. Its replacement is
                    // prepared now instead of after the remaining attempts.
                    if (observation.echecs > 0) {
                        douteux[i] = true;
                        signaler(cibles.signalerEchec(idCible, libelleCible(bloc), "échec d'une requête"));
                    } else if (attente > EtatCibles::kSilenceMax) {
                        douteux[i] = true;
                        signaler(cibles.signalerEchec(
                            idCible, libelleCible(bloc),
                            fmt::format("aucune réponse depuis {:.1f} s", std::chrono::duration<double>(attente).count())));
                    }
                    continue;
                }
                const std::string condensat = texteOuVide(bloc, "condensat");
                // An error costs this block and not the segment, as other blocks may suffice; it
                // is therefore traced and reported to the target state, not propagated.
                try {
                    obtenus[i] = blocVerifie(vague.lot[j], bloc);
                    etats[i] = EtatBloc::obtenu;
                    cibles.signalerVie(idCible, EtatCibles::Horloge::now());
                    TRACE_INFO("La récupération du bloc {} depuis {} est un succès.", condensat, origineBloc(bloc));
                } catch (const std::exception& e) {
                    etats[i] = EtatBloc::echoue;
                    TRACE_ERREUR("{}", texteErreur(e, FormeErreur::Lisible));
                    TRACE_AVERTISSEMENT("La récupération du bloc {} depuis {} est un échec.", condensat, origineBloc(bloc));
                    signaler(cibles.signalerEchec(idCible, libelleCible(bloc), raisonEchec(e)));
                }
            }
        }
        const auto compter = [&](auto iCondition) {
            std::size_t oNombre = 0;
            for (std::size_t i = 0; i < m; ++i) oNombre += iCondition(i) ? 1 : 0;
            return oNombre;
        };
        const std::size_t nbObtenus = compter([&](std::size_t i) { return etats[i] == EtatBloc::obtenu; });
        if (nbObtenus >= k) break;
        const std::size_t nbEnCours = compter([&](std::size_t i) { return etats[i] == EtatBloc::enCours; });
        // Doubtful blocks are left out, so they get replaced before they have definitely failed.
        // With k = 4, two blocks obtained and two pending of which one is doubtful, 2 + 1 < 4
        // triggers the second batch.
        const std::size_t nbSains = compter([&](std::size_t i) { return etats[i] == EtatBloc::enCours && !douteux[i]; });
        std::vector<std::size_t> restants;
        for (std::size_t i = 0; i < m; ++i)
            if (etats[i] == EtatBloc::nonDemande) restants.push_back(i);
        if (nbObtenus + nbSains < k && !restants.empty()) {
            // All the remaining blocks are asked together, so there are at most two batches. The
            // pass restarts without waiting, to recount with the new requests.
            lancer(std::move(restants));
            continue;
        }
        // Doubtful blocks still count as pending here: once nothing is left to ask, a late answer
        // is the last chance to reach k.
        if (nbEnCours == 0) break;
        avis->attendre(EtatCibles::Horloge::now() + kTourCollecte);
    }

    // Requests are still pending here only when k blocks were obtained first, as the other exit
    // requires that none be pending.
    for (auto& vague : vagues) {
        for (std::size_t j = 0; j < vague.blocs.size(); ++j) {
            const std::size_t i = vague.blocs[j];
            if (etats[i] != EtatBloc::enCours) continue;
            vague.lot.abandonner(j);
            const Json& bloc = blocs[i];
            TRACE_INFO("La récupération du bloc {} depuis {} est abandonnée : le segment a déjà assez de blocs.",
                       texteOuVide(bloc, "condensat"), origineBloc(bloc));
            // A target that gave no sign of life before being abandoned is reported with the start
            // time, so that its silence is not forgotten merely because others were faster.
            const auto observation = vague.lot.observer(j);
            if (!observation.derniereVie)
                signaler(cibles.signalerAbandon(bloc.at("id_cible").get<std::string>(), libelleCible(bloc),
                                                observation.debut));
        }
    }
    vagues.clear();
    ioSegment.affecterBlocs(std::move(obtenus));
}

// Rebuilds the segment from the first k blocks present, then removes the padding. Unlike the
// download, it has no fallback for an unusable parity: k <= 0 is refused along with a lack of
// blocks.
void DeconditionnementSegment::_consoliderBlocs(SegmentRestauration& ioSegment) {
    const Json& meta = ioSegment.accMetadonnees();
    if (texteOuVide(meta, "format_parite") != "Zfec")
        throw ErreurFatale({.titre = "Le format de parité est défini mais pas supporté."});
    const auto& blocs = ioSegment.accBlocs();
    const int m = static_cast<int>(meta.at("blocs").size());
    const int p = meta.at("quantite_parite").get<int>();
    const int k = m - p;
    std::vector<BlocIndexe> disponibles;
    Json numeros = Json::array();
    Json manquants = Json::array();
    // No block list at all, a list that is too short and an empty entry all count as a missing
    // block, so this also copes with a segment that was never downloaded.
    for (int i = 0; i < m; ++i) {
        if (!blocs || i >= static_cast<int>(blocs->size()) || !(*blocs)[static_cast<std::size_t>(i)]) {
            manquants.push_back(i);
            continue;
        }
        disponibles.push_back({.index = i, .octets = vueOctets(*(*blocs)[static_cast<std::size_t>(i)])});
        numeros.push_back(i);
    }
    // The segment and its missing blocks are public: a restore that loses files reports why.
    if (k <= 0 || static_cast<int>(disponibles.size()) < k)
        throw ErreurTraitement({.titre = "Pas assez de blocs récupérés pour reconstituer le segment",
                                .publiques = Json{{"id_segment", ioSegment.accId()}, {"blocs_manquants", manquants}},
                                .privees = Json{{"numeros", numeros}, {"parite", p}, {"codants", k}},
                                .specialisation = CodeErreur::restaurationPasAssezDeBlocs});
    // More than k blocks may have arrived in the same pass. The list is in index order, so the cut
    // keeps data blocks in preference to parity ones.
    disponibles.resize(static_cast<std::size_t>(k));
    const auto taille = meta.at("taille").get<std::int64_t>();
    // The blocks hold the segment plus padding: for a size of 1000 and k = 3 blocks of 334 bytes,
    // total is 1002 and the decoder is told of 2 surplus bytes.
    const auto total = static_cast<std::int64_t>(k) * static_cast<std::int64_t>(disponibles.front().octets.size());
    // The decoder needs blocks of equal length, and total must cover the announced size, or the
    // subtraction below would go negative and become a huge size_t.
    for (const auto& bloc : disponibles)
        if (bloc.octets.size() != disponibles.front().octets.size() || taille < 0 || total < taille)
            throw ErreurTraitement({.titre = "Bloc invalide reçu",
                                    .details = "Les blocs reçus n'ont pas la taille que le segment annonce.",
                                    .privees = Json{{"taille", taille}, {"taille_bloc", bloc.octets.size()}},
                                    .specialisation = CodeErreur::restaurationBlocInvalide});
    auto& reserve = ReserveOctets::segments();
    // The decoder reads views into the segment's blocks. That works because its result is computed
    // before affecterBinaire runs and drops them.
    ioSegment.affecterBinaire(decoder(k, m, disponibles, static_cast<std::size_t>(total - taille),
                                      reserve.prendre(static_cast<std::size_t>(total))));
}

// Replaces the binary with its clear form; without an encryption format it returns at once and no
// key is needed. The encrypted bytes are moved out first, so if decryption throws, the segment is
// left without a binary.
void DeconditionnementSegment::_dechiffrer(const Json& iMetaBinaire, SegmentRestauration& ioSegment,
                                           const Trousseau& iTrousseau) {
    const std::string format = texteOuVide(ioSegment.accMetadonnees(), "format_chiffrement");
    if (format.empty()) return;
    const auto formatConnu = formatDepuisTexte(format);
    if (!formatConnu) throw ErreurFatale({.titre = "Le format de chiffrement " + format + " n'est pas supporté."});
    if (!iTrousseau.possedeAuMoinsUneCle())
        throw ErreurFatale({.titre = "Aucune clé de déchiffrement des données fournie.",
                            .details = "Les métadonnées indiquent que ces données sont chiffrées. Or aucune clé n'a été fournie."});
    const std::string condensat = ioSegment.accCondensat();
    auto& reserve = ReserveOctets::segments();
    if (*formatConnu == FormatsChiffrement::fernetBin) {
        Octets chiffre = ioSegment.extraireBinaire();
        // The clear size is unknown beforehand: the buffer is taken at the largest possible size,
        // then cut to the length that decryption returns. The encrypted buffer goes back to the
        // reserve for reuse.
        Octets clair = reserve.prendre(CodecFernet::tailleMaxMessage(chiffre.size()));
        clair.resize(iTrousseau.fernet().dechiffrerDans(chiffre, clair, condensat));
        reserve.rendre(std::move(chiffre));
        ioSegment.affecterBinaire(std::move(clair));
        return;
    }
    const Json infos{{"source_sav", iMetaBinaire.value("source", Json(nullptr))}, {"cond_seg", condensat}};
    const std::string signature = texteOuVide(iMetaBinaire, "signature_exp");
    // Opening a NaCl box takes the sender's public key as well as the recipient's private one; it
    // comes from signature_exp, in Base64.
    if (signature.empty())
        throw ErreurTraitement({.titre = "Impossible de déchiffrer un binaire dont la signature source n'est pas connue.",
                                .privees = infos,
                                .specialisation = CodeErreur::chiffrementNaClSignatureInconnue});
    // For the indirect format, only the presence of the encryption metadata is checked here; the
    // keys come from the keyring.
    if (*formatConnu == FormatsChiffrement::naclBoxBinIndirect &&
        (!iMetaBinaire.contains("meta_chiffrement") || iMetaBinaire.at("meta_chiffrement").is_null()))
        throw ErreurFatale({.titre = "Impossible de déchiffrer un chiffrement indirect sans métadonnées suplémentaires.",
                            .privees = infos});
    const Octets clePub = SerializationBase64::TxtVersBinaire(signature);
    // A keyring's key pair is derived for "NaCl.Box.Bin" whatever the format: a one-time keyring
    // boxed its segments with that pair too.
    Octets chiffre = ioSegment.extraireBinaire();
    ioSegment.affecterBinaire(iTrousseau.nacl().dechiffrer(chiffre, clePub, condensat));
    reserve.rendre(std::move(chiffre));
}

// Inflates the binary into a growing buffer. Whatever the format's name suggests, inflateInit
// expects a zlib header, not a gzip one.
void DeconditionnementSegment::_decompresserSegment(SegmentRestauration& ioSegment) {
    const std::string format = texteOuVide(ioSegment.accMetadonnees(), "format_compression");
    if (format.empty()) return;
    if (format != "Gzip") throw std::runtime_error("Format de compression " + format + " non supporté.");
    const Octets& compresse = ioSegment.accBinaire();
    z_stream flux{};
    if (inflateInit(&flux) != Z_OK) throw std::runtime_error("Initialisation de la décompression impossible.");
    // Starts at four times the compressed size, with a floor of 65536: 10,000 bytes give 65536 and
    // 100,000 give 400,000. The buffer then doubles when full, up to TAILLE_MAX_SEGMENTS.
    Octets sortie(std::max<std::size_t>(compresse.size() * 4, 65536));
    // zlib's field is not const, but inflate does not modify its input. The stream points into the
    // segment's binary, which must stay in place until decompression ends.
    flux.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(compresse.data()));
    flux.avail_in = static_cast<uInt>(compresse.size());
    int statut = Z_OK;
    while (statut != Z_STREAM_END) {
        if (flux.total_out == sortie.size()) {
            // A segment never decompresses beyond the largest segment size.
            if (sortie.size() >= static_cast<std::size_t>(TAILLE_MAX_SEGMENTS)) {
                inflateEnd(&flux);
                throw std::runtime_error("Segment décompressé trop grand.");
            }
            sortie.resize(std::min<std::size_t>(sortie.size() * 2, static_cast<std::size_t>(TAILLE_MAX_SEGMENTS)));
        }
        // Set again on each turn, because a resize may have moved the buffer; total_out is the
        // position where writing resumes.
        flux.next_out = reinterpret_cast<Bytef*>(sortie.data() + flux.total_out);
        flux.avail_out = static_cast<uInt>(sortie.size() - flux.total_out);
        statut = inflate(&flux, Z_NO_FLUSH);
        if (statut != Z_OK && statut != Z_STREAM_END) {
            const std::string message = flux.msg ? flux.msg : "flux invalide";
            inflateEnd(&flux);
            throw std::runtime_error("Décompression du segment impossible : " + message);
        }
        // Input used up, room left in the output and no end marker: the stream was cut short. When
        // the output is full instead, zlib may still hold data, so the loop goes on with a larger
        // buffer.
        if (statut == Z_OK && flux.avail_in == 0 && flux.avail_out != 0) {
            inflateEnd(&flux);
            throw std::runtime_error("Décompression du segment impossible : flux tronqué");
        }
    }
    sortie.resize(flux.total_out);
    inflateEnd(&flux);
    // From here the reference compresse no longer designates the compressed bytes; they are taken
    // out only now because the stream was reading them.
    ReserveOctets::segments().rendre(ioSegment.extraireBinaire());
    ioSegment.affecterBinaire(std::move(sortie));
}

// The expected digest is that of the decrypted and decompressed content, so it can be compared
// only after both steps, and decryption comes first because compressed data was what got
// encrypted.
void DeconditionnementSegment::condApresConsolidation(const Json& iMetaBinaire, SegmentRestauration& ioSegment,
                                                      const Trousseau& iTrousseau) {
    _dechiffrer(iMetaBinaire, ioSegment, iTrousseau);
    _decompresserSegment(ioSegment);
    const std::string calcule = CondensatDonnees.condensatTxt(ioSegment.accBinaire());
    if (calcule != ioSegment.accCondensat())
        throw ErreurFatale({.titre = "Segment invalide",
                            .details = "Le segment reconstitué n'a pas la bonne somme de contrôle",
                            .privees = Json{{"condensat_calcule", calcule}, {"metadonnees", ioSegment.accMetadonnees()}}});
}

void DeconditionnementSegment::executer(const Json& iMetaBinaire, SegmentRestauration& ioSegment,
                                        const Trousseau& iTrousseau) {
    _consoliderBlocs(ioSegment);
    condApresConsolidation(iMetaBinaire, ioSegment, iTrousseau);
}

// Asks the central server for the segment, by binary and number or by the segment's own id, and
// retries on any standard exception.
void ClientRecupPivot::executer(const Json& iMetaBinaire, SegmentRestauration& ioSegment, std::int64_t iIndex,
                                const Trousseau& iTrousseau, const std::string& iServeurCentral, int iNombreEssais,
                                const std::string& iJetonSC, bool iIndexationParBinaire) {
    const Json requete = iIndexationParBinaire ? Json{{"id_binaire", iMetaBinaire.at("id")}, {"numero_seg", iIndex}}
                                               : Json{{"id_seg", ioSegment.accMetadonnees().at("id")}};
    const std::string id = ioSegment.accId();
    // The pause grows with the attempt: with 3 attempts allowed, it waits 1 s, then 2 s, and the
    // third failure is rethrown. The limit is tested after a failure, so a limit of 0 still makes
    // one attempt.
    for (int essai = 1;; ++essai) {
        TRACE_INFO("On débute l'essai {} pour la réception du segment {} par pivot.", essai, id);
        try {
            // An answer that does not hold bytes makes std::get throw, which counts as a failed
            // attempt like a network error.
            ioSegment.affecterBinaire(std::get<Octets>(appelSecurise(
                iServeurCentral, AccesServeurCentral::pivotRecupSegment, TypeReponse::binaire,
                {.requete = requete, .jetonSecurite = iJetonSC, .echeance = 1800.0})));
            break;
        } catch (const std::exception& e) {
            if (essai >= iNombreEssais) {
                TRACE_ERREUR("Une erreur inconnue a été détectée lors de la réception du segment {} par pivot. Le nombre "
                             "d'essais est épuisé. On propage l'erreur.",
                             id);
                throw;
            }
            TRACE_AVERTISSEMENT("Une erreur inconnue a été détectée lors de la réception du segment {} par pivot. Il "
                                "s'agit de l'essai {}. Un nouvel essai sera réalisé après une attente de {} seconde(s). "
                                "L'erreur est : {}",
                                id, essai, essai, texteErreur(e, FormeErreur::Lisible));
            std::this_thread::sleep_for(std::chrono::seconds(essai));
        }
    }
    // Outside the retry loop: a decryption or decompression error goes straight to the caller
    // without a new request.
    DeconditionnementSegment::_dechiffrer(iMetaBinaire, ioSegment, iTrousseau);
    DeconditionnementSegment::_decompresserSegment(ioSegment);
}

// Returns true once the segment is written, and false when the write failed because the consumer
// had already ended normally. Without a controller, a failure is treated as an error.
bool SortieSegment::executer(SegmentRestauration& ioSegment, SortieRestauration& ioSortie,
                             const ControleurRestauration* iControleur) {
    try {
        // The binary is moved to the output, so the segment no longer has one afterwards, even if
        // the write fails; a retry would need the segment to be rebuilt.
        ioSortie.ecrire(ioSegment.extraireBinaire());
        return true;
    } catch (const std::exception&) {
        if (iControleur != nullptr && iControleur->terminaisonNormale()) {
            TRACE_INFO("Le consommateur a terminé normalement son travail : l'erreur d'écriture est ignorée.");
            return false;
        }
        // Rethrows the current exception to sort it by type: a Probleme goes on unchanged, while
        // another standard exception is passed to raiseErreurAccess.
        try {
            throw;
        } catch (const Probleme&) {
            throw;
        } catch (const std::exception&) {
            raiseErreurAccess(std::current_exception());
        }
    }
}

}  // namespace olvex
