/*
 * Gets the blocks of a backup segment stored, either directly on storage targets or by handing the
 * whole encrypted segment to the central server. In direct mode each attempt asks the server for
 * an allocation, attaches the targets and authorisations to the blocks, then sends the blocks in
 * parallel until each has a proof whose claims match. A shared table of target health steers the
 * choice of targets, and a block whose target fails or goes quiet is sent to another while the
 * first transfer may still be running. Both modes stop at once on a quota refusal, retry other
 * external-call errors, and turn a lasting lack of targets into an error the user can understand.
 */
#include "sauvegarde/envoi_blocs_tel.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commun/formatter.hpp"
#include "commun/role.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "crypto/adaptateur_chiffrement.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "reseau/client_http.hpp"
#include "reseau/envoi_http.hpp"
#include "reseau/sentinelle_http.hpp"
#include "reseau/websocket_client.hpp"
#include "sauvegarde/conditionnement.hpp"

namespace olvex {
namespace {

constexpr double kEcheanceBloc = 60.0;
// Passed as the batch's `nEssais`: 7 for the first batch of all blocks, 5 for each later
// single-block batch.
constexpr int kRelancesPrincipales = 7;
constexpr int kRelancesAlternatives = 5;
constexpr double kFacteurRelance = 0.1;
constexpr double kEcheancePivot = 1800.0;
constexpr std::string_view kTitrePreuve = "Le jeton fourni par la cible n'est pas valide";
constexpr std::string_view kDetailsEnvoiBloc = "Échec de l'envoi d'un bloc.";

void attendre(double iSecondes) { std::this_thread::sleep_for(std::chrono::duration<double>(iSecondes)); }

// The result is a reference into `iCible`, so the target's JSON must outlive it. A missing key, or
// a target that is not an object, raises an error naming the field instead of a bare JSON
// exception.
const Json& champCible(const Json& iCible, const char* iCle) {
    if (!iCible.is_object() || !iCible.contains(iCle))
        throw ErreurTraitement({.titre = "Une cible retournée par le serveur central est incomplète.",
                                .publiques = Json{{"champ", iCle}}});
    return iCible.at(iCle);
}

std::string idCible(const Json& iCible) { return champCible(iCible, "id").get<std::string>(); }

// Plain "address:port", without the brackets `hoteCible` adds. This string is also the key of the
// set of taken addresses, so two targets with the same address and port count as one whatever
// their ids.
std::string adresseCible(const Json& iCible) {
    return champCible(iCible, "adresse").get<std::string>() + ":" +
           std::to_string(champCible(iCible, "port_stockage").get<std::int64_t>());
}

// The proof from a target's JSON answer.
std::string preuveDepuisReponse(const Json& iReponse) {
    // A proof of another JSON type is refused like a missing one, so the caller always receives a
    // string to decode.
    if (!iReponse.is_object() || !iReponse.contains("preuve") || !iReponse.at("preuve").is_string())
        throw ErreurAppelExterne({.titre = "La cible n'a pas retourné de preuve de stockage.",
                                  .details = std::string(kDetailsEnvoiBloc)},
                                 std::nullopt, std::nullopt);
    return iReponse.at("preuve").get<std::string>();
}

}  // namespace

// With base 2 and maximum 60, attempts 1 to 6 give 2, 4, 8, 16, 32 and 60, since 64 is capped. A
// power too large for a double becomes infinite and is capped too. A base of 1 gives a constant
// one second, if the maximum allows it.
double calculer_attente(double iBase, int iEssai, double iMaximum) {
    return std::min(iMaximum, std::pow(iBase, static_cast<double>(iEssai)));
}

std::optional<ErreurAppelExterne> traiterErreurQuota(const ErreurAppelExterne& iErreur) {
    if (iErreur.accCodeExterne() != CodeErreur::allocationCibleDepasseQuotas) return std::nullopt;
    const Json& publiques = iErreur.accPubliques();
    // Without "infos_ut" an empty object is used, so the message is still built, with "?" in place
    // of each size that is absent or not a number.
    const Json infos = publiques.contains("infos_ut") ? publiques.at("infos_ut") : Json::object();
    const auto taille = [&](const char* iCle) {
        return infos.is_object() && infos.contains(iCle) && infos.at(iCle).is_number()
                   ? Formatter::toh(infos.at(iCle).get<double>())
                   : std::string("?");
    };
    ErreurAppelExterne oErreur(
        {.titre = "Dépassement de vos quotas de stockage",
         .details = fmt::format("Votre quota est de {}, et votre consommation de {} dépasse ce quota. Nous vous "
                                "recommandons de contacter l'administrateur de votre Cloud pour qu'il augmente votre "
                                "quota de stockage.",
                                taille("quota"), taille("demande")),
         .publiques = Json{{"infos", infos}},
         .specialisation = CodeErreur::allocationCibleDepasseQuotas},
        CodeErreur::allocationCibleDepasseQuotas, iErreur.accReponse());
    // The server's error stays attached as the cause, and its code and response are carried over,
    // so a caller can still recognise the quota case from the new error.
    oErreur.definirCause(iErreur);
    return oErreur;
}

namespace {

// A count that is absent or not an integer reads as 0 rather than raising, because these values
// only feed messages and must not hide the error being described.
std::int64_t entierPublic(const Json& iPubliques, const char* iCle) {
    return iPubliques.contains(iCle) && iPubliques.at(iCle).is_number_integer() ? iPubliques.at(iCle).get<std::int64_t>()
                                                                               : 0;
}

}  // namespace

std::optional<std::string> attenteAllocation(const ErreurAppelExterne& iErreur) {
    const Json& publiques = iErreur.accPubliques();
    const auto blocs = entierPublic(publiques, "blocs");
    // Each refusal has its own count: connected targets in the first case, targets with enough
    // free space in the second. The number needed is "blocs" in both, as each block of a segment
    // wants a distinct target.
    if (iErreur.accCodeExterne() == CodeErreur::allocationPasAssezDeCibles)
        return fmt::format("{} cibles connectées, {} nécessaires", entierPublic(publiques, "cibles_connectees"), blocs);
    if (iErreur.accCodeExterne() == CodeErreur::allocationBlocTropGros)
        return fmt::format("{} cibles avec assez d'espace libre pour des blocs de {}, {} nécessaires",
                           entierPublic(publiques, "cibles_avec_espace"),
                           Formatter::toh(static_cast<double>(entierPublic(publiques, "taille_bloc"))), blocs);
    return std::nullopt;
}

std::optional<ErreurAppelExterne> erreurAllocation(const ErreurAppelExterne& iErreur) {
    const auto attente = attenteAllocation(iErreur);
    if (!attente) return std::nullopt;
    // Past the test above, the code is one of the two that `attenteAllocation` recognises. If it
    // is not the lack of connected targets it is therefore the lack of space, and dereferencing
    // the external code below is valid.
    const bool connexions = iErreur.accCodeExterne() == CodeErreur::allocationPasAssezDeCibles;
    ErreurAppelExterne oErreur(
        {.titre = connexions ? "Pas assez de cibles de stockage connectées"
                             : "Aucune cible n'a assez d'espace libre pour ces blocs",
         .details = fmt::format("{} : chaque bloc d'un segment doit être stocké sur une cible distincte. {}", *attente,
                                connexions ? "La sauvegarde pourra aboutir quand davantage de cibles seront connectées."
                                           : "La sauvegarde pourra aboutir quand des cibles auront libéré de l'espace."),
         // Without the problem fields of the error it replaces.
         .publiques = filtrerDict(iErreur.accPubliques(),
                                  std::vector<std::string>(std::begin(kChampsRfc7807), std::end(kChampsRfc7807))),
         .specialisation = *iErreur.accCodeExterne()},
        iErreur.accCodeExterne(), iErreur.accReponse());
    oErreur.definirCause(iErreur);
    return oErreur;
}

std::string hoteCible(const Json& iCible) {
    const std::string adresse = champCible(iCible, "adresse").get<std::string>();
    // A colon in the address is what marks it as IPv6. Without brackets, the colon before the port
    // could not be told from those of the address.
    const bool ipv6 = adresse.find(':') != std::string::npos;
    return "https://" + (ipv6 ? "[" + adresse + "]" : adresse) + ":" +
           std::to_string(champCible(iCible, "port_stockage").get<std::int64_t>());
}

// The segment is held by reference, and the state table and channel in the parameters are plain
// pointers: all of them must outlive this object. The certificate is fetched here, so an agent
// lacking it fails before any allocation is requested.
envoi_blocs_tel::StockageBlocsLocal::StockageBlocsLocal(Segment& ioSegment, Parametres iParametres, const RegistreSignatures& iRegistre)
    : mSegment(ioSegment), mParametres(std::move(iParametres)) {
    auto cert = iRegistre.accCert(PSM::AC, TexteJeton(Role::authoriteStockage));
    if (!cert)
        throw ErreurConfiguration({.titre = "Le certificat de l'autorité de stockage est absent.",
                                   .details = "L'agent doit être lié à nouveau pour obtenir le certificat de "
                                              "l'autorité qui signe les certificats des cibles de stockage."});
    mCertAC = std::move(*cert);
}

void envoi_blocs_tel::StockageBlocsLocal::signaler(const std::optional<std::string>& iMessage) const {
    // Takes an optional so that the result of `signalerEchec` can be passed straight in: no
    // message, or no channel, means nothing is told.
    if (iMessage && mParametres.canal) mParametres.canal->msg(*iMessage);
}

ResultatEnvoiBlocs envoi_blocs_tel::StockageBlocsLocal::executer() {
    const std::string& condensat = mSegment.accCondensat();
    for (int essai = 1;; ++essai) {
        TRACE_INFO("On débute l'essai {} pour l'envoi du segment {} en direct.", essai, condensat);
        try {
            // Every attempt starts from a new allocation, since the targets of the previous one
            // may be what failed. Proofs gathered by a failed attempt are local to
            // `_envoiCiblesPrincipales` and are lost with it, so all blocks are sent again.
            _affecterBlocs(_obtenirAffectationBloc());
            // Started after the allocation, so the reported duration covers neither the request to
            // the central server nor the waits of earlier attempts.
            const auto debut = std::chrono::steady_clock::now();
            const auto echecs = _envoiCiblesPrincipales();
            return {.alternatives = !echecs.empty(),
                    .duree = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count()};
        } catch (const ErreurAppelExterne& e) {
            // Tested before the attempt count: a quota refusal ends the sending on the first
            // attempt, without any wait.
            if (auto quota = traiterErreurQuota(e)) throw *quota;
            // The attempt that just failed is counted, so a maximum of 1 means a single try and no
            // wait. The allocation error is preferred when it applies; otherwise `throw;` passes
            // on the original exception.
            if (essai >= mParametres.nombreEssaisMax) {
                TRACE_ERREUR("Une erreur inconnue a été détectée lors de l'envoi du segment {} en direct. Le nombre "
                             "d'essais est épuisé. On propage l'erreur.",
                             condensat);
                if (auto cause = erreurAllocation(e)) throw *cause;
                throw;
            }
            TRACE_AVERTISSEMENT("Une erreur inconnue a été détectée lors de l'envoi du segment {} en direct. Il s'agit "
                                "de l'essai {}. Un nouvel essai sera réalisé après une attente de {} seconde(s). "
                                "L'erreur est : {}",
                                condensat, essai, essai, e.versTexte());
            if (mParametres.canal) {
                const auto attente = attenteAllocation(e);
                mParametres.canal->msg(fmt::format(
                    "Envoi du segment {} en attente ({}) : nouvel essai à {} (essai {} sur {}).", condensat.substr(0, 12),
                    attente ? *attente : e.accTitre(), Formatter::heureDans(std::chrono::seconds(essai)), essai + 1,
                    mParametres.nombreEssaisMax));
            }
            // The wait grows by one second per attempt, unlike the exponential one of pivot mode.
            // With the default maximum of 100, the 99 waits add up to 4950 seconds.
            attendre(essai);
        }
    }
}

Json envoi_blocs_tel::StockageBlocsLocal::_obtenirAffectationBloc() const {
    const auto& blocs = mSegment.accBlocs();
    // Parity blocks come last in the segment. With 8 blocks and 3 of parity, k is 5 and indexes 5,
    // 6 and 7 are marked as parity. Absent metadata counts as 0, so no block is marked.
    const std::size_t k = blocs.size() - mSegment.accMetadonnees().value("quantite_parite", std::size_t{0});
    Json requete{{"source", mParametres.idAgent.empty() ? Json(nullptr) : Json(mParametres.idAgent)},
                 {"blocs", Json::array()}};
    for (std::size_t i = 0; i < blocs.size(); ++i)
        requete["blocs"].push_back(
            Json{{"condensat", blocs[i].accCondensat()}, {"taille", blocs[i].accTaille()}, {"parite", i >= k}});
    return std::get<Json>(appelSecurise(mParametres.serveurCentral, AccesServeurCentral::obtenirCible,
                                        TypeReponse::dictionnaire,
                                        {.requete = std::move(requete), .jetonSecurite = mParametres.jetonSc}));
}

void envoi_blocs_tel::StockageBlocsLocal::_affecterBlocs(const Json& iReponse) {
    auto& blocs = mSegment.accBlocs();
    const bool liste = iReponse.is_object() && iReponse.contains("blocs") && iReponse.at("blocs").is_array();
    // Checked before any indexing below. Extra entries are tolerated and ignored; only a shorter
    // list is refused.
    if (!liste || iReponse.at("blocs").size() < blocs.size())
        throw ErreurTraitement({.titre = "L'affectation des blocs retournée par le serveur central est incomplète.",
                                .publiques = Json{{"blocs_attendus", blocs.size()},
                                                  {"blocs_recus", liste ? iReponse.at("blocs").size() : 0}}});
    const Json& affectations = iReponse.at("blocs");
    for (std::size_t i = 0; i < blocs.size(); ++i) {
        const Json& entree = affectations[i];
        const std::string recu = entree.is_object() ? entree.value("condensat", "") : "";
        // Entries are matched to blocks by position, and the digest confirms it. Without this test
        // a reordered answer would give a block the targets and authorisation meant for another.
        if (recu != blocs[i].accCondensat())
            throw ErreurTraitement({.titre = fmt::format("Les blocs n'ont pas été retournés dans l'ordre. {} != {}",
                                                         blocs[i].accCondensat(), recu)});
        if (!entree.contains("cibles_autorisees") || !entree.at("cibles_autorisees").is_array() ||
            entree.at("cibles_autorisees").empty())
            throw ErreurTraitement(
                {.titre = fmt::format("Aucune cible n'a été retournée pour le bloc {}.", blocs[i].accCondensat())});
        if (!entree.contains("autorisation") || !entree.at("autorisation").is_string())
            throw ErreurTraitement({.titre = fmt::format("Aucune autorisation n'a été retournée pour le bloc {}.",
                                                         blocs[i].accCondensat())});
        // Blocks are updated one by one as entries pass, so if a later entry raises, the earlier
        // blocks already hold their new targets.
        blocs[i].attacherCibles(entree.at("cibles_autorisees"));
        blocs[i].affecterAutorisation(entree.at("autorisation").get<std::string>());
    }
}

namespace {

// Time allowed between two passes of the placement loop. Silence is measured only during a pass,
// so this also bounds how late a quiet target is noticed.
constexpr auto kTourPlacement = std::chrono::milliseconds(100);

// One transfer of a block to one of its targets: entry `rang` of its batch.
struct EnvoiBloc {
    // Shared because the transfers of one batch all refer to it; the batch lives as long as one of
    // them does.
    std::shared_ptr<LotEnvoi> lot;
    std::size_t rang = 0;
    std::size_t bloc = 0;
    // Index in the block's target list (0: the primary).
    std::size_t cible = 0;
    // Set once the result has been read or the transfer given up. From then on the loop ignores
    // this entry, which keeps the future from being read twice.
    bool fini = false;
    // Still running although its target failed meanwhile: the block is sent elsewhere too.
    bool douteux = false;
};

std::string libelle(const Json& iCible) { return idCible(iCible) + " (" + adresseCible(iCible) + ")"; }

// The proof carried by a target's answer; the failure of the answer otherwise.
std::string preuveDeLaReponse(std::future<ReponseHttp>& ioResultat, const Json& iRegistre) {
    // The sentinel wraps both the wait for the result and the status check, so that a transport
    // failure and an HTTP refusal are handled in the same place with the same context fields.
    const SentinelleHTTP sentinelle(iRegistre, std::string(kDetailsEnvoiBloc));
    const ReponseHttp reponse = sentinelle.executer([&] {
        ReponseHttp oReponse = ioResultat.get();
        verifierStatutReponse(oReponse, iRegistre, kDetailsEnvoiBloc);
        return oReponse;
    });
    assertTypeReponse(reponse, TypeReponse::dictionnaire, iRegistre);
    Json document;
    try {
        document = Json::parse(reponse.corps);
    } catch (const Json::exception& e) {
        // A body that does not parse becomes an external-call error carrying the response and the
        // parser's exception, so the caller handles it like the other failures of that target.
        ErreurAppelExterne erreur({.titre = "Une réponse json était attendue",
                                   .details = std::string(kDetailsEnvoiBloc),
                                   .publiques = iRegistre,
                                   .specialisation = CodeErreur::httpReponseJsonAttendue},
                                  std::nullopt, reponse);
        erreur.definirCause(e);
        throw erreur;
    }
    return preuveDepuisReponse(document);
}

}  // namespace

std::optional<std::size_t> envoi_blocs_tel::StockageBlocsLocal::_envoiCiblesAlternatives(
    std::size_t iBloc, std::vector<bool>& ioEssayees, const std::set<std::string>& iAdressesPrises) const {
    const Bloc& bloc = mSegment.accBlocs()[iBloc];
    const Json& liste = bloc.obtenirCibles();
    // Two passes over the list: the first skips targets known as failed, the second accepts them.
    // For a list A (failed), B (taken), C, the first pass skips A, marks B as tried and returns C.
    // Without C, the second pass returns A.
    for (const bool dernierRecours : {false, true}) {
        for (std::size_t c = 0; c < liste.size(); ++c) {
            if (ioEssayees[c]) continue;
            const std::string adresse = adresseCible(liste[c]);
            // Index 0 is exempt: a block may use its primary even when that address is in the set.
            // A taken alternative is marked as tried, so later calls for this block pass over it.
            if (c > 0 && iAdressesPrises.contains(adresse)) {
                TRACE_AVERTISSEMENT("La cible alternative {} a été ignorée pour le bloc {} car elle a déjà été utilisée.",
                                    adresse, bloc.accCondensat());
                ioEssayees[c] = true;
                continue;
            }
            // Not marked as tried, unlike a taken address, so that the second pass can still
            // return it.
            if (!dernierRecours && cibles().defaillante(idCible(liste[c]))) continue;
            return c;
        }
    }
    return std::nullopt;
}

std::vector<std::size_t> envoi_blocs_tel::StockageBlocsLocal::_envoiCiblesPrincipales() {
    auto& blocs = mSegment.accBlocs();
    const std::size_t m = blocs.size();
    // One notifier is shared by all batches, so the loop has a single place to wait whichever
    // batch makes progress.
    const auto avis = std::make_shared<AvisLots>();
    std::vector<std::vector<bool>> essayees(m);
    // One flag per target, sized from the lists attached by `_affecterBlocs`, which must therefore
    // have run before.
    for (std::size_t i = 0; i < m; ++i) essayees[i].assign(blocs[i].obtenirCibles().size(), false);
    // Alternative addresses taken by a block of this segment, its transfer running or done.
    std::set<std::string> adressesPrises;
    std::vector<std::optional<std::string>> preuves(m);
    std::vector<EnvoiBloc> envois;
    std::vector<std::size_t> oHorsPrincipale;

    // Sends blocks (index, target index) in one batch.
    const auto lancer = [&](const std::vector<std::pair<std::size_t, std::size_t>>& iEnvois, int iRelances) {
        std::vector<std::string> urls;
        std::vector<ChampsRequete> contenus;
        OptionsLot options{.nEssais = iRelances,
                           .delaiAttente = kFacteurRelance,
                           .echeance = kEcheanceBloc,
                           .certAC = mCertAC,
                           .avis = avis};
        // Addresses, contents, authorisations and certificate names are filled in step: position r
        // must mean the same transfer in all four, and it becomes `rang` below.
        for (const auto& [i, c] : iEnvois) {
            const Json& cible = blocs[i].obtenirCibles().at(c);
            essayees[i][c] = true;
            if (c > 0) adressesPrises.insert(adresseCible(cible));
            urls.push_back(hoteCible(cible) + std::string(valeur(AccesServeurStockage::stockerBloc)));
            contenus.push_back(ChampsRequete{Champ{"Bloc", blocs[i].accBinaire()}});
            options.jetonsSecurite.push_back(blocs[i].accAutorisation().value_or(""));
            // The certificate name expected from the host is the target's id, not its network
            // address, and it goes with the storage authority's certificate set in `certAC`.
            options.nomsCertDest.push_back(idCible(cible));
        }
        const auto lot = std::make_shared<LotEnvoi>(envoyerParLot(std::move(urls), std::move(contenus), options));
        for (std::size_t r = 0; r < iEnvois.size(); ++r)
            envois.push_back(EnvoiBloc{.lot = lot, .rang = r, .bloc = iEnvois[r].first, .cible = iEnvois[r].second});
    };
    const auto horsPrincipale = [&](std::size_t i) {
        // The search avoids duplicates: a block that stays without hope over several passes comes
        // here each time.
        if (std::ranges::find(oHorsPrincipale, i) == oHorsPrincipale.end()) oHorsPrincipale.push_back(i);
    };

    std::vector<std::pair<std::size_t, std::size_t>> premiers;
    for (std::size_t i = 0; i < m; ++i) {
        const auto c = _envoiCiblesAlternatives(i, essayees[i], adressesPrises);
        // Only taken alternatives can be refused here, so the primary at least is left.
        if (!c) throw ErreurTraitement(
            {.titre = fmt::format("Épuisement des cibles de stockage affectées au bloc {}.", blocs[i].accCondensat())});
        // Nothing has been tried yet, so an index other than 0 means the primary is already known
        // as failed in the state table.
        if (*c != 0) {
            TRACE_INFO("Le bloc {} va directement à la cible {} : sa cible primaire {} a échoué plus tôt dans la "
                       "sauvegarde.",
                       blocs[i].accCondensat(), libelle(blocs[i].obtenirCibles().at(*c)),
                       libelle(blocs[i].obtenirCibles().at(0)));
            horsPrincipale(i);
            // Reserved now because `lancer` runs only after every block has its choice; otherwise
            // two blocks could pick the same alternative. Its own insertion into the set is then a
            // harmless repeat.
            adressesPrises.insert(adresseCible(blocs[i].obtenirCibles().at(*c)));
        }
        premiers.emplace_back(i, *c);
    }
    lancer(premiers, kRelancesPrincipales);

    // Each pass first reads the state of every transfer, then picks new targets for blocks left
    // without hope, then waits briefly. If the primary of block 2 goes silent, one pass marks it
    // doubtful and starts an alternative; whichever of the two first yields a matching proof
    // settles the block.
    while (true) {
        const auto maintenant = EtatCibles::Horloge::now();
        for (auto& envoi : envois) {
            if (envoi.fini) continue;
            auto& bloc = blocs[envoi.bloc];
            const Json& cible = bloc.obtenirCibles().at(envoi.cible);
            // Another transfer of the same block has already supplied an accepted proof, so this
            // one is no longer needed and is abandoned without blaming its target.
            if (preuves[envoi.bloc]) {
                envoi.lot->abandonner(envoi.rang);
                envoi.fini = true;
                continue;
            }
            if (!envoi.lot->pret(envoi.rang)) {
                const auto observation = envoi.lot->observer(envoi.rang);
                // Recorded even for a doubtful transfer, hence before the test below, so signs of
                // life still reach the table shared with other blocks.
                if (observation.derniereVie) cibles().signalerVie(idCible(cible), *observation.derniereVie);
                // A doubtful transfer has been reported once already; without this exit its
                // failure would be signalled again on every pass.
                if (envoi.douteux) continue;
                // Silence runs from the later of the start and the last sign of life. Started at 0
                // s and last heard at 4 s, a transfer seen at 10 s has been silent for 6 s; never
                // heard, for 10 s.
                const auto attente =
                    maintenant - std::max(observation.debut, observation.derniereVie.value_or(observation.debut));
                // One failed request is enough to look elsewhere, although the batch may still be
                // retrying. The transfer is not stopped: if a retry succeeds first, its proof is
                // used.
                if (observation.echecs > 0) {
                    envoi.douteux = true;
                    signaler(cibles().signalerEchec(idCible(cible), libelle(cible), "échec d'une requête"));
                } else if (attente > EtatCibles::kSilenceMax) {
                    envoi.douteux = true;
                    signaler(cibles().signalerEchec(
                        idCible(cible), libelle(cible),
                        fmt::format("aucune réponse depuis {:.1f} s", std::chrono::duration<double>(attente).count())));
                }
                continue;
            }
            // Set before the result is read, because a future gives its value only once and the
            // paths below that leave early must not bring this entry back.
            envoi.fini = true;
            const Json registre{{"hote", hoteCible(cible)},
                                {"service", valeur(AccesServeurStockage::stockerBloc)},
                                {"cible", idCible(cible)},
                                {"bloc", bloc.accCondensat()}};
            std::string preuve;
            try {
                preuve = preuveDeLaReponse((*envoi.lot)[envoi.rang], registre);
            } catch (const Probleme& e) {
                if (envoi.cible == 0)
                    TRACE_ERREUR("Erreur du stockage d'un bloc sur la cible primaire : '{}'.", e.versTexte());
                else
                    TRACE_AVERTISSEMENT("La cible alternative désignée pour le bloc {} n'était pas disponible à "
                                        "l'adresse {}. Exception : {}",
                                        bloc.accCondensat(), adresseCible(cible), e.versTexte());
                signaler(cibles().signalerEchec(idCible(cible), libelle(cible), e.accTitre()));
                // The failed alternative did not take the block, so its address becomes available
                // to other blocks. This block does not return to it, since its own flag stays set.
                if (envoi.cible > 0) adressesPrises.erase(adresseCible(cible));
                continue;
            }
            // A usable answer proves the target is alive even if the claims are then refused; that
            // refusal is signalled separately just below.
            cibles().signalerVie(idCible(cible), EtatCibles::Horloge::now());
            if (envoi.cible == 0)
                TRACE_DEBUG("Succès du stockage du bloc {} sur la cible primaire {}.", bloc.accCondensat(), idCible(cible));
            else
                TRACE_INFO("Succès du stockage du bloc {} sur la cible secondaire {}.", bloc.accCondensat(),
                           idCible(cible));
            try {
                _verifierPreuve(preuve, bloc, bloc.accTaille(), idCible(cible));
            } catch (const Probleme& e) {
                TRACE_ERREUR("{}", e.versJson());
                signaler(cibles().signalerEchec(idCible(cible), libelle(cible), e.accTitre()));
                continue;
            }
            // Stored only after the claims match. Other transfers of this block are abandoned when
            // the loop next meets them, or in the final sweep.
            preuves[envoi.bloc] = std::move(preuve);
        }

        bool tousPlaces = true;
        // Choices are collected and launched after the scan, because `lancer` appends to `envois`,
        // which is being iterated here.
        std::vector<std::pair<std::size_t, std::size_t>> suivants;
        for (std::size_t i = 0; i < m; ++i) {
            if (preuves[i]) continue;
            tousPlaces = false;
            bool enAttente = false, espoir = false;
            for (const auto& envoi : envois) {
                if (envoi.bloc != i || envoi.fini) continue;
                enAttente = true;
                espoir = espoir || !envoi.douteux;
            }
            // One running transfer that is not doubtful is enough to leave the block alone. With a
            // doubtful primary and a healthy alternative nothing new starts; once the alternative
            // turns doubtful too, a third target is sought.
            if (espoir) continue;
            horsPrincipale(i);
            if (const auto c = _envoiCiblesAlternatives(i, essayees[i], adressesPrises)) {
                suivants.emplace_back(i, *c);
                // Taken now: the next block of this pass must not get the same one.
                if (*c > 0) adressesPrises.insert(adresseCible(blocs[i].obtenirCibles().at(*c)));
            } else if (!enAttente) {
                // Raised only when no target is left and no transfer is running. While a doubtful
                // one still runs, the block waits for it, as it may yet deliver a proof.
                throw ErreurTraitement(
                    {.titre = fmt::format("Épuisement des cibles de stockage affectées au bloc {}.", blocs[i].accCondensat())});
            }
        }
        if (tousPlaces) break;
        // Each block gets a batch of its own here, with fewer tries than the first batch.
        for (const auto& envoi : suivants) lancer({envoi}, kRelancesAlternatives);
        avis->attendre(EtatCibles::Horloge::now() + kTourPlacement);
    }

    // Nothing may read the blocks' bytes once they are released.
    for (auto& envoi : envois)
        if (!envoi.fini) envoi.lot->abandonner(envoi.rang);
    // Drops the loop's hold on the batches before the blocks are validated on the next line, so
    // the order of these steps matters.
    envois.clear();
    // The loop ends normally only when every block has a proof, so dereferencing each optional is
    // valid.
    for (std::size_t i = 0; i < m; ++i) blocs[i].validerStockage(std::move(*preuves[i]));
    // Blocks were added in the order they left their primary: 4 then 1 becomes 1 then 4.
    std::ranges::sort(oHorsPrincipale);
    return oHorsPrincipale;
}

void envoi_blocs_tel::StockageBlocsLocal::_verifierPreuve(const std::string& iPreuve, const Bloc& iBloc, std::size_t iTailleEnvoyee,
                                         const std::string& iIdCible) const {
    const Json revendications = decodageSansVerification(iPreuve);
    const auto echec = [&](std::string_view iDetails, Json iPubliques, CodeErreur iCode) {
        // Every refusal names the target contacted, whatever fields the failing check supplies.
        iPubliques["cible"] = iIdCible;
        throw ErreurTraitement({.titre = std::string(kTitrePreuve),
                                .details = std::string(iDetails),
                                .publiques = std::move(iPubliques),
                                .specialisation = iCode});
    };
    // An absent claim reads as null, so it fails its comparison with the matching error code
    // instead of raising a JSON exception.
    const auto claim = [&](const char* iCle) { return revendications.contains(iCle) ? revendications.at(iCle) : Json(); };
    // The issuer must be the very target this transfer was sent to; a proof issued by another
    // target of the same block is refused.
    if (claim("iss") != Json(iIdCible))
        echec("Le performateur n'est pas la cible contactée.", Json{{"iss", claim("iss")}},
              CodeErreur::telPreuveMauvaisPerf);
    if (claim("cBloc") != Json(iBloc.accCondensat()))
        echec("Le condensat ne correspond pas à celui du bloc.",
              Json{{"cBloc", claim("cBloc")}, {"bloc", iBloc.accCondensat()}}, CodeErreur::telPreuveMauvaisCond);
    // The type is tested first, since reading a string or null as an integer would raise a JSON
    // exception. A size written as 1024.0 is refused, being a floating-point number in JSON.
    if (!claim("tBloc").is_number_integer() || claim("tBloc").get<std::int64_t>() != static_cast<std::int64_t>(iTailleEnvoyee))
        echec("La taille ne correspond pas à celle du binaire envoyé.",
              Json{{"tBloc", claim("tBloc")}, {"taille_binaire", iTailleEnvoyee}}, CodeErreur::telPreuveMauvaiseTaille);
    if (claim("prn") != Json(mParametres.idUtilisateur))
        echec("La délégué ne correspond pas à l'identité de l'utilisateur.",
              Json{{"prn", claim("prn")}, {"idUtilisateur", mParametres.idUtilisateur}},
              CodeErreur::telPreuveMauvaisDelegue);
}

std::string ClientEnvoiPivot::executer(Segment& ioSegment, const Configuration& iConfig, const Parametres& iParametres,
                                       const AdaptateurChiffrement& iAdaptateur, ClientWebsocket* ioWS) {
    // Copied before the segment is transformed, so that the request and the traces carry the
    // digest it had on entry.
    const std::string condensat = ioSegment.accCondensat();
    // Compression comes first because encrypted bytes hardly compress. Both steps change the
    // segment in place and stay outside the retry loop: repeating them would encrypt it again,
    // whereas each attempt must send the same bytes.
    if (iParametres.compression) Conditionnement::_compresser(ioSegment);
    Conditionnement::_chiffrer(ioSegment, iAdaptateur);
    const Json& meta = ioSegment.accMetadonnees();
    // Built after packaging, which the two format fields describe; `at` raises if either is
    // missing from the metadata.
    const Json requete{{"source", iParametres.idAgent.empty() ? Json(nullptr) : Json(iParametres.idAgent)},
                       {"format_chiffrement", meta.at("format_chiffrement")},
                       {"format_compression", meta.at("format_compression")},
                       {"condensat_initial", condensat},
                       {"nombreBlocs", iParametres.nombreBlocs},
                       {"parite", iParametres.parite}};
    // Both a connected client and the configuration option are needed; otherwise the segment goes
    // over HTTP.
    const bool parWebsocket = ioWS != nullptr && iConfig.vrai(P::pivotWsTel);

    for (int essai = 1;; ++essai) {
        try {
            Json reponse;
            if (!parWebsocket) {
                TRACE_INFO("On débute l'essai {} pour l'envoi du segment {} par pivot via http.", essai, condensat);
                reponse = std::get<Json>(appelSecurise(
                    iParametres.serveurCentral, AccesServeurCentral::pivotEnvoiSegment, TypeReponse::dictionnaire,
                    {.requete = requete,
                     .jetonSecurite = iParametres.jetonSc,
                     .autresChamps = {{"Segment", ioSegment.accBinaire()}},
                     .echeance = kEcheancePivot}));
            } else {
                TRACE_INFO("On débute l'essai {} pour l'envoi du segment {} par pivot via websocket.", essai, condensat);
                const VueOctets octets = ioSegment.accBinaire();
                std::vector<Octets> blobs;
                // Copied afresh on each attempt because the request takes ownership of the buffer;
                // the segment keeps its bytes for a possible retry.
                blobs.emplace_back(octets.begin(), octets.end());
                reponse = ioWS->requete(valeur(AccesServeurCentral::wsPivotEnvoiSegment), requete, kEcheancePivot,
                                        std::move(blobs))
                              .get()
                              .json;
            }
            // Checked for both transports, so a reply without a textual identifier is never
            // reported as a successful sending.
            if (!reponse.is_object() || !reponse.contains("id_segment") || !reponse.at("id_segment").is_string())
                throw ErreurTraitement({.titre = "Le serveur central n'a pas retourné l'identifiant du segment.",
                                        .publiques = Json{{"condensat", condensat}}});
            return reponse.at("id_segment").get<std::string>();
        } catch (const ErreurAppelExterne& e) {
            // Same order of decisions as in direct mode: quota first, then exhausted attempts,
            // then a wait. Only the length of the wait differs, as it comes from the
            // configuration.
            if (auto quota = traiterErreurQuota(e)) throw *quota;
            if (essai >= iParametres.nombreEssaisMax) {
                TRACE_ERREUR("Une erreur inconnue a été détectée lors de l'envoi du segment {} par pivot. Le nombre "
                             "d'essais est épuisé. On propage l'erreur.",
                             condensat);
                // The server allocates the relayed segment's blocks itself, with the same refusals.
                if (auto cause = erreurAllocation(e)) throw *cause;
                throw;
            }
            const double attente =
                calculer_attente(iConfig.decimal(P::backoffBaseTel), essai, iConfig.decimal(P::maxAttenteTel));
            TRACE_AVERTISSEMENT("Une erreur inconnue a été détectée lors de l'envoi du segment {} par pivot. Il s'agit "
                                "de l'essai {}. Un nouvel essai sera réalisé après une attente de {} seconde(s). "
                                "L'erreur est : {}",
                                condensat, essai, attente, e.versTexte());
            attendre(attente);
        }
    }
}

}  // namespace olvex
