/*
 * Runs one exchange with the central server and either reports the version it offers or downloads
 * and installs it. `executerMaj` completes a copy of the configuration from the state base, checks
 * the mode, signs the request with the storage target's key, then hands the raw answer to
 * `verifier` or `mettreAJour`. The answer is read through `SourceReponse`, so the download code
 * depends on no HTTP type. Outside Windows the installer is applied and deleted in the same run;
 * on Windows it stays on disk for the supervisor.
 */
#include "systeme/commande_maj.hpp"

#include "commun/codec.hpp"
#include "commun/dossiers.hpp"
#include "commun/environnement.hpp"
#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "commun/surveillance.hpp"
#include "commun/traces.hpp"
#include "crypto/registre_signatures.hpp"
#include "reseau/client_http.hpp"
#include "systeme/mise_a_jour.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

// Given to the call as its `echeance` in both modes, so it has to leave room for a full installer
// download and not just the short JSON answer.
constexpr double kEcheanceMaj = 600.0;

// Adapts the HTTP answer to the interface `telechargerMaj` reads. It keeps a reference only, so
// the answer must outlive it; `mettreAJour` ensures that by creating it on its own stack.
class SourceReponse : public SourceMaj {
public:
    explicit SourceReponse(ReponseClient& ioReponse) : mReponse(ioReponse) {}
    std::string typeContenu() const override { return typeSansParametres(mReponse.entete("Content-Type")); }
    // A missing header and one that is not a plain decimal number both give nothing. The download
    // then goes on without a progress display instead of failing.
    std::optional<std::size_t> tailleAnnoncee() const override {
        const auto valeur = mReponse.entete("Content-Length");
        if (valeur.empty()) return std::nullopt;
        return longueurAnnoncee(valeur);
    }
    std::size_t lire(std::span<std::byte> oTampon) override { return mReponse.lire(oTampon); }

private:
    ReponseClient& mReponse;
};

// A path given in the environment wins over the key delivered with the version; a variable set to
// an empty text counts as not set.
fs::path cheminCleLivraison() {
    if (const auto forcee = Environnement::lire(Environnement::kCleLivraison); forcee && !forcee->empty())
        return *forcee;
    return cheminVersRacine() / "Ressources" / "Cles" / "sign_maj_prd.pub";
}

// Deletes the downloaded installer however its installation ends.
class EffacementInstallateur {
public:
    explicit EffacementInstallateur(fs::path iChemin) : mChemin(std::move(iChemin)) {}
    // The error goes into a code because a destructor that throws while another exception unwinds
    // the stack would end the process.
    ~EffacementInstallateur() {
        std::error_code erreur;
        fs::remove(mChemin, erreur);
        if (erreur) TRACE_AVERTISSEMENT("L'installeur {} n'a pu être effacé : {}", mChemin.string(), erreur.message());
    }
    // A copy would delete the same file a second time, or while the first object still needs it.
    EffacementInstallateur(const EffacementInstallateur&) = delete;
    EffacementInstallateur& operator=(const EffacementInstallateur&) = delete;

private:
    fs::path mChemin;
};

// The deletion guard is declared first, so the downloaded file goes away even when finding the
// locations or installing throws. The canonical launch path is looked up on Linux only, since
// macOS works out its locations from the running executable.
void installer(const fs::path& iInstallateur) {
    const EffacementInstallateur effacement(iInstallateur);
    const auto emplacements =
        emplacementsInstallation(kSystemeCourant, cheminExecutable(), estLinux() ? cheminProgTaches() : fs::path());
    const auto nouvelle =
        installerVersion(iInstallateur, emplacements.installation, emplacements.lien, emplacements.executable);
    TRACE_INFO("Fin de l'installation de la nouvelle version {} dans {}.", kSystemeCourant, nouvelle.string());
}

// The body is read only once its type is known to be JSON, and within a size limit. Versions are
// compared for equality, not order: a server answering "1.4" to an agent at "1.5" would have "1.4"
// announced as available.
void verifier(ReponseClient& ioReponse, Canal& ioCanal) {
    const auto type = typeSansParametres(ioReponse.entete("Content-Type"));
    if (type != "application/json")
        throw ErreurTraitement({.titre = "Content-Type inattendu lors de la vérification de mise à jour",
                                .publiques = Json{{"Content-Type", type}}});
    const auto reponse = Codec::decoder(ioReponse.lireReste(kLimiteReponseVerifMaj));
    if (!reponse.is_object() || !reponse.contains("version_disponible") || !reponse["version_disponible"].is_string())
        throw ErreurTraitement({.titre = "Réponse de vérification de mise à jour invalide",
                                .details = "La réponse ne donne pas la version disponible."});
    const auto version = reponse["version_disponible"].get<std::string>();
    if (version == kIdVersionCh()) {
        ioCanal.msg("Aucune version plus récente n'est disponible.");
        return;
    }
    ioCanal.msg("La version " + version + " est disponible au téléchargement.");
    // A missing `descriptif` becomes a JSON null, so absent, non-text and empty notes all end in
    // the same message.
    const auto descriptif = reponse.value("descriptif", Json());
    if (descriptif.is_string() && !descriptif.get<std::string>().empty())
        ioCanal.msg("Notes de version :\n" + descriptif.get<std::string>());
    else
        ioCanal.msg("Aucune note de version n'est disponible.");
}

// The key is found and loaded before the first byte of the body is read, so a missing key stops
// the update before any download.
void mettreAJour(ReponseClient& ioReponse, Canal& ioCanal) {
    const auto cheminCle = cheminCleLivraison();
    if (!fs::is_regular_file(cheminCle))
        throw ErreurTraitement({.titre = "La clé de signature des livraisons n'existe pas.",
                                .privees = Json{{"chemin_cle", cheminCle.string()}}});
    const auto cle = chargerCleVerifMaj(cheminCle);
    SourceReponse source(ioReponse);
    const auto installateur = cheminInstallateurMaj(Dossiers::installateurMaj());
    const auto taille = telechargerMaj(source, cle, installateur, ioCanal);
    // No value means the service had nothing newer; zero means a body with no installer after its
    // signature. Neither may reach the installation.
    if (!taille || *taille == 0) {
        TRACE_INFO("Aucune nouvelle version n'est disponible au téléchargement.");
        ioCanal.msg("Aucune nouvelle version n'est disponible au téléchargement.");
        return;
    }
    // On Windows the supervisor runs the installer before it restarts the target.
    if (!estWindows()) installer(installateur);
    ioCanal.msg("L'installeur de mise à jour va être lancé. Afin que la mise à jour se déroule convenablement, "
                "veuillez fermer cette fenêtre.");
}

}  // namespace

void CommandeMaj::declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat&) {
    auto* groupe = ioSousParseur.add_option_group(
        "Mise à jour de Olvex",
        "Utilisez cette action afin vérifier si il existe une version plus récente de olvex et éventuellement mettre à "
        "jour votre installation.");
    ioConfiguration.ajouterParamEnum(*groupe, P::modeMaj);
}

void CommandeMaj::executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool iRedirectionTraces) {
    executerMaj(ioConfiguration, ioBase, iRedirectionTraces, Afficher());
}

void executerMaj(const Configuration& iConfiguration, BaseEtat& ioBase, bool iRedirectionTraces, Canal& ioCanal) {
    // The caller's configuration is const and stays as it was: the parameters loaded from the base
    // go into this copy, which the rest of the run uses.
    Configuration configuration = iConfiguration;
    for (const auto* ensemble : {&kParametresSC, &kParametresUtilisateur, &kParametresAgent})
        configuration.chargerListeParam(ioBase, *ensemble);
    TRACE_INFO("Configuration : {}", Codec::encoder(configuration.versTrace()));
    if (iRedirectionTraces) Controle::changerFichierSortie("Mise_a_jour_" + kIdVersionCh(), Dossiers::traces(), false);

    const auto mode = configuration.texte(P::modeMaj);
    // An unknown mode is refused here, before the key is read or the server called. Past this
    // point a mode that is not automatic can only be the check.
    if (mode != OpMaj::verifier && mode != OpMaj::majAuto)
        throw ErreurTraitement({.titre = "Mode de mise à jour inconnu.", .publiques = Json{{"modeMaj", mode}}});
    const bool automatique = mode == OpMaj::majAuto;
    // Only the automatic mode needs a binary distribution; a check alone is still allowed without
    // one.
    if (automatique && !livraisonBinaire())
        throw ErreurTraitement({.titre = "La mise à jour nécessire une distribution binaire",
                                .details = "La mise à jour automatisée n'est possible qu'avec une distribution binaire.",
                                .specialisation = std::string("maj/distribution-non-binaire")});

    const auto idAgent = configuration.texte(P::idCible);
    const surveillance::Contexte contexte(idAgent, Json{{"cmd", "maj"}});
    contexte.executer([&] {
        const auto clePrivee = RegistreSignatures(ioBase).assertClePrive(idAgent, TexteJeton(Role::cibleStockage));
        // The raw answer type leaves the body to be read later, in pieces by `mettreAJour` or
        // whole by `verifier`. The `telecharger` field must agree with the branch taken below:
        // true expects an installer, or the type that says there is none, and false expects JSON.
        auto reponse = std::get<ReponseClient>(monitorAppel("Appel du service miseAJour", [&] {
            return appelSecurise(configuration.texte(P::serveurCentral), AccesServeurCentral::miseAJour,
                                 TypeReponse::brut,
                                 {.expediteur = TexteJeton(idAgent),
                                  .signature = clePrivee,
                                  .role = TexteJeton(Role::cibleStockage),
                                  .destinataire = DestinataireJeton(TexteJeton(configuration.texte(P::idSC))),
                                  .requete = Json{{"version_actuelle", kIdVersionCh()},
                                                  {"logiciel", "Olvex"},
                                                  {"plateforme", std::string(kSystemeCourant)},
                                                  {"telecharger", automatique}},
                                  .echeance = kEcheanceMaj});
        }));
        if (automatique)
            mettreAJour(reponse, ioCanal);
        else
            verifier(reponse, ioCanal);
    });
}

}  // namespace olvex
