/*
 * Makes CLI11 speak French, both in its help pages and in its usage errors.
 * configurerParseurFrancais installs FormateurAide, which lays out the help, and messageUsage,
 * which CLI11 calls with the failed parser and the error. messageUsage finds the sub-command the
 * parse had reached, words the problem itself for unknown or surplus words, and otherwise passes
 * the error to traduireErreurUsage. That translation matches the library's English sentences, so a
 * change of their wording leads to the generic fallback sentences.
 */
#include "commun/ligne_commande_fr.hpp"

#include <regex>
#include <sstream>
#include <vector>

namespace olvex {
namespace {

const std::string kGroupeSousCommandes = "Sous-commandes";

// CLI11 names the option at fault in English sentences; they are read back here.
struct Motif {
    std::regex expression;
    // A plain function pointer, so the lambdas in the table cannot capture anything; what they
    // need comes from the match groups.
    std::string (*traduction)(const std::smatch&);
};

// Tells options from positional arguments by the leading dash: "--port" gives "l'option --port",
// "fichier" gives "l'argument fichier".
std::string nomOuArgument(const std::string& iNom) {
    return (iNom.starts_with("-") ? "l'option " : "l'argument ") + iNom;
}

std::string majuscule(std::string iTexte) {
    // Changes ASCII letters only, which is enough for the "l'option" and "l'argument" openings it
    // receives; a multi-byte UTF-8 first letter is left untouched.
    if (!iTexte.empty() && iTexte[0] >= 'a' && iTexte[0] <= 'z') iTexte[0] = static_cast<char>(iTexte[0] - 'a' + 'A');
    return iTexte;
}

std::string listeChoix(std::string iEnsemble) {
    // The step of 2 jumps over the inserted comma and space; resuming at the same comma would loop
    // forever. "a,b,c" becomes "a, b, c".
    for (std::size_t i = 0; (i = iEnsemble.find(',', i)) != std::string::npos; i += 2) iEnsemble.replace(i, 1, ", ");
    return iEnsemble;
}

// What a validator says about a value, in French when it is one of CLI11's own sentences.
std::string traduireValidation(const std::string& iNom, const std::string& iRaison) {
    std::smatch m;
    if (std::regex_match(iRaison, m, std::regex(R"((.*) not in \{(.*)\})")))
        return "La valeur « " + m[1].str() + " » n'est pas permise pour " + iNom + " ; valeurs possibles : " +
               listeChoix(m[2].str()) + ".";
    if (std::regex_match(iRaison, m, std::regex(R"(Value (.*) not in range (.*) to (.*))")))
        return "La valeur « " + m[1].str() + " » de " + iNom + " doit être comprise entre " + m[2].str() + " et " +
               m[3].str() + ".";
    // Both forms keep the value in group 1, and m holds the result of whichever expression
    // matched, so one sentence serves the two.
    if (std::regex_match(iRaison, m, std::regex(R"(Failed parsing (.*) as a (.*))")) ||
        std::regex_match(iRaison, m, std::regex(R"(Value (.*) could not be converted.*)")))
        return "La valeur « " + m[1].str() + " » de " + iNom + " n'est pas un nombre valide.";
    if (std::regex_match(iRaison, m, std::regex(R"((File|Directory|Path) does not exist: (.*))")))
        return "Le chemin « " + m[2].str() + " » donné à " + iNom + " n'existe pas.";
    // A reason that fits none of the forms, such as one from a custom validator, is quoted as it
    // stands.
    return "Valeur refusée pour " + iNom + " : " + iRaison + ".";
}

const std::vector<Motif>& motifs() {
    // The first full match wins, so the order matters. The sentences about a sub-command or a set
    // of options come before the broad "(.+) is required", which would otherwise take "A
    // subcommand" for an argument's name. The equally broad "requires" and "excludes" forms stand
    // last.
    static const std::vector<Motif> kMotifs{
        {std::regex(R"(The following arguments? (?:was|were) not expected: (.*))"),
         [](const std::smatch& m) {
             // The library joins the arguments with spaces, so a space means that there are
             // several and selects the plural.
             const std::string args = m[1].str();
             return std::string(args.find(' ') == std::string::npos ? "Argument inattendu : " : "Arguments inattendus : ") +
                    args + ".";
         }},
        {std::regex(R"(A subcommand is required)"),
         [](const std::smatch&) { return std::string("Une sous-commande est requise."); }},
        {std::regex(R"(Requires at least (\d+) subcommands)"),
         [](const std::smatch& m) { return "Au moins " + m[1].str() + " sous-commandes sont requises."; }},
        {std::regex(R"(Exactly 1 option from \[(.*)\] is required and (\d+) were given)"),
         [](const std::smatch& m) {
             // With "[--a,--b] is required and 2 were given", this yields "Une seule des options
             // --a, --b est permise ; 2 ont été données."
             return "Une seule des options " + listeChoix(m[1].str()) + " est permise ; " + m[2].str() +
                    " ont été données.";
         }},
        {std::regex(R"(Exactly 1 option from \[(.*)\] is required)"),
         [](const std::smatch& m) { return "L'une des options " + listeChoix(m[1].str()) + " est requise."; }},
        {std::regex(R"(At least 1 option from \[(.*)\] is required)"),
         [](const std::smatch& m) { return "Au moins une des options " + listeChoix(m[1].str()) + " est requise."; }},
        {std::regex(R"(Requires at most 1 options be given from \[(.*)\])"),
         [](const std::smatch& m) { return "Une seule des options " + listeChoix(m[1].str()) + " est permise."; }},
        {std::regex(R"((.+) is required)"),
         [](const std::smatch& m) { return majuscule(nomOuArgument(m[1].str())) + " est obligatoire."; }},
        {std::regex(R"((.+?): (\d+) required (.*) missing)"),
         [](const std::smatch& m) { return majuscule(nomOuArgument(m[1].str())) + " attend une valeur."; }},
        {std::regex(R"(Expected (?:exactly|at least) (\d+) arguments? to (.+), got (\d+))"),
         [](const std::smatch& m) {
             // The count comes before the name in this English sentence, so groups 2 and 1 are
             // swapped: "Expected exactly 2 arguments to --zone, got 1" becomes "L'option --zone
             // attend 2 valeur(s) ; 1 reçue(s)."
             return majuscule(nomOuArgument(m[2].str())) + " attend " + m[1].str() + " valeur(s) ; " + m[3].str() +
                    " reçue(s).";
         }},
        {std::regex(R"((.+?): At (?:least|Most) (\d+) required but received (\d+))"),
         [](const std::smatch& m) {
             return majuscule(nomOuArgument(m[1].str())) + " attend " + m[2].str() + " valeur(s) ; " + m[3].str() +
                    " reçue(s).";
         }},
        {std::regex(R"((.+) was given a disallowed flag override)"),
         [](const std::smatch& m) { return majuscule(nomOuArgument(m[1].str())) + " ne prend pas de valeur."; }},
        {std::regex(R"((.+): too many inputs for a flag)"),
         [](const std::smatch& m) { return majuscule(nomOuArgument(m[1].str())) + " ne prend pas de valeur."; }},
        {std::regex(R"((.+): Should be true/false or a number)"),
         [](const std::smatch& m) {
             return majuscule(nomOuArgument(m[1].str())) + " attend « true », « false » ou un nombre.";
         }},
        {std::regex(R"(The value (.*) is not an allowed value for (.*))"),
         [](const std::smatch& m) {
             return "La valeur « " + m[1].str() + " » n'est pas permise pour " + m[2].str() + ".";
         }},
        {std::regex(R"(Could not convert: (.+?) = (.*))"),
         [](const std::smatch& m) {
             return "La valeur « " + m[2].str() + " » de " + m[1].str() + " n'a pas le type attendu.";
         }},
        {std::regex(R"((.+) requires (.+))"),
         [](const std::smatch& m) { return majuscule(nomOuArgument(m[1].str())) + " exige " + m[2].str() + "."; }},
        {std::regex(R"((.+) excludes (.+))"),
         [](const std::smatch& m) { return m[1].str() + " et " + m[2].str() + " ne peuvent pas être donnés ensemble."; }},
    };
    return kMotifs;
}

// The deepest sub-command the parse reached, and its full name ("olvex televersement").
std::pair<const CLI::App*, std::string> sousCommandeAtteinte(const CLI::App* iApp) {
    // An unnamed root parser is shown as "olvex", so that the message and its help hint still name
    // a command.
    std::string nom = iApp->get_name().empty() ? "olvex" : iApp->get_name();
    const CLI::App* courant = iApp;
    for (bool descendu = true; descendu;) {
        descendu = false;
        // Without a filter, get_subcommands returns the sub-commands found by the parse, not all
        // those defined. Each round goes down into the first named one; option groups have an
        // empty name and are passed over. The walk ends at a level where no named one was parsed.
        for (const CLI::App* sous : courant->get_subcommands()) {
            if (sous->get_name().empty()) continue;
            nom += " " + sous->get_name();
            courant = sous;
            descendu = true;
            break;
        }
    }
    return {courant, nom};
}

std::string lignesOptions(const CLI::Formatter& iFormateur, const CLI::App* iApp) {
    std::string oLignes;
    // An option group inherits the help flag: it is listed once, with the command's options.
    const auto nommee = [iApp](const CLI::Option* o) {
        return o->nonpositional() && o != iApp->get_help_ptr() && o != iApp->get_help_all_ptr();
    };
    // Options with a dashed name come first, then the positionals. One that has both forms is
    // listed in both places, and the second argument of make_option selects the form shown.
    for (const CLI::Option* option : iApp->get_options(nommee))
        oLignes += iFormateur.make_option(option, false);
    for (const CLI::Option* option : iApp->get_options([](const CLI::Option* o) { return o->get_positional(); }))
        oLignes += iFormateur.make_option(option, true);
    return oLignes;
}

}  // namespace

FormateurAide::FormateurAide() {
    // The keys are the English words the base formatter looks up; a word with no entry here is
    // printed unchanged.
    label("Usage", "Utilisation");
    label("OPTIONS", "OPTIONS");
    label("SUBCOMMAND", "SOUS-COMMANDE");
    label("SUBCOMMANDS", "SOUS-COMMANDES");
    label("REQUIRED", "(obligatoire)");
    label("Positionals", "Arguments");
    label("Env", "Variable");
    label("Needs", "Nécessite");
    label("Excludes", "Exclut");
    label("TEXT", "TEXTE");
    label("INT", "ENTIER");
    label("UINT", "ENTIER");
    label("FLOAT", "NOMBRE");
    label("BOOLEAN", "BOOLÉEN");
}

std::string FormateurAide::make_description(const CLI::App* iApp) const {
    std::string description = iApp->get_description();
    const auto min = iApp->get_require_option_min();
    const auto max = iApp->get_require_option_max();
    // A maximum of 0 means no upper limit in CLI11, hence the order of the tests: (1, 1) gives
    // "Une et une seule", (2, 2) "Exactement 2", (0, 3) "De 0 à 3", and (2, 0) falls through to
    // "Au moins 2".
    if (min > 0 && max == min)
        description += min == 1 ? "\n[Une et une seule des options suivantes est requise]"
                                : "\n[Exactement " + std::to_string(min) + " des options suivantes sont requises]";
    else if (max > 0)
        description += "\n[De " + std::to_string(min) + " à " + std::to_string(max) + " des options suivantes]";
    else if (min > 0)
        description += "\n[Au moins " + std::to_string(min) + " des options suivantes sont requises]";
    // A non-empty result ends with a line break, and the indentation loop in make_expanded depends
    // on it.
    return description.empty() ? std::string() : description + "\n";
}

std::string FormateurAide::make_group(std::string iGroupe, bool iPositionnels,
                                      std::vector<const CLI::Option*> iOptions) const {
    // Replaces the base version to put a space before the colon, as French typography asks.
    std::string oTexte = "\n" + iGroupe + " :\n";
    for (const CLI::Option* option : iOptions) oTexte += make_option(option, iPositionnels);
    return oTexte;
}

// Works in two passes. The first writes the option groups at once and collects the headings of the
// named sub-commands; the second writes these under their headings, which puts them after the
// option groups whatever the order of definition.
std::string FormateurAide::make_subcommands(const CLI::App* iApp, CLI::AppFormatMode iMode) const {
    std::string oTexte;
    std::vector<std::string> groupes;
    // The empty filter selects all the defined sub-commands, whereas a call without argument would
    // give just the parsed ones.
    for (const CLI::App* sous : iApp->get_subcommands({})) {
        if (sous->get_name().empty()) {
            // An option group: its options under its own heading.
            if (!sous->get_group().empty()) oTexte += make_expanded(sous);
            continue;
        }
        const std::string& groupe = sous->get_group();
        // Keeps the headings in order of first appearance, without repeats. A sub-command whose
        // group is empty adds no heading and so remains hidden from the help.
        if (!groupe.empty() && std::find(groupes.begin(), groupes.end(), groupe) == groupes.end())
            groupes.push_back(groupe);
    }
    for (const std::string& groupe : groupes) {
        // "Subcommands" is CLI11's default group name; other headings were chosen by the program
        // and are shown as they are.
        oTexte += "\n" + (groupe == "Subcommands" ? kGroupeSousCommandes : groupe) + " :\n";
        for (const CLI::App* sous : iApp->get_subcommands([&](const CLI::App* s) { return s->get_group() == groupe; })) {
            // An option group may carry the same heading, but the first pass has already dealt
            // with it.
            if (sous->get_name().empty()) continue;
            // The All mode expands the complete help of each sub-command in place; other modes
            // give its short entry.
            if (iMode == CLI::AppFormatMode::All)
                oTexte += sous->help(sous->get_name(), CLI::AppFormatMode::Sub) + "\n";
            else
                oTexte += make_subcommand(sous);
        }
    }
    return oTexte;
}

std::string FormateurAide::make_expanded(const CLI::App* iSous) const {
    // Named sub-commands keep the library's layout. What follows handles option groups, which
    // CLI11 represents as nameless sub-commands.
    if (!iSous->get_name().empty()) return CLI::Formatter::make_expanded(iSous);
    std::string oTexte = "\n" + iSous->get_group() + " :\n";
    if (std::string description = make_description(iSous); !description.empty()) {
        // Indents the continuation lines and leaves the final line break alone: "A\nB\n" becomes
        // "A\n  B\n". The step of 3 skips the inserted text. The loop needs that final line break
        // to stop: without it, find would return npos, npos + 1 would wrap to 0, and replace would
        // throw.
        for (std::size_t i = 0; (i = description.find('\n', i)) + 1 < description.size(); i += 3)
            description.replace(i, 1, "\n  ");
        oTexte += "  " + description;
    }
    oTexte += lignesOptions(*this, iSous);
    // Recurses into nested option groups only; a named sub-command inside the group is not listed
    // here.
    for (const CLI::App* imbrique : iSous->get_subcommands({}))
        if (imbrique->get_name().empty()) oTexte += make_expanded(imbrique);
    return oTexte;
}

// Call this before adding sub-commands: CLI11 copies the help flag, the formatter and the failure
// message from the parent when a sub-command is created, and later changes do not reach it.
void configurerParseurFrancais(CLI::App& ioApp) {
    ioApp.set_help_flag("-h,--help", "Affiche cette aide et quitte.");
    ioApp.formatter(std::make_shared<FormateurAide>());
    ioApp.failure_message(messageUsage);
}

std::string traduireErreurUsage(const CLI::Error& iErreur) {
    // The match results hold iterators into this string, so it must be a named copy that outlives
    // m.
    const std::string message = iErreur.what();
    std::smatch m;
    // The error's name is not its kind: some carry the name of the parser instead.
    if (dynamic_cast<const CLI::ValidationError*>(&iErreur) != nullptr &&
        std::regex_match(message, m, std::regex(R"((.+?): (.*))")))
        return traduireValidation(m[1].str(), m[2].str());
    for (const auto& motif : motifs())
        if (std::regex_match(message, m, motif.expression)) return motif.traduction(m);
    return "Ligne de commande invalide : " + message;
}

std::string messageUsage(const CLI::App* iApp, const CLI::Error& iErreur) {
    const auto [sous, nom] = sousCommandeAtteinte(iApp);
    std::vector<std::string> noms;
    // The filter looks at all the defined sub-commands and drops the option groups, which have no
    // name to offer.
    for (const CLI::App* s : sous->get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); }))
        noms.push_back(s->get_name());
    // Where a sub-command was expected: the word given instead, and the ones that exist.
    const bool sousCommandeAttendue = !noms.empty() && sous->get_subcommands().empty() &&
                                      (dynamic_cast<const CLI::ExtrasError*>(&iErreur) != nullptr ||
                                       dynamic_cast<const CLI::RequiredError*>(&iErreur) != nullptr);
    const auto restants = sous->remaining();
    // RequiredError is also raised for a missing option or argument, so the text has to tell the
    // cases apart.
    const bool sousCommandeManquante = dynamic_cast<const CLI::RequiredError*>(&iErreur) != nullptr &&
                                       std::string_view(iErreur.what()).find("subcommand") != std::string_view::npos;
    std::ostringstream oMessage;
    // A leftover word is reported as an unknown sub-command only if it does not look like an
    // option. With "foo" left over at the top level, the line reads "olvex : Sous-commande
    // inconnue : foo."
    if (sousCommandeAttendue && sousCommandeManquante && !restants.empty() && !restants.front().starts_with("-"))
        oMessage << nom << " : Sous-commande inconnue : " << restants.front() << ".\n";
    else if (const auto inattendus = iApp->remaining(true);
             dynamic_cast<const CLI::ExtrasError*>(&iErreur) != nullptr && !inattendus.empty())
        // In the order given (the error's own text reverses them).
        oMessage << nom << " : " << (inattendus.size() > 1 ? "Arguments inattendus : " : "Argument inattendu : ")
                 << CLI::detail::join(inattendus, " ") << ".\n";
    else
        oMessage << nom << " : " << traduireErreurUsage(iErreur) << "\n";
    if (sousCommandeAttendue) {
        oMessage << "Sous-commandes disponibles :";
        for (const auto& n : noms) oMessage << " " << n;
        oMessage << "\n";
    }
    // The full name sends the user to the help of the sub-command reached, for instance "olvex
    // televersement --help".
    oMessage << "Pour l'aide : " << nom << " --help\n";
    return oMessage.str();
}

}  // namespace olvex
