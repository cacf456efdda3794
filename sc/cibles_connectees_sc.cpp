/*
 * Keeps the store's record of agents in step with their WebSocket connections and carries calls to
 * them. Each connection or disconnection raises the agent's generation under `mMutex`, then posts
 * work to the pool. `accueillir` records the connection, asks the agent for its information,
 * stores its sender key and, if a share was granted, updates its row in sc_cible. It waits for the
 * agent without the mutex, so it checks its generation again under the mutex before each write and
 * gives up when a newer event has come. Calls go through `appeler`, over the local connection or
 * the relay to the process holding it.
 */
#include "cibles_connectees_sc.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <ctime>

#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "commun/traces.hpp"
#include "crypto/registre_signatures.hpp"
#include "crypto/serialisation.hpp"
#include "reseau/routes.hpp"
#include "pivot_sc.hpp"
#include "relais_frontaux_sc.hpp"
#include "services_sc.hpp"

namespace olvex::sc {
namespace {

// Seconds, for each request for share information, shorter than the default limit of a call.
constexpr double kDelaiInfosPartage = 30.0;
constexpr std::size_t kTailleClePubNaCl = 32;

// The parts of the share information the server keeps; a target without its HTTPS listener
// announces no port (0 here).
struct InfosCible {
    std::string hote;
    std::int64_t port = 0;
    std::int64_t espaceLibre = 0;
};

std::optional<InfosCible> lireInfos(const Json& iInfos) {
    // The presence of `espace_libre` is what tells an agent that shares from one that does not;
    // `accueillir` activates the share on an empty answer.
    if (!iInfos.is_object() || !iInfos.contains("espace_libre")) return std::nullopt;
    InfosCible oInfos;
    // Missing or wrongly typed fields keep their defaults instead of raising: `{"espace_libre":
    // 5000}` alone gives an empty host, port 0 and 5000 bytes.
    if (const auto& adresse = iInfos.value("adresse", Json()); adresse.is_string()) oInfos.hote = adresse;
    if (const auto& port = iInfos.value("port_stockage", Json()); port.is_number_integer()) oInfos.port = port;
    if (const auto& libre = iInfos["espace_libre"]; libre.is_number()) oInfos.espaceLibre = libre.get<std::int64_t>();
    return oInfos;
}

// The public half of the agent's sender key pair, in its simple form (44 characters); anything
// else is not a key and is not recorded.
std::optional<std::string> lireSignatureExpediteur(const Json& iInfos) {
    if (!iInfos.is_object()) return std::nullopt;
    const auto signature = iInfos.find("signature_expediteur");
    if (signature == iInfos.end() || !signature->is_string()) return std::nullopt;
    try {
        const auto cle = SerializationBase64::TxtVersBinaire(signature->get<std::string>());
        if (cle.size() != kTailleClePubNaCl) return std::nullopt;
        // Encoding the bytes again and comparing accepts a single spelling per key, so that the
        // comparison of texts in `enregistrerSignatureExpediteur` is a comparison of keys. 32
        // bytes make 11 groups of 4 characters, hence 44, the last one being padding.
        auto oForme = base64AvecRemplissage(cle);
        if (oForme != signature->get<std::string>()) return std::nullopt;
        return oForme;
    } catch (const ErreurEntree&) {
        return std::nullopt;
    }
}

}  // namespace

CiblesConnectees::CiblesConnectees(MagasinSC& ioMagasin, const IdentiteSC& iIdentite, boost::asio::thread_pool& ioPool,
                                   const RegistreSignatures& iRegistre, RegistreFrontaux& ioFrontaux,
                                   RelaisFrontaux& ioRelais,
                                   const std::vector<std::shared_ptr<InterfaceServiceWebSocket>>& iServices)
    : mMagasin(ioMagasin), mPool(ioPool), mFrontaux(ioFrontaux), mRelais(ioRelais) {
    // What the processes that are gone held is counted away by the front ends' registry
    // (frontaux_sc), not all at once here: other processes may hold their own targets.
    mFrontaux.battre();
    OptionsServeurWebsocket options{.hote = "127.0.0.1",
                                    .port = 0,
                                    .chemin = "/ws",
                                    .certificat = iIdentite.certHttps,
                                    .cle = iIdentite.cleHttps,
                                    .chaine = iIdentite.certAC,
                                    .idInstance = std::string(PerformateursSM::SW)};
    // A relayed segment arrives whole in one message, packaged and framed.
    options.connexion.tailleMax = static_cast<std::size_t>(kTailleMaxChargePivot);
    options.connexion.intervallePing = kIntervallePingAgent;
    options.connexion.delaiPing = kDelaiSilenceAgent;
    options.surConnexion = [this](const std::string& iIdAgent) { surConnexion(iIdAgent); };
    options.surDeconnexion = [this](const std::string& iIdAgent) { surDeconnexion(iIdAgent); };
    // Agents sign their connection token for the WebSocket server's name.
    mServeur = std::make_unique<ServeurWebsocket>(
        ioPool, std::move(options),
        verificateurParRegistre(iRegistre, std::string(PerformateursSM::SW), {TexteJeton(Role::cibleStockage)}),
        iServices, [this](const Json& iRevendications) {
            // A missing issuer, or one that is not a string, is passed on as empty text, so that
            // the conversion itself does not raise.
            const auto iss = iRevendications.find(CleJetons::performateur);
            assertAgentConnu(mMagasin, iss != iRevendications.end() && iss->is_string() ? iss->get<std::string>() : "");
        });
}

// Stops the server before any member goes: `mMutex` and `mGenerations`, which its callbacks use,
// are declared after `mServeur` and so are destroyed before it.
CiblesConnectees::~CiblesConnectees() { arreter(); }

void CiblesConnectees::demarrer() { mServeur->demarrer(); }

void CiblesConnectees::arreter() { mServeur->arreter(); }

MessageWs CiblesConnectees::appeler(const std::string& iIdCible, std::string_view iMethode, const Json& iParams,
                                    std::vector<Octets> iBlobs, double iDelai) {
    // The local connection is tried first, which spares a lookup in the registry and a hop through
    // another process.
    if (const auto ici = connecteesIci(); std::ranges::find(ici, iIdCible) == ici.end()) {
        const auto tenant = mFrontaux.tenant(iIdCible);
        // Relays only to another process that has a port. With no holder, this process as recorded
        // holder, or port 0, the call goes to the local server, whose error then tells the caller
        // that the target is not connected.
        if (tenant && tenant->id != mFrontaux.accId() && tenant->port > 0)
            return mRelais.appeler(*tenant, iIdCible, iMethode, iParams, std::move(iBlobs), iDelai);
    }
    return appelerIci(iIdCible, iMethode, iParams, std::move(iBlobs), iDelai);
}

MessageWs CiblesConnectees::appelerIci(const std::string& iIdCible, std::string_view iMethode, const Json& iParams,
                                       std::vector<Octets> iBlobs, double iDelai) {
    // `get` blocks the calling thread until the answer, and raises here the error or time-out of
    // the call.
    return mServeur->requete(iIdCible, iMethode, iParams, iDelai, std::move(iBlobs)).get();
}

std::vector<std::string> CiblesConnectees::connectees() const {
    // Union of the registry and the local connections, without duplicates: an agent that has just
    // connected here may not be in the registry until `accueillir` has run.
    auto oAgents = mFrontaux.connectees();
    for (auto& id : connecteesIci())
        if (std::ranges::find(oAgents, id) == oAgents.end()) oAgents.push_back(std::move(id));
    return oAgents;
}

std::vector<std::string> CiblesConnectees::connecteesIci() const { return mServeur->interlocuteursConnectes(); }

void CiblesConnectees::surConnexion(const std::string& iIdAgent) {
    std::uint64_t generation = 0;
    {
        std::lock_guard verrou(mMutex);
        // An agent not seen before starts at 0, so its first event is generation 1. Entries are
        // not erased, so a number does not come back for the same agent while this object lives.
        generation = ++mGenerations[iIdAgent];
    }
    // Posted rather than run in the callback, because welcoming an agent waits for its answers.
    boost::asio::post(mPool, [this, iIdAgent, generation] { accueillir(iIdAgent, generation); });
}

void CiblesConnectees::surDeconnexion(const std::string& iIdAgent) {
    std::uint64_t generation = 0;
    {
        std::lock_guard verrou(mMutex);
        generation = ++mGenerations[iIdAgent];
    }
    boost::asio::post(mPool, [this, iIdAgent, generation] {
        std::lock_guard verrou(mMutex);
        // If an agent connects (1), drops (2) and returns (3) before this task runs, the task
        // holds 2, finds 3 and leaves the record of the new connection alone. The lock is kept
        // through the write so that no newer event can come between the two.
        if (mGenerations[iIdAgent] != generation) return;
        try {
            // False means that another front end holds the agent, which is therefore still
            // connected for the store.
            if (mFrontaux.enregistrerDeconnexion(iIdAgent)) TRACE_INFO("Cible {} déconnectée.", iIdAgent);
            else TRACE_INFO("Agent {} déconnecté d'ici, connecté à un autre frontal.", iIdAgent);
        } catch (const Probleme& e) {
            TRACE_ERREUR("Échec de l'enregistrement de la déconnexion de l'agent {} : {}", iIdAgent, e.versLog());
        }
    });
}

void CiblesConnectees::enregistrerSignatureExpediteur(const std::string& iIdAgent, std::uint64_t iGeneration,
                                                      const Json& iInfos) {
    // An agent without a valid key is still welcomed: the warning is logged and the key already
    // recorded stays.
    const auto signature = lireSignatureExpediteur(iInfos);
    if (!signature) {
        TRACE_AVERTISSEMENT("L'agent {} n'a pas donné de signature d'expéditeur valide.", iIdAgent);
        return;
    }
    std::lock_guard verrou(mMutex);
    if (!generationCourante(iIdAgent, iGeneration)) return;
    auto& base = mMagasin.base();
    // Keeps the database connection from the read to the write, so that no other thread of this
    // process changes the row between them. It is taken after `mMutex`, as elsewhere in this code;
    // the opposite order could deadlock.
    auto connexion = base.connexion();
    const auto lignes = base.executeEtCharge("SELECT signature_expediteur FROM sc_agent WHERE id = ?", {iIdAgent});
    if (lignes.empty()) return;
    // A first key is recorded silently, the same key writes nothing, and a different one replaces
    // the old after a warning.
    if (!lignes.front().estNul("signature_expediteur")) {
        if (lignes.front().texte("signature_expediteur") == *signature) return;
        TRACE_AVERTISSEMENT("La signature d'expéditeur de l'agent {} a changé : les prochaines versions seront "
                            "enregistrées avec la nouvelle.", iIdAgent);
    }
    base.executeEtCharge("UPDATE sc_agent SET signature_expediteur = ? WHERE id = ?", {*signature, iIdAgent});
    TRACE_INFO("Signature d'expéditeur de l'agent {} enregistrée.", iIdAgent);
}

// To be called with `mMutex` held: it does not lock by itself, and std::mutex cannot be locked
// twice by one thread.
bool CiblesConnectees::generationCourante(const std::string& iIdAgent, std::uint64_t iGeneration) const {
    const auto it = mGenerations.find(iIdAgent);
    return it != mGenerations.end() && it->second == iGeneration;
}

void CiblesConnectees::accueillir(const std::string& iIdAgent, std::uint64_t iGeneration) {
    const std::string methodeInfos(valeur(AccesServeurStockage::wsInfosPartage));
    try {
        {
            // Recorded before anything else: every process may then reach the agent through this one.
            std::lock_guard verrou(mMutex);
            if (!generationCourante(iIdAgent, iGeneration)) return;
            mFrontaux.enregistrerConnexion(iIdAgent);
        }
        // Asked over the local connection, since this work concerns the connection this process
        // has just accepted.
        const auto reponse = appelerIci(iIdAgent, methodeInfos, Json{{"envoyer_cle_pub", false}}, {}, kDelaiInfosPartage).json;
        // Done before the share is looked at, so that an agent without storage to share has its
        // sender key recorded too.
        enregistrerSignatureExpediteur(iIdAgent, iGeneration, reponse);
        auto infos = lireInfos(reponse);
        // Only a share this server granted makes a target: what any other agent announces about
        // its storage is not recorded, so that no block is ever allocated to it.
        auto lignes = mMagasin.base().executeEtCharge(
            "SELECT parametres_partage FROM sc_cible WHERE id_agent = ? AND parametres_partage IS NOT NULL", {iIdAgent});
        if (lignes.empty()) {
            if (infos)
                TRACE_AVERTISSEMENT("L'agent {} annonce un partage de stockage que le serveur ne lui a pas accordé : "
                                    "il n'est pas enregistré comme cible.", iIdAgent);
            else
                TRACE_INFO("Agent {} connecté, sans partage de stockage.", iIdAgent);
            return;
        }
        if (!infos) {
            // Linked to share storage, not sharing yet: the parameters issued at linking activate it.
            TRACE_INFO("Activation du partage de l'agent {}.", iIdAgent);
            // The answer to the activation is not examined; asking for the information again shows
            // whether it took effect.
            appelerIci(iIdAgent, std::string(valeur(AccesServeurStockage::wsActiverPartage)),
                       Codec::decoder(lignes.front().texte("parametres_partage")));
            infos = lireInfos(appelerIci(iIdAgent, methodeInfos, Json{{"envoyer_cle_pub", false}}, {}, kDelaiInfosPartage).json);
            if (!infos)
                throw ErreurTraitement({.titre = "Le partage de la cible n'est pas actif après son activation",
                                        .privees = Json{{"agent", iIdAgent}},
                                        .specialisation = CodeErreur::partageNonActive});
        }
        // The calls above may last up to 30 + 60 + 30 = 120 seconds, during which the agent may
        // have left or come back, so the generation is checked once more.
        std::lock_guard verrou(mMutex);
        if (!generationCourante(iIdAgent, iGeneration)) return;
        // The condition on `parametres_partage` is repeated because the grant read earlier may
        // have been withdrawn meanwhile; the update then matches no row.
        mMagasin.base().executeEtCharge(
            "UPDATE sc_cible SET hote = ?, port = ?, espace_libre = ?, connectee = 1, deconnectee_depuis = NULL "
            "WHERE id_agent = ? AND parametres_partage IS NOT NULL",
            {infos->hote, infos->port, infos->espaceLibre, iIdAgent});
        TRACE_INFO("Cible {} connectée : {}:{}, {} octets libres.", iIdAgent, infos->hote, infos->port, infos->espaceLibre);
    } catch (const Probleme& e) {
        // Errors end here, in the log, as no caller waits for this task. The steps already done
        // remain: the agent may stay recorded as connected while its row in sc_cible is not
        // updated.
        TRACE_ERREUR("Échec de l'accueil de l'agent {} : {}", iIdAgent, e.versLog());
    } catch (const std::exception& e) {
        TRACE_ERREUR("Échec de l'accueil de l'agent {} : {}", iIdAgent, e.what());
    }
}

CiblesConnectees::SuppressionBlocs CiblesConnectees::supprimerBlocs(const std::string& iIdCible,
                                                                   const std::vector<std::string>& iBlocs) {
    const Json reponse = appeler(iIdCible, valeur(AccesServeurStockage::wsSupprimerBlocs), Json{{"blocs", iBlocs}}).json;
    // A list missing from the answer counts as empty; one present with another type is caught by
    // the check below.
    const auto liste = [&](const char* iCle) {
        const auto it = reponse.is_object() ? reponse.find(iCle) : reponse.end();
        return it == reponse.end() ? Json::array() : *it;
    };
    const Json succes = liste("succes");
    const Json echecs = liste("echecs");
    if (!reponse.is_object() || !succes.is_array() || !echecs.is_array())
        throw ErreurTraitement({.titre = "Réponse invalide d'une cible à la suppression de blocs",
                                .publiques = Json{{"id_cible", iIdCible}},
                                .specialisation = CodeErreur::verificationReqRejetGrammaireSortie});
    // Only identifiers that were asked for are taken as deleted: for blocks a and b, a `succes` of
    // [a, c, 7] confirms a alone. A block found in neither list is simply not confirmed, and the
    // caller must not take it as deleted.
    SuppressionBlocs oResultat;
    for (const auto& id : succes)
        if (id.is_string() && std::ranges::find(iBlocs, id.get<std::string>()) != iBlocs.end())
            oResultat.supprimes.push_back(id.get<std::string>());
    for (const auto& echec : echecs) {
        // Entries that are not objects are skipped. In the others, a missing or non-text `id` or
        // `exp` becomes empty text, and the identifier is not compared with `iBlocs`.
        if (!echec.is_object()) continue;
        const auto texte = [&](const char* iCle) {
            const auto it = echec.find(iCle);
            return it != echec.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        oResultat.echecs.emplace_back(texte("id"), texte("exp"));
    }
    return oResultat;
}

}  // namespace olvex::sc
