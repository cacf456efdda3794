// The installed program end to end: `cmake --install` into a temporary prefix, a grid running
// the installed executables (linking writes the relay script with the canonical launch path),
// releases published on the grid's central server and `maj` installing them beside the running
// version, from the command and from the storage target's update service.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "commun/codec.hpp"
#include "outils/grille_test.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// This is the version the build under test is expected to report. The directory names, `--version`
// output and Debian metadata are all compared with it, so it has to change together with the
// version the build installs. It must also stay below 7.11.0, which the test publishes as the
// newer release.
const std::string kVersionA = "7.10.0";
const std::string kMajAuto = "Mettre à jour automatiquement";
// The error type of majOlvexErrSignInstallateur.
const std::string kErreurSignature = "maj-olvex/erreur-signature-installateur";

// The build tree is taken to be the directory that directly holds the tested executable, so `cmake
// --install` and the packaging script work on the same build the other helpers run.
fs::path dossierConstruction() { return fs::path(test::binaireOlvex()).parent_path(); }
fs::path scriptPaquet() { return test::dossierTests() / ".." / "scripts" / "paquet"; }

// The layout under a prefix.
struct Prefixe {
    fs::path racine;
    fs::path installation() const { return racine / "lib" / "olvex"; }
    fs::path lien() const { return installation() / "Olvex-Linux-Latest"; }
    fs::path olvex() const { return racine / "bin" / "olvex"; }
    // The names are sorted because directory iteration has no defined order. Comparing the whole
    // list also catches an extra entry, such as a partly installed version left behind. Iteration
    // throws if the installation directory does not exist.
    std::vector<std::string> entrees() const {
        std::vector<std::string> oNoms;
        for (const auto& e : fs::directory_iterator(installation())) oNoms.push_back(e.path().filename().string());
        std::sort(oNoms.begin(), oNoms.end());
        return oNoms;
    }
    // Runs the program through the link, so the answer is that of the version the link currently
    // designates. The exit status is not checked here: a failed start shows up as a text that
    // differs from the expected one.
    std::string version() const {
        const auto r = test::executer({(lien() / "olvex").string(), "--version"});
        return r.sortie.substr(0, r.sortie.find('\n'));
    }
};

// The check is not fatal: after a failing command the test goes on with the returned result, and
// the message holds both output streams. The argument list must not be empty, since its first
// element names the command.
test::ResultatProcessus executerOk(const std::vector<std::string>& iArguments,
                                   const std::map<std::string, std::string>& iEnvironnement = {}) {
    auto r = test::executer(iArguments, iEnvironnement);
    EXPECT_EQ(r.statut, 0) << iArguments.front() << " : " << r.sortie << r.erreur;
    return r;
}

// `cp -a` copies links as links, and the version link has a relative target, so each copy points
// to its own version directory. The destination must not exist yet, or cp would put the tree
// inside it.
Prefixe copier(const Prefixe& iSource, const fs::path& iDestination) {
    executerOk({"/bin/cp", "-a", iSource.racine.string(), iDestination.string()});
    return {iDestination};
}

bool contient(const std::string& iTexte, const std::string& iMotif) { return iTexte.find(iMotif) != std::string::npos; }

}  // namespace

TEST(InstallationGrille, InstalleLieEtMisAJour) {
    test::DossierTemp dossier("olvex-installation");
    const Prefixe a{dossier / "A"};
    executerOk({"/usr/bin/env", "cmake", "--install", dossierConstruction().string(), "--prefix", a.racine.string(), "--strip"});

    // The layout, and the installed program finding its root from any of its paths.
    EXPECT_EQ(fs::read_symlink(a.lien()), "Olvex-" + kVersionA);
    EXPECT_EQ(a.entrees(), (std::vector<std::string>{"Olvex-" + kVersionA, "Olvex-Linux-Latest"}));
    EXPECT_TRUE(fs::is_symlink(a.olvex()));
    EXPECT_TRUE(fs::is_regular_file(a.installation() / ("Olvex-" + kVersionA) / "Commun" / "Etat" / "schema.sql"));
    EXPECT_EQ(executerOk({a.olvex().string(), "--version"}).sortie, "Olvex " + kVersionA + "\n");
    EXPECT_EQ(a.version(), "Olvex " + kVersionA);

    // Every agent of the grid runs and links from the installation.
    test::GrilleTest grille(1, a.racine / "bin");
    // The launch path has to go through the link. A script naming `Olvex-7.10.0` directly would
    // keep starting the old version once an update has moved the link.
    const auto relais = test::lireFichier(grille.dossierAgent() / "ScriptsCibles" / "olvex.sh");
    EXPECT_TRUE(contient(relais, "'" + a.lien().string() + "/olvex'")) << relais;

    // The delivery key the build would ship, then installations copied before any update.
    const auto cles = a.installation() / ("Olvex-" + kVersionA) / "Ressources" / "Cles";
    // The key goes inside the version directory before anything is copied from it, so the three
    // copies and version B all carry it. `copy_file` without options throws if the target exists,
    // so the installation must not already contain a key of that name.
    fs::create_directories(cles);
    fs::copy_file(grille.dossierSC() / "livraison.pub", cles / "sign_maj_prd.pub");
    // The private half must be readable and writable by its owner alone, mode 0600. The mask drops
    // the special bits and compares only the nine permission bits.
    EXPECT_EQ(fs::status(grille.dossierSC() / "livraison.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Each copy has one use: C0 is updated by the target's service, C1 by the command, and C2
    // receives the refused updates, so it must still be at the first version at the end.
    const auto c0 = copier(a, dossier / "C0");
    const auto c1 = copier(a, dossier / "C1");
    const auto c2 = copier(a, dossier / "C2");

    // Version B: the installed version with another version file, packed by the release script.
    const auto sourceB = dossier / "B";
    executerOk({"/bin/cp", "-a", (a.installation() / ("Olvex-" + kVersionA)).string(), sourceB.string()});
    // The source directory is called `B`, so the archive root `Olvex-7.11.0/` expected below
    // cannot come from the directory's name.
    test::ecrireFichier(sourceB / "Commun" / "Configurations" / "version.txt", "7.11.0\n");
    const auto archiveB = dossier / "B.tar.gz";
    executerOk({scriptPaquet().string(), "archive", "--dossier-version", sourceB.string(), "--sortie", archiveB.string()});
    const auto liste = executerOk({"/bin/tar", "-tzf", archiveB.string()}).sortie;
    EXPECT_TRUE(liste.starts_with("Olvex-7.11.0/")) << liste.substr(0, 200);
    // Leaves `Olvex-7.11.0/olvex` in the temporary directory. The malformed archives built near
    // the end of the test copy it from there.
    executerOk({"/bin/tar", "-xzf", archiveB.string(), "-C", dossier.chemin().string(), "Olvex-7.11.0/olvex"});
    auto publication = grille.sc({"publier-version", "--plateforme", "Linux", "--version", "7.11.0", "--notes",
                                  "Corrections diverses.", archiveB.string()});
    // Fatal, because every update below needs this release on the server. The second publication
    // of the same number must then fail rather than replace the first.
    ASSERT_EQ(publication.statut, 0) << publication.erreur;
    const auto republication = grille.sc({"publier-version", "--plateforme", "Linux", "--version", "7.11.0", archiveB.string()});
    EXPECT_NE(republication.statut, 0);
    EXPECT_TRUE(contient(republication.erreur, "Cette version est déjà publiée")) << republication.erreur;

    const auto env = grille.environnement();
    // Runs `maj` from the given installation with the environment of the grid's agent, so the
    // copies share that agent's state and differ only in their program files. The environment is
    // copied at each call, which keeps the extra variables of one case out of the next.
    const auto maj = [&](const Prefixe& iPrefixe, std::vector<std::string> iArguments,
                         const std::map<std::string, std::string>& iExtra = {}) {
        auto environnement = env;
        for (const auto& [cle, valeur] : iExtra) environnement[cle] = valeur;
        iArguments.insert(iArguments.begin(), {(iPrefixe.lien() / "olvex").string(), "maj"});
        return test::executer(iArguments, environnement);
    };
    const auto majLatest = grille.dossierAgent() / "maj" / "maj_latest";

    {
        SCOPED_TRACE("mode automatique hors installation");
        const auto r = grille.olvex({"maj", "--modeMaj", kMajAuto});
        EXPECT_NE(r.statut, 0);
        EXPECT_TRUE(contient(r.sortie + r.erreur, "maj/distribution-non-binaire")) << r.sortie << r.erreur;
    }
    {
        SCOPED_TRACE("vérification puis mise à jour");
        // Without `--modeMaj` the command only reports the release and its notes. The second call,
        // with the automatic mode, is the one that has to install it.
        const auto verification = maj(c1, {});
        EXPECT_EQ(verification.statut, 0) << verification.erreur;
        EXPECT_TRUE(contient(verification.sortie, "La version 7.11.0 est disponible au téléchargement.\n"
                                                  "Notes de version :\nCorrections diverses."))
            << verification.sortie;
        const auto r = maj(c1, {"--modeMaj", kMajAuto});
        EXPECT_EQ(r.statut, 0) << r.sortie << r.erreur;
        EXPECT_TRUE(contient(r.sortie, "Téléchargement terminé.")) << r.sortie;
        EXPECT_TRUE(contient(r.sortie, "L'installeur de mise à jour va être lancé.")) << r.sortie;
        EXPECT_EQ(fs::read_symlink(c1.lien()), "Olvex-7.11.0");
        EXPECT_EQ(c1.version(), "Olvex 7.11.0");
        EXPECT_EQ(executerOk({(c1.racine / "bin" / "olvex").string(), "--version"}).sortie, "Olvex 7.11.0\n");
        // The update adds a directory and moves the link. The former version stays in place and
        // still runs from its own path.
        EXPECT_EQ(executerOk({(c1.installation() / ("Olvex-" + kVersionA) / "olvex").string(), "--version"}).sortie,
                  "Olvex " + kVersionA + "\n");
        EXPECT_EQ(c1.entrees(), (std::vector<std::string>{"Olvex-" + kVersionA, "Olvex-7.11.0", "Olvex-Linux-Latest"}));
        EXPECT_FALSE(fs::exists(majLatest));
    }
    {
        SCOPED_TRACE("déjà à jour");
        const auto verification = maj(c1, {});
        EXPECT_TRUE(contient(verification.sortie, "Aucune version plus récente n'est disponible.")) << verification.sortie;
        const auto r = maj(c1, {"--modeMaj", kMajAuto});
        EXPECT_EQ(r.statut, 0) << r.erreur;
        EXPECT_TRUE(contient(r.sortie, "Aucune version plus récente n'est disponible.")) << r.sortie;
        EXPECT_EQ(fs::read_symlink(c1.lien()), "Olvex-7.11.0");
    }
    {
        SCOPED_TRACE("service de mise à jour de la cible");
        // The grid's own target is stopped first because the program of C0 takes over its
        // directory and environment.
        grille.arreterCible(0);
        const auto prefixeCible = grille.dossierCible(0);
        // Without this removal the loop below could read the state left by the stopped process and
        // take its old connection for the new one.
        fs::remove(prefixeCible / "cible.json");
        auto environnement = grille.environnementCible(0);
        const pid_t pid = test::lancerEnFond({c0.olvex().string(), "--silencieux", "on", "cible"}, environnement,
                                             prefixeCible / "cible-c0.log");
        std::string idCible;
        // Waits up to 1200 × 100 ms, two minutes. The identifier is kept only once the state file
        // reports an open connection, as the server then has to reach the target.
        for (int essai = 0; essai < 1200 && idCible.empty(); ++essai) {
            if (fs::exists(prefixeCible / "cible.json")) {
                const auto etat = Codec::decoder(test::lireFichier(prefixeCible / "cible.json"));
                if (etat.value("ws_connecte", false)) idCible = etat.at("idCible").get<std::string>();
            }
            if (idCible.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(idCible.empty()) << test::lireFichier(prefixeCible / "cible-c0.log");
        const auto appel = grille.sc({"agent", "appeler", idCible, "ws.jrpc.miseAJour"});
        EXPECT_EQ(appel.statut, 0) << appel.sortie << appel.erreur;
        int statut = -1;
        // The target must end by itself after updating. `WNOHANG` makes each poll return at once,
        // for at most 600 × 100 ms, one minute.
        for (int essai = 0; essai < 600; ++essai) {
            if (::waitpid(pid, &statut, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << test::lireFichier(prefixeCible / "cible-c0.log");
        // If no poll collected the process, `statut` is still -1. Its low seven bits are 0x7f,
        // which on Linux means neither exited nor signalled, so this branch kills the process and
        // collects it.
        if (!WIFEXITED(statut) && !WIFSIGNALED(statut)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        EXPECT_EQ(fs::read_symlink(c0.lien()), "Olvex-7.11.0");
        EXPECT_FALSE(fs::exists(prefixeCible / "maj" / "maj_latest"));
    }

    // A refused update must leave no trace: the link, the directory list and the download area are
    // as before. C2 stays at the first version, so the latest release is a candidate at each call.
    // The cases therefore publish rising numbers, 7.12.0, 7.13.0 then 7.14.0, to put the wanted
    // archive in front.
    const auto refusee = [&](const std::string& iCas, const std::map<std::string, std::string>& iExtra,
                             const std::string& iAttendu) {
        SCOPED_TRACE(iCas);
        const auto r = maj(c2, {"--modeMaj", kMajAuto}, iExtra);
        EXPECT_NE(r.statut, 0) << r.sortie;
        EXPECT_TRUE(contient(r.sortie + r.erreur, iAttendu)) << r.sortie << r.erreur;
        EXPECT_EQ(fs::read_symlink(c2.lien()), "Olvex-" + kVersionA);
        EXPECT_EQ(c2.entrees(), (std::vector<std::string>{"Olvex-" + kVersionA, "Olvex-Linux-Latest"}));
        EXPECT_FALSE(fs::exists(majLatest));
    };
    {
        // One bit of the stored installer changed after its signature.
        ASSERT_EQ(grille.sc({"publier-version", "--plateforme", "Linux", "--version", "7.12.0", archiveB.string()}).statut, 0);
        const auto stockee = grille.dossierSC() / "livraisons" / "Linux" / "7.12.0" / "B.tar.gz";
        auto octets = test::lireFichier(stockee);
        // XOR with 0x10 flips one bit of the middle byte and keeps the length. The same operation
        // below restores the file, so the key cases that follow fail because of the key and not of
        // the content.
        octets[octets.size() / 2] ^= 0x10;
        test::ecrireFichier(stockee, octets);
        refusee("installateur altéré", {}, kErreurSignature);
        octets[octets.size() / 2] ^= 0x10;
        test::ecrireFichier(stockee, octets);

        const auto autreSC = dossier / "autre-sc";
        // This second server directory is never served; it only supplies a delivery key that did
        // not sign the release. The variable takes precedence over the valid key in C2, and a
        // missing file is an error, with no return to the installed key.
        executerOk({(a.racine / "bin" / "olvex-sc").string(), "--dossier", autreSC.string(), "init"});
        refusee("autre clé de livraison", {{"VORLANE_CLE_LIVRAISON", (autreSC / "livraison.pub").string()}},
                kErreurSignature);
        refusee("clé de livraison absente", {{"VORLANE_CLE_LIVRAISON", (dossier / "absente.pub").string()}},
                "La clé de signature des livraisons n'existe pas.");
    }
    {
        // The preparation runs inside `archive-<version>`, so its `../` paths reach the temporary
        // directory, where `a.tar.gz` is overwritten each time. The fatal check only leaves this
        // lambda, not the test.
        const auto publier = [&](const std::string& iVersion, const std::string& iPreparation) {
            const auto preparation = dossier / ("archive-" + iVersion);
            fs::create_directories(preparation);
            // After the `-c` script, bash takes the next argument as `$0` and the one after as
            // `$1`, the directory to enter.
            executerOk({"/bin/bash", "-c", "set -e; cd \"$1\"; " + iPreparation + "; tar --format=posix -czf ../a.tar.gz *",
                        "bash", preparation.string()});
            const auto r = grille.sc({"publier-version", "--plateforme", "Linux", "--version", iVersion,
                                      (dossier / "a.tar.gz").string()});
            ASSERT_EQ(r.statut, 0) << r.erreur;
        };
        publier("7.13.0", "mkdir Olvex-7.13.0 Olvex-7.13.1 && cp ../Olvex-7.11.0/olvex Olvex-7.13.0/ && "
                          "cp ../Olvex-7.11.0/olvex Olvex-7.13.1/");
        refusee("deux dossiers", {}, "L'archive de mise à jour doit contenir un unique dossier de version");
        // The single entry has the expected name but is a regular file. Its signature is valid, as
        // the server published it, so the refusal comes from the content of the archive.
        publier("7.14.0", "cp ../Olvex-7.11.0/olvex Olvex-7.14.0");
        refusee("un fichier", {}, "L'archive de mise à jour doit contenir un unique dossier de version");
    }
}

// The Debian package holds the same layout under /usr and declares the libraries it links.
TEST(InstallationGrille, PaquetDebian) {
    test::DossierTemp dossier("olvex-deb");
    const auto sortie = executerOk({scriptPaquet().string(), "deb", "--build", dossierConstruction().string(), "--sortie",
                                    dossier.chemin().string()})
                            .sortie;
    // The script prints the path of the package on its first line.
    const fs::path paquet = sortie.substr(0, sortie.find('\n'));
    ASSERT_TRUE(fs::is_regular_file(paquet)) << sortie;
    const auto infos = executerOk({"/usr/bin/dpkg-deb", "--info", paquet.string()}).sortie;
    EXPECT_TRUE(contient(infos, "Package: olvex")) << infos;
    EXPECT_TRUE(contient(infos, "Version: " + kVersionA)) << infos;
    for (const auto* bibliotheque : {"Depends:", "libarchive13", "libsodium23", "libssl3", "libsqlite3-0"})
        EXPECT_TRUE(contient(infos, bibliotheque)) << infos;
    const auto racine = dossier / "racine";
    // `dpkg -x` only unpacks the files: nothing is installed on the system. The program must
    // therefore run from the unpacked tree, through links that resolve inside it.
    executerOk({"/usr/bin/dpkg", "-x", paquet.string(), racine.string()});
    const Prefixe usr{racine / "usr"};
    EXPECT_EQ(fs::read_symlink(usr.lien()), "Olvex-" + kVersionA);
    EXPECT_EQ(executerOk({usr.olvex().string(), "--version"}).sortie, "Olvex " + kVersionA + "\n");
}

}  // namespace olvex
