#pragma once
// Sending a packaged segment's blocks to the storage targets the central server allocates, each
// target answering with a proof of storage that is checked before the block counts as stored;
// or sending the encrypted segment to the central server, which codes and distributes it.
#include <optional>
#include <string>
#include <vector>

#include "commun/codec.hpp"
#include "commun/configuration.hpp"
#include "commun/probleme.hpp"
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
    };

    // The registry gives the storage authority's certificate that the targets' TLS names hang from.
    StockageBlocsLocal(Segment& ioSegment, Parametres iParametres, const RegistreSignatures& iRegistre);

    // On return every block holds its proof.
    ResultatEnvoiBlocs executer();

    Json _obtenirAffectationBloc() const;
    void _affecterBlocs(const Json& iReponse);
    // The indexes of the blocks that failed on their first target.
    std::vector<std::size_t> _envoiCiblesPrincipales();
    void _envoiCiblesAlternatives(const std::vector<std::size_t>& iEchecs);
    // Raises the error of the first claim that does not match.
    void _verifierPreuve(const std::string& iPreuve, const Bloc& iBloc, std::size_t iTailleEnvoyee,
                         const std::string& iIdCible) const;

private:
    Segment& mSegment;
    Parametres mParametres;
    std::string mCertAC;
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
