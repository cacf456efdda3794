// A hostile agent on a local grid: linked to another account without any share, it declares a
// share to itself (storage parameters, a certificate of its own making, the sharing flag) and
// runs a real `olvex cible` that answers the server's questions with an address and free space
// of its choice. It must never become a target: relayed backups of the grid's user go to the
// granted targets only, and the proofs it signs with its own key count for nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "commun/configuration.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "crypto/certificats.hpp"
#include "crypto/condensat.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "outils/grille_test.hpp"
#include "outils/magasin_grille_test.hpp"
#include "outils/processus_test.hpp"
#include "outils/outils_test.hpp"
#include "reseau/client_http.hpp"
#include "reseau/routes.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

std::string sortie(const test::ResultatProcessus& iResultat) { return iResultat.sortie + iResultat.erreur; }


bool signatureConnue(const test::GrilleTest& iGrille, const std::string& iIdAgent) {
    for (const auto& agent : Codec::decoder(iGrille.sc({"lister", "agents", "--json"}).sortie))
        if (agent.at("id") == iIdAgent && agent.at("signature_expediteur").is_string()) return true;
    return false;
}

std::int64_t compter(const fs::path& iDossierSC, const std::string& iRequete, const std::string& iParametre) {
    return test::requeteMagasin(iDossierSC, iRequete, {iParametre}).front().entier("n");
}

TEST(PartageHostile, AgentSansPartageAccordeNiCibleNiPreuve) {
    test::initialiserDossiers();
    test::GrilleTest grille(3);
    test::DossierTemp temp;
    const auto baseSC = grille.dossierSC();

    // A linked agent of a second account, never granted a share.
    ASSERT_EQ(grille.sc({"creer-compte", "intrus", "--quota", "1000000000"}).statut, 0);
    const auto prefixe = temp / "intrus";
    fs::create_directories(prefixe);
    ASSERT_EQ(grille.sc({"code-liaison", "intrus", "--autoconf", (prefixe / "vorlane-autoconf.json").string()}).statut, 0);
    auto environnement = grille.environnement();
    environnement["VORLANE_PREFIX"] = prefixe.string();
    const auto liaison = test::executer({test::binaireOlvex(), "--silencieux", "on", "lier_agent", "--genererTrousseau",
                                         (prefixe / "trousseau.html").string(), "--service", "off"},
                                        environnement);
    ASSERT_EQ(liaison.statut, 0) << sortie(liaison);

    // The share it declares to itself, as a tampered installation would.
    std::string idIntrus, idSC, cleIntrus;
    {
        BaseEtat base(prefixe / "vorlane.sqlite", false);
        idIntrus = base.lireCV("idCible").value();
        idSC = base.lireCV("idSC").value();
        Configuration::enregistrerValeursParams(base, {{P::limiteUtilisateur, Json(std::int64_t{1} << 40)},
                                                       {P::stockage, Json((prefixe / "stockage").string())},
                                                       {P::categorie_stockage, Json("Local")},
                                                       {P::protectionEffacement, Json("off")},
                                                       {P::forceHote, Json("127.0.0.1")}});
        RegistreSignatures registre(base);
        cleIntrus = registre.accClePrivee(idIntrus, Role::cibleStockage).value();
        const auto propreAC = Certificats::racine(cleIntrus, 2);
        registre.enregistrerCert(idIntrus, Role::cibleStockage,
                                 Certificats::feuilleCible(registre.accClePublique(idIntrus, Role::cibleStockage).value(),
                                                           idIntrus, cleIntrus, 2, propreAC));
        sc::MagasinSC sc(baseSC);
        registre.enregisterCoupleSignature(idSC, Role::authoriteStockage, std::nullopt,
                                           RegistreSignatures(sc.base()).accClePublique(idSC, Role::authoriteStockage));
        base.activerFanion(Fanion::partageCible);
    }
    test::CibleEnFond intrus(prefixe, environnement, true);
    // The server has asked it for its share information once it knows its sender key.
    for (int essai = 0; essai < 300 && !signatureConnue(grille, idIntrus); ++essai)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(signatureConnue(grille, idIntrus));

    // Relayed backups of the grid's user: the server distributes the blocks itself, over the
    // three granted targets only (one more candidate would take a block of most segments).
    const fs::path source = temp / "source.bin";
    std::string octets(4 * 1024 * 1024 + 12345, '\0');
    std::uint32_t x = 88172645u;
    for (auto& c : octets) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    test::ecrireFichier(source, octets);
    const auto relais = grille.olvex({"televersement", "--nomVolumeSav", "relais", "--sourceSav", source.string(), "--pivot",
                                      "on", "--tailleSegments", "1048576", "--nombreBlocs", "2", "--parite", "1"});
    ASSERT_EQ(relais.statut, 0) << sortie(relais);
    EXPECT_GE(compter(baseSC, "SELECT COUNT(*) AS n FROM sc_bloc WHERE id_cible <> ?", idIntrus), 15);
    EXPECT_EQ(compter(baseSC, "SELECT COUNT(*) AS n FROM sc_bloc WHERE id_cible = ?", idIntrus), 0);
    EXPECT_EQ(compter(baseSC, "SELECT COUNT(*) AS n FROM sc_cible WHERE id_agent = ?", idIntrus), 0);
    std::error_code erreur;
    EXPECT_TRUE(!fs::exists(prefixe / "stockage" / "Blocs", erreur) || fs::is_empty(prefixe / "stockage" / "Blocs"));
    const fs::path restaure = temp / "restaure.bin";
    const auto restauration = grille.olvex({"restauration", "--nomVolumeRest", "relais", "--sortieRest", restaure.string(),
                                            "--pivot", "on", "--nbEssaisRest", "1"});
    ASSERT_EQ(restauration.statut, 0) << sortie(restauration);
    EXPECT_TRUE(test::lireFichier(restaure) == octets);

    // As an uploader of its own account it gets real targets allocated, then registers a
    // version whose proofs it signed itself: refused.
    const auto certAC = test::lireFichier(grille.dossierSC() / "ac.pem");
    const auto appel = [&](Json iRequete) {
        return ParametresAppel{.expediteur = TexteJeton(idIntrus),
                               .signature = cleIntrus,
                               .role = TexteJeton(Role::cibleStockage),
                               .destinataire = DestinataireJeton(TexteJeton(idSC)),
                               .requete = std::move(iRequete),
                               .certAC = certAC,
                               .nEssais = 1};
    };
    const auto condensat = CondensatDonnees.condensatTxt("bloc de l'intrus");
    const auto allocation = std::get<Json>(appelSecurise(
        grille.urlSC(), AccesServeurCentral::obtenirCible, TypeReponse::dictionnaire,
        appel(Json{{"source", idIntrus},
                   {"blocs", Json::array({Json{{"condensat", condensat}, {"taille", 1000}, {"parite", false}}})}})));
    const auto compteIntrus = decodageSansVerification(allocation["blocs"][0]["autorisation"].get<std::string>())["prn"];
    // In its own name (no granted share), then in the name of the block's target without that
    // target's key.
    const std::vector<std::pair<std::string, CodeErreur>> emetteurs{
        {idIntrus, CodeErreur::telPreuveMauvaisPerf},
        {allocation["blocs"][0]["cibles_autorisees"][0]["id"].get<std::string>(), CodeErreur::authSignatureInvalide}};
    for (const auto& [emetteur, attendu] : emetteurs) {
        const auto preuve = construirePreuve(condensat, 1000, cleIntrus, emetteur, idSC, RessourcesJetons::preuve_stockage,
                                             compteIntrus.get<std::string>(), 259200);
        const Json segment{{"condensat", CondensatDonnees.condensatTxt("segment de l'intrus")},
                           {"format_parite", "Zfec"},
                           {"format_chiffrement", "Cryptography.Fernet.Bin"},
                           {"format_compression", nullptr},
                           {"taille", 1000},
                           {"quantite_parite", 0},
                           {"preuves_blocs", Json::array({preuve})}};
        const Json version{{"source", idIntrus},
                           {"nom_volume", "faux"},
                           {"mode_sauvegarde", "Tar_Incremental"},
                           {"principaux", Json::array({Json{{"taille", 1000},
                                                            {"meta_chiffrement", nullptr},
                                                            {"segments", Json::array({segment})}}})},
                           {"compagnons", Json::array()},
                           {"erreurs_partielles", false},
                           {"id_op", nullptr},
                           {"num_dernier_instantane", -1}};
        try {
            appelSecurise(grille.urlSC(), AccesServeurCentral::enregisterMetadonnees, TypeReponse::dictionnaire,
                          appel(version));
            ADD_FAILURE() << "version acceptée avec la preuve de " << emetteur;
        } catch (const ErreurAppelExterne& e) {
            EXPECT_EQ(e.accCodeExterne(), attendu) << emetteur << " : " << e.versLog();
        }
    }
}

}  // namespace
}  // namespace olvex
