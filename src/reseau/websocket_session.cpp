/*
 * Joins a connection, its protocol and the shared regulator: chunks are assembled by the
 * connection, a complete message goes to the protocol, and a resulting request goes to the
 * regulator. mEnCours counts unfinished requests and decides when reading pauses and resumes.
 */
#include "reseau/websocket_session.hpp"

#include "commun/traces.hpp"

namespace olvex {
namespace {
constexpr std::string_view kRaisonTropGrand = "Message trop volumineux";
}

// Members initialise in declaration order, so mConnexion reads the identity's strings before
// mProtocole moves them out.
SessionWs::SessionWs(lws* iWsi, ThreadBoucleEvenements& ioBoucle, AsyncTpRegulateur& ioRegulateur, std::size_t iBorne,
                     const OptionsConnexionWs& iOptions, std::shared_ptr<const RegistreServicesWs> iServices,
                     IdentiteSessionWs iIdentite)
    : mRegulateur(ioRegulateur),
      mSeuilSuspension(iBorne + iOptions.fileMax),
      mConnexion(std::make_shared<ConnexionWs>(iWsi, ioBoucle.accPoste(), iOptions.tailleMax,
                                               iIdentite.perfInterlocuteur, iIdentite.idInstance)),
      mProtocole(std::make_shared<JsonRpcMixinProtocole>(mConnexion, ioBoucle, std::move(iServices),
                                                         std::move(iIdentite.idInstance),
                                                         std::move(iIdentite.perfInterlocuteur),
                                                         std::move(iIdentite.roleInterlocuteur))) {}

int SessionWs::surReception(lws* iWsi, const void* iDonnees, std::size_t iTaille) {
    std::vector<Octets> parties;
    switch (mConnexion->surReception(iDonnees, iTaille, parties)) {
        case ConnexionWs::Reception::partielle:
            return 0;
        case ConnexionWs::Reception::tropGrand: {
            TRACE_AVERTISSEMENT("Message websocket de {} trop volumineux : la connexion est fermée.",
                                mProtocole->accPerfInterlocuteur());
            // lws_close_reason takes a mutable buffer, hence the copy; lws sends this code and
            // text once the callback returns non-zero.
            std::string raison(kRaisonTropGrand);
            lws_close_reason(iWsi, static_cast<lws_close_status>(kFermetureMessageTropGrand),
                             reinterpret_cast<unsigned char*>(raison.data()), raison.size());
            return -1;
        }
        case ConnexionWs::Reception::complete:
            break;
    }
    auto requete = mProtocole->procEntree(std::move(parties));
    if (!requete) return 0;
    // With iBorne 8 and fileMax 4, the twelfth unfinished request pauses reading and the drop to
    // eleven resumes it.
    if (++mEnCours >= mSeuilSuspension) mConnexion->suspendreLecture(true);
    // The job shares ownership of the protocol, so it can finish after the session has gone; the
    // completion holds a weak pointer and then does nothing.
    mRegulateur.lancer(
        this,
        [protocole = mProtocole, requete = std::move(*requete)]() mutable {
            protocole->gererAppelEtRepondre(std::move(requete));
        },
        [faible = weak_from_this()] {
            if (auto soi = faible.lock()) soi->finTransaction();
        });
    return 0;
}

void SessionWs::finTransaction() {
    if (--mEnCours < mSeuilSuspension) mConnexion->suspendreLecture(false);
}

void SessionWs::surFermee() {
    mRegulateur.abandonner(this);
    mConnexion->surFermee();
    mProtocole->echouerRequetesEnAttente();
}

}  // namespace olvex
