/*
 * Serves what an agent asks for while it holds a linking code. Each of the three services first
 * hands the token's claims to assertCodeEmis, which matches them to a recorded code and gives back
 * the agent, the account and the optional share parameters. The services then work on that
 * account's row, and linking also writes the agent, its signing key and, for a share, its target
 * parameters. These services read a code's use date but do not set it, so an agent may call them
 * one after another, or again, with the same code. definirClePubMaster sets the master key that
 * the linking answer carries.
 */
#include "services_liaison_sc.hpp"

#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "commun/traces.hpp"
#include "crypto/certificats.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/registre_signatures.hpp"
#include "reseau/routes.hpp"

namespace olvex::sc {
namespace {

constexpr int kJoursCertCible = 825;

// A claim that is absent or not a string comes back as "", so callers test for an empty text
// instead of handling a JSON exception.
std::string revendication(const Json& iRevendications, std::string_view iCle) {
    const auto it = iRevendications.find(iCle);
    return it != iRevendications.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The URL a target reaches this server's WebSocket endpoint at, as linking derives it.
std::string urlWebsocket(const IdentiteSC& iIdentite) {
    // The port is written out whatever its value: 8443 makes the text end in ":8443/ws".
    return "wss://" + iIdentite.hote + ":" + std::to_string(iIdentite.port) + "/ws";
}

// Every target parameter the agent persists, from the code's choices over the catalogue's
// defaults; the storage folder left empty lets the agent use its own default folder.
Json parametresCible(const Json& iChoix, const std::string& iIdAgent, const std::string& iNomAppareil,
                     const IdentiteSC& iIdentite) {
    // The catalogue's list drives the loop, so a key in the choices that is not a target parameter
    // is dropped. A choice wins over a default, and a parameter with neither still gets "", so
    // each listed key is present in the result.
    Json oParametres = Json::object();
    for (const auto p : kParametresCible) {
        const std::string cle(nom(p));
        if (iChoix.contains(cle))
            oParametres[cle] = iChoix[cle];
        else if (p == P::stockage)
            oParametres[cle] = "";
        else
            oParametres[cle] = parametre(p).defaut.value_or(Json(""));
    }
    // Set after the loop so that they replace whatever the choices held under these three keys:
    // the identifier, URL and device name come from this server.
    oParametres[std::string(nom(P::idCible))] = iIdAgent;
    oParametres[std::string(nom(P::urlWS))] = urlWebsocket(iIdentite);
    oParametres[std::string(nom(P::nomPoste))] = iNomAppareil;
    return oParametres;
}

}  // namespace

CodeVerifie assertCodeEmis(MagasinSC& ioMagasin, const Json& iRevendications) {
    const auto idAgent = revendication(iRevendications, CleJetons::delegue);
    const auto compte = revendication(iRevendications, CleJetons::performateur);
    // Both claims must match the same row: a code recorded for agent A under account X finds
    // nothing when presented with account Y.
    auto lignes = ioMagasin.base().executeEtCharge(
        "SELECT parametres_partage, date_utilisation FROM sc_code_liaison WHERE id_agent = ? AND compte = ?",
        {idAgent, compte});
    // A missing agent claim arrives here as "" and is refused whatever the query returned.
    if (idAgent.empty() || lignes.empty())
        throw ErreurSecurite({.titre = "Code de liaison inconnu",
                              .details = "Ce code de liaison n'a pas été émis par ce serveur pour ce compte.",
                              .privees = Json{{"agent", idAgent}, {"compte", compte}},
                              .specialisation = CodeErreur::authIdentifiantInvalide});
    // Whoever held a code after its linking completed could take the agent over.
    if (!lignes.front().estNul("date_utilisation"))
        throw ErreurSecurite({.titre = "Code de liaison déjà utilisé",
                              .details = "Ce code de liaison a déjà servi à lier son agent. Demandez un nouveau code "
                                         "pour lier cet ordinateur.",
                              .privees = Json{{"agent", idAgent}, {"compte", compte}},
                              .specialisation = CodeErreur::lienAgentDejaUtilise});
    CodeVerifie oCode{.idAgent = idAgent, .compte = compte};
    // NULL leaves the optional empty, which is how linking knows the code carries no share. An
    // empty object stored here still counts as a share, filled from the defaults.
    if (!lignes.front().estNul("parametres_partage"))
        oCode.parametresPartage = Codec::decoder(lignes.front().texte("parametres_partage"));
    return oCode;
}

void definirClePubMaster(MagasinSC& ioMagasin, const std::string& iCompte, const std::string& iCle) {
    const auto compte = ioMagasin.assertCompte(iCompte);
    // An empty key is stored as NULL rather than as an empty text; linking turns it back into ""
    // in its answer.
    ValeurSQL cle = nullptr;
    if (!iCle.empty()) cle = iCle;
    ioMagasin.base().executeEtCharge("UPDATE sc_compte SET cle_pub_master = ? WHERE id = ?", {cle, compte.id});
}

// Names a request schema, unlike the other two services here, because its body carries the key;
// the others ignore their body.
ServiceEnregistrerCleUt::ServiceEnregistrerCleUt(ServeurGenerique& ioServeur, MagasinSC& ioMagasin)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::enregistrerCleUt)), "POST", true, ioServeur,
                           "schema_req_enregistrer_cle_ut.json", {TexteJeton(Role::utilisateur)}, std::monostate{}),
      mMagasin(ioMagasin) {}

ResultatService ServiceEnregistrerCleUt::_executer(const Json& iRequete, const std::string&, const std::string&,
                                                   const Json& iRevendications, const Configuration&) {
    const auto code = assertCodeEmis(mMagasin, iRevendications);
    const auto cle = iRequete.at("cle").get<std::string>();
    auto& base = mMagasin.base();
    auto connexion = base.connexion();
    const auto lignes = base.executeEtCharge("SELECT cle_ut, agent_cle_ut FROM sc_compte WHERE id = ?", {code.compte});
    if (!lignes.empty() && !lignes.front().estNul("cle_ut")) {
        const auto& compte = lignes.front();
        // Tested before the ownership check, so a second agent of the account sending the same key
        // succeeds. Nothing is written, and the first agent remains the one allowed to change it.
        // With K1 registered by agent A, K1 from B is accepted, K2 from B is refused and K2 from A
        // replaces K1.
        if (compte.texte("cle_ut") == cle) {
            TRACE_INFO("Clé utilisateur du compte {} inchangée.", code.compte);
            return std::monostate{};
        }
        // The key every agent of the account encrypts for: only the linking that chose it may
        // change its mind, never another code of the account.
        if (compte.estNul("agent_cle_ut") || compte.texte("agent_cle_ut") != code.idAgent)
            throw ErreurSecurite({.titre = "La clé utilisateur du compte est déjà enregistrée",
                                  .details = "Un autre agent a enregistré la clé utilisateur de ce compte. Importez le "
                                             "trousseau du compte pour lier cet ordinateur.",
                                  .privees = Json{{"agent", code.idAgent}, {"compte", code.compte}},
                                  .specialisation = CodeErreur::echecEnregistrementCleUt});
    }
    // The key and the agent that chose it change in one statement, since the ownership check above
    // relies on the two matching.
    base.executeEtCharge("UPDATE sc_compte SET cle_ut = ?, agent_cle_ut = ? WHERE id = ?",
                         {cle, code.idAgent, code.compte});
    TRACE_INFO("Clé utilisateur enregistrée pour le compte {}.", code.compte);
    return std::monostate{};
}

// The store and the identity are kept by reference, so both must outlive the service.
ServiceLierAgent::ServiceLierAgent(ServeurGenerique& ioServeur, MagasinSC& ioMagasin, const IdentiteSC& iIdentite)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::lierAgent)), "POST", true, ioServeur, std::nullopt,
                           {TexteJeton(Role::utilisateur)}, std::monostate{}),
      mMagasin(ioMagasin),
      mIdentite(iIdentite) {}

ResultatService ServiceLierAgent::_executer(const Json&, const std::string&, const std::string&,
                                            const Json& iRevendications, const Configuration&) {
    const auto code = assertCodeEmis(mMagasin, iRevendications);
    auto& base = mMagasin.base();
    const auto couple = genererCleAsymetrique();
    // The first eight characters of the identifier: "3f2a91c07be4" gives "poste-3f2a91c0". A
    // shorter identifier is used whole, and assertCodeEmis has already refused an empty one.
    const std::string nomAppareil = "poste-" + code.idAgent.substr(0, 8);
    const auto comptes = base.executeEtCharge("SELECT cle_pub_master FROM sc_compte WHERE id = ?", {code.compte});
    const std::string clePubMaster =
        comptes.empty() || comptes.front().estNul("cle_pub_master") ? "" : comptes.front().texte("cle_pub_master");

    Json oReponse{{"id", code.idAgent},
                  {"proprietaire", code.compte},
                  {"id_sc", mIdentite.idSC},
                  {"nom_appareil", nomAppareil},
                  {"sig_prv_ag", couple.privee},
                  {"sig_pub_ag", couple.publique},
                  {"cert_ac", mIdentite.certAC},
                  {"cle_pub_master", clePubMaster}};
    std::optional<std::string> partage;
    if (code.parametresPartage) {
        auto parametres = parametresCible(*code.parametresPartage, code.idAgent, nomAppareil, mIdentite);
        // The certificate is made for the public key of the pair just generated, so it has to be
        // issued again at each linking.
        parametres["cert_cible"] =
            Certificats::feuilleCible(couple.publique, code.idAgent, mIdentite.cleAC, kJoursCertCible, mIdentite.certAC);
        parametres["sig_autorite_stockage"] = mIdentite.clePublique;
        // Encoded once the certificate and authority key are in, and before the move below empties
        // the object, so the stored text and the answer hold the same parameters.
        partage = Codec::encoder(parametres);
        oReponse["parametres_partage"] = std::move(parametres);
    }

    // Linking again with the same code, which works until the agent has used its key, replaces
    // the key: the previous pair stops working, and the sender key is learnt again from the
    // agent's next connection.
    auto connexion = base.connexion();
    // On a repeated linking the account column is left as first inserted.
    base.executeEtCharge(
        "INSERT INTO sc_agent (id, compte, nom_appareil, date_liaison) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET nom_appareil = excluded.nom_appareil, date_liaison = excluded.date_liaison, "
        "signature_expediteur = NULL",
        {code.idAgent, code.compte, nomAppareil, dateTexte()});
    RegistreSignatures(base).enregisterCoupleSignature(code.idAgent, TexteJeton(Role::cibleStockage), std::nullopt,
                                                       couple.publique);
    // Linking without share parameters leaves an existing target row as it is.
    if (partage)
        base.executeEtCharge(
            "INSERT INTO sc_cible (id_agent, parametres_partage) VALUES (?, ?) "
            "ON CONFLICT (id_agent) DO UPDATE SET parametres_partage = excluded.parametres_partage",
            {code.idAgent, *partage});
    TRACE_INFO("Agent {} lié au compte {}{}.", code.idAgent, code.compte, partage ? " avec partage" : "");
    return oReponse;
}

ServiceObtenirClesPubliques::ServiceObtenirClesPubliques(ServeurGenerique& ioServeur, MagasinSC& ioMagasin)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::obtenirClesPubliques)), "POST", true, ioServeur,
                           std::nullopt, {TexteJeton(Role::utilisateur)}, std::monostate{}),
      mMagasin(ioMagasin) {}

ResultatService ServiceObtenirClesPubliques::_executer(const Json&, const std::string&, const std::string&,
                                                       const Json& iRevendications, const Configuration&) {
    const auto code = assertCodeEmis(mMagasin, iRevendications);
    // An account with no user key gets an empty array, not an error or a null entry.
    Json cles = Json::array();
    for (const auto& ligne :
         mMagasin.base().executeEtCharge("SELECT cle_ut FROM sc_compte WHERE id = ? AND cle_ut IS NOT NULL", {code.compte}))
        cles.push_back(ligne.texte("cle_ut"));
    return Json{{"cles_ut", std::move(cles)}};
}

}  // namespace olvex::sc
