/*
 * Turns a root key and a salt tag into a working key with Argon2id and remembers recent results.
 * derivationCle hashes the pair into a name, looks it up under the cache's mutex and, when it is
 * absent, derives and stores the key before releasing the mutex.
 */
#include "crypto/derivation_cle.hpp"

#include <deque>
#include <map>
#include <mutex>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/condensat.hpp"

namespace olvex {
namespace {

// Enough for the user's keyring, a master keyring and the one-time keys of the runs in progress;
// the oldest are forgotten first.
constexpr std::size_t kTailleCache = 32;

// `cles` and `ordre` hold the same names and change together under `mutex`.
struct Cache {
    std::mutex mutex;
    std::map<Cle, CleSecrete> cles;
    std::deque<Cle> ordre;
};

Cache& cache() {
    static Cache sCache;
    return sCache;
}

// Names a (root key, tag) pair without keeping the root key itself.
Cle empreinte(VueOctets iCleRacine, std::string_view iTagSel) {
    Condensateur condensateur(AlgoCondensat::blake2b, kTailleCle);
    // The length marks where the key ends. Without it, root "ab" with tag "c" and root "a" with
    // tag "bc" would share a name, and so a cached key.
    const auto taille = static_cast<std::uint64_t>(iCleRacine.size());
    condensateur.ajouter(VueOctets(reinterpret_cast<const std::byte*>(&taille), sizeof taille));
    condensateur.ajouter(iCleRacine);
    condensateur.ajouter(iTagSel);
    Cle oEmpreinte;
    condensateur.finaliser(oEmpreinte);
    return oEmpreinte;
}

}  // namespace

CleSecrete derivationCle(VueOctets iCleRacine, std::string_view iTagSel) {
    initialiserSodium();
    const auto nom = empreinte(iCleRacine, iTagSel);
    auto& c = cache();
    // Held during the derivation: a second caller for the same pair waits, then finds the key.
    std::lock_guard verrou(c.mutex);
    if (auto trouvee = c.cles.find(nom); trouvee != c.cles.end()) return trouvee->second;

    const auto sel = CondensatSaltCleChiffrement.condensat(vueOctets(iTagSel));
    CleSecrete oCle;
    if (crypto_pwhash(reinterpret_cast<unsigned char*>(oCle.donnees()), kTailleCle,
                      reinterpret_cast<const char*>(iCleRacine.data()), iCleRacine.size(),
                      reinterpret_cast<const unsigned char*>(sel.data()), kDerivationOperations, kDerivationMemoire,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw ErreurTraitement({.titre = "Erreur de dérivation de clé",
                                .details = "La dérivation Argon2id a échoué (mémoire insuffisante ?)."});
    TRACE_DEBUG("Clé dérivée pour le tag de sel {}.", iTagSel);

    c.cles.emplace(nom, oCle);
    c.ordre.push_back(nom);
    // The 33rd entry evicts the first one stored; being found again does not renew an entry.
    if (c.ordre.size() > kTailleCache) {
        c.cles.erase(c.ordre.front());
        c.ordre.pop_front();
    }
    return oCle;
}

}  // namespace olvex
