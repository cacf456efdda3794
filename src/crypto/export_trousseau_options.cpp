/*
 * Turns the user's choice of keyring source into a `Trousseau`, either from command line options
 * or from a JSON request. On the command line, `ajouterOptionsTrousseau` hands out a shared
 * `ChoixTrousseau` that the parser's callbacks fill, so `gererTrousseauCli` has to run after the
 * parse. The JSON route, `gererTrousseauWebgui`, reads its choice straight from the request.
 * Whichever route generates a keyring, the page is read back before the keyring is returned, so a
 * page that fails the check stops the operation with an exception.
 */
#include "crypto/export_trousseau_options.hpp"

#include <sodium.h>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/export_trousseau.hpp"

namespace olvex {
namespace {

constexpr std::string_view kBlancs = " \t\r\n\f\v";

// Trims without copying: the result points into `iTexte` and lives no longer than it. The early
// return matters because `substr(npos)` throws on a text made only of blanks. For " ab\n", `debut`
// is 1 and the last kept index 2, giving a length of 2 - 1 + 1 = 2.
std::string_view sansBlancs(std::string_view iTexte) {
    const auto debut = iTexte.find_first_not_of(kBlancs);
    if (debut == std::string_view::npos) return {};
    return iTexte.substr(debut, iTexte.find_last_not_of(kBlancs) - debut + 1);
}

[[noreturn]] void requeteInvalide() {
    throw ErreurTraitement({.titre = "L'objet trousseau ne respecte pas la grammaire."});
}

Trousseau genererEtVerifier(std::string_view iNomUtilisateur, const std::string& iChemin) {
    Trousseau oTrousseau = genererTrousseauUtilisateur(iNomUtilisateur, iChemin);
    TRACE_INFO("Vérification que le html généré est bien importable.");
    std::string texte = oTrousseau.serialiserExport();
    verifierTrousseauImportable(iChemin, texte);
    // `texte` holds the key in clear. `sodium_memzero` is used because a compiler may drop a plain
    // `memset` on memory that is not read again.
    sodium_memzero(texte.data(), texte.size());
    TRACE_INFO("Succès du test d'importation du Trousseau fraîchement généré.");
    return oTrousseau;
}

}  // namespace

std::shared_ptr<const ChoixTrousseau> ajouterOptionsTrousseau(CLI::App& ioParseur, bool iTrousseauExistant) {
    // Each callback captures the shared pointer by value, so the choice stays alive while either
    // the parser or the caller holds it. The caller gets a pointer to const: only the callbacks
    // write.
    auto choix = std::make_shared<ChoixTrousseau>();
    CLI::Option_group* groupe =
        ioParseur.add_option_group("Trousseau", "Une et une seule option de gestion du trousseau est requise.");
    if (iTrousseauExistant)
        groupe->add_flag_callback(
            "--conserverTrousseau", [choix] { choix->conserver = true; },
            "Un trousseau est déjà configuré.\nChoisissez cette option pour le conserver.");
    groupe
        ->add_option_function<std::string>(
            "--importerTrousseauHtml", [choix](const std::string& iValeur) { choix->importerHtml = iValeur; },
            "Importer depuis un HTML original")
        ->type_name("Importer un Trousseau HTML");
    groupe
        ->add_option_function<std::string>(
            "--importerTrousseauTxt", [choix](const std::string& iValeur) { choix->importerTxt = iValeur; },
            "Importer sous forme de texte")
        ->type_name("Importer un Trousseau texte");
    groupe
        ->add_option_function<std::string>(
            "--genererTrousseau", [choix](const std::string& iValeur) { choix->generer = iValeur; },
            "Génère un nouveau trousseau et l'exporte dans le fichier choisi. Prennez soin de conserver ce fichier "
            "en lien sûr.")
        ->type_name("Générer un nouveau Trousseau");
    // With exactly one option accepted, the order of the tests in `gererTrousseauCli` does not
    // affect a choice that came out of the parser.
    groupe->require_option(1);
    return choix;
}

Trousseau gererTrousseauCli(const ChoixTrousseau& iChoix, std::string_view iNomUtilisateur, BaseEtat& ioBase) {
    if (iChoix.importerHtml) {
        TRACE_INFO("Import du trousseau depuis le fichier HTML {}.", *iChoix.importerHtml);
        std::string texte = importTrousseauHtml(*iChoix.importerHtml);
        Trousseau oTrousseau = trousseauDepuisExport(texte);
        sodium_memzero(texte.data(), texte.size());
        return oTrousseau;
    }
    if (iChoix.importerTxt) {
        TRACE_INFO("Import du trousseau depuis sa forme texte.");
        return trousseauDepuisExport(*iChoix.importerTxt);
    }
    if (iChoix.generer) {
        TRACE_INFO("Génération d'un nouveau trousseau exporté dans {}.", *iChoix.generer);
        return genererEtVerifier(iNomUtilisateur, *iChoix.generer);
    }
    // The only branch that reads the state database; the others leave `ioBase` untouched.
    if (iChoix.conserver) {
        TRACE_INFO("Conservation du trousseau déjà configuré.");
        return chargerTrousseau(ioBase);
    }
    // Reached when no field is set, for instance with a default-built `ChoixTrousseau` that never
    // went through the parser.
    throw ErreurTraitement({.titre = "Une option de gestion du trousseau doit être sélectionnée",
                            .specialisation = CodeErreur::optionConfigManquante});
}

TrousseauWebgui gererTrousseauWebgui(std::string_view iNomUtilisateur, const std::optional<Json>& iRequete) {
    // Only an empty optional asks for a generation. A JSON null that is present is not an object,
    // so it is refused further down.
    if (!iRequete) {
        TRACE_INFO("Génération d'un nouveau trousseau depuis la page de liaison.");
        Trousseau trousseau;
        trousseau.ajouterCleAleatoire();
        std::string texte = trousseau.serialiserExport();
        std::string html = trousseauVersHtml(iNomUtilisateur, texte);
        // Has to come before the wipe, since it compares the page with `texte`.
        verifierHtmlImportable(html, texte);
        sodium_memzero(texte.data(), texte.size());
        return {std::move(trousseau), std::move(html)};
    }
    const Json& requete = *iRequete;
    if (!requete.is_object()) requeteInvalide();
    const auto type = requete.find("type");
    const auto valeur = requete.find("valeur");
    // The end test comes before `is_string` on each iterator, so a missing field is never
    // dereferenced. As `requeteInvalide` does not return, both fields are known to be strings
    // below.
    if (type == requete.end() || !type->is_string() || valeur == requete.end() || !valeur->is_string())
        requeteInvalide();
    // `get_ref` reads the strings in place, which avoids one more copy of the key in memory.
    const std::string& texteType = type->get_ref<const std::string&>();
    const std::string& texteValeur = valeur->get_ref<const std::string&>();
    if (texteType == "html") {
        TRACE_INFO("Import du trousseau depuis la page HTML fournie par la page de liaison.");
        std::string texte = extrationTrousseauHtml(sansBlancs(texteValeur));
        Trousseau trousseau = trousseauDepuisExport(texte);
        sodium_memzero(texte.data(), texte.size());
        return {std::move(trousseau), std::nullopt};
    }
    if (texteType == "txt") {
        TRACE_INFO("Import du trousseau depuis la forme texte fournie par la page de liaison.");
        return {trousseauDepuisExport(sansBlancs(texteValeur)), std::nullopt};
    }
    // Other type names end here, including "HTML" in capitals, as the comparison is exact.
    requeteInvalide();
}

}  // namespace olvex
