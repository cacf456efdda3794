#pragma once
// Sending a packaged segment's blocks to the storage targets the central server allocates, each
// target answering with a proof of storage that is checked before the block counts as stored;
// or sending the encrypted segment to the central server, which codes and distributes it.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commun/affichage.hpp"
#include "commun/codec.hpp"
#include "commun/configuration.hpp"
#include "commun/probleme.hpp"
#include "reseau/etat_cibles.hpp"
#include "sauvegarde/segment.hpp"

namespace olvex {

class AdaptateurChiffrement;
class ClientWebsocket;
class RegistreSignatures;

// min(maximum, base ^ attempt) seconds.
double calculer_attente(double iBase, int iEssai, double iMaximum);

// The user-facing error of a storage quota refused by the central server; nothing when the
// error is of another kind.
std::optional<ErreurAppelExterne> traiterErreurQuota(const ErreurAppelExterne& iErreur);

// What an allocation refused for want of targets is waiting for ("7 cibles connectées, 8
// nécessaires"), from the central server's problem; nothing for another error.
std::optional<std::string> attenteAllocation(const ErreurAppelExterne& iErreur);
// The error naming that cause, raised when the attempts are exhausted; nothing for another error.
std::optional<ErreurAppelExterne> erreurAllocation(const ErreurAppelExterne& iErreur);

struct ResultatEnvoiBlocs {
    // Some block had to go to an alternative target.
    bool alternatives = false;
    // Seconds spent sending the blocks of the successful attempt.
    double duree = 0.0;
};

// The storage target's block store bears the same class name: this one lives in its module's
// namespace.
namespace envoi_blocs_tel {

// Direct mode: one segment's blocks to their targets.
class StockageBlocsLocal {
public:
    struct Parametres {
        std::string idAgent;
        // Checked as the delegate of every proof.
        std::string idUtilisateur;
        std::string serveurCentral;
        int nombreEssaisMax = 100;
        std::string jetonSc;
        // What the backup learnt of the targets so far; the segment's own when absent.
        EtatCibles* etatCibles = nullptr;
        // Where waits and failed targets are told; only traced when absent.
        Canal* canal = nullptr;
    };

    // The registry gives the storage authority's certificate that the targets' TLS names hang from.
    StockageBlocsLocal(Segment& ioSegment, Parametres iParametres, const RegistreSignatures& iRegistre);

    // On return every block holds its proof.
    ResultatEnvoiBlocs executer();

    Json _obtenirAffectationBloc() const;
    void _affecterBlocs(const Json& iReponse);
    // Sends every block at once to its first target (its primary, unless the backup already
    // knows that target as failed), then each block whose target fails or stays silent to its
    // next target at once (`_envoiCiblesAlternatives`), without waiting for the retries of the
    // first one; returns when every block holds its proof, giving up the transfers still
    // running. The indexes of the blocks that did not go to their primary target.
    std::vector<std::size_t> _envoiCiblesPrincipales();
    // The block's next target to try: the first one not tried yet, not an alternative already
    // taken by another block of the segment, and not known as failed unless no other is left.
    std::optional<std::size_t> _envoiCiblesAlternatives(std::size_t iBloc, std::vector<bool>& ioEssayees,
                                                        const std::set<std::string>& iAdressesPrises) const;
    // Raises the error of the first claim that does not match.
    void _verifierPreuve(const std::string& iPreuve, const Bloc& iBloc, std::size_t iTailleEnvoyee,
                         const std::string& iIdCible) const;

private:
    EtatCibles& cibles() { return mParametres.etatCibles ? *mParametres.etatCibles : mCiblesSegment; }
    const EtatCibles& cibles() const { return mParametres.etatCibles ? *mParametres.etatCibles : mCiblesSegment; }
    void signaler(const std::optional<std::string>& iMessage) const;

    Segment& mSegment;
    Parametres mParametres;
    std::string mCertAC;
    EtatCibles mCiblesSegment;
};

}  // namespace envoi_blocs_tel

// "https://{adresse}:{port}" with an IPv6 address between brackets.
std::string hoteCible(const Json& iCible);

// Pivot mode: the segment goes to the central server.
class InterfacePivot {
public:
    struct Parametres {
        int nombreBlocs = 5;
        int parite = 3;
        bool compression = false;
        std::string serveurCentral;
        int nombreEssaisMax = 100;
        std::string jetonSc;
        std::string idAgent;
    };

    virtual ~InterfacePivot() = default;
    // Returns the central server's identifier of the segment.
    virtual std::string executer(Segment& ioSegment, const Configuration& iConfig, const Parametres& iParametres,
                                 const AdaptateurChiffrement& iAdaptateur, ClientWebsocket* ioWS) = 0;
};

class ClientEnvoiPivot final : public InterfacePivot {
public:
    std::string executer(Segment& ioSegment, const Configuration& iConfig, const Parametres& iParametres,
                         const AdaptateurChiffrement& iAdaptateur, ClientWebsocket* ioWS) override;
};

}  // namespace olvex
