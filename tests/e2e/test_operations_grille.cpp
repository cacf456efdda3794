// The operator drives the grid's agents through the running server: the administration door
// and its refusals, then the remote operations of the `olvex-sc agent` commands, on one grid
// whose checks do not interfere with each other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "outils/grille_test.hpp"
#include "outils/magasin_grille_test.hpp"
#include "outils/outils_test.hpp"
#include "reseau/client_http.hpp"
#include "reseau/routes.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// Serves twice: as the path called, and as the resource a token must name to be accepted there.
constexpr std::string_view kCheminAdministration = "/administration/executer";

// Joins both streams for the failure messages, so that the cause shows whichever stream the
// command wrote it to.
std::string sortie(const test::ResultatProcessus& iResultat) { return iResultat.sortie + iResultat.erreur; }

// Distinct pseudo-random contents: nothing compresses or deduplicates away.
std::string contenu(std::size_t iTaille, std::uint32_t iGraine) {
    std::string oOctets(iTaille, '\0');
    // The multiplication wraps modulo 2^32 and, the factor being odd, gives each seed its own
    // state. Adding 1 keeps seed 0 usable: it starts from 1, whereas a zero state would stay zero
    // through the xor shifts and fill the file with null bytes.
    std::uint32_t x = iGraine * 2654435761u + 1;
    for (auto& c : oOctets) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low byte of each 32-bit state is kept, so the generator advances once per byte.
        // The same size and seed always give the same content.
        c = static_cast<char>(x);
    }
    return oOctets;
}

// Relative path → content of every regular file under the folder.
std::map<std::string, std::string> fichiers(const fs::path& iDossier) {
    std::map<std::string, std::string> oFichiers;
    // A missing folder counts as an empty one; the recursive iterator would throw on it.
    if (!fs::exists(iDossier)) return oFichiers;
    // Keys use "/" and are relative to the folder, so trees under different roots compare
    // directly. Folders themselves leave no entry: an empty one missing after a restore would go
    // unseen.
    for (const auto& e : fs::recursive_directory_iterator(iDossier))
        if (e.is_regular_file()) oFichiers[fs::relative(e.path(), iDossier).generic_string()] = test::lireFichier(e.path());
    return oFichiers;
}

// Every file path of a packed tree's decoded form, "/"-joined.
void chemins(const Json& iArbre, const std::string& iPrefixe, std::set<std::string>& oChemins) {
    // An object is a folder and any other value is a file. For example {"nouveau": {"g": ...}}
    // adds "nouveau/g", and an empty folder adds nothing.
    for (const auto& [nom, sous] : iArbre.items()) {
        if (sous.is_object()) chemins(sous, iPrefixe + nom + "/", oChemins);
        else oChemins.insert(iPrefixe + nom);
    }
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& iTexte, const std::string& iMotif) {
    std::size_t n = 0;
    for (auto pos = iTexte.find(iMotif); pos != std::string::npos; pos = iTexte.find(iMotif, pos + 1)) ++n;
    return n;
}

// Holds one grid for the whole suite, because starting its servers for each test would be slow.
// The tests therefore share its state: volumes saved by one are still there for the next, and
// names must not clash. The static identifiers are read once from the databases of the agent and
// of the first target, and stay valid even after that target restarts.
class OperationsGrille : public ::testing::Test {
protected:
    // Runs once, before the first test. The grid has to exist before the databases are opened,
    // since their paths come from it. Each value() throws if its entry is missing, which stops the
    // suite here instead of letting the tests run with empty identifiers.
    static void SetUpTestSuite() {
        test::initialiserDossiers();
        sGrille = std::make_unique<test::GrilleTest>(3);
        BaseEtat agent(sGrille->dossierAgent() / "vorlane.sqlite", false);
        sIdAgent = agent.lireCV("idCible").value();
        sIdSC = agent.lireCV("idSC").value();
        BaseEtat cible(sGrille->dossierCible(0) / "vorlane.sqlite", false);
        sIdCible = cible.lireCV("idCible").value();
        // The target's real private key lets the first test sign tokens that are genuine for the
        // target but not for the administrator.
        sCleCible = RegistreSignatures(cible).accClePrivee(sIdCible, Role::cibleStockage).value();
    }
    // Destroys the grid as soon as the suite ends, without waiting for the destruction of static
    // objects at program exit.
    static void TearDownTestSuite() { sGrille.reset(); }

    static const test::GrilleTest& grille() { return *sGrille; }

    // `olvex-sc agent <iArguments>`.
    static test::ResultatProcessus agent(std::vector<std::string> iArguments) {
        // The arguments are taken by value, so inserting the subcommand at the front leaves the
        // caller's list as it was.
        iArguments.insert(iArguments.begin(), "agent");
        return sGrille->sc(iArguments);
    }
    static Json agentJson(std::vector<std::string> iArguments) {
        iArguments.push_back("--json");
        const auto resultat = agent(iArguments);
        // ASSERT macros return without a value, so they cannot be used in a function that returns
        // one. EXPECT records the failure and the decoding goes on.
        EXPECT_EQ(resultat.statut, 0) << sortie(resultat);
        return Codec::decoder(resultat.sortie);
    }

    // The result of a task polled until it ends, through the raw call.
    static Json attendreTache(const std::string& iAgent, const std::string& iId) {
        // Waits about a minute at most, 600 tries 100 ms apart, plus the time of the calls. The
        // answer that ends the loop is also the only reading of the result: a caller must keep it,
        // because asking again gives an error.
        for (int essai = 0; essai < 600; ++essai) {
            const auto reponse = appelBrut(iAgent, "ws.jrpc.resultatTache", Json{{"id_tache", iId}});
            if (reponse.at("statut") != "Execution") return reponse;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("tâche jamais terminée");
    }
    // Sends any method by its name through "agent appeler" and unwraps "resultat" from the answer.
    // It expects success, so a call that should be refused has to go through agent() instead.
    static Json appelBrut(const std::string& iAgent, const std::string& iMethode, const Json& iParams) {
        const auto resultat = agent({"appeler", iAgent, iMethode, Codec::encoder(iParams)});
        EXPECT_EQ(resultat.statut, 0) << sortie(resultat);
        return Codec::decoder(resultat.sortie).at("resultat");
    }

    static inline std::unique_ptr<test::GrilleTest> sGrille;
    static inline std::string sIdAgent, sIdSC, sIdCible, sCleCible;
};

TEST_F(OperationsGrille, LaPorteDAdministrationNAccepteQueLeJetonDeLAdministrateur) {
    const auto infos = agentJson({"infos", sIdAgent});
    EXPECT_TRUE(infos.contains("version_logiciel")) << infos;
    EXPECT_TRUE(infos.at("signature_expediteur").is_string()) << infos;
    const auto infosCible = agentJson({"infos", sIdCible});
    EXPECT_TRUE(infosCible.contains("espace_libre")) << infosCible;

    // An identifier that no agent bears is reported as a recipient not connected, through both the
    // exit status and the code in the error text.
    const auto inconnu = agent({"infos", "agent-inconnu"});
    EXPECT_NE(inconnu.statut, 0);
    EXPECT_NE(inconnu.erreur.find(std::string(valeur(CodeErreur::wsDestinataireNonConnecte))), std::string::npos)
        << sortie(inconnu);

    // Every other token, each refused before any method runs.
    const auto certAC = test::lireFichier(grille().dossierSC() / "ac.pem");
    const auto cleAdmin = test::lireFichier(grille().dossierSC() / "administration.key");
    const auto ressources = std::vector<TexteJeton>{TexteJeton(std::string(kCheminAdministration))};
    // Builds a token in which each case changes only what it wants refused. An empty resource list
    // means the default one, so this helper cannot make a token without any resource.
    const auto jeton = [&](const std::string& iCle, const std::string& iEmetteur, Role iRole,
                           const std::string& iDestinataire, std::int64_t iValidite = 300,
                           std::vector<TexteJeton> iRessources = {}) {
        return construireJeton(iCle, TexteJeton(iEmetteur), TexteJeton(iRole), DestinataireJeton(TexteJeton(iDestinataire)),
                               iRessources.empty() ? ressources : iRessources, iValidite);
    };
    const std::string admin(PerformateursSM::AD);
    // Without a value, jeton means that the call is sent with no token at all, which is not the
    // same as sending an empty one.
    struct Cas {
        std::string nom;
        std::optional<std::string> jeton;
        CodeErreur code;
    };
    // Each line fails on one precise check. The target's key signing under its own name but
    // claiming the administrator role is stopped on the identifier; the same key signing under the
    // administrator's name gets past that and is stopped on the signature. The negative validity
    // makes a token that has expired before it is sent.
    const std::vector<Cas> cas{
        {"sans jeton", std::nullopt, CodeErreur::authEnteteManquant},
        {"autre rôle", jeton(sCleCible, sIdCible, Role::cibleStockage, sIdSC), CodeErreur::authRoleNonAutorise},
        {"clé d'une cible à son nom", jeton(sCleCible, sIdCible, Role::administrateur, sIdSC),
         CodeErreur::authIdentifiantInvalide},
        {"clé d'une cible au nom de l'administrateur", jeton(sCleCible, admin, Role::administrateur, sIdSC),
         CodeErreur::authSignatureInvalide},
        {"expiré", jeton(cleAdmin, admin, Role::administrateur, sIdSC, -120), CodeErreur::authJetonExpire},
        {"autre destinataire", jeton(cleAdmin, admin, Role::administrateur, sIdCible),
         CodeErreur::authDestinataireInvalide},
        {"autre ressource",
         jeton(cleAdmin, admin, Role::administrateur, sIdSC, 300, {TexteJeton(std::string("/metadonnees/listerVolumes"))}),
         CodeErreur::authRessourceInvalide},
    };
    // The request is one that succeeds with the right token, as shown after the loop. A refusal
    // can then only come from the token.
    const Json requete{{"methode", "appelerCible"},
                       {"params", Json{{"cible", sIdAgent}, {"methode", "ws.jrpc.infosPartage"},
                                       {"params", Json{{"envoyer_cle_pub", false}}}}}};
    for (const auto& c : cas) {
        ParametresAppel parametres{.requete = requete, .certAC = certAC, .pasDeJeton = !c.jeton, .nEssais = 1};
        if (c.jeton) parametres.jetonSecurite = *c.jeton;
        try {
            appelSecurise(grille().urlSC(), std::string(kCheminAdministration), TypeReponse::dictionnaire, parametres);
            // Reached only if the call did not throw. The failure is recorded without leaving the
            // loop, so the remaining cases are still tried.
            ADD_FAILURE() << c.nom << " : accepté";
        } catch (const ErreurAppelExterne& e) {
            EXPECT_EQ(e.accCodeExterne(), c.code) << c.nom << " : " << e.versTexte();
        }
    }
    // The administrator's own token opens it.
    ParametresAppel parametres{.requete = requete,
                               .jetonSecurite = jeton(cleAdmin, admin, Role::administrateur, sIdSC),
                               .certAC = certAC,
                               .nEssais = 1};
    // The answer is a variant, and std::get throws if it does not hold a Json. The two nested
    // "resultat" read below are the wrapping of the door and, inside it, that of the agent's own
    // answer.
    const auto reponse = std::get<Json>(
        appelSecurise(grille().urlSC(), std::string(kCheminAdministration), TypeReponse::dictionnaire, parametres));
    EXPECT_TRUE(reponse.at("resultat").at("resultat").contains("version_logiciel")) << reponse;

    // An unknown method and a method of no target are refused with their codes.
    parametres.requete = Json{{"methode", "inventer"}};
    EXPECT_EQ(test::capturer<ErreurAppelExterne>([&] {
                  appelSecurise(grille().urlSC(), std::string(kCheminAdministration), TypeReponse::dictionnaire, parametres);
              }).accCodeExterne(),
              CodeErreur::operationInconnue);
    parametres.requete = Json{{"methode", "appelerCible"},
                              {"params", Json{{"cible", sIdAgent}, {"methode", "ws.jrpc.pivot.envoiSegment"}}}};
    EXPECT_EQ(test::capturer<ErreurAppelExterne>([&] {
                  appelSecurise(grille().urlSC(), std::string(kCheminAdministration), TypeReponse::dictionnaire, parametres);
              }).accCodeExterne(),
              CodeErreur::commandeAppareilNonSupportee);

    // The key is the owner's alone.
    const auto droits = fs::status(grille().dossierSC() / "administration.key").permissions();
    // Only the group and other bits are tested; the owner's own rights are left free.
    EXPECT_EQ(droits & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(OperationsGrille, SauvegardeEtRestaurationDistantesJusquAuBout) {
    test::DossierTemp temp;
    const auto source = temp / "source";
    std::map<std::string, std::string> attendus;
    // Makes 100 files of 120000 to 120099 bytes, about 12 MB in all, which is more than eleven
    // segments of 1 MiB. One file in four goes into "sous/": f0, f4 and so on up to f96. The file
    // f1, removed later, is thus at the root.
    for (int i = 0; i < 100; ++i) {
        const auto chemin = (i % 4 == 0 ? "sous/" : "") + std::string("f") + std::to_string(i);
        attendus[chemin] = contenu(120000 + i, static_cast<std::uint32_t>(i));
    }
    for (const auto& [chemin, octets] : attendus) {
        fs::create_directories((source / chemin).parent_path());
        test::ecrireFichier(source / chemin, octets);
    }
    const std::vector<std::string> petitsSegments{"-p", "tailleSegments=1048576", "-p", "nombreBlocs=2", "-p", "parite=1"};
    // The source folder is read when the lambda is called, not when it is defined. Calling it
    // again with the same volume name after changing the folder is what makes the second version.
    const auto sauvegarder = [&](const std::string& iVolume, std::vector<std::string> iParams) {
        std::vector<std::string> arguments{"sauvegarder", sIdAgent, iVolume, source.string()};
        arguments.insert(arguments.end(), petitsSegments.begin(), petitsSegments.end());
        arguments.insert(arguments.end(), iParams.begin(), iParams.end());
        return agent(arguments);
    };
    const auto sauvegarde = sauvegarder("distant", {});
    ASSERT_EQ(sauvegarde.statut, 0) << sortie(sauvegarde);
    // Progress goes to standard error and the final status to standard output, so the result can
    // be read without sorting out the progress lines.
    EXPECT_GE(occurrences(sauvegarde.erreur, "Progression : "), 2u) << sauvegarde.erreur;
    EXPECT_EQ(sauvegarde.sortie.rfind("Succes\n", 0), 0u) << sauvegarde.sortie;

    const auto volumes = grille().olvex({"lister_volumes", "--json", "on"});
    ASSERT_EQ(volumes.statut, 0) << sortie(volumes);
    // The quotes are part of the search, so a volume whose name merely starts with "distant" would
    // not do.
    EXPECT_NE(volumes.sortie.find("\"distant\""), std::string::npos) << volumes.sortie;

    // Restored on the agent by its own process: the same tree.
    const auto restaure = temp / "restaure";
    const auto essai = temp / "essai";
    const auto restaureWs = temp / "restaure-ws";
    // Each restore has its own folder, so files left by one cannot make another pass.
    for (const auto& dossier : {restaure, essai, restaureWs}) fs::create_directories(dossier);
    const auto restauration = agent({"restaurer", sIdAgent, "distant", restaure.string()});
    ASSERT_EQ(restauration.statut, 0) << sortie(restauration);
    // Comparing the maps checks paths and contents at once: a missing, extra or altered file makes
    // them differ.
    EXPECT_EQ(fichiers(restaure), attendus);
    // A test restore checks everything and leaves nothing.
    const auto restaurationTest = agent({"restaurer", sIdAgent, "distant", essai.string(), "--test"});
    ASSERT_EQ(restaurationTest.statut, 0) << sortie(restaurationTest);
    EXPECT_TRUE(fichiers(essai).empty());

    // Segments relayed over the agent's own connection.
    const auto relais = sauvegarder("distant-ws", {"-p", "pivot=on", "-p", "pivotWsTel=on"});
    ASSERT_EQ(relais.statut, 0) << sortie(relais);
    // This restore is run by olvex directly and not through the agent's remote command, so it
    // checks on its own what the relayed save stored.
    const auto locale = grille().olvex({"restauration", "--nomVolumeRest", "distant-ws", "--sortieRest", restaureWs.string()});
    ASSERT_EQ(locale.statut, 0) << sortie(locale);
    EXPECT_EQ(fichiers(restaureWs), attendus);

    // A second version; each version's file tree, read by the agent, with and without relay.
    auto attendusV1 = attendus;
    attendusV1.erase("f1");
    attendusV1["nouveau/g"] = "g";
    fs::remove(source / "f1");
    fs::create_directories(source / "nouveau");
    test::ecrireFichier(source / "nouveau" / "g", "g");
    const auto v1 = sauvegarder("distant", {});
    ASSERT_EQ(v1.statut, 0) << sortie(v1);
    // Four readings in all, versions 0 and 1 each with and without --pivot. Reading version 0
    // after the second save shows that the new version did not replace it.
    for (const auto& [numero, contenus] : {std::pair{0, attendus}, std::pair{1, attendusV1}})
        for (const bool pivot : {false, true}) {
            std::vector<std::string> arguments{"version", sIdAgent, "distant", std::to_string(numero)};
            if (pivot) arguments.push_back("--pivot");
            std::set<std::string> trouves;
            chemins(agentJson(arguments), "", trouves);
            std::set<std::string> prevus;
            // Only the paths are compared, because the version command gives a tree of names and
            // the contents are not in it.
            for (const auto& [chemin, octets] : contenus) prevus.insert(chemin);
            EXPECT_EQ(trouves, prevus) << "version " << numero << (pivot ? " par le serveur" : "");
        }
    const auto texte = agent({"version", sIdAgent, "distant", "1"});
    // In the text form a folder name ends with "/" and its files come below it, indented. The
    // search starts at the folder name, so the indentation of that line is not checked.
    EXPECT_NE(texte.sortie.find("nouveau/\n    g\n"), std::string::npos) << texte.sortie;

    // A block of these versions: verified intact on its target, never deleted unless forced.
    std::string bloc;
    {
        // Any block held by the first target will do, hence LIMIT 1 without an order. The table is
        // read directly from the server's store to get a real digest, and the ASSERT protects
        // front() from an empty result.
        const auto lignes = test::requeteMagasin(grille().dossierSC(),
                                                 "SELECT condensat FROM sc_bloc WHERE id_cible = ? LIMIT 1", {sIdCible});
        ASSERT_FALSE(lignes.empty());
        bloc = lignes.front().texte("condensat");
    }
    EXPECT_EQ(agentJson({"verifier-bloc", sIdCible, bloc}).at("blocValide"), true);
    const auto suppression = agent({"supprimer-blocs", sIdCible, bloc});
    EXPECT_NE(suppression.statut, 0);
    EXPECT_NE(suppression.erreur.find(std::string(valeur(CodeErreur::actionNonAutorisee))), std::string::npos)
        << sortie(suppression);
    // The second check after the refusal proves that the block is still there: an error code alone
    // would not show that nothing was deleted.
    EXPECT_EQ(agentJson({"verifier-bloc", sIdCible, bloc}).at("blocValide"), true);
    const auto absent = agent({"verifier-bloc", sIdCible, "AAAA"});
    EXPECT_NE(absent.statut, 0) << sortie(absent);
}

TEST_F(OperationsGrille, ScanResultatsLusUneFoisEtEchecs) {
    test::DossierTemp temp;
    const auto racine = temp / "scan";
    fs::create_directories(racine / "sous");
    // The figures expected below come from this tree. Two folders, the root and "sous"; two
    // accessible files of 3 and 5 bytes, 8 in all; Thumbs.db and courrier.pst are excluded and
    // count in neither figure.
    test::ecrireFichier(racine / "a.txt", "abc");
    test::ecrireFichier(racine / "sous" / "b", "12345");
    test::ecrireFichier(racine / "Thumbs.db", "x");
    test::ecrireFichier(racine / "courrier.pst", "x");
    // The link points to nothing and the pipe has no writer: opening the pipe for reading would
    // normally block. The scan must list both as unsupported and still finish.
    fs::create_symlink(racine / "absent", racine / "lien");
    ASSERT_EQ(::mkfifo((racine / "tube").c_str(), 0600), 0);
    const auto stats = agentJson({"scanner", sIdAgent, racine.string()});
    EXPECT_EQ(stats.at("nb_dossiers_accessibles"), 2) << stats;
    EXPECT_EQ(stats.at("nb_fichiers_accessibles"), 2) << stats;
    EXPECT_EQ(stats.at("taille_fichiers_accessibles"), 8) << stats;
    EXPECT_EQ(stats.at("liste_fichiers_exclus").size(), 2u) << stats;
    auto nonSupportes = stats.at("liste_fichiers_non_supportes").get<std::vector<std::string>>();
    // The order in which a folder is read is not defined, so the list is sorted before the
    // comparison; "lien" then comes before "tube".
    std::ranges::sort(nonSupportes);
    EXPECT_EQ(nonSupportes, (std::vector<std::string>{(racine / "lien").generic_string(), (racine / "tube").generic_string()}));

    // A result is read once; an identifier never launched is unknown too.
    const auto id = appelBrut(sIdAgent, "ws.jrpc.lancerScanAccesArborescence", Json{{"racine", racine.string()}})
                        .at("id_tache")
                        .get<std::string>();
    EXPECT_EQ(attendreTache(sIdAgent, id).at("statut"), "Succes");
    const std::string inconnue(valeur(CodeErreur::tacheCibleInconnueAgent));
    for (const auto& identifiant : {id, std::string("jamais-lancee")}) {
        // Goes through agent() and not appelBrut, which would record the expected refusal as a
        // test failure.
        const auto relu = agent({"appeler", sIdAgent, "ws.jrpc.resultatTache", Codec::encoder(Json{{"id_tache", identifiant}})});
        EXPECT_NE(relu.statut, 0);
        EXPECT_NE(relu.erreur.find(inconnue), std::string::npos) << sortie(relu);
    }

    // A task whose body fails answers "Echec" with the error's RFC 7807 fields.
    const auto echec = appelBrut(sIdAgent, "ws.jrpc.lancerRestauration",
                                 Json{{"nomVolumeRest", "aucune-sauvegarde"}, {"sortieRest", (temp / "x").string()}});
    const auto reponse = attendreTache(sIdAgent, echec.at("id_tache"));
    EXPECT_EQ(reponse.at("statut"), "Echec") << reponse;
    EXPECT_EQ(reponse.at("meta"), Json::object());
    for (const auto* champ : {"status", "title", "type"}) EXPECT_TRUE(reponse.at("erreurs").contains(champ)) << reponse;
    // The operator's command says so and fails.
    const auto commande = agent({"restaurer", sIdAgent, "aucune-sauvegarde", (temp / "y").string()});
    EXPECT_NE(commande.statut, 0);
    EXPECT_NE(commande.erreur.find("La tâche a échoué sur l'agent"), std::string::npos) << sortie(commande);
}

TEST_F(OperationsGrille, ListeDeDossierEtJournaux) {
    test::DossierTemp temp;
    const auto racine = temp / "liste";
    // Creates d12000 down to d10000, one more than the 2000 entries returned. Going backwards
    // keeps the creation order from passing for a sorted list, and five digits everywhere make the
    // text order match the numeric one.
    for (int i = 0; i < 2001; ++i) fs::create_directories(racine / ("d" + std::to_string(10000 + 2000 - i)));
    test::ecrireFichier(racine / "f", "x");
    const auto liste = agentJson({"dossier", sIdAgent, racine.string()});
    ASSERT_EQ(liste.at("dossiers").size(), 2000u);
    // The count covers every folder while the list stops at 2000, which is how a caller can tell
    // that the list was cut.
    EXPECT_EQ(liste.at("nb_dossiers"), 2001);
    EXPECT_EQ(liste.at("dossiers").front().at("nom"), "d10000");
    EXPECT_TRUE(std::ranges::is_sorted(liste.at("dossiers"), {}, [](const Json& e) { return e.at("nom").get<std::string>(); }));
    ASSERT_EQ(liste.at("fichiers").size(), 1u);
    // The agent answers with the resolved path, so the expected one goes through canonical too, in
    // case the temporary folder is reached through a link.
    EXPECT_EQ(liste.at("fichiers").front().at("chemin"), (fs::canonical(racine) / "f").generic_string());

    // The agent's logs, 100 bytes at most in all, one file per candidate.
    const auto journaux = temp / "journaux";
    const auto fichiersLogs = agentJson({"logs", sIdAgent, journaux.string(), "--taille-max", "100"});
    ASSERT_EQ(fichiersLogs.size(), 11u) << fichiersLogs;
    std::int64_t total = 0;
    for (const auto& f : fichiersLogs) total += f.at("taille").get<std::int64_t>();
    // The limit applies to the sum over the 11 files, not to each one. The exact value 100 also
    // requires the agent to have logged at least that much by now.
    EXPECT_EQ(total, 100);
    EXPECT_EQ(fs::file_size(journaux / "agent.log"), fichiersLogs.front().at("taille").get<std::uintmax_t>());

    // A log file that cannot be written fails the command.
    const auto bloquee = temp / "bloquee";
    // A folder already bears the name of one of the log files, so that file cannot be opened for
    // writing. Unlike removed permissions, this also stops a process running as root.
    fs::create_directories(bloquee / "agent.log.1");
    const auto echec = agent({"logs", sIdAgent, bloquee.string()});
    EXPECT_NE(echec.statut, 0) << sortie(echec);
    EXPECT_NE(sortie(echec).find("agent.log.1"), std::string::npos) << sortie(echec);
}

// Last: it restarts a target.
TEST_F(OperationsGrille, QuotaChangeEtGardeApresRedemarrage) {
    const std::int64_t quota = 300 * 1024 * 1024;
    const auto changement = agent({"quota", sIdCible, std::to_string(quota)});
    ASSERT_EQ(changement.statut, 0) << sortie(changement);
    // Stopping and starting the target discards what it held in memory, so a quota still in force
    // afterwards was kept on disk.
    grille().arreterCible(0);
    grille().relancerCible(0);
    Json infos;
    // The target takes some time to connect again, so failures are expected at first: up to 100
    // tries, 100 ms apart. Calling agent() and not agentJson keeps those early failures from being
    // recorded.
    for (int essai = 0; essai < 100; ++essai) {
        const auto resultat = agent({"infos", sIdCible, "--json"});
        if (resultat.statut == 0) {
            infos = Codec::decoder(resultat.sortie);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // If no try succeeded, infos is still null; contains then gives false and the test stops here,
    // before at() would throw.
    ASSERT_TRUE(infos.contains("espace_libre")) << infos;
    // The quota is 314572800 bytes, and the free space must lie above half of it, 157286400. The
    // margin leaves room for the blocks that the earlier tests stored on this target.
    EXPECT_LE(infos.at("espace_libre").get<std::int64_t>(), quota);
    EXPECT_GT(infos.at("espace_libre").get<std::int64_t>(), quota / 2);
}

}  // namespace
}  // namespace olvex
