#include "reseau/reponse_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "commun/texte.hpp"
#include "reseau/pilote_multi.hpp"
#include "reseau/reserve_multi.hpp"

namespace olvex {
namespace {

// Longest sleep between two looks at the transfer (bounds how late a stalled server is noticed).
constexpr std::chrono::milliseconds kTour{100};

}  // namespace

// Destroyed in reverse order: the transfer leaves the driver before the driver goes. The driver
// comes from the reserve, so that calls to one server one after the other (a backup asks the
// central server for every segment's targets) share a connection instead of each paying a TCP and
// TLS set-up; it goes back only after a complete exchange.
struct ReponseClient::Echange {
    explicit Echange(RequeteHttp iRequete) : requete(std::move(iRequete)) {
        reserve = ReserveMulti::instance().prendre({&requete, 1});
    }
    ~Echange() {
        const bool complet = transfert && transfert->termine() && !transfert->echec();
        transfert.reset();
        if (complet) ReserveMulti::instance().rendre(std::move(reserve));
    }
    Echange(const Echange&) = delete;
    Echange& operator=(const Echange&) = delete;

    PiloteReserve reserve;
    PiloteMulti& pilote() { return *reserve.pilote; }
    RequeteHttp requete;
    std::unique_ptr<TransfertHttp> transfert;
};

ReponseClient::ReponseClient(std::unique_ptr<Echange> iEchange) : mEchange(std::move(iEchange)) {}
ReponseClient::ReponseClient(ReponseClient&&) noexcept = default;
ReponseClient& ReponseClient::operator=(ReponseClient&&) noexcept = default;
ReponseClient::~ReponseClient() = default;

ReponseClient ReponseClient::ouvrir(RequeteHttp iRequete, bool iFlux) {
    auto echange = std::make_unique<Echange>(std::move(iRequete));
    echange->transfert = std::make_unique<TransfertHttp>(echange->requete, iFlux);
    TransfertHttp& transfert = *echange->transfert;
    echange->pilote().ajouter(transfert);
    transfert.debutAttente();
    for (;;) {
        echange->pilote().avancer();
        if (iFlux && transfert.entetesRecus()) break;
        if (transfert.termine()) {
            if (transfert.echec()) std::rethrow_exception(transfert.echec());
            break;
        }
        echange->pilote().attendre(kTour);
    }
    return ReponseClient(std::move(echange));
}

int ReponseClient::accStatus() const { return mEchange->transfert->status(); }

const EntetesHttp& ReponseClient::accEntetes() const { return mEchange->transfert->entetes(); }

std::string ReponseClient::entete(std::string_view iNom) const {
    for (const auto& [nom, valeur] : accEntetes())
        if (egalSansCasse(nom, iNom)) return valeur;
    return {};
}

std::size_t ReponseClient::lire(std::span<std::byte> oTampon) {
    TransfertHttp& transfert = *mEchange->transfert;
    std::string& enAttente = transfert.tampon();
    std::size_t oLus = std::min(oTampon.size(), enAttente.size());
    std::memcpy(oTampon.data(), enAttente.data(), oLus);
    enAttente.erase(0, oLus);
    if (oLus == oTampon.size()) return oLus;

    if (!transfert.termine()) {
        transfert.definirDestination(oTampon.subspan(oLus));
        transfert.debutAttente();
        for (;;) {
            mEchange->pilote().avancer();
            if (transfert.termine() || transfert.destinationPleine()) break;
            mEchange->pilote().attendre(kTour);
        }
        oLus += transfert.oterDestination();
    }
    if (transfert.termine() && transfert.echec()) std::rethrow_exception(transfert.echec());
    return oLus;
}

std::string ReponseClient::lireReste(std::size_t iLimite) {
    std::string oCorps;
    std::array<std::byte, 65536> morceau;
    while (const std::size_t n = lire(morceau)) {
        if (oCorps.size() + n > iLimite) throw erreurCorpsTropGrand(iLimite);
        oCorps.append(reinterpret_cast<const char*>(morceau.data()), n);
    }
    return oCorps;
}

ReponseHttp ReponseClient::versReponseHttp(std::size_t iLimite) {
    ReponseHttp oReponse{.status = accStatus(), .entetes = accEntetes(), .corps = {}};
    oReponse.corps = lireReste(iLimite);
    return oReponse;
}

void ReponseClient::libererRequete() { mEchange->transfert->libererCorpsRequete(); }

}  // namespace olvex
