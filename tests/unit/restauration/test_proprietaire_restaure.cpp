// Owners of restored files: by name when this machine knows it, else by the stored id.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "aide_restauration.hpp"
#include "outils/outils_test.hpp"
#include "restauration/decomposition_tar.hpp"
#include "restauration/proprietaire_restaure.hpp"

using namespace olvex;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNomAbsent = "olvex-nom-absent-de-la-machine";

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
    if (nobody == nullptr || groupe == nullptr) return {};
    const ProprietaireRestaure connu{.uid = nobody->pw_uid, .gid = groupe->gr_gid};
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
    ASSERT_FALSE(test::alimenter(consommateur, source));
    for (const auto& c : tous) {
        struct stat etat {};
        ASSERT_EQ(::stat((dossier / c.membre).c_str(), &etat), 0) << c.membre;
        EXPECT_EQ((ProprietaireRestaure{.uid = etat.st_uid, .gid = etat.st_gid}), c.attendu) << c.membre;
    }
}
