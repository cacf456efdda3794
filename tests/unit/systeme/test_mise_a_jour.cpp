#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "commun/dossiers.hpp"
#include "commun/probleme.hpp"
#include "outils/outils_test.hpp"
#include "systeme/mise_a_jour.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

// An answer served in pieces of at most `iPiece` bytes, as a socket gives them.
class SourceTest : public SourceMaj {
public:
    SourceTest(std::string iType, std::string iCorps, bool iAnnonce, std::size_t iPiece = 7)
        : mType(std::move(iType)), mCorps(std::move(iCorps)), mAnnonce(iAnnonce), mPiece(iPiece) {}
    std::string typeContenu() const override { return mType; }
    std::optional<std::size_t> tailleAnnoncee() const override {
        return mAnnonce ? std::optional(mCorps.size()) : std::nullopt;
    }
    std::size_t lire(std::span<std::byte> oTampon) override {
        const auto n = std::min({oTampon.size(), mPiece, mCorps.size() - mLu});
        std::memcpy(oTampon.data(), mCorps.data() + mLu, n);
        mLu += n;
        return n;
    }

private:
    std::string mType, mCorps;
    bool mAnnonce;
    std::size_t mPiece, mLu = 0;
};

struct Telechargement {
    std::optional<std::size_t> taille;
    std::string sortie;
};

Telechargement telecharger(SourceTest iSource, const fs::path& iFichier) {
    std::ostringstream sortie, erreur;
    CanalAffichage canal(sortie, erreur);
    Telechargement oResultat;
    oResultat.taille = telechargerMaj(iSource, CleVerifMaj::depuisTexte(test::kLigneCleRfc8032), iFichier, canal);
    oResultat.sortie = sortie.str();
    return oResultat;
}

}  // namespace

TEST(TelechargementMaj, SignatureVerifieeAvantEcriture) {
    test::DossierTemp dossier;
    const auto fichier = cheminInstallateurMaj(dossier.chemin());
    EXPECT_EQ(fichier.filename(), "maj_latest");

    const auto annonce = telecharger(SourceTest("application/octet-stream", test::kSignatureRfc8032 + "\x72", true), fichier);
    EXPECT_EQ(annonce.taille, 1u);
    EXPECT_EQ(test::lireFichier(fichier), "\x72");
    EXPECT_NE(annonce.sortie.find("Une mise à jour est disponible. Téléchargement en cours."), std::string::npos);
    EXPECT_NE(annonce.sortie.find("Progrès : "), std::string::npos);
    EXPECT_NE(annonce.sortie.find("Téléchargement terminé."), std::string::npos);
    EXPECT_EQ(annonce.sortie.find("Affichage de la progression désactivé"), std::string::npos);
    fs::remove(fichier);

    const auto sansLongueur = telecharger(SourceTest("application/octet-stream", test::kSignatureRfc8032 + "\x72", false), fichier);
    EXPECT_NE(sansLongueur.sortie.find("Affichage de la progression désactivé. Le téléchargement est en cours, veuillez "
                                       "patienter."),
              std::string::npos);
    EXPECT_EQ(sansLongueur.sortie.find("%"), std::string::npos);
    EXPECT_EQ(sansLongueur.sortie.find("Progrès"), std::string::npos);
    fs::remove(fichier);

    auto alteree = test::kSignatureRfc8032;
    alteree[3] ^= 1;
    for (const auto& corps : {alteree + "\x72", test::kSignatureRfc8032 + "\x73", test::kSignatureRfc8032.substr(0, 40), std::string()}) {
        try {
            telecharger(SourceTest("application/octet-stream", corps, true), fichier);
            ADD_FAILURE() << "signature acceptée";
        } catch (const Probleme& e) {
            EXPECT_TRUE(e.correspondAuCode(CodeErreur::majOlvexErrSignInstallateur)) << e.versJson();
            EXPECT_EQ(e.accTitre(), "Signature incorrecte de l'installateur de mise à jour");
        }
        EXPECT_FALSE(fs::exists(fichier));
    }
}

TEST(TelechargementMaj, TypesDeContenu) {
    test::DossierTemp dossier;
    const auto fichier = dossier / "maj_latest";
    const auto vide = telecharger(SourceTest("application/x-empty", "", true), fichier);
    EXPECT_FALSE(vide.taille);
    EXPECT_EQ(vide.sortie, "Aucune version plus récente n'est disponible.\n");
    try {
        telecharger(SourceTest("text/html", "<html>", true), fichier);
        ADD_FAILURE() << "type accepté";
    } catch (const Probleme& e) {
        EXPECT_EQ(e.accTitre(), "Content-Type inconnu lors du téléchargement de la mise à jour");
        EXPECT_EQ(e.accPubliques().at("Content-Type"), "text/html");
    }
    EXPECT_FALSE(fs::exists(fichier));

    EXPECT_EQ(typeSansParametres("Application/JSON; charset=utf-8"), "application/json");
    EXPECT_EQ(longueurAnnoncee(" 1048640"), 1048640u);
    EXPECT_FALSE(longueurAnnoncee("12a"));
    EXPECT_FALSE(longueurAnnoncee("-1"));
}

namespace {

// An installation folder with version A active and the release archive made by `iPreparer` in a
// staging folder (`tar` of everything it created there).
struct Installation {
    test::DossierTemp dossier{"olvex-maj"};
    fs::path installation = dossier / "installation";
    fs::path lien = installation / "Olvex-Linux-Latest";
    fs::path archive = dossier / "maj_latest";

    Installation() {
        fs::create_directories(installation / "Olvex-1.0.0");
        test::ecrireFichier(installation / "Olvex-1.0.0" / "olvex", "A");
        fs::create_directory_symlink("Olvex-1.0.0", lien);
    }
    void preparer(const std::string& iScript) {
        const auto preparation = dossier / "preparation";
        fs::create_directories(preparation);
        const auto r = test::executer({"/bin/bash", "-c", "set -e; cd \"$1\"; " + iScript + "; tar --format=posix -czf \"$2\" *",
                                       "bash", preparation.string(), archive.string()});
        ASSERT_EQ(r.statut, 0) << r.erreur;
    }
    std::vector<std::string> entrees() const {
        std::vector<std::string> oNoms;
        for (const auto& e : fs::directory_iterator(installation)) oNoms.push_back(e.path().filename().string());
        std::sort(oNoms.begin(), oNoms.end());
        return oNoms;
    }
};

}  // namespace

TEST(InstallationMaj, LienDeplaceVersLaNouvelleVersion) {
    Installation i;
    i.preparer("mkdir -p Olvex-1.1.0/Commun && echo B > Olvex-1.1.0/olvex && chmod +x Olvex-1.1.0/olvex && "
               "ln -s olvex Olvex-1.1.0/Commun/lien");
    EXPECT_EQ(installerVersion(i.archive, i.installation, i.lien, "olvex"), i.installation / "Olvex-1.1.0");
    EXPECT_EQ(fs::read_symlink(i.lien), "Olvex-1.1.0");
    EXPECT_EQ(test::lireFichier(i.lien / "olvex"), "B\n");
    EXPECT_TRUE(fs::status(i.lien / "olvex").permissions() == (fs::status(i.lien / "olvex").permissions() | fs::perms::owner_exec));
    EXPECT_TRUE(fs::is_symlink(i.lien / "Commun" / "lien"));
    EXPECT_EQ(test::lireFichier(i.installation / "Olvex-1.0.0" / "olvex"), "A");
    EXPECT_EQ(i.entrees(), (std::vector<std::string>{"Olvex-1.0.0", "Olvex-1.1.0", "Olvex-Linux-Latest"}));
}

TEST(InstallationMaj, ArchiveRefuseeLienInchange) {
    struct Cas {
        const char* nom;
        const char* preparation;
    };
    for (const auto& cas : {
             Cas{"deux dossiers", "mkdir Olvex-1.1.0 Olvex-1.2.0 && touch Olvex-1.1.0/olvex Olvex-1.2.0/olvex"},
             Cas{"un fichier", "echo x > Olvex-1.1.0"},
             Cas{"un lien", "mkdir -p ailleurs && ln -s ailleurs Olvex-1.1.0 && rm -r ailleurs"},
             Cas{"sans le programme", "mkdir -p Olvex-1.1.0/Commun"},
             Cas{"version déjà installée", "mkdir Olvex-1.0.0 && echo B > Olvex-1.0.0/olvex"},
             Cas{"pas une archive", "echo x > Olvex-1.1.0"},
         }) {
        SCOPED_TRACE(cas.nom);
        Installation i;
        i.preparer(cas.preparation);
        if (std::string(cas.nom) == "pas une archive") test::ecrireFichier(i.archive, "pas une archive tar.gz");
        EXPECT_THROW(installerVersion(i.archive, i.installation, i.lien, "olvex"), ErreurTraitement);
        EXPECT_EQ(fs::read_symlink(i.lien), "Olvex-1.0.0");
        EXPECT_EQ(test::lireFichier(i.installation / "Olvex-1.0.0" / "olvex"), "A");
        EXPECT_EQ(i.entrees(), (std::vector<std::string>{"Olvex-1.0.0", "Olvex-Linux-Latest"}));
    }
}

TEST(InstallationMaj, MembreHorsDeLInstallationRefuse) {
    Installation i;
    const auto r = test::python(
        "import io, sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT) as t:\n"
        "    for nom in ('Olvex-1.1.0/olvex', '../evade'):\n"
        "        m = tarfile.TarInfo(nom); m.size = 1; t.addfile(m, io.BytesIO(b'x'))\n",
        {i.archive.string()});
    ASSERT_EQ(r.statut, 0) << r.erreur;
    EXPECT_THROW(installerVersion(i.archive, i.installation, i.lien, "olvex"), ErreurTraitement);
    EXPECT_FALSE(fs::exists(i.dossier / "evade"));
    EXPECT_EQ(fs::read_symlink(i.lien), "Olvex-1.0.0");
    EXPECT_EQ(i.entrees(), (std::vector<std::string>{"Olvex-1.0.0", "Olvex-Linux-Latest"}));

    EXPECT_THROW(installerVersion(i.archive, i.installation, i.installation / "Olvex-1.0.0", "olvex"), ErreurTraitement);
}

TEST(InstallationMaj, EmplacementsParSysteme) {
    const auto mac = emplacementsInstallation(kSystemeMacOS, "/Applications/Versions-Olvex/Olvex-7-10-0.app/Contents/MacOS/olvex", {});
    EXPECT_EQ(mac.installation, "/Applications/Versions-Olvex");
    EXPECT_EQ(mac.lien, "/Applications/Olvex-Latest.app");
    EXPECT_EQ(mac.executable, "Contents/MacOS/olvex");
    const auto surLinux = emplacementsInstallation(kSystemeLinux, "/opt/lib/olvex/Olvex-7.10.0/olvex",
                                                "/opt/lib/olvex/Olvex-Linux-Latest/olvex");
    EXPECT_EQ(surLinux.installation, "/opt/lib/olvex");
    EXPECT_EQ(surLinux.lien, "/opt/lib/olvex/Olvex-Linux-Latest");
    EXPECT_EQ(surLinux.executable, "olvex");
    // A bundle outside the versions folder would put the link beside the user's applications.
    EXPECT_THROW(emplacementsInstallation(kSystemeMacOS, "/Applications/Olvex.app/Contents/MacOS/olvex", {}), ErreurTraitement);
    EXPECT_TRUE(test::capturer<ErreurTraitement>([] { emplacementsInstallation(kSystemeWindows, "C:/olvex.exe", {}); })
                    .correspondAuCode(CodeErreur::fonctionaliteNonSupporteeParLaPlateforme));
}

// The macOS layout: bundles in "Versions-Olvex", the link beside that folder, the program deep in
// the bundle, and the links a bundle holds.
TEST(InstallationMaj, BrancheMacOSDeplaceLeLienHorsDuDossierDesVersions) {
    test::DossierTemp dossier{"olvex-maj-mac"};
    const auto applications = dossier / "Applications";
    const auto ancienne = applications / "Versions-Olvex" / "Olvex-7-10-0.app";
    fs::create_directories(ancienne / "Contents" / "MacOS");
    test::ecrireFichier(ancienne / "Contents" / "MacOS" / "olvex", "A");
    fs::create_directory_symlink("Versions-Olvex/Olvex-7-10-0.app", applications / "Olvex-Latest.app");
    const auto emplacements = emplacementsInstallation(kSystemeMacOS, ancienne / "Contents" / "MacOS" / "olvex", {});

    const auto archive = [&](const std::string& iScript) {
        const auto preparation = dossier / ("preparation-" + std::to_string(std::hash<std::string>{}(iScript)));
        fs::create_directories(preparation);
        const auto oArchive = dossier / "maj_latest";
        const auto r = test::executer({"/bin/bash", "-c", "set -e; cd \"$1\"; " + iScript + "; tar --format=posix -czf \"$2\" *",
                                       "bash", preparation.string(), oArchive.string()});
        EXPECT_EQ(r.statut, 0) << r.erreur;
        return oArchive;
    };
    // Without the program at its place in the bundle, nothing moves.
    EXPECT_THROW(installerVersion(archive("mkdir -p Olvex-7-11-0.app/Contents/MacOS && echo B > Olvex-7-11-0.app/olvex"),
                                  emplacements.installation, emplacements.lien, emplacements.executable),
                 ErreurTraitement);
    EXPECT_EQ(fs::read_symlink(emplacements.lien), "Versions-Olvex/Olvex-7-10-0.app");

    const auto nouvelle = installerVersion(
        archive("mkdir -p Olvex-7-11-0.app/Contents/MacOS Olvex-7-11-0.app/Contents/Frameworks && "
                "echo B > Olvex-7-11-0.app/Contents/MacOS/olvex && echo L > Olvex-7-11-0.app/Contents/Frameworks/lib.1.dylib && "
                "ln -s lib.1.dylib Olvex-7-11-0.app/Contents/Frameworks/lib.dylib"),
        emplacements.installation, emplacements.lien, emplacements.executable);
    EXPECT_EQ(nouvelle, applications / "Versions-Olvex" / "Olvex-7-11-0.app");
    EXPECT_EQ(fs::read_symlink(applications / "Olvex-Latest.app"), "Versions-Olvex/Olvex-7-11-0.app");
    EXPECT_EQ(test::lireFichier(applications / "Olvex-Latest.app" / "Contents" / "MacOS" / "olvex"), "B\n");
    EXPECT_EQ(fs::read_symlink(nouvelle / "Contents" / "Frameworks" / "lib.dylib"), "lib.1.dylib");
    EXPECT_EQ(test::lireFichier(ancienne / "Contents" / "MacOS" / "olvex"), "A");
    // The relay script's launch path of the new version goes through the moved link.
    EXPECT_EQ(cheminProgTachesPour(kSystemeMacOS, nouvelle / "Contents" / "MacOS" / "olvex", true, dossier.chemin()),
              applications / "Olvex-Latest.app" / "Contents" / "MacOS" / "olvex");
}
