// Owners of restored files: by name when this machine knows it, else by the stored id.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

#include "aide_restauration.hpp"
#include "outils/outils_test.hpp"
#include "restauration/decomposition_tar.hpp"
#include "restauration/proprietaire_restaure.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

// Serves as both user and group name, to force the fallback to the stored id.
constexpr const char* kNomAbsent = "olvex-nom-absent-de-la-machine";

// One archive member: the owner fields written in its header and the owner expected on disk.
// membre is also the label in failure messages.
struct Cas {
    std::string membre;
    std::string uname;
    int uid;
    std::string gname;
    int gid;
    ProprietaireRestaure attendu;
};

// An account other than root that this machine knows, looked up rather than assumed.
std::vector<Cas> cas() {
    const passwd* nobody = ::getpwnam("nobody");
    const group* groupe = nobody ? ::getgrgid(nobody->pw_gid) : nullptr;
    // An empty list makes the tests fail on their ASSERT_FALSE instead of passing without having
    // checked a case.
    if (nobody == nullptr || groupe == nullptr) return {};
    const ProprietaireRestaure connu{.uid = nobody->pw_uid, .gid = groupe->gr_gid};
    // User and group are resolved separately: in the last case uid 4401 gives way to nobody's uid,
    // while gid 4402 stays because its group name is unknown.
    return {
        // The name wins over an id that means someone else here.
        {"par_nom", "nobody", 4101, groupe->gr_name, 4102, connu},
        {"nom_inconnu", kNomAbsent, 4201, kNomAbsent, 4202, {.uid = 4201, .gid = 4202}},
        {"sans_nom", "", 4301, "", 4302, {.uid = 4301, .gid = 4302}},
        {"utilisateur_seul_connu", "nobody", 4401, kNomAbsent, 4402, {.uid = connu.uid, .gid = 4402}},
    };
}

}  // namespace

TEST(ProprietaireRestaure, NomConnuSinonIdentifiant) {
    const auto tous = cas();
    ASSERT_FALSE(tous.empty()) << "aucun compte nobody sur cette machine";
    for (const auto& c : tous)
        EXPECT_EQ(proprietaireRestaure(c.uname, c.uid, c.gname, c.gid), c.attendu) << c.membre;
}

TEST(ProprietaireRestaure, RestaurationEnAdministrateurAppliqueLeProprietaire) {
    if (::geteuid() != 0) GTEST_SKIP() << "appliquer un propriétaire demande les droits d'administrateur";
    const auto tous = cas();
    ASSERT_FALSE(tous.empty());
    test::DossierTemp temp;
    std::string script = "with tarfile.open(sortie, 'w', format=tarfile.PAX_FORMAT) as t:\n";
    for (const auto& c : tous) {
        script += "    i = tarfile.TarInfo('" + c.membre + "'); i.size = 1; i.uname = '" + c.uname + "'; i.uid = " +
                  std::to_string(c.uid) + "; i.gname = '" + c.gname + "'; i.gid = " + std::to_string(c.gid) +
                  "; t.addfile(i, io.BytesIO(b'x'))\n";
    }
    const auto archive = test::archivePython(temp.chemin(), script);
    const fs::path dossier = temp / "restauration";
    fs::create_directories(dossier);
    auto consommateur = consommateurTarball(dossier);
    FluxFichierLecture source(archive);
    // A null exception_ptr converts to false, so this asserts that the pipe's slot holds no error.
    ASSERT_FALSE(test::alimenter(consommateur, source));
    for (const auto& c : tous) {
        struct stat etat {};
        ASSERT_EQ(::stat((dossier / c.membre).c_str(), &etat), 0) << c.membre;
        EXPECT_EQ((ProprietaireRestaure{.uid = etat.st_uid, .gid = etat.st_gid}), c.attendu) << c.membre;
    }
}

// Without administrator rights the owner in the archive is ignored: the files are the restoring
// user's, and the restore does not fail on them.
TEST(ProprietaireRestaure, RestaurationSansDroitsGardeLUtilisateurCourant) {
    test::DossierTemp temp;
    // Everything the unprivileged side needs is read first: the checkout may be closed to it.
    const auto archive = test::archivePython(temp.chemin(), R"(
with tarfile.open(sortie, 'w', format=tarfile.PAX_FORMAT) as t:
    i = tarfile.TarInfo('a_root'); i.size = 1; i.uname = 'root'; i.uid = 0; i.gname = 'root'; i.gid = 0
    t.addfile(i, io.BytesIO(b'x'))
)");
    const std::string octets = test::lireFichier(archive);
    const fs::path dossier = temp / "restauration";
    fs::create_directories(dossier);
    const auto restaurer = [&] {
        auto consommateur = consommateurTarball(dossier);
        // The whole archive is one message, so the read size must be at least octets.size() or
        // FluxMessages throws.
        test::FluxMessages source({octets});
        if (test::alimenter(consommateur, source, octets.size())) return false;
        struct stat etat {};
        // The header says root, so matching the effective ids of an ordinary user shows that the
        // stored owner was not applied.
        return ::stat((dossier / "a_root").c_str(), &etat) == 0 && etat.st_uid == ::geteuid() &&
               etat.st_gid == ::getegid();
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(restaurer());
        return;
    }
    // After the drop to 65534 the child must still be able to enter the temporary folder and
    // create files in the destination.
    ASSERT_EQ(::chown(temp.chemin().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(dossier.c_str(), 65534, 65534), 0);
    // The drop cannot be undone, so it happens in the child process of EXPECT_EXIT. Groups go
    // first and setuid last, because the process loses the right to change its groups once it is
    // no longer root. Status 2 means the drop failed and 1 that the restore did; _Exit ends the
    // child without running temp's destructor.
    EXPECT_EXIT(
        {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
            std::_Exit(restaurer() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
