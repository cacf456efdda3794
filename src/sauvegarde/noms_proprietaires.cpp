/*
 * Turns numeric user and group ids into names through the system databases, remembering each
 * answer so that an id is looked up once per object.
 */
#include "sauvegarde/noms_proprietaires.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace olvex {

namespace {

// Calls the reentrant lookup with a buffer grown until the entry fits; "" when there is no entry.
template <typename Entree, typename Id, typename Recherche, typename Champ>
std::string chercherNom(Id iId, Recherche iRecherche, Champ iChamp) {
    std::vector<char> tampon(1024);
    for (;;) {
        Entree entree{};
        Entree* trouvee = nullptr;
        const int erreur = iRecherche(iId, &entree, tampon.data(), tampon.size(), &trouvee);
        // The buffer doubles from 1024 bytes up to 1 MiB; an entry still too large then gives an
        // empty name.
        if (erreur == ERANGE && tampon.size() < (1u << 20)) {
            tampon.resize(tampon.size() * 2);
            continue;
        }
        // The entry's strings live in the buffer, so the name is copied before it goes.
        return erreur == 0 && trouvee != nullptr ? std::string(entree.*iChamp) : std::string();
    }
}

}  // namespace

const std::string& NomsProprietaires::utilisateur(uid_t iUid) {
    // An empty name is remembered too, sparing repeated lookups of an unknown id.
    auto [position, nouveau] = mUtilisateurs.try_emplace(iUid);
    if (nouveau) position->second = chercherNom<passwd>(iUid, ::getpwuid_r, &passwd::pw_name);
    return position->second;
}

const std::string& NomsProprietaires::groupe(gid_t iGid) {
    auto [position, nouveau] = mGroupes.try_emplace(iGid);
    if (nouveau) position->second = chercherNom<group>(iGid, ::getgrgid_r, &group::gr_name);
    return position->second;
}

}  // namespace olvex
