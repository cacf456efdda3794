/*
 * Picks the uid and gid of a restored file: each name is looked up in the machine's account
 * databases, and the stored id serves when the lookup gives nothing. User and group are resolved
 * separately, so one can come from the name and the other from the archive.
 */
#include "restauration/proprietaire_restaure.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace olvex {

namespace {

// The id of the named entry, grown buffer and all; nothing when the machine has no such name.
template <typename Entree, typename Id, typename Recherche, typename Champ>
std::optional<Id> chercherId(std::string_view iNom, Recherche iRecherche, Champ iChamp) {
    if (iNom.empty()) return std::nullopt;
    const std::string nom(iNom);
    std::vector<char> tampon(1024);
    for (;;) {
        Entree entree{};
        Entree* trouvee = nullptr;
        const int erreur = iRecherche(nom.c_str(), &entree, tampon.data(), tampon.size(), &trouvee);
        // ERANGE means the entry did not fit: the buffer doubles from 1024 bytes up to 1 MiB,
        // after which the lookup counts as failed.
        if (erreur == ERANGE && tampon.size() < (1u << 20)) {
            tampon.resize(tampon.size() * 2);
            continue;
        }
        if (erreur != 0 || trouvee == nullptr) return std::nullopt;
        return entree.*iChamp;
    }
}

}  // namespace

ProprietaireRestaure proprietaireRestaure(std::string_view iNomUtilisateur, std::int64_t iUid,
                                          std::string_view iNomGroupe, std::int64_t iGid) {
    return {.uid = chercherId<passwd, uid_t>(iNomUtilisateur, ::getpwnam_r, &passwd::pw_uid)
                       .value_or(static_cast<uid_t>(iUid)),
            .gid = chercherId<group, gid_t>(iNomGroupe, ::getgrnam_r, &group::gr_gid).value_or(static_cast<gid_t>(iGid))};
}

}  // namespace olvex
