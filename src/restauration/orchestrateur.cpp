#include "restauration/orchestrateur.hpp"

#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "commun/correlation_id.hpp"
#include "commun/formatter.hpp"
#include "commun/probleme.hpp"
#include "commun/reserve_octets.hpp"
#include "commun/texte_erreur.hpp"
#include "commun/traces.hpp"
#include "crypto/chiffrement_indirect.hpp"
#include "reseau/client_http.hpp"
#include "reseau/routes.hpp"
#include "restauration/decomposition_tar.hpp"

namespace olvex {
namespace fs = std::filesystem;

namespace {

// The whole object is kept as meta because later steps read other keys from it
// ("meta_chiffrement", "source", "taille"). A missing or non-array "segments" gives a binary
// without segments, not an error.
BinaireRestauration binaireDepuisDict(const Json& iBinaire) {
    BinaireRestauration oBinaire{.meta = iBinaire, .segments = {}};
    if (const auto it = iBinaire.find("segments"); it != iBinaire.end() && it->is_array())
        for (const auto& segment : *it) oBinaire.segments.emplace_back(segment);
    return oBinaire;
}

// Where a received segment starts in its binary's plaintext: every segment but the last has the
// same length, so the last one's start follows from the binary's size. Absent when the sizes
// do not fit together.
std::optional<std::int64_t> debutSegment(std::int64_t iIndex, std::int64_t iTaille, std::int64_t iNombre,
                                         std::int64_t iTailleBinaire) {
    if (iIndex + 1 < iNombre) return iIndex * iTaille;
    if (iIndex == 0) return 0;
    const std::int64_t avant = iTailleBinaire - iTaille;
    if (avant < 0 || avant % iIndex != 0 || avant / iIndex < iTaille) return std::nullopt;
    return avant;
}

Json decoderCarte(std::string_view iTexte) {
    try {
        return Json::parse(iTexte);
    } catch (const Json::exception& e) {
        ErreurTraitement erreur({.titre = "La carte de sauvegarde reçue est illisible",
                                 .details = "La carte de sauvegarde n'est pas un document JSON valide."});
        erreur.definirCause(e);
        throw erreur;
    }
}

}  // namespace

// "mode_sauvegarde" is required and throws when absent; both lists default to empty. A null
// "compagnon_base" counts as absent, and one that is not a string is kept as its JSON text, so the
// number 42 becomes "42".
CompositionInstantane CompositionInstantane::depuisDict(const Json& iComposition) {
    CompositionInstantane oComposition;
    oComposition.mode_sauvegarde = iComposition.at("mode_sauvegarde").get<std::string>();
    for (const auto& binaire : iComposition.value("principaux", Json::array()))
        oComposition.principaux.push_back(binaireDepuisDict(binaire));
    for (const auto& binaire : iComposition.value("compagnons", Json::array()))
        oComposition.compagnons.push_back(binaireDepuisDict(binaire));
    if (const auto it = iComposition.find("compagnon_base"); it != iComposition.end() && !it->is_null())
        oComposition.compagnon_base = it->is_string() ? it->get<std::string>() : it->dump();
    return oComposition;
}

CompositionInstantane RecuperationMetadonnees::executer(const std::string& iNomVolume, const std::string& iIdVolume,
                                                        std::int64_t iNumero, const std::string& iServeurCentral,
                                                        const std::string& iJetonSC) {
    Trace trace("Récupération métadonnées");
    const Json composition = std::get<Json>(appelSecurise(
        iServeurCentral, AccesServeurCentral::obtenirCompositionInstantane, TypeReponse::dictionnaire,
        {.requete = Json{{"nom_volume", iNomVolume}, {"numero", iNumero}, {"id_volume", iIdVolume}},
         .jetonSecurite = iJetonSC,
         .echeance = 600.0}));
    // The decoding alone is covered here: a missing key or wrong type becomes an external-call
    // error, while failures of the call itself pass through unchanged.
    try {
        return CompositionInstantane::depuisDict(composition);
    } catch (const Json::exception& e) {
        ErreurAppelExterne erreur({.titre = "La composition de la version reçue est invalide",
                                   .details = "Le serveur central a répondu par une composition mal formée.",
                                   .specialisation = CodeErreur::httpReponseJsonAttendue},
                                  std::nullopt, std::nullopt);
        erreur.definirCause(e);
        throw erreur;
    }
}

void RecuperateurBinSeg::recupererSegment(const Json& iMetaBinaire, SegmentRestauration& ioSegment, std::int64_t iIndex,
                                          const Trousseau& iTrousseau) {
    if (mParametres.pivot) {
        ClientRecupPivot::executer(iMetaBinaire, ioSegment, iIndex, iTrousseau, mParametres.serveurCentral,
                                   mParametres.nombreEssaisMax, mParametres.jetonSc, mParametres.indexationSegParBinaire);
        return;
    }
    const std::string id = ioSegment.accId();
    for (int essai = 1;; ++essai) {
        TRACE_INFO("Essai {} de récupération du segment {}.", essai, id);
        try {
            TelechargementSegment::executer(ioSegment, *mParametres.registre, mParametres.etatCibles.get(),
                                            mParametres.canal);
            DeconditionnementSegment::_consoliderBlocs(ioSegment);
            break;
        } catch (const std::exception& e) {
            if (essai >= mParametres.nombreEssaisMax) {
                TRACE_ERREUR("La récupération du segment {} a échoué à l'essai {}, le dernier : {}", id, essai,
                             texteErreur(e, FormeErreur::Lisible));
                throw;
            }
            TRACE_AVERTISSEMENT("La récupération du segment {} a échoué à l'essai {} : {}. Nouvel essai dans {} seconde(s).",
                                id, essai, texteErreur(e, FormeErreur::Lisible), essai);
            if (mParametres.canal)
                mParametres.canal->msg(fmt::format("Le segment {} n'a pas pu être reconstitué ({}) : nouvel essai à {} "
                                                   "(essai {} sur {}).",
                                                   id, texteErreur(e, FormeErreur::Lisible),
                                                   Formatter::heureDans(std::chrono::seconds(essai)), essai + 1,
                                                   mParametres.nombreEssaisMax));
            std::this_thread::sleep_for(std::chrono::seconds(essai));
        }
    }
    DeconditionnementSegment::condApresConsolidation(iMetaBinaire, ioSegment, iTrousseau);
}

std::int64_t RecuperateurBinSeg::recupererBinaire(BinaireRestauration& ioBinaire, SortieRestauration& ioSortie,
                                                  std::int64_t iDejaTraite, std::int64_t iTotal,
                                                  const ControleurRestauration* iControleur,
                                                  const Trousseau& iTrousseauMaitre, bool iProgres) {
    std::optional<Trousseau> usageUnique;
    const auto itMeta = ioBinaire.meta.find("meta_chiffrement");
    if (itMeta != ioBinaire.meta.end() && !itMeta->is_null()) {
        TRACE_INFO("Méta de chiffrement présentes au niveau binaire : un chiffrement asymétrique indirect est attendu.");
        usageUnique.emplace(dechiffrerCleUsageUnique(
            ioBinaire.meta, iTrousseauMaitre,
            Json{{"source_sav", ioBinaire.meta.value("source", Json(nullptr))}, {"taille_taitee", iDejaTraite}}));
    }
    const Trousseau& trousseau = usageUnique ? *usageUnique : iTrousseauMaitre;
    const std::size_t concurrence = static_cast<std::size_t>(std::max(1, mParametres.concurrenceSeg));
    const ContexteCorrelation contexte = propagerCorrelationId();

    const auto nombre = static_cast<std::int64_t>(ioBinaire.segments.size());
    const std::int64_t tailleBinaire = ioBinaire.meta.value("taille", std::int64_t{-1});
    std::int64_t ecrits = 0;
    // Bytes written plus the stretches lost with their segments.
    std::int64_t position = 0;
    std::vector<SegmentPerdu> perdus;
    std::exception_ptr premierePerte;
    // Consecutive lost segments make one stretch, signalled once the next segment (or the
    // binary's end) tells where it ends.
    const auto signalerPertes = [&](std::optional<std::int64_t> iFin) {
        if (perdus.empty()) return;
        if (!iFin || *iFin <= position || !ioSortie.signalerTrou(*iFin - position, perdus))
            std::rethrow_exception(premierePerte);
        TRACE_AVERTISSEMENT("{} segment(s) du binaire {} sont perdus : {} octets manquent à partir de l'octet {}.",
                            perdus.size(), ioBinaire.meta.value("id", Json(nullptr)).dump(), *iFin - position, position);
        position = *iFin;
        perdus.clear();
        premierePerte = nullptr;
    };
    // Futures of std::async wait for their task when dropped: no worker outlives this call.
    // Up to `concurrence` segments are fetched at once; each written segment lets the next one
    // start, so that a slow segment holds back only the writing, never the fetches of a batch.
    std::deque<std::pair<std::size_t, std::future<void>>> enCours;
    // Writes the oldest segments, as many as asked; false when the output takes no more.
    const auto collecter = [&](std::size_t iNombre) -> bool {
        for (; iNombre > 0 && !enCours.empty(); --iNombre) {
            auto [index, resultat] = std::move(enCours.front());
            enCours.pop_front();
            SegmentRestauration& segment = ioBinaire.segments[index];
            try {
                resultat.get();
            } catch (const std::exception&) {
                if (!ioSortie.accepteTrous()) throw;
                if (!premierePerte) premierePerte = std::current_exception();
                perdus.push_back(SegmentPerdu::depuisEchec(static_cast<std::int64_t>(index), segment.accId(),
                                                           std::current_exception()));
                continue;
            }
            const auto taille = static_cast<std::int64_t>(segment.accBinaire().size());
            signalerPertes(debutSegment(static_cast<std::int64_t>(index), taille, nombre, tailleBinaire));
            if (!SortieSegment::executer(segment, ioSortie, iControleur)) return false;
            ecrits += taille;
            position += taille;
            if (iProgres && mParametres.canal) mParametres.canal->progresAbsolu(iDejaTraite + position, iTotal);
            // The bytes of an increment's binary measure only that binary: its files are counted
            // instead, and the bytes shown without a total.
            if (mParametres.canal && iTotal > 0)
                mParametres.canal->avancement(
                    {.octetsFaits = iDejaTraite + position,
                     .octetsTotal = iProgres ? std::optional<std::int64_t>(iTotal) : std::nullopt});
        }
        return true;
    };
    for (std::size_t i = 0; i < ioBinaire.segments.size(); ++i) {
        enCours.emplace_back(i, std::async(std::launch::async, contexte.lier([this, &ioBinaire, &trousseau, i] {
                                 recupererSegment(ioBinaire.meta, ioBinaire.segments[i], static_cast<std::int64_t>(i),
                                                  trousseau);
                             })));
        if (enCours.size() == concurrence && !collecter(1)) {
            TRACE_INFO("Sortie de la boucle de récupération des binaires car la sortie ne peut plus absorber les informations.");
            return ecrits;
        }
    }
    if (!collecter(enCours.size())) {
        TRACE_INFO("Sortie de la boucle de récupération des binaires car la sortie ne peut plus absorber les informations.");
        return ecrits;
    }
    signalerPertes(tailleBinaire);
    return ecrits;
}

std::string ChargementCarteJson::chargerTexteCarteDepuisSegments(BinaireRestauration& ioCompagnon) {
    const LiberationTampons liberation;
    SortieMemoire memoire;
    recupererBinaire(ioCompagnon, memoire, 0, 0, nullptr, mTrousseauMaitre, false);
    return std::string(vueTexte(memoire.accOctets()));
}

std::string ChargementCarteJson::chargerTexteCarteDepuisSC(const std::string& iIdentifiant) {
    const Octets octets = std::get<Octets>(appelSecurise(mParametres.serveurCentral, AccesServeurCentral::obtenirCompagnonBase,
                                                         TypeReponse::binaire,
                                                         {.requete = Json{{"id", iIdentifiant}},
                                                          .jetonSecurite = mParametres.jetonSc,
                                                          .echeance = 600.0}));
    return std::string(vueTexte(octets));
}

std::string ChargementCarteJson::chargerTexteCarte(CompositionInstantane& ioComposition) {
    if (!ioComposition.compagnons.empty()) {
        TRACE_INFO("Récupération du binaire compagnon contenant la carte de sauvegarde depuis le stockage segments.");
        return chargerTexteCarteDepuisSegments(ioComposition.compagnons.front());
    }
    if (ioComposition.compagnon_base) {
        TRACE_INFO("Récupération du binaire compagnon contenant la carte de sauvegarde depuis le SC.");
        return chargerTexteCarteDepuisSC(*ioComposition.compagnon_base);
    }
    throw ErreurTraitement({.titre = "Métadonnées insuffisantes pour restaurer un incrément",
                            .details = "Les métadonnées de la carte de Sauvegarde n'ont pas pu être récupérée depuis le serveur central.",
                            .specialisation = CodeErreur::restaurationPasDeCompagnon});
}

Json ChargementCarteJson::chargerCarteJson(CompositionInstantane& ioComposition) {
    return decoderCarte(chargerTexteCarte(ioComposition));
}

// One binary's output and, for a folder, the consumer that reads it. initDossier leaves sortie
// null; initialiserDestinationBinaire fills it before handing the pair over.
struct Orchestrateur::Destination {
    std::unique_ptr<SortieRestauration> sortie;
    std::optional<ConsommateurTar> consommateur;
};

Orchestrateur::Orchestrateur(ParametresRecuperation iRecuperation, const Trousseau& iTrousseauMaitre,
                             ParametresOrchestrateur iParametres)
    : ChargementCarteJson(std::move(iRecuperation), iTrousseauMaitre), mOrchestration(std::move(iParametres)) {}

// Throws on every call, which is why callers end with it in place of a return. It reads
// mComposition, so the composition must have been loaded first.
void Orchestrateur::erreurDestination(std::string_view iDetails) const {
    throw ErreurTraitement({.titre = "La destination de restauration ne convient pas à ce type de volume",
                            .details = std::string(iDetails),
                            .publiques = Json{{"destination", mOrchestration.destination.string()},
                                              {"mode_volume", mComposition->mode_sauvegarde}},
                            .specialisation = CodeErreur::restDestIncompatibleVolume});
}

// Builds the consumer for a folder destination according to the backup mode. It either returns
// with a consumer set or throws, and the caller dereferences the consumer on that basis.
Orchestrateur::Destination Orchestrateur::initDossier(std::int64_t iIndex) {
    const std::string& mode = mComposition->mode_sauvegarde;
    if (mode == "Tar_Entier") {
        return Destination{.sortie = nullptr, .consommateur = consommateurTarball(mOrchestration.destination)};
    }
    if (mode == "Tar_Incremental") {
        if (!mCarte) throw ErreurTraitement({.titre = "Une carte de sauvegarde est attendue en mode incrémental."});
        std::optional<std::vector<FichierSelectionne>> selection;
        // at() throws when the selection has no entry for this binary.
        if (mOrchestration.selection) selection = mOrchestration.selection->at(iIndex);
        // Only the increment's first binary carries its moves and deletions.
        const CarteSauvegarde& carte = (!selection && iIndex > 0) ? *mCarteSansDeplacements : *mCarte;
        return Destination{.sortie = nullptr,
                           .consommateur = consommateurTarballInc(mOrchestration.destination, carte,
                                                                  mOrchestration.verification, std::move(selection), iIndex,
                                                                  *mParametres.canal, *mOrchestration.extracteur)};
    }
    erreurDestination("La restauration dans un dossier n'est possible que si volume restauré était lui-même un dossier.");
}

Orchestrateur::Destination Orchestrateur::initialiserDestinationBinaire(std::int64_t iIndex) {
    const fs::path& destination = mOrchestration.destination;
    const std::string& mode = mComposition->mode_sauvegarde;
    if (destination == "-") {
        if (mode != "Défini_Utilisateur")
            erreurDestination("La restauration d'un volume généré par un outil externe doit être réalisée avec le même "
                              "outil externe.");
        mParametres.canal->silencieux(true);
        return Destination{.sortie = SortieFichier::sortieStandard(), .consommateur = std::nullopt};
    }
    const auto statut = fs::status(destination);
    if (!fs::exists(statut) || fs::is_regular_file(statut)) {
        mParametres.canal->progresAbsolu(0, 1);
        if (mode != "Fichier_Entier")
            erreurDestination("La restauration dans un fichier n'est possible que si volume restauré était lui-même un fichier.");
        try {
            return Destination{.sortie = std::make_unique<SortieFichier>(destination), .consommateur = std::nullopt};
        } catch (const std::exception&) {
            raiseErreurAccess(std::current_exception());
        }
    }
    if (fs::is_directory(statut)) {
        auto oDestination = initDossier(iIndex);
        oDestination.sortie =
            std::make_unique<SortiePipe>(oDestination.consommateur->flux, oDestination.consommateur->trous);
        return oDestination;
    }
    erreurDestination("La restauration dans un fichier n'est possible que si volume restauré était lui-même un fichier.");
}

std::vector<ErreurRestFichier> Orchestrateur::restaurerContenuBinaire(std::int64_t iIndex) {
    const std::int64_t n = mOrchestration.numeroInstantane;
    auto& binaire = mComposition->principaux.at(static_cast<std::size_t>(iIndex));
    const std::int64_t total = binaire.meta.value("taille", std::int64_t{0});
    Destination destination = initialiserDestinationBinaire(iIndex);
    std::thread consommateur;
    if (destination.consommateur) consommateur = std::thread(destination.consommateur->corps);
    const ControleurRestauration* controleur =
        destination.consommateur ? destination.consommateur->controleur.get() : nullptr;

    std::exception_ptr echec;
    try {
        // Bytes already written by the earlier binaries go first, so that the count goes on.
        mOctetsEcrits += recupererBinaire(binaire, *destination.sortie, mOctetsEcrits, mOctetsEcrits + total, controleur,
                                          mTrousseauMaitre, controleur == nullptr);
    } catch (const Probleme& e) {
        TRACE_ERREUR("Une erreur applicative a eu lieu lors de la récupération du binaire {} de l'incrément {}. {}", iIndex,
                     n, e.versLog());
        echec = std::current_exception();
    } catch (const std::exception& e) {
        TRACE_ERREUR("Une erreur non prévue a eu lieu lors de la récupération du binaire {} de l'incrément {}. {}", iIndex,
                     n, e.what());
        echec = std::current_exception();
    }
    // Closing ends the consumer's input, so that a consumer waiting on the pipe ends too.
    try {
        destination.sortie->fermer();
    } catch (const std::exception&) {
        if (!echec) echec = std::current_exception();
    }
    if (consommateur.joinable()) consommateur.join();
    if (echec) std::rethrow_exception(echec);

    if (destination.consommateur) {
        if (const auto erreur = destination.consommateur->flux->accCapsuleExp()->lire()) {
            try {
                std::rethrow_exception(erreur);
            } catch (const Probleme&) {
                throw;
            } catch (const std::exception&) {
                raiseErreurAccess(std::current_exception());
            }
        }
        if (controleur != nullptr && !controleur->terminaisonNormale())
            throw ErreurTraitement({.titre = "Terminaison non normale du consommateur de binaire incrémental",
                                    .specialisation = CodeErreur::restaurationIncTerminaisonKO});
    }
    try {
        destination.sortie->valider();
    } catch (const std::exception&) {
        raiseErreurAccess(std::current_exception());
    }
    if (controleur == nullptr) return {};
    mParametres.canal->msg("Restauration du binaire " + std::to_string(iIndex) + " de l'incrément " +
                           std::to_string(n) + " terminée.");
    const Json rapport = controleur->rapportErreurs();
    if (controleur->uneVerificationActive())
        for (const auto& [categorie, entrees] : rapport.items())
            mParametres.canal->msg("Fichiers " + categorie + " :  " + std::to_string(entrees.size()) +
                                   " erreurs détectées.");
    auto oErreurs = controleur->erreursFichiers();
    if (!oErreurs.empty())
        TRACE_ERREUR("Le binaire {} de l'incrément {} compte {} fichier(s) en erreur.", iIndex, n, oErreurs.size());
    return oErreurs;
}

const std::string& Orchestrateur::accModeSauvegarde() const {
    if (!mComposition) throw ErreurTraitement({.titre = "La composition de la version n'est pas encore connue."});
    return mComposition->mode_sauvegarde;
}

std::vector<ErreurRestFichier> Orchestrateur::executer() {
    const LiberationTampons liberation;
    mComposition = RecuperationMetadonnees::executer(mOrchestration.nomVolume, mOrchestration.idVolume,
                                                     mOrchestration.numeroInstantane, mParametres.serveurCentral,
                                                     mParametres.jetonSc);
    const bool incremental = mComposition->mode_sauvegarde == "Tar_Incremental";
    std::vector<std::int64_t> indices;
    if (mOrchestration.selection) {
        for (const auto& [index, fichiers] : *mOrchestration.selection) indices.push_back(index);
    } else if (incremental) {
        // Replaying an increment takes all of its binaries, not the first one alone.
        for (std::size_t i = 0; i < mComposition->principaux.size(); ++i) indices.push_back(static_cast<std::int64_t>(i));
    } else {
        indices.push_back(0);
    }
    if (incremental) {
        Json carte = chargerCarteJson(*mComposition);
        mCarte = CarteSauvegarde::chargerDict(carte);
        for (const auto categorie : {TSav::deplaces, TSav::effaces, TSav::conserves})
            carte[std::string(valeur(categorie))] = Json::array();
        mCarteSansDeplacements = CarteSauvegarde::chargerDict(std::move(carte));
    }

    std::vector<ErreurRestFichier> oErreurs;
    for (const auto index : indices) {
        try {
            auto erreurs = restaurerContenuBinaire(index);
            oErreurs.insert(oErreurs.end(), std::make_move_iterator(erreurs.begin()), std::make_move_iterator(erreurs.end()));
        } catch (const std::exception& e) {
            if (!incremental || !mOrchestration.selection) throw;
            const std::int64_t n = mOrchestration.numeroInstantane;
            std::vector<ErreurRestFichier> concernes;
            std::string debut;
            const auto* probleme = dynamic_cast<const Probleme*>(&e);
            if (probleme && probleme->correspondAuCode(CodeErreur::restaurationIncomplete) &&
                probleme->accPubliques().contains("correspondances_en_erreur")) {
                for (const auto& entree : probleme->accPubliques().at("correspondances_en_erreur"))
                    concernes.push_back(ErreurRestFichier::depuisDict(entree));
                debut = "Erreur : La restauration du binaire " + std::to_string(index) + " de l'incrément " +
                        std::to_string(n) + " a indiqué être incomplète.";
            } else {
                const Json description = descriptionErreur(std::current_exception());
                for (const auto& fichier : mOrchestration.selection->at(index))
                    concernes.push_back({.fichier = fichier.destination, .erreur = description, .cat_erreur = "erreurBinaire"});
                debut = "Une erreur a été rencontrée lors de la restauration du binaire " + std::to_string(index) +
                        " de l'incrément " + std::to_string(n) + ".";
            }
            TRACE_AVERTISSEMENT("{} La restauration est incrémentale, aussi il est possible que d'autres binaires "
                                "fonctionnent. L'erreur ne sera pas traîtée comme une erreur bloquante, même si {} "
                                "fichiers sont potentiellement affectes.",
                                debut, concernes.size());
            oErreurs.insert(oErreurs.end(), concernes.begin(), concernes.end());
        }
    }
    return oErreurs;
}

}  // namespace olvex
