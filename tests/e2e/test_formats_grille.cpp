// The three encryption formats chosen on the command line, with and without compression, backed
// up by `olvex televersement` and restored byte-identical by `olvex restauration` on a local grid
// (olvex-sc, eight storage targets, the user agent's own `cible` process). The indirect format
// with the account's master key is restored by the agent that made it and by another agent that
// holds the master keyring; the server refuses boxed segments of an agent whose own connection has
// not given it its sender key.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "commun/codes_erreur.hpp"
#include "crypto/trousseau.hpp"
#include "outils/grille_test.hpp"
#include "outils/magasin_grille_test.hpp"
#include "outils/processus_test.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

const std::string kFernet = "Cryptography.Fernet.Bin";
const std::string kBoite = "NaCl.Box.Bin";
const std::string kIndirect = "NaCl.Box.Bin.Indirect";
// Small segments: every binary of the tree spans several of them.
const std::string kTailleSegments = "1048576";

void ecrire(const fs::path& iChemin, const std::string& iContenu) {
    fs::create_directories(iChemin.parent_path());
    test::ecrireFichier(iChemin, iContenu);
}

// Nested folders, an empty file, a non-ASCII name, unusual permissions, a compressible and an
// incompressible file of several segments each.
void creerArbre(const fs::path& iSource) {
    ecrire(iSource / "vide.txt", "");
    ecrire(iSource / "profond/sous/été ü 日本.txt", "accents\n");
    std::string texte;
    for (std::int64_t i = 0; texte.size() < 1'300'000; ++i)
        texte += "ligne " + std::to_string(i) + " ; " + std::to_string(i * i) + "\n";
    ecrire(iSource / "profond/texte.csv", texte);
    std::string alea(1'200'000, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : alea) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    ecrire(iSource / "alea.bin", alea);
    fs::permissions(iSource / "profond/texte.csv", fs::perms::owner_read | fs::perms::group_read);
}

std::string sortie(const test::ResultatProcessus& iResultat) { return iResultat.sortie + iResultat.erreur; }

// What the server recorded for each segment of a volume: [binary category, "signature_exp",
// "meta_chiffrement", "format_chiffrement", "format_compression"].
Json enregistrements(const test::GrilleTest& iGrille, const std::string& iVolume) {
    Json oLignes = Json::array();
    for (const auto& ligne : test::requeteMagasinJson(
             iGrille.dossierSC(),
             "SELECT b.categorie, b.signature_exp, b.meta_chiffrement, s.format_chiffrement, "
             "s.format_compression FROM sc_volume v JOIN sc_binaire b ON b.id_volume = v.id "
             "JOIN sc_binaire_segment bs ON bs.id_binaire = b.id JOIN sc_segment s ON s.id = bs.id_segment "
             "WHERE v.nom = ?",
             Json{iVolume}))
        oLignes.push_back(Json{ligne["categorie"], ligne["signature_exp"], ligne["meta_chiffrement"],
                               ligne["format_chiffrement"], ligne["format_compression"]});
    return oLignes;
}

std::string idAgent(const fs::path& iPrefixe) {
    return Codec::decoder(test::lireFichier(iPrefixe / "cible.json")).at("idCible").get<std::string>();
}

// The sender key the server recorded for an agent, "" while it has none.
std::string signatureConnue(const test::GrilleTest& iGrille, const std::string& iIdAgent) {
    const auto agents = iGrille.sc({"lister", "agents", "--json"});
    for (const auto& agent : Codec::decoder(agents.sortie))
        if (agent.at("id") == iIdAgent && agent.at("signature_expediteur").is_string())
            return agent.at("signature_expediteur").get<std::string>();
    return "";
}

std::string attendreSignature(const test::GrilleTest& iGrille, const std::string& iIdAgent) {
    for (int essai = 0; essai < 300; ++essai) {
        if (auto oSignature = signatureConnue(iGrille, iIdAgent); !oSignature.empty()) return oSignature;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
}


TEST(FormatsGrille, TroisFormatsAvecEtSansCompression) {
    test::GrilleTest grille(8);
    test::DossierTemp temp;
    const fs::path source = temp / "source";
    creerArbre(source);
    const auto signature = signatureConnue(grille, idAgent(grille.dossierAgent()));
    ASSERT_EQ(signature.size(), 44u);

    struct Cas {
        std::string format;
        bool compression;
    };
    for (const auto& [format, compression] : {Cas{kFernet, false}, Cas{kFernet, true}, Cas{kBoite, false},
                                              Cas{kBoite, true}, Cas{kIndirect, false}, Cas{kIndirect, true}}) {
        const std::string volume = format + (compression ? "-gzip" : "");
        SCOPED_TRACE(volume);
        const auto sauvegarde = grille.olvex({"televersement", "--nomVolumeSav", volume, "--sourceSav", source.string(),
                                              "--algoChiffrement", format, "--compression", compression ? "on" : "off",
                                              "--tailleSegments", kTailleSegments});
        ASSERT_EQ(sauvegarde.statut, 0) << sortie(sauvegarde);
        const fs::path destination = temp / ("restauration-" + volume);
        fs::create_directories(destination);
        const auto restauration = grille.olvex({"restauration", "--nomVolumeRest", volume, "--sortieRest",
                                                destination.string(), "--nbEssaisRest", "1"});
        ASSERT_EQ(restauration.statut, 0) << sortie(restauration);
        EXPECT_EQ(test::etatArbre(destination), test::etatArbre(source));

        // The options reached the segments, and every binary carries the key that opens its boxes.
        const auto lignes = enregistrements(grille, volume);
        ASSERT_GE(lignes.size(), 3u);
        for (const auto& ligne : lignes) {
            EXPECT_EQ(ligne[3], format);
            EXPECT_EQ(ligne[4], compression ? Json("Gzip") : Json());
            EXPECT_EQ(ligne[1], signature);
            if (format == kIndirect)
                EXPECT_EQ(Codec::decoder(ligne[2].get<std::string>()).at(kIndirect).at("cles_uu").size(), 1u);
            else
                EXPECT_TRUE(ligne[2].is_null());
        }
    }

    // Standard input, boxed for a one-time key: the binary outside a tar carries its material too.
    const std::string entree = "depuis l'entrée standard\n" + std::string(1'100'000, 'e');
    const auto flux = grille.olvex({"televersement", "--nomVolumeSav", "flux", "--sourceSav", "-", "--algoChiffrement",
                                    kIndirect, "--tailleSegments", kTailleSegments},
                                   entree);
    ASSERT_EQ(flux.statut, 0) << sortie(flux);
    const auto relu = grille.olvex({"restauration", "--nomVolumeRest", "flux", "--sortieRest", "-"});
    ASSERT_EQ(relu.statut, 0) << relu.erreur;
    EXPECT_TRUE(relu.sortie == entree);
}

TEST(FormatsGrille, IndirectAvecCleMasterEtSignatureExpediteur) {
    test::initialiserDossiers();
    test::GrilleTest grille(8);
    test::DossierTemp temp;
    const fs::path source = temp / "source";
    creerArbre(source);

    // The master keyring is kept away from the agents; the account hands its public key to them.
    Trousseau maitre;
    maitre.ajouterCleAleatoire();
    ASSERT_EQ(grille.sc({"creer-compte", "maitre", "--quota", "1099511627776", "--cle-pub-master",
                         maitre.nacl().clePubExport()})
                  .statut,
              0);
    const auto lier = [&](const fs::path& iPrefixe, std::vector<std::string> iTrousseau) {
        fs::create_directories(iPrefixe);
        auto code = grille.sc({"code-liaison", "maitre"}).sortie;
        code.erase(code.find_last_not_of("\r\n") + 1);
        std::vector<std::string> arguments{test::binaireOlvex(), "--silencieux", "on", "lier_agent",
                                           "--jetonLiaison", code, "--service", "off"};
        arguments.insert(arguments.end(), iTrousseau.begin(), iTrousseau.end());
        auto environnement = grille.environnement();
        environnement["VORLANE_PREFIX"] = iPrefixe.string();
        return std::pair(test::executer(arguments, environnement), environnement);
    };
    const auto [liaison, envAuteur] = lier(temp / "auteur", {"--genererTrousseau", (temp / "auteur.html").string()});
    ASSERT_EQ(liaison.statut, 0) << sortie(liaison);
    const auto lancer = [](const std::map<std::string, std::string>& iEnvironnement, std::vector<std::string> iArguments) {
        iArguments.insert(iArguments.begin(), test::binaireOlvex());
        return test::executer(iArguments, iEnvironnement);
    };
    const std::vector<std::string> sauvegarde{"televersement",     "--nomVolumeSav", "maitre",
                                              "--sourceSav",       source.string(),  "--algoChiffrement",
                                              kIndirect,           "--tailleSegments", kTailleSegments};

    // Linked, but its connection has not given the server its sender key yet: boxes would stay
    // closed for good, so the version is refused.
    const auto refusee = lancer(envAuteur, sauvegarde);
    EXPECT_NE(refusee.statut, 0);
    EXPECT_NE(sortie(refusee).find(valeur(CodeErreur::chiffrementNaClSignatureInconnue)), std::string::npos)
        << sortie(refusee);

    test::CibleEnFond cible(temp / "auteur", envAuteur, false);
    const auto signature = attendreSignature(grille, idAgent(temp / "auteur"));
    ASSERT_EQ(signature.size(), 44u);
    const auto acceptee = lancer(envAuteur, sauvegarde);
    ASSERT_EQ(acceptee.statut, 0) << sortie(acceptee);
    for (const auto& ligne : enregistrements(grille, "maitre")) {
        EXPECT_EQ(ligne[1], signature);
        EXPECT_EQ(Codec::decoder(ligne[2].get<std::string>()).at(kIndirect).at("cles_uu").size(), 2u);
    }

    const auto restaurer = [&](const std::map<std::string, std::string>& iEnvironnement, const std::string& iNom,
                               std::vector<std::string> iOptions) {
        const fs::path destination = temp / iNom;
        fs::create_directories(destination);
        std::vector<std::string> arguments{"restauration", "--nomVolumeRest", "maitre", "--sortieRest",
                                           destination.string(), "--nbEssaisRest", "1"};
        arguments.insert(arguments.end(), iOptions.begin(), iOptions.end());
        const auto resultat = lancer(iEnvironnement, arguments);
        EXPECT_EQ(resultat.statut, 0) << sortie(resultat);
        EXPECT_EQ(test::etatArbre(destination), test::etatArbre(source));
    };
    restaurer(envAuteur, "par-auteur", {});

    // Another agent of the account whose keyring is the master keyring opens the one-time key
    // through the master's entry and the author's sender key, directly and through the server.
    // It links with the account's keyring (the only user key the server accepts for the account),
    // then holds the master keyring in its place.
    const auto [liaisonMaitre, envMaitre] =
        lier(temp / "maitre", {"--importerTrousseauHtml", (temp / "auteur.html").string()});
    ASSERT_EQ(liaisonMaitre.statut, 0) << sortie(liaisonMaitre);
    {
        BaseEtat base(temp / "maitre" / "vorlane.sqlite", false);
        maitre.enregistrerDansBase(base);
    }
    restaurer(envMaitre, "par-maitre", {});
    restaurer(envMaitre, "par-maitre-pivot", {"--pivot", "on"});
}

}  // namespace
}  // namespace olvex
