#pragma once
// The upload loop of a backup: segments taken from a provider are packaged and stored by worker
// threads, several at once, and their descriptions go back to the provider in the order they
// were taken.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "commun/affichage.hpp"
#include "commun/configuration.hpp"
#include "crypto/octets.hpp"
#include "reseau/etat_cibles.hpp"
#include "sauvegarde/archive_segments.hpp"
#include "sauvegarde/envoi_blocs_tel.hpp"
#include "sauvegarde/fournisseur_segment.hpp"

namespace olvex {

class AdaptateurChiffrement;
class ClientWebsocket;
class RegistreSignatures;

class Televersement {
public:
    struct Parametres {
        std::shared_ptr<BaseFournisseurSegment> ioFournisseur;
        Configuration iConfig;
        std::string iIdUtilisateur;
        std::string iIdAgent;
        int iNombreBlocs = 5;
        int iParite = 3;
        const AdaptateurChiffrement* iAdapChiff = nullptr;
        std::string iServeurCentral;
        bool iCompression = false;
        std::optional<std::int64_t> iTailleTransfert;
        ArchiveSegments* ioArchive = nullptr;
        const RegistreSignatures* iRegistre = nullptr;
        // Absent in direct mode.
        InterfacePivot* iPivot = nullptr;
        Canal* ioCanal = nullptr;
        int iNombreEssaisMax = 100;
        std::string iJetonSc;
        int iConcurrenceSeg = 3;
        ClientWebsocket* ioWS = nullptr;
        // What the run learnt of the storage targets, shared by its upload loops.
        std::shared_ptr<EtatCibles> ioCibles = std::make_shared<EtatCibles>();
    };

    explicit Televersement(Parametres iParametres);

    // Runs to the end of the provider's source.
    void executer();
    void boucleThreadPool();
    void boucleExecutionDirecte();
    // (raw length, digest, description); any thread.
    std::tuple<std::int64_t, std::string, Json> envoiSegment(Octets iOctets) const;

    // Bytes taken from the provider so far.
    std::int64_t accOctetsLus() const { return mTransfere; }
    // Bytes sent so far: the blocks in direct mode, the encrypted segments to the central server
    // in relay mode; nothing for segments an earlier attempt stored.
    std::int64_t accOctetsEnvoyes() const { return mOctetsEnvoyes; }

private:
    void enregistrer(std::int64_t iIndex, std::tuple<std::int64_t, std::string, Json> iResultat);

    Parametres mP;
    std::int64_t mTransfere = 0;
    mutable std::atomic<std::int64_t> mOctetsEnvoyes{0};
};

}  // namespace olvex
