#include "reseau/reserve_multi.hpp"

#include <curl/curl.h>

#include <fstream>
#include <sstream>

#include "commun/environnement.hpp"
#include "commun/texte.hpp"

namespace olvex {
namespace {

// Idle drivers beyond this are closed: one per group of each segment in flight (up to 8 groups
// of 3 segments by default) is plenty.
constexpr std::size_t kMaxInactifs = 24;

}  // namespace

std::optional<std::string> destination(const std::string& iUrl) {
    CURLU* url = curl_url();
    if (!url) return std::nullopt;
    std::optional<std::string> oDestination;
    char* schema = nullptr;
    char* hote = nullptr;
    char* port = nullptr;
    if (curl_url_set(url, CURLUPART_URL, iUrl.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_SCHEME, &schema, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &hote, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        oDestination = enMinuscules(std::string(schema) + "://" + hote + ":" + port);
    curl_free(schema);
    curl_free(hote);
    curl_free(port);
    curl_url_cleanup(url);
    return oDestination;
}

namespace {

std::optional<std::string> lireAutorite(const std::string& iChemin,
                                        std::map<std::string, std::optional<std::string>>& ioAutorites) {
    auto [autorite, nouvelle] = ioAutorites.try_emplace(iChemin);
    if (nouvelle) {
        std::ifstream fichier(iChemin, std::ios::binary);
        std::ostringstream contenu;
        if (fichier) contenu << fichier.rdbuf();
        if (fichier && !fichier.bad()) autorite->second = contenu.str();
    }
    return autorite->second;
}

// What a connection to the request's destination is checked against: the expected name and the
// authority's certificate. Without a private authority, the bundle named by the environment,
// when there is one, is the trust: by its contents, since a file rewritten in place must not
// vouch for connections made before. `ioAutorites` holds the bundle files already read for this
// batch, by path.
std::optional<std::string> confiance(const RequeteHttp& iRequete,
                                     std::map<std::string, std::optional<std::string>>& ioAutorites) {
    if (!iRequete.certifPrive) {
        const auto bundle = Environnement::lire(Environnement::kBundleAC);
        if (!bundle || bundle->empty()) return "publique";
        const auto contenu = lireAutorite(*bundle, ioAutorites);
        if (!contenu) return std::nullopt;
        return "bundle\n" + *bundle + "\n" + *contenu;
    }
    return "privee\n" + iRequete.certifPrive->nomCertDest.value_or("") + "\n" + iRequete.certifPrive->certAC;
}

}  // namespace

ReserveMulti& ReserveMulti::instance() {
    // Never destroyed: the drivers would otherwise be cleaned up after libcurl itself.
    static auto* sReserve = new ReserveMulti;
    return *sReserve;
}

PiloteReserve ReserveMulti::prendre(std::span<RequeteHttp> ioRequetes) {
    std::map<std::string, std::string> liaisons;
    std::map<std::string, std::optional<std::string>> autorites;
    for (const auto& requete : ioRequetes) {
        auto cible = destination(requete.url);
        auto c = confiance(requete, autorites);
        // A request whose trust cannot be named gets fresh connections of its own.
        if (!cible || !c) return {std::make_unique<PiloteMulti>(), std::nullopt};
        // Two requests of the batch to one destination under different trusts cannot share.
        if (auto [l, nouvelle] = liaisons.emplace(*cible, *c); !nouvelle && l->second != *c)
            return {std::make_unique<PiloteMulti>(), std::nullopt};
    }
    for (auto& requete : ioRequetes) requete.connexionDurable = true;

    std::lock_guard verrou(mMutex);
    // Among the compatible drivers, the one that already reaches the most of these destinations.
    auto choisi = mInactifs.end();
    std::size_t meilleur = 0;
    for (auto entree = mInactifs.begin(); entree != mInactifs.end(); ++entree) {
        std::size_t connues = 0;
        bool compatible = true;
        for (const auto& [cible, c] : liaisons) {
            const auto connue = entree->liaisons->find(cible);
            if (connue == entree->liaisons->end()) continue;
            compatible = compatible && connue->second == c;
            ++connues;
        }
        if (compatible && (choisi == mInactifs.end() || connues > meilleur)) {
            choisi = entree;
            meilleur = connues;
        }
    }
    if (choisi == mInactifs.end()) return {std::make_unique<PiloteMulti>(), std::move(liaisons)};
    PiloteReserve oPilote = std::move(*choisi);
    mInactifs.erase(choisi);
    oPilote.liaisons->merge(liaisons);
    return oPilote;
}

void ReserveMulti::rendre(PiloteReserve iPilote) {
    if (!iPilote.liaisons) return;
    std::lock_guard verrou(mMutex);
    if (mInactifs.size() < kMaxInactifs) mInactifs.push_back(std::move(iPilote));
}

}  // namespace olvex
