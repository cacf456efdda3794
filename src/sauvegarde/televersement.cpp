/*
 * Runs a backup from its configuration to its registration at the central server.
 * executerTeleversement loads the configuration once, then calls televersementUnique, and calls it
 * again when another backup of the same volume registered first. An attempt loads the keys, looks
 * up the volume, lets _choisirTypeSauvegarde pick a segment provider suited to the source, and
 * drains that provider through televerser. For a folder, a producer thread fills the provider
 * while the upload reads it, so the thread must end before the result is described. An incremental
 * backup also exports a map, sent as a companion, and the local records that help the next backup
 * are written only after registration.
 */
#include "sauvegarde/televersement.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "commun/codec.hpp"
#include "commun/dossiers.hpp"
#include "commun/dossiers_fichiers.hpp"
#include "commun/environnement.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/reserve_octets.hpp"
#include "commun/role.hpp"
#include "commun/suivi_console.hpp"
#include "commun/surveillance.hpp"
#include "commun/traces.hpp"
#include "commun/traces_threads.hpp"
#include "crypto/chiffrement_indirect.hpp"
#include "crypto/codec_box_nacl.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "crypto/trousseau.hpp"
#include "reseau/client_http.hpp"
#include "reseau/configuration_centrale.hpp"
#include "sauvegarde/archive_binaires.hpp"
#include "sauvegarde/archive_segments.hpp"
#include "sauvegarde/carte_locale.hpp"
#include "sauvegarde/connexion_ws_pivot.hpp"
#include "sauvegarde/envoi_metadonnees.hpp"
#include "sauvegarde/flux_octets.hpp"
#include "sauvegarde/fournisseur_segments_tarball.hpp"
#include "sauvegarde/operations_sav.hpp"
#include "sauvegarde/pipe_fichier.hpp"
#include "sauvegarde/production_tar.hpp"
#include "sauvegarde/statistiques_carte.hpp"
#include "sauvegarde/volume_sauvegarde.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kTailleMaxSegments = 20971520;
constexpr std::int64_t kValiditeJetonSc = 259200;
constexpr std::int64_t kPasProgres = 3;
// Caps each of the two error lists in the report. The statistics keep the full counts: 1500
// unreadable files give 1000 report lines but "nb" 1500.
constexpr std::size_t kMaxErreursRapport = 1000;
constexpr std::string_view kCommande = "televersement";
// Registrations refused because another backup of the volume registered first.
constexpr int kEssaisVersionConcurrente = 3;

// A list shorter than iNombre is copied whole.
Json premiers(const Json& iListe, std::size_t iNombre) {
    Json oListe = Json::array();
    for (std::size_t i = 0; i < iListe.size() && i < iNombre; ++i) oListe.push_back(iListe[i]);
    return oListe;
}

// A backup name becomes part of file names in the program's folders: it must stay one name.
void assertNomVolumeFichier(const std::string& iNom) {
    // "." and ".." hold no separator but still designate folders, and a null character would cut
    // the path short in system calls. Both kinds of slash are refused whatever the platform.
    if (iNom.empty() || iNom == "." || iNom == ".." || iNom.find_first_of("/\\") != std::string::npos ||
        iNom.find('\0') != std::string::npos)
        throw ErreurEntree({.titre = "Nom de sauvegarde invalide.",
                            .details = "Le nom de la sauvegarde ne doit pas être vide ni contenir de séparateur de "
                                       "chemin.",
                            .publiques = Json{{"nom_volume", iNom}}});
}

// The 16 random bytes become 32 hexadecimal digits in the name, so two runs on the same volume do
// not write to the same file.
fs::path cheminCarteTemporaire(const std::string& iNomVolume) {
    std::array<unsigned char, 16> alea{};
    randombytes_buf(alea.data(), alea.size());
    std::string hex;
    for (unsigned char octet : alea) hex += fmt::format("{:02x}", octet);
    return Dossiers::cartesSauvegarde() / (iNomVolume + "-" + hex + ".tmp");
}

// Gives the expected transfer size of a full tar. Only the contents of regular files are added up,
// so the headers and padding of the tar format are not in the total.
std::int64_t tailleDossier(const fs::path& iDossier) {
    std::int64_t oTotal = 0;
    std::error_code erreur;
    // Advancing with increment(erreur) avoids the exception that ++ could throw. An error in the
    // walk ends it and the partial total is returned; a file whose size cannot be read is left
    // out.
    for (fs::recursive_directory_iterator it(iDossier, fs::directory_options::skip_permission_denied, erreur), fin;
         !erreur && it != fin; it.increment(erreur)) {
        std::error_code erreurFichier;
        if (it->is_regular_file(erreurFichier)) {
            const auto taille = it->file_size(erreurFichier);
            if (!erreurFichier) oTotal += static_cast<std::int64_t>(taille);
        }
    }
    return oTotal;
}

// Returns null when no volume has this name, which the rest of the code takes to mean a first
// backup. A reply that is not a list is an error instead, so that a malformed answer is not
// mistaken for a new volume.
Json volumeNomme(const Json& iVolumes, const std::string& iNom) {
    if (!iVolumes.is_array())
        throw ErreurAppelExterne({.titre = "La liste des sauvegardes reçue est invalide",
                                  .details = "Le serveur central a répondu par une liste de sauvegardes mal formée.",
                                  .specialisation = CodeErreur::httpReponseJsonAttendue},
                                 std::nullopt, std::nullopt);
    for (const auto& volume : iVolumes)
        if (volume.is_object() && volume.value("nom", "") == iNom) return volume;
    return nullptr;
}

// A null volume counts as zero. On an existing volume a missing or non-integer field is an error
// rather than zero, because the number selects the archive files an attempt resumes from.
std::int64_t nombreFichiers(const Json& iVolume) {
    if (iVolume.is_null()) return 0;
    if (!iVolume.contains("nombre_fichiers") || !iVolume.at("nombre_fichiers").is_number_integer())
        throw ErreurAppelExterne({.titre = "La description de la sauvegarde reçue est invalide",
                                  .details = "Le champ 'nombre_fichiers' est absent ou n'est pas un entier.",
                                  .specialisation = CodeErreur::httpReponseJsonAttendue},
                                 std::nullopt, std::nullopt);
    return iVolume.at("nombre_fichiers").get<std::int64_t>();
}

// The recipients' keys every reused binary must be encrypted for, under indirect encryption.
std::vector<std::string> clesDestinataires(const Json& iMetaChiffrement) {
    // The recipients are the keys of the "cles_uu" object, not its values. The list stays empty
    // when the metadata has no section for indirect encryption.
    std::vector<std::string> oCles;
    const std::string format(valeur(FormatsChiffrement::naclBoxBinIndirect));
    if (iMetaChiffrement.is_object() && iMetaChiffrement.contains(format))
        for (const auto& [cle, _] : iMetaChiffrement.at(format).value("cles_uu", Json::object()).items())
            oCles.push_back(cle);
    return oCles;
}

// Holds references and a raw pointer, so all that it names must outlive it; televersementUnique
// builds one per attempt from its own locals and parameters. `ws` is null when there is no
// websocket connection to use.
struct Execution {
    const Configuration& config;
    BaseEtat& base;
    const std::string& idAgent;
    const Cryptographie& crypto;
    Canal& canal;
    ClientWebsocket* ws;
    // One for the run: the companion's upload starts with what the main binaries' found.
    std::shared_ptr<EtatCibles> cibles = std::make_shared<EtatCibles>();
};

// Bytes read and bytes sent are counted apart: the summary takes both from the main upload but
// adds only the sent bytes of the companion, since the map is not part of the data being saved.
struct OctetsTeleverses {
    std::int64_t lus = 0;
    std::int64_t envoyes = 0;
};

// One upload loop over a provider, with the run's parameters.
OctetsTeleverses televerser(const Execution& iExecution, std::shared_ptr<BaseFournisseurSegment> iFournisseur,
                std::optional<std::int64_t> iTaille, ArchiveSegments* ioArchive, InterfacePivot* iPivot) {
    const Configuration& config = iExecution.config;
    // The upload object receives the address of this local, so both must stay in this function:
    // executer() is called, and the counters read, before either goes away.
    const RegistreSignatures registre(iExecution.base);
    Televersement televersement({.ioFournisseur = std::move(iFournisseur),
                   .iConfig = config,
                   .iIdUtilisateur = config.texte(P::compte),
                   .iIdAgent = iExecution.idAgent,
                   .iNombreBlocs = static_cast<int>(config.entier(P::nombreBlocs)),
                   .iParite = static_cast<int>(config.entier(P::parite)),
                   .iAdapChiff = iExecution.crypto.adaptateur.get(),
                   .iServeurCentral = config.texte(P::serveurCentral),
                   .iCompression = config.vrai(P::compression),
                   .iTailleTransfert = iTaille,
                   .ioArchive = ioArchive,
                   .iRegistre = &registre,
                   .iPivot = iPivot,
                   .ioCanal = &iExecution.canal,
                   .iNombreEssaisMax = static_cast<int>(config.entier(P::nbEssaisTel)),
                   .iJetonSc = iExecution.crypto.jetonSc,
                   .iConcurrenceSeg = static_cast<int>(config.entier(P::concurrenceSegments)),
                   .ioWS = iExecution.ws,
                   .ioCibles = iExecution.cibles});
    televersement.executer();
    return {.lus = televersement.accOctetsLus(), .envoyes = televersement.accOctetsEnvoyes()};
}

// The segments archive of version N: segments sent by an interrupted attempt are not sent again
// when the stream produces them again. In every mode, binaries archive or not: a run of one
// binary leaves nothing else to resume from. Descriptions the SC no longer vouches for are
// dropped first.
std::unique_ptr<ArchiveSegments> chargerArchiveSegments(const Execution& iExecution, const std::string& iNomVolume,
                                                        std::int64_t iN) {
    const Configuration& config = iExecution.config;
    if (config.texte(P::algoChiffrement) == valeur(FormatsChiffrement::naclBoxBinIndirect)) {
        // Each attempt encrypts under a key of its own, recorded with its binaries only.
        TRACE_INFO("Les archives de segments sont désactivées avec le chiffrement indirect.");
        // The caller passes the pointer straight to the upload, so it receives an archive without
        // a path rather than null.
        return std::make_unique<ArchiveSegments>(std::nullopt);
    }
    auto oArchive = std::make_unique<ArchiveSegments>(ArchiveSegments::cheminArchive(iNomVolume, iN));
    oArchive->charger();
    // With nothing to resume, the calls to the server below are skipped.
    if (oArchive->estVide()) return oArchive;
    const std::string serveurCentral = config.texte(P::serveurCentral);
    if (config.vrai(P::pivot)) {
        TRACE_INFO("Vérification des segments déjà présents dans l'archive.");
        oArchive->purgerSegmentsInconnus(listerSegmentsLibres(serveurCentral, iExecution.crypto.jetonSc, iExecution.idAgent));
    }
    // The descriptions are read after the purge, so a reservation is asked only for the segments
    // that remain. Those the server does not return are dropped from the archive, and the stream
    // will have to send them again.
    if (const auto decrits = oArchive->segmentsDecrits(); !decrits.empty())
        oArchive->garderSegmentsReserves(
            reserverSegmentsLibres(serveurCentral, iExecution.crypto.jetonSc, iExecution.idAgent, decrits));
    return oArchive;
}

// Decides in a fixed order: "-" is standard input, then a regular file, then a folder, saved whole
// with `complet` and incrementally otherwise. Each branch checks the mode against the existing
// volume before it opens its source or starts a thread. The expected size stays empty for standard
// input and for incremental backups, where it is not known in advance.
ChoixSauvegarde _choisirTypeSauvegarde(const Execution& iExecution, const Json& iVolume,
                                      const RecuperationCartePrecedente& iCartePrecedente) {
    const Configuration& config = iExecution.config;
    const std::string source = config.texte(P::sourceSav);
    const auto tailleSegments = static_cast<std::size_t>(config.entier(P::tailleSegments));
    const Json& meta = iExecution.crypto.metaChiffrement;
    ChoixSauvegarde oChoix;
    std::error_code erreur;

    if (source == "-") {
        oChoix.mode = ModeSauvegarde::defini_utilisateur;
        assertModeSauvegardeCompatible(iVolume, oChoix.mode);
        oChoix.fournisseur = std::make_shared<FournisseurSegmentsFichier>(
            std::make_shared<FluxFichierLecture>(FluxFichierLecture::entreeStandard()), tailleSegments, meta);
        return oChoix;
    }
    const fs::path chemin(source);
    // The overload with an error code returns false on failure instead of throwing, so an
    // unreadable path falls through to the invalid source error below.
    if (!source.empty() && fs::is_regular_file(chemin, erreur)) {
        oChoix.mode = ModeSauvegarde::fichier_entier;
        assertModeSauvegardeCompatible(iVolume, oChoix.mode);
        oChoix.fournisseur =
            std::make_shared<FournisseurSegmentsFichier>(std::make_shared<FluxFichierLecture>(chemin), tailleSegments, meta);
        oChoix.tailleAttendue = static_cast<std::int64_t>(fs::file_size(chemin));
        return oChoix;
    }
    if (source.empty() || !fs::is_directory(chemin, erreur))
        throw ErreurEntree({.titre = "Erreur lors de l'accès aux données à sauvegarder",
                            .publiques = Json{{"source", source}},
                            .specialisation = CodeErreur::telSourceInvalide});

    if (config.vrai(P::complet)) {
        oChoix.mode = ModeSauvegarde::tar_entier;
        assertModeSauvegardeCompatible(iVolume, oChoix.mode);
        oChoix.tailleAttendue = tailleDossier(chemin);
        // Creates the two ends of one connection: the producer thread writes the tar at one end
        // while the upload reads segments from the other.
        auto [producteur, consommateur] = construireConnexion();
        oChoix.fournisseur = std::make_shared<FournisseurSegmentsFichier>(consommateur, tailleSegments, meta);
        // The lambda keeps its own copies of the path and of the writing end, since this function
        // returns while the thread is still running.
        oChoix.producteur = std::make_unique<ThreadProducteur>(
            "producteur_tar", [chemin, producteur = producteur] { produireTar(chemin, producteur); });
        return oChoix;
    }

    oChoix.mode = ModeSauvegarde::tar_incremental;
    assertModeSauvegardeCompatible(iVolume, oChoix.mode);
    const std::string nomVolume = config.texte(P::nomVolumeSav);
    std::string cartePrecedente;
    std::optional<SourceEtats> etatsPrecedents;
    // The same folder must give the same text however it is typed: from /home, "./data/../docs"
    // becomes "/home/docs". The normalisation is purely textual and follows no symbolic link.
    oChoix.racineEtats = fs::absolute(chemin).lexically_normal().generic_string();
    // A first backup is compared with the map in carte_vide.json, so production follows the same
    // path as for later versions.
    if (iVolume.is_null()) {
        cartePrecedente = verifierEtLire(cheminVersRacine() / "Commun" / "Increment" / "carte_vide.json", "t");
    } else {
        // The caller may leave this function empty; that matters only here, when a previous
        // version exists and its map is needed.
        if (!iCartePrecedente)
            throw ErreurConfiguration({.titre = "La récupération de la carte de la version précédente n'est pas "
                                                "disponible dans ce programme."});
        cartePrecedente = iCartePrecedente({iExecution.base, iExecution.idAgent, config, iVolume, iExecution.crypto.jetonSc});
        // Earlier file states are used only if the fast path is on and no full reread is asked
        // for. A full reread still collects new states below, so the backup after it can use them.
        if (config.vrai(P::cheminRapide) && !config.vrai(P::relectureComplete))
            etatsPrecedents = SourceEtats{.fichier = EtatsFichiers::cheminPour(nomVolume), .racine = oChoix.racineEtats};
    }
    if (config.vrai(P::cheminRapide)) {
        oChoix.etatsNouveaux = std::make_shared<EtatsFichiers>();
    } else {
        // A record left from before would describe a version that is no longer the last.
        std::error_code erreurRetrait;
        fs::remove(EtatsFichiers::cheminPour(nomVolume), erreurRetrait);
    }
    const std::int64_t n = nombreFichiers(iVolume);
    const fs::path cheminArchive = nomFichierPersistanceArchivesBin(nomVolume, n);

    std::shared_ptr<ArchiveBinairesBase> archive;
    // Without this archive, or with reuse switched off, `archive` stays null and the controller
    // starts with no earlier binaries to draw on.
    if (config.vrai(P::reutilisationBinairesLibres) && fs::exists(cheminArchive, erreur)) {
        auto locale = std::make_shared<ArchiveBinairesLocaux>(ArchiveBinairesLocaux::depuisFichier(cheminArchive));
        std::set<std::string> libres;
        // Collects the identifiers the server lists as free. Entries without a text identifier are
        // skipped rather than treated as an error.
        for (const auto& segment : listerSegmentsLibres(config.texte(P::serveurCentral), iExecution.crypto.jetonSc,
                                                        iExecution.idAgent))
            if (segment.is_object() && segment.contains("id") && segment.at("id").is_string())
                libres.insert(segment.at("id").get<std::string>());
        // Segments the agent sent itself have no identifier at the SC: they are reused only once
        // the SC has verified their proofs and kept their blocks for this attempt.
        std::set<std::string> reserves;
        if (const auto decrits = locale->segmentsDecrits(); !decrits.empty())
            reserves = reserverSegmentsLibres(config.texte(P::serveurCentral), iExecution.crypto.jetonSc,
                                              iExecution.idAgent, decrits);
        locale->filtrerSelonSegmentsLibres(libres, reserves);
        // The metadata is null except under indirect encryption. There, a binary kept from an
        // earlier attempt is also checked against the recipients' keys of this one.
        if (!meta.is_null()) locale->filtrerSelonClesChiffrement(clesDestinataires(meta));
        archive = std::move(locale);
    }
    // Two owners share this object: the controller is built with it on the production side, and
    // the upload loop reads its segments as an ordinary provider.
    auto tarball = std::make_shared<FournisseurSegmentsTarball>(tailleSegments, meta);
    oChoix.fournisseur = tarball;
    oChoix.controleur = std::make_unique<ControleurTar>(chemin, tarball, config.entier(P::tailleMaxBin),
                                                        persistanceBinairesSurDisque(cheminArchive), archive);
    ParametresProductionInc parametres{.dossier = chemin,
                                       .cartePrecedente = std::move(cartePrecedente),
                                       .pasProgres = kPasProgres,
                                       .nomsExclus = config.liste(P::fichiersExclus),
                                       .extensionsExclues = config.liste(P::extensionsExclues),
                                       .etatsPrecedents = std::move(etatsPrecedents),
                                       .etatsNouveaux = oChoix.etatsNouveaux};
    // The parameters move into the lambda, but the controller and the channel are captured by
    // reference and must outlive the thread. The controller lives on the heap, so its address does
    // not change when oChoix is handed back to the caller.
    oChoix.producteur = std::make_unique<ThreadProducteur>(
        "producteur_tar_inc", [parametres = std::move(parametres), &canal = iExecution.canal,
                               &controleur = *oChoix.controleur] { produireTarInc(parametres, canal, controleur); });
    return oChoix;
}

}  // namespace

// declarerOptions turns each of these into an option of its advanced group, so adding a parameter
// here also exposes it on the command line.
const EnsembleParametres kParametresTechniques{
    P::autoConf,         P::complet,          P::compression,      P::nombreBlocs,
    P::parite,           P::tailleSegments,   P::algoChiffrement,  P::pivot,
    P::nbEssaisTel,      P::backoffBaseTel,   P::maxAttenteTel,    P::concurrenceSegments,
    P::pivotWsTel,       P::fichiersExclus,   P::extensionsExclues, P::idOperation,
    P::tailleMaxBin,     P::compagnonEnBase,  P::attenteThreadProducteurSav, P::reutilisationBinairesLibres,
    P::nbEssaisRest,     P::indexationSegParBinaire, P::cheminRapide, P::relectureComplete};

// Works on a copy, so the caller's configuration is left as it was. The identifier is returned
// beside the configuration because it may come from the environment rather than from idCible.
std::pair<std::string, Configuration> chargerEtVerifierConfiguration(BaseEtat& ioBase,
                                                                     const Configuration& iConfiguration) {
    Configuration configuration = iConfiguration;
    for (const auto* ensemble : {&kParametresSC, &kParametresUtilisateur, &kParametresAgent})
        configuration.chargerListeParam(ioBase, *ensemble);
    configuration.insererCleValeur(P::clePubMaster, parametre(P::clePubMaster).defaut.value_or(Json("")));
    configuration.chargerListeParam(ioBase, {P::clePubMaster}, false);

    std::string idAgent = configuration.texte(P::idCible);
    // The variable only fills in for an empty idCible. With idCible "a" and the variable "b", "a"
    // is kept and a warning traced; an empty variable counts as unset.
    if (const char* instance = std::getenv("VORLANE_INSTANCE"); instance && *instance) {
        if (idAgent.empty()) idAgent = instance;
        else if (idAgent != instance)
            TRACE_AVERTISSEMENT("La variable VORLANE_INSTANCE est définie à une valeur différente de idCible alors "
                                "qu'elle est dépréciée. Sa valeur sera ignorée.");
    }
    // The identifier must be settled before this point: it selects the private key needed to load
    // the central configuration, which then replaces the local one.
    if (configuration.vrai(P::confCentrale)) {
        const auto clePrivee = RegistreSignatures(ioBase).assertClePrive(idAgent, TexteJeton(Role::cibleStockage));
        configuration = chargerConfiguration(configuration, ioBase, Role::cibleStockage, idAgent, clePrivee);
    }
    // Checked last so that a size coming from the central configuration is held to the limit too.
    // The limit itself is accepted; one more is refused.
    if (configuration.entier(P::tailleSegments) > kTailleMaxSegments)
        throw ErreurEntree({.titre = "Taille maximale des segments dépassée.",
                            .details = "La taille Maximale des segments est 20971520"});
    return {idAgent, configuration};
}

// Called at the start of each attempt, so a retry gets a new token and, under indirect encryption,
// newly generated encryption data.
Cryptographie chargerEtVerifierCryptographie(BaseEtat& ioBase, const Configuration& iConfiguration,
                                             const std::string& iIdAgent) {
    Cryptographie oCrypto;
    oCrypto.clePrivee = RegistreSignatures(ioBase).assertClePrive(iIdAgent, TexteJeton(Role::cibleStockage));
    // The sender's signing key is required whatever the format, even for Fernet, whose adapter is
    // built without it.
    const auto expediteur = CodecBoxNaCl::chargerSignExpediteurDepuisBase(ioBase);
    if (!expediteur || !expediteur->clePrv())
        throw ErreurConfiguration({.titre = "Un codec de signature d'expediteur est nécessaire."});
    const Trousseau trousseau = chargerTrousseau(ioBase);

    const std::string format = iConfiguration.texte(P::algoChiffrement);
    // Stays null except under indirect encryption; other code tests for null to know whether
    // segments carry this metadata.
    oCrypto.metaChiffrement = nullptr;
    if (format == valeur(FormatsChiffrement::fernetBin)) {
        oCrypto.adaptateur = std::make_unique<AdaptateurFernet>(trousseau);
    } else if (format == valeur(FormatsChiffrement::naclBoxBin)) {
        const auto& clePub = trousseau.nacl().clePub();
        oCrypto.adaptateur = std::make_unique<AdaptateurNaCl>(VueOctets(clePub), expediteur->clePrv()->vue());
    } else if (format == valeur(FormatsChiffrement::naclBoxBinIndirect)) {
        auto indirect = genererChiffrementIndirect(trousseau.nacl(), expediteur->clePrv()->vue(),
                                                   iConfiguration.texte(P::clePubMaster));
        oCrypto.adaptateur = std::move(indirect.adaptateur);
        oCrypto.metaChiffrement = std::move(indirect.metaChiffrement);
    } else {
        throw ErreurConfiguration({.titre = "Format de chiffrement non supporté.",
                                   .publiques = Json{{"format_demande", format}},
                                   .specialisation = CodeErreur::chiffrementFormatNonSupporte});
    }
    // One token serves the calls of the whole attempt, so an access used later with jetonSc has to
    // be listed here. Listing the volumes is not in the list because that call is signed with the
    // private key instead.
    oCrypto.jetonSc = construireJeton(
        oCrypto.clePrivee, TexteJeton(iIdAgent), TexteJeton(Role::cibleStockage),
        DestinataireJeton(TexteJeton(iConfiguration.texte(P::idSC))),
        ressourcesJeton({AccesServeurCentral::pivotEnvoiSegment, AccesServeurCentral::obtenirCible,
                         AccesServeurCentral::enregisterMetadonnees, AccesServeurCentral::listerSegmentsLibres,
                         AccesServeurCentral::reserverSegmentsLibres,
                         AccesServeurCentral::obtenirCompositionInstantane, AccesServeurCentral::obtenirCompagnonBase,
                         AccesServeurCentral::pivotRecupSegment}),
        kValiditeJetonSc);
    return oCrypto;
}

// Only a non-empty text "id_op" on the volume is binding. A null volume, or one without that
// field, passes; a volume marked "A" refuses a task marked "B" and also a task with no identifier.
void verifCoherenceIdOperation(const Json& iVolume, const std::string& iIdOperation) {
    if (!iVolume.is_object() || !iVolume.contains("id_op") || !iVolume.at("id_op").is_string()) return;
    const std::string idOp = iVolume.at("id_op").get<std::string>();
    if (!idOp.empty() && idOp != iIdOperation)
        throw ErreurEntree({.titre = "idOperation incohérent entre le volume existant et la tâche.",
                            .publiques = Json{{"volume", iVolume.value("nom", "")}, {"id_op", idOp}}});
}

// Opening the archive before a run and removing it after a success both take the name from here,
// so equal arguments lead to the same file.
fs::path nomFichierPersistanceArchivesBin(std::string_view iNomVolume, std::int64_t iNumVersion) {
    return ArchiveBinairesLocaux::cheminArchive(iNomVolume, iNumVersion);
}

// The dictionary response type must match the Json alternative taken by std::get, which throws on
// any other. The shape of the list is not checked here but in volumeNomme.
Json appelServiceListerVolumes(const std::string& iIdAgent, const std::string& iClePrivee,
                               const std::string& iServeurCentral, const std::string& iIdSC) {
    return std::get<Json>(appelSecurise(iServeurCentral, AccesServeurCentral::listerVolumes, TypeReponse::dictionnaire,
                                        {.expediteur = TexteJeton(iIdAgent),
                                         .signature = iClePrivee,
                                         .role = TexteJeton(Role::cibleStockage),
                                         .destinataire = DestinataireJeton(TexteJeton(iIdSC))}));
}

ThreadProducteur::ThreadProducteur(std::string iNom, std::function<void()> iCorps) {
    std::promise<void> promesse;
    // The future has to be taken before the promise is moved into the thread's lambda, since the
    // local promise is empty afterwards.
    mFin = promesse.get_future();
    mThread = lancerThread(std::move(iNom), [corps = std::move(iCorps), promesse = std::move(promesse)]() mutable {
        // The end is signalled however the body ends; its failure is traced by the thread's wrapper.
        struct Signal {
            std::promise<void>& promesse;
            ~Signal() { promesse.set_value(); }
        } signal{promesse};
        corps();
    });
}

// Waits without a time limit: the body may hold references to objects of its owner, so it must not
// run on after them. It must therefore be able to finish once its consumer has gone.
ThreadProducteur::~ThreadProducteur() {
    if (mThread.joinable()) mThread.join();
}

// True means that the body has ended, not that it succeeded. After a timeout the thread keeps
// running and the call can be repeated; once joined, later calls return true at once.
bool ThreadProducteur::attendre(double iSecondes) {
    if (!mThread.joinable()) return true;
    if (mFin.wait_for(std::chrono::duration<double>(iSecondes)) != std::future_status::ready) return false;
    mThread.join();
    return true;
}

namespace {

// A retry calls this again from the start, so everything that depends on the last version (volume,
// previous map, archives, token) is rebuilt here rather than passed in.
ResultatTeleversement televersementUnique(BaseEtat& ioBase,
                                          const RecuperationCartePrecedente& iCartePrecedente,
                                          const OptionsTeleversement& iOptions, const Configuration& config,
                                          const std::string& idAgent, Canal& canal) {
    const std::string nomVolume = config.texte(P::nomVolumeSav);
    // One attempt, from the list of volumes to the registration.
    {
        const Cryptographie crypto = chargerEtVerifierCryptographie(ioBase, config, idAgent);
        const std::string serveurCentral = config.texte(P::serveurCentral);
        // The list is read anew in each attempt; this is how a retry sees the version that another
        // backup has just registered.
        const Json volume = volumeNomme(
            appelServiceListerVolumes(idAgent, crypto.clePrivee, serveurCentral, config.texte(P::idSC)), nomVolume);
        // The number of the last version known at this point goes with the registration request,
        // so it must come from the same reading of the volume as the previous map.
        const std::int64_t numDernier = calculNumDernierInstantanee(volume);
        verifCoherenceIdOperation(volume, config.texte(P::idOperation));

        // A remote task relays over the target's own connection; a command-line run opens one.
        std::unique_ptr<ConnexionWsPivot> connexionWs;
        // A connection supplied by the caller takes precedence and is not owned here. If none can
        // be opened, `ws` stays null and the attempt goes on without it.
        ClientWebsocket* ws = iOptions.ws;
        if (!ws && config.vrai(P::pivot) && config.vrai(P::pivotWsTel)) {
            connexionWs = ConnexionWsPivot::ouvrir(config, idAgent, crypto.clePrivee);
            if (connexionWs) ws = &connexionWs->client();
        }
        const Execution execution{config, ioBase, idAgent, crypto, canal, ws};
        // Stays outside the try block because the handlers clean up `choix`, which does not exist
        // if the choice itself fails.
        ChoixSauvegarde choix = _choisirTypeSauvegarde(execution, volume, iCartePrecedente);
        try {
            if (choix.controleur && iOptions.confierControleur) iOptions.confierControleur(*choix.controleur);
            // Declared after the choice: it runs before the controller is destroyed.
            struct RetraitControleur {
                const std::function<void()>& retirer;
                ~RetraitControleur() {
                    // Runs on every way out of the try block and, on an exception, before the
                    // handlers below. It is also called when there was no controller to hand over.
                    if (retirer) retirer();
                }
            } retrait{iOptions.retirerControleur};

            const std::int64_t n = nombreFichiers(volume);
            const auto archiveSegments = chargerArchiveSegments(execution, nomVolume, n);

            ClientEnvoiPivot pivot;
            // A null pointer means that the blocks are not relayed; the summary records the choice
            // in `relais`.
            InterfacePivot* envoiPivot = config.vrai(P::pivot) ? &pivot : nullptr;
            ResumeSauvegarde resume{.nombreBlocs = static_cast<int>(config.entier(P::nombreBlocs)),
                                    .parite = static_cast<int>(config.entier(P::parite)),
                                    .relais = envoiPivot != nullptr};
            monitorAppel("Execution du script de téléversement", [&] {
                const auto octets =
                    televerser(execution, choix.fournisseur, choix.tailleAttendue, archiveSegments.get(), envoiPivot);
                resume.octetsLus = octets.lus;
                resume.octetsEnvoyes = octets.envoyes;
            });

            // The compositions and the map are complete only once the thread has ended, so the
            // wait comes before they are read. Running past the delay is an error that goes
            // through the general handler below.
            if (choix.producteur) {
                TRACE_INFO("Attente du thread producteur.");
                const double delai = config.decimal(P::attenteThreadProducteurSav);
                if (!choix.producteur->attendre(delai))
                    throw ErreurTraitement(
                        {.titre = "Le traitement de production de la sauvegarde n'a pas terminé dans les temps.",
                         .publiques = Json{{"duree_attente", delai}},
                         .specialisation = CodeErreur::telAttenteProducteurDepassee});
                TRACE_INFO("Thread producteur terminé.");
            }
            // Placed after the producer's end and before the request is built, so that an error
            // raised here leaves no version registered.
            choix.fournisseur->assertOK();

            std::optional<Json> rapport;
            DemandeEnregistrement demande{.nomVolume = nomVolume,
                                          .mode = choix.mode,
                                          .principaux = choix.fournisseur->obtenirCompositionBinaires(),
                                          .idOperation = config.texte(P::idOperation),
                                          .numDernierInstantane = numDernier};
            std::optional<fs::path> carteTemporaire;
            std::optional<std::pair<std::int64_t, std::string>> carteEnregistree;
            // Only an incremental backup has a controller and a map. The other modes register
            // without statistics, companion or error report.
            if (choix.mode == ModeSauvegarde::tar_incremental) {
                const Json carte = choix.controleur->exporterCarte();
                resume.fichiers = compterFichiersCarte(carte);
                carteTemporaire = cheminCarteTemporaire(nomVolume);
                fs::create_directories(carteTemporaire->parent_path());
                // The map is encoded once, and this same text serves the temporary file, the
                // companion, the local copy and the record of file states, so they all describe
                // exactly the same map.
                const std::string texteCarte = Codec::encoder_humain(carte);
                // Filled before the registration but used only after it: until then the map
                // belongs to no version.
                carteEnregistree.emplace(carte.at("increment").get<std::int64_t>(), texteCarte);
                verifierEtEcrire(*carteTemporaire, texteCarte, "t");

                const Json& fichiersErr = choix.controleur->accFichiersErreurs();
                const Json& dossiersErr = choix.controleur->accDossiersErreurs();
                // Unreadable files or folders do not fail the backup. The report exists only if
                // there is at least one, and its presence marks the registration as partial.
                if (!fichiersErr.empty() || !dossiersErr.empty())
                    rapport = Json{{"fichiers_err", premiers(fichiersErr, kMaxErreursRapport)},
                                   {"dossiers_err", premiers(dossiersErr, kMaxErreursRapport)}};
                demande.statistiques = anonymiserCarteDict(
                    carte, Json{{"fichiers", {{"nb", fichiersErr.size()}}}, {"dossiers", {{"nb", dossiersErr.size()}}}});

                // The map travels in one of two ways: uploaded as segments like the data, with the
                // same encryption metadata, or placed as bytes in the registration request itself.
                if (!config.vrai(P::compagnonEnBase)) {
                    auto compagnon = std::make_shared<FournisseurSegmentsFichier>(
                        std::make_shared<FluxFichierLecture>(*carteTemporaire),
                        static_cast<std::size_t>(config.entier(P::tailleSegments)), crypto.metaChiffrement);
                    // An archive without a file, so the companion's segments do not enter the one
                    // that serves to resume the main upload.
                    ArchiveSegments sansFichier(std::nullopt);
                    resume.octetsEnvoyes += televerser(execution, compagnon, static_cast<std::int64_t>(texteCarte.size()),
                                                       &sansFichier, envoiPivot)
                                                .envoyes;
                    demande.compagnons = compagnon->obtenirCompositionBinaires();
                } else {
                    const VueOctets octets = vueOctets(texteCarte);
                    demande.compagnonBase = Octets(octets.begin(), octets.end());
                }
            }
            demande.erreursPartielles = rapport.has_value();

            // Once this returns the version exists, and what follows only cleans up or prepares
            // the next backup. The file removals use error codes so that a leftover file does not
            // turn a registered backup into a failure.
            const Json reponse = EnvoiMetadonnees::executer(demande, serveurCentral, crypto.jetonSc, idAgent);

            {
                // Its segments now belong to the version: no later attempt can claim them.
                std::error_code erreur;
                fs::remove(ArchiveSegments::cheminArchive(nomVolume, n), erreur);
            }
            if (carteEnregistree) {
                // The next backup reads it from here rather than from the targets, once it is
                // shown to be this version's companion; failing to keep it only costs a fetch.
                try {
                    CarteLocale::enregistrer(nomVolume, carteEnregistree->second);
                } catch (const std::exception& e) {
                    TRACE_AVERTISSEMENT("La carte de sauvegarde n'a pas pu être gardée sur ce poste : {}", e.what());
                }
            }
            // States exist only for an incremental backup with the fast path on. The increment and
            // the text of the map are stored with them to tie the record to that map.
            if (choix.etatsNouveaux && carteEnregistree) {
                // Only a registered map may vouch for the record; failing to write it only costs
                // the next backup a full read.
                try {
                    choix.etatsNouveaux->ecrire(EtatsFichiers::cheminPour(nomVolume), choix.racineEtats,
                                                carteEnregistree->first, carteEnregistree->second);
                } catch (const Probleme& e) {
                    TRACE_AVERTISSEMENT("L'état des fichiers n'a pas pu être enregistré : {}", e.versLog());
                }
            }
            if (carteTemporaire) {
                std::error_code erreur;
                fs::remove(*carteTemporaire, erreur);
                const fs::path archive = nomFichierPersistanceArchivesBin(nomVolume, numDernier + 1);
                if (fs::exists(archive, erreur)) {
                    TRACE_INFO("Sauvegarde réussie, nettoyage du fichier '{}'.", archive.string());
                    fs::remove(archive, erreur);
                }
            }

            // A reply without a number gives -1. Number 0 is the first version of a new volume,
            // which decides the message shown.
            const std::int64_t numero = reponse.value("numero", std::int64_t{-1});
            canal.msg(fmt::format("Succès de la sauvegarde '{}'.", nomVolume));
            if (numero == 0)
                canal.msg("Une nouvelle sauvegarde a été crée car il n'existait pas de sauvegarde sous ce nom.");
            else
                canal.msg(fmt::format("Une nouvelle version a été crée dans la sauvegarde '{}' déjà existante.", nomVolume));
            canal.msg(fmt::format("Le numéro de version est {}.", numero));

            TRACE_INFO("Fermeture du fournisseur de segments du téléversement.");
            choix.fournisseur->nettoyer();
            return {.rapport = std::move(rapport), .numero = numero, .resume = std::move(resume)};
        } catch (const ErreurStopTraitement& e) {
            TRACE_INFO("Arrêt de la tâche de sauvegarde locale suite à 'ErreurStopTraitement'.\n{}", e.versLog());
            TRACE_INFO("Fermeture du fournisseur de segments du téléversement.");
            choix.fournisseur->nettoyer();
            if (choix.producteur) {
                TRACE_INFO("Attente de la terminaison du thread producteur du téléversement.");
                // The result is ignored: if one second is not enough, the destructor of the
                // producer waits for the rest.
                choix.producteur->attendre(1.0);
            }
            throw;
        } catch (const std::exception& e) {
            TRACE_AVERTISSEMENT("Une exception imprévue a eu lieu lors de la sauvegarde.\n{}",
                                dynamic_cast<const Probleme*>(&e) ? dynamic_cast<const Probleme*>(&e)->versLog()
                                                                  : std::string(e.what()));
            // The controller is told to stop before the wait, otherwise the producer would go on
            // working for an upload that has ended. A full tar has no controller, and there only
            // the cleanup of the provider comes before the wait.
            if (choix.controleur)
                choix.controleur->arretUrgenceDemande(std::make_exception_ptr(
                    ErreurStopTraitement(Json::object(), "Une erreur bloquante a eu lieu dans le consommateur.")));
            TRACE_INFO("Fermeture du fournisseur de segments du téléversement.");
            choix.fournisseur->nettoyer();
            if (choix.producteur) {
                TRACE_INFO("Attente de la terminaison du thread producteur du téléversement.");
                // The second's wait only decides whether the warning is traced. The destructor
                // then joins with no limit, so the error reaches the caller once the thread is
                // over.
                if (!choix.producteur->attendre(1.0))
                    TRACE_AVERTISSEMENT("Le thread producteur n'est pas encore terminé : on attend sa fin.");
            }
            // A bare throw keeps the exception's real type, which executerTeleversement needs in
            // order to recognise a concurrent registration.
            throw;
        }
    }
}

}  // namespace

ResultatTeleversement executerTeleversement(const Configuration& iConfiguration, BaseEtat& ioBase,
                                            const RecuperationCartePrecedente& iCartePrecedente,
                                            const OptionsTeleversement& iOptions) {
    // Declared first, so it is destroyed after the other locals of this function.
    const LiberationTampons liberation;
    Canal& canal = iOptions.canal ? *iOptions.canal : static_cast<Canal&>(Afficher());
    if (iOptions.redirectionTraces) Controle::changerFichierSortie("Televersement", Dossiers::traces(), false);

    auto chargement = chargerEtVerifierConfiguration(ioBase, iConfiguration);
    const std::string idAgent = std::move(chargement.first);
    const Configuration config = std::move(chargement.second);
    TRACE_INFO("Invocation de la commande {} avec la configuration : \n{}.", kCommande,
               Codec::encoder_humain(config.versTrace()));
    const std::string nomVolume = config.texte(P::nomVolumeSav);
    // Must come before the attempts, because the name goes into the paths of the archives, the
    // temporary map and the local records.
    assertNomVolumeFichier(nomVolume);

    // Taken before the loop, so the reported duration includes the attempts that were refused.
    const auto debut = std::chrono::steady_clock::now();
    const surveillance::Contexte contexte(idAgent, Json{{"cmd", kCommande}});
    // Another backup of the volume registered while this one ran: its version was built on one
    // that is no longer the last, and the SC refuses it. The backup is made again on the new last
    // version (its segments archive keeps what the refused attempt stored).
    for (int essai = 1;; ++essai) {
        try {
            auto oResultat = contexte.executer(
                [&] { return televersementUnique(ioBase, iCartePrecedente, iOptions, config, idAgent, canal); });
            oResultat.resume.duree = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
            return oResultat;
        } catch (const ErreurAppelExterne& e) {
            if (e.accCodeExterne() != CodeErreur::telCreationConcurrente || essai >= kEssaisVersionConcurrente) throw;
            TRACE_AVERTISSEMENT("Enregistrement refusé (essai {}) : {}", essai, e.versLog());
            canal.msg(fmt::format("Une autre sauvegarde de '{}' a été enregistrée pendant celle-ci : la sauvegarde est "
                                  "refaite sur la nouvelle dernière version.",
                                  nomVolume));
        }
    }
}

// Only the backup name is required when the command line is parsed. An empty source gets through
// and is refused later, by _choisirTypeSauvegarde.
void CommandeTeleversement::declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat&) {
    auto* donnees = ioSousParseur.add_option_group("Données à sauvegarder");
    ioConfiguration.ajouterParamEnum(*donnees, P::sourceSav);
    auto* informations = ioSousParseur.add_option_group("Informations sauvegarde");
    ioConfiguration.ajouterParamEnum(*informations, P::nomVolumeSav, {.requis = true});
    auto* avances =
        ioSousParseur.add_option_group("Paramètres avancés", "Configuration technique destinée aux utilisateurs experts.");
    for (ParametresOlvex parametre : kParametresTechniques) {
        // Parameters declared as lists of texts, like the excluded files and extensions read
        // through config.liste, may take several values; the others take one.
        const bool liste = typeParametre(nom(parametre)) == TypeEntree::listeTextes;
        ioConfiguration.ajouterParamEnum(*avances, parametre, {.plusieursValeurs = liste});
    }
    ioConfiguration.ajouterParamEnum(*avances, P::json);
    ioConfiguration.ajouterParamEnum(*avances, P::progresJson);
}

void CommandeTeleversement::executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase,
                                                       bool iRedirectionTraces) {
    // In JSON mode the messages go to canalLog, so that they do not mix with the document printed
    // at the end.
    const bool json = ioConfiguration.vrai(P::json);
    CanalLog canalLog;
    ResultatTeleversement resultat;
    Json resume;
    {
        // The inner block ends the progress display before the result is printed. `resultat` and
        // `resume` are declared outside it because they are needed afterwards.
        SuiviConsole suivi(reglagesSuivi(ioConfiguration, "Sauvegarde"));
        CanalSuivi canal(json ? static_cast<Canal&>(canalLog) : static_cast<Canal&>(Afficher()), suivi);
        resultat = executerTeleversement(ioConfiguration, ioBase, mCartePrecedente,
                                         {.redirectionTraces = iRedirectionTraces, .canal = &canal});
        resume = resumeVersJson(resultat.resume);
        suivi.terminer();
        // The number is added to a copy, since in the JSON output "numero" stands beside the
        // summary and not inside it.
        Json ligne = resume;
        ligne["numero"] = resultat.numero;
        suivi.resume(ligne);
    }
    const auto& rapport = resultat.rapport;
    const std::int64_t numero = resultat.numero;
    // The document always has a "rapport" field, null when everything was saved. Returning here
    // keeps the text output below from following the JSON.
    if (json) {
        Afficher().json(Codec::encoder(Json{{"nom_volume", ioConfiguration.texte(P::nomVolumeSav)},
                                            {"numero", numero},
                                            {"rapport", rapport ? *rapport : Json(nullptr)},
                                            {"resume", resume}}));
        return;
    }
    if (rapport) {
        Afficher().msg("Certains fichiers ou dossiers n'ont pas pu être sauvegardés :");
        Afficher().json(Codec::encoder_humain(*rapport));
    }
    Afficher().paragraphe(lignesResume(resultat.resume, numero));
}

}  // namespace olvex
