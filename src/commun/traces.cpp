/*
 * Sets up logging for the whole process: one logger writes to one distributing sink, and a JSON
 * configuration in the style of Python's `logging` decides which sinks hang below it. Logger and
 * distributor are created on first use and then kept, while `appliquer` builds a full set of new
 * sinks before swapping them in, so a configuration error leaves the former ones working. The
 * current sinks and paths are shared under the mutex of `EtatControle`. `changerFichierSortie`
 * needs an earlier `initialiseTraces`, and `attacherServeur` acts on the sinks installed at that
 * moment. A `Trace` logs how long it lived when it is destroyed.
 */
#include "commun/traces.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <ctime>
#include <map>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "commun/dossiers_fichiers.hpp"
#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/traces_format.hpp"
#include "commun/traces_rotation.hpp"

namespace olvex {
namespace {

constexpr std::string_view kFormatConsole =
    "%(asctime)s - %(levelname)-5s - PID:%(process)d - %(threadName)s - %(module)s:%(funcName)s:%(lineno)d - "
    "%(message)s";
constexpr std::string_view kFormatServeur =
    "%(asctime)s - %(levelname)-5s - PID:%(process)d - %(threadName)s - %(corrId)s - "
    "%(module)s:%(funcName)s:%(lineno)d - %(message)s";
constexpr std::string_view kFormatDefaut = "%(message)s";
// The handler a configuration must declare; its file name is replaced by the one of the instance.
constexpr std::string_view kHandlerFichier = "fichier-trace";

using Puits = std::shared_ptr<spdlog::sinks::sink>;

// The distributor is kept beside the logger so that its sinks can be exchanged while the logger,
// to which callers hold a pointer, stays the same object.
struct Journal {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> aiguillage;
    std::shared_ptr<spdlog::logger> traceur;
};

Journal& journal() {
    // A function-local static: built once, on first use, even when several threads arrive
    // together.
    static Journal kJournal = [] {
        Journal j;
        j.aiguillage = std::make_shared<spdlog::sinks::dist_sink_mt>();
        // Until a configuration is applied, warnings and errors still reach standard error.
        auto provisoire = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        provisoire->set_formatter(traces::creerFormateur(traces::traduireFormat("%(levelname)s - %(message)s")));
        j.aiguillage->add_sink(provisoire);
        j.traceur = std::make_shared<spdlog::logger>("root", j.aiguillage);
        j.traceur->set_level(traces::kAvertissement);
        // Every record reaches its file at once, as a crash must not lose the last ones.
        j.traceur->flush_on(traces::kDebug);
        // Calls to spdlog's free functions then go through the same sinks.
        spdlog::set_default_logger(j.traceur);
        return j;
    }();
    return kJournal;
}

// What the last successful `appliquer` installed. `puits` repeats the distributor's list so that
// `attacherServeur` can reach each sink; `initialise` stays true after `fermer`.
struct EtatControle {
    std::mutex mutex;
    bool initialise = false;
    std::filesystem::path dossier;
    std::filesystem::path fichier;
    std::vector<Puits> puits;
};

EtatControle& etat() {
    static EtatControle kEtat;
    return kEtat;
}

[[noreturn]] void configurationInvalide(std::string_view iNom, std::string_view iDetails) {
    throw ErreurConfiguration({.titre = "Configuration des traces invalide",
                               .details = std::string(iDetails),
                               .publiques = Json{{"configuration", iNom}},
                               .specialisation = CodeErreur::configurationInvalide});
}

std::string nomConfiguration() {
    auto nom = Environnement::lire(Environnement::kLogConf);
    // An empty variable counts as unset.
    return nom && !nom->empty() ? *nom : std::string(Controle::kDefautConf);
}

Json chargerConfiguration(const std::string& iNom) {
    try {
        // The name comes from the environment: it may only designate a file of the folder.
        auto chemin = assertConcatenationSure(cheminVersRacine() / Controle::kDossierConfigurations, iNom);
        // An unsuitable name, an unreadable file and invalid JSON all end as the same
        // configuration error, with the original exception kept as its cause.
        return Codec::decoder(verifierEtLire(chemin, "t"));
    } catch (const std::exception&) {
        ErreurConfiguration erreur({.titre = "Configuration des traces illisible",
                                    .details = "La configuration des traces '" + iNom + "' ne peut être lue.",
                                    .publiques = Json{{"configuration", iNom}},
                                    .specialisation = CodeErreur::configurationInvalide});
        erreur.definirCause(std::current_exception());
        throw erreur;
    }
}

spdlog::level::level_enum lireNiveau(const Json& iNiveau) {
    // A level may be a number or a name. Another JSON type makes `get` throw, which `appliquer`
    // reports as a malformed configuration.
    if (iNiveau.is_number_integer()) return traces::niveauDepuisNombre(iNiveau.get<int>());
    return traces::niveauDepuisNom(iNiveau.get<std::string>());
}

// Turns one handler description, with its Python class name, into the matching spdlog sink. An
// unknown class, stream or formatter is refused rather than ignored, so that a typing mistake does
// not silently lose traces.
Puits creerPuits(const std::string& iNom, const Json& iDescription, const std::map<std::string, std::string>& iMotifs,
                 const std::string& iConfiguration) {
    const auto classe = iDescription.value("class", std::string());
    Puits oPuits;
    if (classe == "logging.handlers.RotatingFileHandler" || classe == "logging.FileHandler") {
        if (!iDescription.contains("filename")) configurationInvalide(iConfiguration, "Le handler " + iNom + " n'a pas de fichier.");
        bool rotatif = classe == "logging.handlers.RotatingFileHandler";
        // A plain `FileHandler` gets 0 for both limits, even if its description contains
        // `maxBytes` or `backupCount`.
        oPuits = std::make_shared<traces::PuitsFichierRotatif>(
            std::filesystem::path(iDescription.at("filename").get<std::string>()),
            rotatif ? iDescription.value("maxBytes", std::uintmax_t{0}) : 0,
            rotatif ? iDescription.value("backupCount", 0) : 0);
    } else if (classe == "logging.StreamHandler") {
        const auto flux = iDescription.value("stream", std::string("ext://sys.stderr"));
        if (flux == "ext://sys.stderr") {
            oPuits = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        } else if (flux == "ext://sys.stdout") {
            oPuits = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        } else {
            configurationInvalide(iConfiguration, "Flux inconnu pour le handler " + iNom + " : " + flux);
        }
    } else if (classe == "logging.NullHandler") {
        oPuits = std::make_shared<spdlog::sinks::null_sink_mt>();
    } else {
        configurationInvalide(iConfiguration, "Classe de handler non supportée : " + classe);
    }
    // A record has to pass the logger's level first and then this one, so a sink can narrow what
    // the root level lets through but not widen it.
    oPuits->set_level(iDescription.contains("level") ? lireNiveau(iDescription.at("level")) : traces::kDebug);
    std::string motif = traces::traduireFormat(kFormatDefaut);
    // A handler that names no formatter prints the message alone.
    if (auto nomFormat = iDescription.value("formatter", std::string()); !nomFormat.empty()) {
        auto it = iMotifs.find(nomFormat);
        if (it == iMotifs.end()) configurationInvalide(iConfiguration, "Formatter inconnu : " + nomFormat);
        motif = it->second;
    }
    oPuits->set_formatter(traces::creerFormateur(motif));
    return oPuits;
}

// An extra sink outside the configuration: errors also reach standard error, whatever handlers the
// root lists.
Puits creerCopieConsole() {
    auto oPuits = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    oPuits->set_level(traces::kErreur);
    oPuits->set_formatter(traces::creerFormateur(traces::traduireFormat(kFormatConsole)));
    return oPuits;
}

void appliquer(std::string_view iInstance, const std::filesystem::path& iDossier, bool iCopieConsole) {
    auto& e = etat();
    // Held to the end, so that two concurrent calls cannot mix their sinks and paths.
    std::lock_guard verrou(e.mutex);
    const auto fichier = iDossier / (std::string(iInstance) + ".log");
    const auto nom = nomConfiguration();
    Json configuration = chargerConfiguration(nom);

    std::vector<Puits> puits;
    spdlog::level::level_enum niveauRacine = traces::kAvertissement;
    try {
        auto& handlers = configuration.at("handlers");
        if (!handlers.contains(kHandlerFichier) || !handlers[kHandlerFichier].contains("filename"))
            configurationInvalide(nom, "Le handler fichier-trace et son membre filename sont requis.");
        // The configured name is overwritten in memory: instance "web" in folder "traces" writes
        // to "traces/web.log".
        handlers[kHandlerFichier]["filename"] = fichier.string();

        // Formatters are translated first, because `creerPuits` looks them up by name.
        std::map<std::string, std::string> motifs;
        const auto formats = configuration.value("formatters", Json::object());
        for (const auto& [nomFormat, format] : formats.items()) {
            if (format.value("style", std::string("%")) != "%")
                configurationInvalide(nom, "Seul le style % est supporté : " + nomFormat);
            motifs[nomFormat] = traces::traduireFormat(format.value("format", std::string(kFormatDefaut)));
        }
        const auto racine = configuration.value("root", Json::object());
        if (racine.contains("level")) niveauRacine = lireNiveau(racine.at("level"));
        // Just the handlers listed by the root get a sink; one that is declared but not listed
        // opens no file. A missing root gives an empty list and the warning level.
        const auto nomsHandlers = racine.value("handlers", Json::array());
        for (const auto& nomHandler : nomsHandlers) {
            const auto n = nomHandler.get<std::string>();
            if (!handlers.contains(n)) configurationInvalide(nom, "Handler inconnu : " + n);
            puits.push_back(creerPuits(n, handlers.at(n), motifs, nom));
        }
    } catch (const Json::exception&) {
        // Reached for a missing member or a value of the wrong type, for example a configuration
        // without "handlers".
        ErreurConfiguration erreur({.titre = "Configuration des traces invalide",
                                    .details = "La configuration des traces '" + nom + "' est mal formée.",
                                    .publiques = Json{{"configuration", nom}},
                                    .specialisation = CodeErreur::configurationInvalide});
        erreur.definirCause(std::current_exception());
        throw erreur;
    } catch (const spdlog::spdlog_ex&) {
        // spdlog throws this when a sink fails to open its file; the path is added to the error to
        // help find the cause.
        ErreurConfiguration erreur({.titre = "Configuration des traces invalide",
                                    .details = "Le fichier de traces ne peut être ouvert.",
                                    .publiques = Json{{"configuration", nom}, {"chemin", fichier.generic_string()}},
                                    .specialisation = CodeErreur::configurationInvalide});
        erreur.definirCause(std::current_exception());
        throw erreur;
    }
    if (iCopieConsole) puits.push_back(creerCopieConsole());

    auto& j = journal();
    // The list is copied here and moved into the state below, so this call has to come first. The
    // new sinks carry the configuration's own formats: what `attacherServeur` had set is not
    // carried over, and it must be called again after a change of file.
    j.aiguillage->set_sinks(puits);
    j.traceur->set_level(niveauRacine);
    e.puits = std::move(puits);
    e.dossier = iDossier;
    e.fichier = fichier;
    e.initialise = true;
}

// Processor time used by the whole process, all threads together, in seconds; 0.0 when the system
// cannot tell.
double tempsProcesseur() {
#if defined(_WIN32)
    FILETIME creation, fin, noyau, utilisateur;
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &fin, &noyau, &utilisateur)) return 0.0;
    auto enSecondes = [](const FILETIME& t) {
        // A FILETIME counts units of 100 ns in two 32-bit halves: 10,000,000 units make 1 s.
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
    };
    return enSecondes(noyau) + enSecondes(utilisateur);
#else
    timespec t{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0.0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
#endif
}

// The bare name of a function from its full signature ("void olvex::A::f(int) const" gives "f").
std::string nomFonctionCourt(std::string_view iSignature) {
    constexpr std::string_view kEspaceAnonyme = "(anonymous namespace)::";
    // The first pass looks for the parenthesis that opens the parameters, skipping those inside
    // template arguments. Without one, the whole text is taken as the name part.
    int profondeur = 0;
    std::size_t parenthese = iSignature.size();
    for (std::size_t i = 0; i < iSignature.size(); ++i) {
        char c = iSignature[i];
        if (c == '<') ++profondeur;
        if (c == '>' && profondeur > 0) --profondeur;
        // clang names an anonymous namespace "(anonymous namespace)": part of the name, not its parameters.
        if (c == '(' && profondeur == 0 && !iSignature.substr(i).starts_with(kEspaceAnonyme)) {
            parenthese = i;
            break;
        }
    }
    auto avant = iSignature.substr(0, parenthese);
    std::size_t debut = avant.size();
    // The second pass walks back to the space or colon before the name, ignoring those between
    // angle brackets: "T olvex::g<std::pair<int, int>>" gives "g<std::pair<int, int>>".
    profondeur = 0;
    while (debut > 0) {
        char c = avant[debut - 1];
        if (c == '>') ++profondeur;
        if (c == '<' && profondeur > 0) --profondeur;
        if (profondeur == 0 && (c == ' ' || c == ':')) break;
        --debut;
    }
    return std::string(avant.substr(debut));
}

}  // namespace

namespace traces {
spdlog::logger* traceur() {
    // The raw pointer stays valid because the static `Journal` shares ownership of the logger and
    // never replaces it.
    static spdlog::logger* const kTraceur = journal().traceur.get();
    return kTraceur;
}
}  // namespace traces

void Controle::initialiseTraces(std::string_view iInstance, const std::filesystem::path& iDossier, bool iCopieConsole) {
    appliquer(iInstance, iDossier, iCopieConsole);
}

void Controle::changerFichierSortie(std::string_view iInstance, const std::filesystem::path& iDossier,
                                    bool iCopieConsole) {
    {
        // This block releases the mutex before `appliquer` locks it again; holding it across the
        // call would deadlock.
        auto& e = etat();
        std::lock_guard verrou(e.mutex);
        if (!e.initialise)
            throw ErreurConfiguration({.titre = "Les traces doivent être initialisées avant de changer de fichier",
                                       .details = "initialiseTraces n'a pas été appelé.",
                                       .specialisation = CodeErreur::loggingNonConfigure});
    }
    appliquer(iInstance, iDossier, iCopieConsole);
}

void Controle::attacherServeur(std::function<std::string()> iCorrIdRequete) {
    auto& e = etat();
    std::lock_guard verrou(e.mutex);
    const auto motif = traces::traduireFormat(kFormatServeur);
    // Each sink owns its formatter, so a new one is made for each. This replaces the configured
    // formats, including that of the console copy.
    for (auto& p : e.puits) p->set_formatter(traces::creerFormateur(motif, iCorrIdRequete));
}

void Controle::fermer() {
    auto& e = etat();
    std::lock_guard verrou(e.mutex);
    auto& j = journal();
    // Flushed while the sinks are still attached. Afterwards the logger can still be called, but
    // its records go nowhere until a configuration is applied again.
    j.traceur->flush();
    j.aiguillage->set_sinks({});
    e.puits.clear();
}

std::filesystem::path Controle::nomFichierLogs() {
    auto& e = etat();
    std::lock_guard verrou(e.mutex);
    // Returned as a copy made under the mutex; empty until a configuration has been applied.
    return e.fichier;
}

std::filesystem::path Controle::dossierTraces() {
    auto& e = etat();
    std::lock_guard verrou(e.mutex);
    return e.dossier;
}

// Whether to measure is decided once, here: if the level would drop the record, the processor time
// is not even read, and a later change of level does not affect this object.
Trace::Trace(std::string iNom, std::source_location iOrigine)
    : mNom(std::move(iNom)),
      mOrigine(iOrigine),
      mMesure(traces::traceur()->should_log(traces::kPerf)),
      mDebutReel(std::chrono::steady_clock::now()),
      mDebutProcesseur(mMesure ? tempsProcesseur() : 0.0) {}

Trace::~Trace() {
    if (!mMesure) return;
    auto* t = traces::traceur();
    const double reel = std::chrono::duration<double>(std::chrono::steady_clock::now() - mDebutReel).count();
    // Other threads count too, so this can exceed the real time: two threads busy for 1 s give
    // about 2 s.
    const double processeur = tempsProcesseur() - mDebutProcesseur;
    // Kept in a variable because `source_loc` stores a bare pointer, which has to stay valid
    // during the call to `log`.
    const auto fonction = nomFonctionCourt(mOrigine.function_name());
    t->log(spdlog::source_loc{mOrigine.file_name(), static_cast<int>(mOrigine.line()), fonction.c_str()},
           traces::kPerf, "{} : Fin. Temps Réel : {} seconde(s). (Temps Processeur : {} seconde(s) -- niveau processus)",
           mNom, reel, processeur);
}

}  // namespace olvex
