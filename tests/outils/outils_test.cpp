/*
 * Gives tests scratch folders, child processes, file snapshots and log capture. Both process
 * launchers merge the test's environment with the caller's variables, build null-terminated arrays
 * and call posix_spawn; one returns the process id at once, the other feeds input, collects both
 * outputs and waits for the exit status. The Python and TLS helpers go through the waiting
 * launcher. Temporary folders and log capture undo their effects on destruction, while the prefix
 * folder is made once per process and removed at exit.
 */
#include "outils/outils_test.hpp"

#include "commun/dossiers.hpp"
#include "commun/traces.hpp"
#include "outils/chemins_construction.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace olvex::test {

// create_directory returns false when the name already exists, so a collision draws another
// number, up to 100 times; a folder left by another run is never adopted.
DossierTemp::DossierTemp(const std::string& iPrefixe) {
    std::random_device alea;
    for (int essai = 0; essai < 100; ++essai) {
        auto candidat = std::filesystem::temp_directory_path() / (iPrefixe + "-" + std::to_string(alea()));
        if (std::filesystem::create_directory(candidat)) {
            mChemin = candidat;
            return;
        }
    }
    throw std::runtime_error("impossible de créer un dossier temporaire");
}

DossierTemp::~DossierTemp() {
    std::error_code erreur;
    // Permissions removed by a test must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(
             mChemin, std::filesystem::directory_options::skip_permission_denied, erreur);
         !erreur && it != std::filesystem::recursive_directory_iterator(); it.increment(erreur)) {
        // The owner's rights are added to a folder before the increment descends into it. Symbolic
        // links are skipped because permissions follows them and would change their target,
        // possibly outside this folder.
        if (!it->is_symlink()) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                            std::filesystem::perm_options::add, erreur);
    }
    std::filesystem::remove_all(mChemin, erreur);
}

namespace {

// The test's environment with the given variables added or replaced, as "NAME=value" lines.
std::vector<std::string> environnementFusionne(const std::map<std::string, std::string>& iEnvironnement) {
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e; ++e) {
        std::string ligne(*e);
        auto egal = ligne.find('=');
        // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives A and "b=c".
        // Entries without '=' are dropped.
        if (egal != std::string::npos) variables[ligne.substr(0, egal)] = ligne.substr(egal + 1);
    }
    for (const auto& [nom, valeur] : iEnvironnement) variables[nom] = valeur;
    std::vector<std::string> oLignes;
    for (const auto& [nom, valeur] : variables) oLignes.push_back(nom + "=" + valeur);
    return oLignes;
}

// Pointers to the texts, null-terminated, as exec wants them; valid while the texts live.
std::vector<char*> tableauC(std::vector<std::string>& ioTextes) {
    std::vector<char*> oTableau;
    for (auto& t : ioTextes) oTableau.push_back(t.data());
    oTableau.push_back(nullptr);
    return oTableau;
}

}  // namespace

// Returns without waiting, so the caller owns the process id and must reap it with waitpid.
// posix_spawn does not search PATH, so the first argument must be a path to the program.
pid_t lancerEnFond(const std::vector<std::string>& iArguments, const std::map<std::string, std::string>& iEnvironnement,
                   const std::optional<std::filesystem::path>& iJournal) {
    auto lignesEnv = environnementFusionne(iEnvironnement);
    auto args = iArguments;
    const auto env = tableauC(lignesEnv);
    const auto argv = tableauC(args);
    const std::string journal = iJournal ? iJournal->string() : "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (iJournal) {
        posix_spawn_file_actions_addopen(&actions, 1, journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Duplicating descriptor 1 after the open makes both streams share one file offset, so
        // errors and normal output follow each other in the journal instead of overwriting one
        // another.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t oPid = 0;
    const int rc = posix_spawn(&oPid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("lancement impossible de " + iArguments.at(0));
    return oPid;
}

ResultatProcessus executer(const std::vector<std::string>& iArguments,
                           const std::map<std::string, std::string>& iEnvironnement, const std::string& iEntree) {
    int entree[2], sortie[2], erreur[2];
    if (pipe(entree) || pipe(sortie) || pipe(erreur)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, entree[0], 0);
    posix_spawn_file_actions_adddup2(&actions, sortie[1], 1);
    posix_spawn_file_actions_adddup2(&actions, erreur[1], 2);
    // The child keeps only its three standard streams. If it kept the write end of its own input
    // pipe, it would never see end of file there.
    for (int fd : {entree[0], entree[1], sortie[0], sortie[1], erreur[0], erreur[1]})
        posix_spawn_file_actions_addclose(&actions, fd);

    auto lignesEnv = environnementFusionne(iEnvironnement);
    auto args = iArguments;
    const auto env = tableauC(lignesEnv);
    const auto argv = tableauC(args);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends once it is spawned. Holding the write ends of the outputs
    // would keep the reads below from ever reaching end of file.
    close(entree[0]);
    close(sortie[1]);
    close(erreur[1]);
    if (rc != 0) {
        close(entree[1]);
        close(sortie[0]);
        close(erreur[0]);
        throw std::runtime_error("posix_spawn " + iArguments.at(0));
    }

    ResultatProcessus oResultat;
    std::size_t ecrit = 0;
    if (iEntree.empty()) {
        close(entree[1]);
        entree[1] = -1;
    } else {
        // A blocking write of a large input could wait on a child that is itself blocked on a full
        // output pipe. Non-blocking mode takes what fits and lets the loop go back to draining the
        // outputs.
        fcntl(entree[1], F_SETFL, O_NONBLOCK);
    }
    bool ouverts[2] = {true, true};
    // The loop ends when both outputs are closed, not when the child exits, so a descendant that
    // inherited them keeps it running.
    while (ouverts[0] || ouverts[1]) {
        std::vector<pollfd> attentes;
        if (ouverts[0]) attentes.push_back({sortie[0], POLLIN, 0});
        if (ouverts[1]) attentes.push_back({erreur[0], POLLIN, 0});
        if (entree[1] >= 0) attentes.push_back({entree[1], POLLOUT, 0});
        poll(attentes.data(), attentes.size(), -1);
        for (const auto& a : attentes) {
            if (!a.revents) continue;
            if (a.fd == entree[1]) {
                ssize_t n = write(entree[1], iEntree.data() + ecrit, iEntree.size() - ecrit);
                // A partial write only advances the offset: if 65536 of 100000 bytes are taken,
                // the next round offers the remaining 34464.
                if (n > 0) ecrit += static_cast<std::size_t>(n);
                if (n < 0 || ecrit == iEntree.size()) {
                    close(entree[1]);
                    entree[1] = -1;
                }
                continue;
            }
            char tampon[65536];
            ssize_t n = read(a.fd, tampon, sizeof tampon);
            bool estSortie = a.fd == sortie[0];
            if (n <= 0) {
                ouverts[estSortie ? 0 : 1] = false;
            } else {
                (estSortie ? oResultat.sortie : oResultat.erreur).append(tampon, static_cast<std::size_t>(n));
            }
        }
    }
    // The child may close both outputs without reading all its input; closing this end first gives
    // it end of file before the wait.
    if (entree[1] >= 0) close(entree[1]);
    close(sortie[0]);
    close(erreur[0]);
    int statut = 0;
    waitpid(pid, &statut, 0);
    // A death by signal follows the shell's convention: SIGKILL (9) gives 137.
    oResultat.statut = WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
    return oResultat;
}

std::string suiteTls12Negociee(std::uint16_t iPort, const std::string& iSuite) {
    const auto resultat = executer({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(iPort), "-tls1_2",
                                    "-cipher", iSuite});
    // "Cipher is (NONE)" or no such line when the handshake failed.
    const std::string marque = "Cipher is ";
    const auto debut = resultat.sortie.find(marque);
    if (resultat.statut != 0 || debut == std::string::npos) return "";
    const auto fin = resultat.sortie.find('\n', debut);
    // For "New, TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256", the mark starts at 14 and the
    // newline is at 51, so 51 - 14 - 10 leaves the 27 characters of the name.
    const auto suite = resultat.sortie.substr(debut + marque.size(), fin - debut - marque.size());
    return suite == "(NONE)" ? "" : suite;
}

ResultatProcessus python(const std::string& iScript, const std::vector<std::string>& iArguments,
                         const std::string& iEntree) {
    std::vector<std::string> args{"/usr/bin/python3", "-c", iScript};
    args.insert(args.end(), iArguments.begin(), iArguments.end());
    return executer(args, {}, iEntree);
}

std::string lireFichier(const std::filesystem::path& iChemin) {
    std::ifstream fichier(iChemin, std::ios::binary);
    if (!fichier) throw std::runtime_error("lecture impossible : " + iChemin.string());
    std::stringstream contenu;
    // An empty file sets the fail bit of the string stream, not of the file, and the result is
    // still "".
    contenu << fichier.rdbuf();
    return contenu.str();
}

std::map<std::string, std::string> etatArbre(const std::filesystem::path& iDossier) {
    std::map<std::string, std::string> oEtat;
    for (const auto& entree : std::filesystem::recursive_directory_iterator(iDossier)) {
        struct stat infos {};
        // lstat describes a link itself, so replacing a file by a link to an identical copy still
        // changes the recorded mode.
        if (::lstat(entree.path().c_str(), &infos) != 0)
            throw std::runtime_error("état illisible : " + entree.path().string());
        std::string description = std::to_string(infos.st_mode);
        if (entree.is_regular_file())
            description += " " + std::to_string(infos.st_mtime) + " " + lireFichier(entree.path());
        // Keys relative to the root let trees in two different places compare equal.
        oEtat[entree.path().lexically_relative(iDossier).generic_string()] = description;
    }
    return oEtat;
}

std::int64_t octetsLusParLeProcessus() {
    std::ifstream io("/proc/self/io");
    std::string cle;
    std::int64_t valeur = 0;
    // The file holds "name: number" pairs; -1 means the counter was not found.
    while (io >> cle >> valeur)
        if (cle == "rchar:") return valeur;
    return -1;
}

void ecrireFichier(const std::filesystem::path& iChemin, const std::string& iContenu) {
    std::ofstream fichier(iChemin, std::ios::binary | std::ios::trunc);
    fichier << iContenu;
    if (!fichier) throw std::runtime_error("écriture impossible : " + iChemin.string());
}

std::filesystem::path initialiserDossiers() {
    // The static initialiser runs once, even with concurrent callers; later calls just return the
    // same path.
    static const std::filesystem::path kPrefixe = [] {
        auto prefixe = std::filesystem::temp_directory_path() / ("olvex-test-prefixe-" + std::to_string(::getpid()));
        std::filesystem::create_directories(prefixe);
        // One per test process: thousands of them would pile up in the temporary folder.
        std::atexit([] {
            std::error_code erreur;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                            ("olvex-test-prefixe-" + std::to_string(::getpid())),
                                        erreur);
        });
        ::setenv("VORLANE_PREFIX", prefixe.c_str(), 1);
        Dossiers::initialiser("Olvex", "Vorlane-Cloud");
        return prefixe;
    }();
    return kPrefixe;
}

std::string binaireOlvex() { return chemins_construction::kBinaireOlvex; }

std::filesystem::path racineSources() { return chemins_construction::kRacineSources; }

std::filesystem::path dossierTests() { return chemins_construction::kDossierTests; }

CaptureTraces::CaptureTraces(spdlog::level::level_enum iNiveau)
    : mPuits(std::make_shared<spdlog::sinks::ostream_sink_mt>(mFlux)) {
    traces::traceur()->sinks().push_back(mPuits);
    mNiveau = traces::traceur()->level();
    traces::traceur()->set_level(iNiveau);
}

CaptureTraces::~CaptureTraces() {
    auto& puits = traces::traceur()->sinks();
    // Only this object's sink is removed, and before the stream it writes to is destroyed. Nested
    // captures must end in reverse order for the saved levels to be restored properly.
    puits.erase(std::remove(puits.begin(), puits.end(), mPuits), puits.end());
    traces::traceur()->set_level(mNiveau);
}

}  // namespace olvex::test
