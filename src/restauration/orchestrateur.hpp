#pragma once
// Restoring one snapshot of a volume into one destination: the snapshot's composition from the
// central server, its backup map for incremental folder backups, then each binary's segments
// fetched by a few workers and written in order, straight into a file or the standard output,
// or through a pipe into a tar-extracting consumer thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commun/affichage.hpp"
#include "crypto/registre_signatures.hpp"
#include "crypto/trousseau.hpp"
#include "reseau/etat_cibles.hpp"
#include "restauration/controleur_restauration.hpp"
#include "restauration/erreurs_restauration.hpp"
#include "restauration/extraction_securisee.hpp"
#include "restauration/segment_restauration.hpp"
#include "restauration/sortie_restauration.hpp"
#include "sauvegarde/carte_sauvegarde.hpp"

namespace olvex {

struct BinaireRestauration {
    // The binary's description as received ("segments" included).
    Json meta;
    std::vector<SegmentRestauration> segments;
};

struct CompositionInstantane {
    std::string mode_sauvegarde;
    std::vector<BinaireRestauration> principaux;
    std::vector<BinaireRestauration> compagnons;
    std::optional<std::string> compagnon_base;

    // Wraps every segment description of every binary, in the central server's order.
    static CompositionInstantane depuisDict(const Json& iComposition);
};

class RecuperationMetadonnees {
public:
    static CompositionInstantane executer(const std::string& iNomVolume, const std::string& iIdVolume,
                                          std::int64_t iNumero, const std::string& iServeurCentral,
                                          const std::string& iJetonSC);
};

struct ParametresRecuperation {
    std::string serveurCentral;
    const RegistreSignatures* registre = nullptr;
    bool pivot = false;
    Canal* canal = nullptr;
    int nombreEssaisMax = 10;
    std::string jetonSc;
    int concurrenceSeg = 3;
    bool indexationSegParBinaire = true;
    // Shared by every copy of these parameters: what one segment learns of the targets spares
    // the segments after it, for the whole run.
    std::shared_ptr<EtatCibles> etatCibles = std::make_shared<EtatCibles>();
};

class RecuperateurBinSeg {
public:
    explicit RecuperateurBinSeg(ParametresRecuperation iParametres) : mParametres(std::move(iParametres)) {}

    // Writes the binary's plaintext, segments fetched in groups of `concurrenceSeg` and written in
    // order; stops early when the consumer takes no more. Returns the bytes written.
    std::int64_t recupererBinaire(BinaireRestauration& ioBinaire, SortieRestauration& ioSortie,
                                  std::int64_t iDejaTraite, std::int64_t iTotal, const ControleurRestauration* iControleur,
                                  const Trousseau& iTrousseauMaitre, bool iProgres = true);
    // One segment's plaintext, through the central server or from the targets with retries.
    void recupererSegment(const Json& iMetaBinaire, SegmentRestauration& ioSegment, std::int64_t iIndex,
                          const Trousseau& iTrousseau);

protected:
    ParametresRecuperation mParametres;
};

class ChargementCarteJson : public RecuperateurBinSeg {
public:
    ChargementCarteJson(ParametresRecuperation iParametres, const Trousseau& iTrousseauMaitre)
        : RecuperateurBinSeg(std::move(iParametres)), mTrousseauMaitre(iTrousseauMaitre) {}

    Json chargerCarteJson(CompositionInstantane& ioComposition);
    // The map's text exactly as the version registered it.
    std::string chargerTexteCarte(CompositionInstantane& ioComposition);
    std::string chargerTexteCarteDepuisSegments(BinaireRestauration& ioCompagnon);
    std::string chargerTexteCarteDepuisSC(const std::string& iIdentifiant);

protected:
    const Trousseau& mTrousseauMaitre;
};

using SelectionBinaires = std::map<std::int64_t, std::vector<FichierSelectionne>>;

struct ParametresOrchestrateur {
    std::string nomVolume;
    std::string idVolume;
    std::int64_t numeroInstantane = 0;
    std::filesystem::path destination;
    bool verification = false;
    std::optional<SelectionBinaires> selection;
    ProtocolExtraction* extracteur = nullptr;
};

class Orchestrateur : public ChargementCarteJson {
public:
    Orchestrateur(ParametresRecuperation iRecuperation, const Trousseau& iTrousseauMaitre,
                  ParametresOrchestrateur iParametres);

    // The files that may not have been restored. An incremental binary with lost segments still
    // restores every file whose bytes were obtained; the others are listed here.
    std::vector<ErreurRestFichier> executer();
    // The mode of the version restored; known once `executer` has started.
    const std::string& accModeSauvegarde() const;
    // Bytes of the version's binaries written to their destination.
    std::int64_t accOctetsEcrits() const { return mOctetsEcrits; }

private:
    struct Destination;
    Destination initialiserDestinationBinaire(std::int64_t iIndex);
    Destination initDossier(std::int64_t iIndex);
    // The files its controller recorded in error (lost segments, verification).
    std::vector<ErreurRestFichier> restaurerContenuBinaire(std::int64_t iIndex);
    [[noreturn]] void erreurDestination(std::string_view iDetails) const;

    ParametresOrchestrateur mOrchestration;
    std::optional<CompositionInstantane> mComposition;
    std::optional<CarteSauvegarde> mCarte;
    // The map without its moves and deletions, for the later binaries of a replayed increment.
    std::optional<CarteSauvegarde> mCarteSansDeplacements;
    std::int64_t mOctetsEcrits = 0;
};

}  // namespace olvex
