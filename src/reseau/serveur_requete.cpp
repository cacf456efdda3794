/*
 * Holds a request's body, headers and lazily parsed parts, and tracks which request each thread is
 * serving. A scope object sets the thread's pointer and puts the former one back, which lets
 * handlers find their request without receiving it as an argument.
 */
#include "reseau/serveur_requete.hpp"

#include <algorithm>
#include <cstring>

#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "commun/texte.hpp"

namespace olvex {
namespace {

// Does not own the request, which must outlive the scope that set it.
thread_local RequeteEntrante* tRequeteCourante = nullptr;

}  // namespace

// Never shrinks. Growing moves the bytes, so earlier views and free-space spans become invalid.
void CorpsRequete::reserver(std::size_t iCapacite) {
    if (iCapacite <= mCapacite) return;
    auto donnees = std::make_unique_for_overwrite<char[]>(iCapacite);
    if (mTaille > 0) std::memcpy(donnees.get(), mDonnees.get(), mTaille);
    mDonnees = std::move(donnees);
    mCapacite = iCapacite;
}

void CorpsRequete::ajouter(const char* iDonnees, std::size_t iTaille) {
    if (iTaille == 0) return;
    // The address equals the end of the body when a read filled `espaceLibre` directly. Any other
    // address inside the body is not allowed, since growing would free it before the copy.
    if (iDonnees == mDonnees.get() + mTaille && iTaille <= mCapacite - mTaille) {
        mTaille += iTaille;
        return;
    }
    // At least doubles, to keep repeated appends cheap: with 100 bytes used of 128, adding 50
    // reserves 256, adding 400 reserves 500.
    if (iTaille > mCapacite - mTaille) reserver(std::max(mTaille + iTaille, 2 * mCapacite));
    std::memcpy(mDonnees.get() + mTaille, iDonnees, iTaille);
    mTaille += iTaille;
}

RequeteEntrante::RequeteEntrante(std::string iMethode, std::string iCible,
                                 std::vector<std::pair<std::string, std::string>> iEntetes, CorpsRequete iCorps)
    : mMethode(std::move(iMethode)), mEntetes(std::move(iEntetes)), mCorps(std::move(iCorps)) {
    const auto requete = iCible.find('?');
    // "/a?x=1" gives "/a".
    mChemin = requete == std::string::npos ? std::move(iCible) : iCible.substr(0, requete);
}

std::optional<std::string_view> RequeteEntrante::entete(std::string_view iNom) const {
    for (const auto& [nom, valeur] : mEntetes)
        if (egalSansCasse(nom, iNom)) return std::string_view(valeur);
    return std::nullopt;
}

// An empty result is kept too, so the body is analysed at most once.
const std::vector<PartieMultipart>& RequeteEntrante::accParties() {
    if (!mParties) {
        const auto type = entete("Content-Type");
        const auto frontiere = type ? frontiereMultipart(*type) : std::nullopt;
        mParties = frontiere ? analyserMultipart(mCorps.vue(), *frontiere) : std::vector<PartieMultipart>{};
    }
    return *mParties;
}

const PartieMultipart* RequeteEntrante::partie(std::string_view iNom) {
    for (const auto& partie : accParties())
        if (partie.nom == iNom) return &partie;
    return nullptr;
}

std::string uuidAleatoire() {
    // One generator per thread, so no lock is needed.
    thread_local boost::uuids::random_generator tGenerateur;
    return boost::uuids::to_string(tGenerateur());
}

RequeteEntrante* requeteCourante() { return tRequeteCourante; }

PorteeRequete::PorteeRequete(RequeteEntrante& ioRequete) : mPrecedente(tRequeteCourante) {
    tRequeteCourante = &ioRequete;
}

PorteeRequete::~PorteeRequete() { tRequeteCourante = mPrecedente; }

}  // namespace olvex
