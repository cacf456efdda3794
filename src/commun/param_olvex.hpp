#pragma once
// The configuration vocabulary: every configurable value's name, default, title, help,
// choices and type. The same name is the command-line option, the Configuration key, the
// persisted key and the key of the central configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/codec.hpp"
#include "commun/environnement.hpp"

namespace olvex {

enum class TypeEntree { texte, entier, decimal, booleen, listeTextes, onOff };

struct Parametre {
    std::optional<Json> defaut;
    std::string titre;
    std::string aide;
    std::optional<std::vector<std::string>> choix;
    TypeEntree opt_type = TypeEntree::texte;
};

// The on/off switch; its values and text forms are "on" and "off".
enum class OnOff { on, off };
std::string_view valeur(OnOff iValeur);
OnOff depuisBool(bool iVrai);
std::vector<std::string> choixOnOff();
// The truth of a configuration value: a switch is true when "on", a boolean when true.
bool estVrai(const Json& iValeur);

namespace OpMaj {
inline constexpr std::string_view verifier = "Vérifier";
inline constexpr std::string_view majAuto = "Mettre à jour automatiquement";
std::vector<std::string> optionsDisponibles();
}  // namespace OpMaj

inline const std::vector<std::string> kChoixLimiteAffichage{"Pas de limite", "1", "5", "10"};
inline const std::vector<std::string> kChoixJourPlanification{"Jours",    "Lundis",   "Mardis",   "Mercredis",
                                                                "Jeudis",   "Vendredis", "Samedis", "Dimanches"};
inline const std::vector<std::string> kChoixGestionCleRestauration{"cle_utilisateur_locale", "cle_master_interactive"};
inline const std::vector<std::string> kCategoriesStockage{"Local", "OneDrive", "S3Scw"};
inline const std::vector<std::string> kFormatsChiffrement{"Cryptography.Fernet.Bin", "NaCl.Box.Bin",
                                                            "NaCl.Box.Bin.Indirect"};

inline constexpr std::int64_t kKio = 1024;
inline constexpr std::int64_t kMio = 1048576;
inline constexpr std::int64_t kGio = 1073741824;
inline constexpr std::int64_t kTailleBloc = 4096;
inline constexpr std::int64_t TAILLE_MAX_SEGMENTS = 20971520;
inline constexpr std::int64_t TAILLE_PRATIQUE_SEGMENTS = 19922944;

enum class ParametresOlvex {
    json,
    profiler,
    errJson,
    silencieux,
    concurrenceSegments,
    notif,
    serveurCentral,
    idSC,
    compte,
    confCentrale,
    pivot,
    nomVolumeSav,
    autoConf,
    complet,
    compression,
    nombreBlocs,
    parite,
    tailleSegments,
    tailleMaxBin,
    compagnonEnBase,
    sourceSav,
    nbEssaisTel,
    attenteThreadProducteurSav,
    reutilisationBinairesLibres,
    backoffBaseTel,
    maxAttenteTel,
    algoChiffrement,
    pivotWsTel,
    idOperation,
    fichiersExclus,
    extensionsExclues,
    idCible,
    limitePartage,
    nomPoste,
    categorie_stockage,
    stockage,
    secConfiance,
    service,
    forceHote,
    rafraichissement,
    limiteUtilisateur,
    protectionEffacement,
    zoneDisponibilite,
    urlWS,
    delaiRecoWsNormal,
    delaiRecoWsErreur,
    compressionWS,
    tailleMaxWsCl,
    fileMaxWsCl,
    redirectionTraces,
    versionMinimale,
    rafConf,
    nouvelAgent,
    jetonLiaison,
    autoLiaison,
    guiLiaison,
    timeoutGuiLocale,
    cheminWebGui,
    clePubMaster,
    motDePasse,
    modeAuth,
    nbVersions,
    freqSav,
    heureSav,
    creerTache,
    enregistrerXML,
    sortieRest,
    nomVolumeRest,
    idVolume,
    verification,
    testRest,
    numeroInstantane,
    restPrefix,
    selectionFichiers,
    nbEssaisRest,
    forcerRestComplete,
    indexationSegParBinaire,
    cheminRapide,
    relectureComplete,
    gestionCle,
    surchargeJeton,
    modeMaj,
    destMaj,
    progresJson
};
using P = ParametresOlvex;

std::string_view nom(ParametresOlvex iParametre);
std::optional<ParametresOlvex> parametreDepuisNom(std::string_view iNom);
// The record of an entry; computed defaults are evaluated once, on first use.
const Parametre& parametre(ParametresOlvex iParametre);
const std::vector<ParametresOlvex>& tousLesParametres();

// The central server's address in a phase (the default of `serveurCentral`).
std::string defautServeurCentral(Phase iPhase);

// The entry type: the type of the default when present, else `opt_type`.
TypeEntree typeParametre(std::string_view iNom);
// Converts every present value not already of its entry's type; unknown keys fail.
Json correctionType(const Json& iDict);
// Converts one text (as typed or persisted) to the entry type; throws std::invalid_argument.
Json convertirTexte(ParametresOlvex iParametre, std::string_view iTexte);
// The text form persisted for a value ("on"/"off", decimal numbers, text unchanged).
std::string texteValeur(const Json& iValeur);

using EnsembleParametres = std::vector<ParametresOlvex>;
extern const EnsembleParametres kParametresSC;
extern const EnsembleParametres kParametresUtilisateur;
extern const EnsembleParametres kParametresAgent;
extern const EnsembleParametres kParametresCible;
extern const EnsembleParametres kParametresPrives;
// Entries whose values are secrets: masked wherever a configuration is traced.
extern const EnsembleParametres kParametresSecrets;

}  // namespace olvex
