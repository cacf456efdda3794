/*
 * Writes keyrings as self-contained HTML pages and reads them back. Export goes through
 * rendrePage, which fills a template with the keyring text, its QR code, the logo and the fonts,
 * and writes the page if a destination is given. Import finds the text again between fixed
 * markers, so templates and markers must agree. The verification functions run that extraction on
 * a generated page and compare the result with the expected text. Buffers holding keyring text are
 * overwritten with zeros at several points once they have been used.
 */
#include "crypto/export_trousseau.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#if defined(_WIN32)
#include <cstdlib>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "commun/dossiers_fichiers.hpp"
#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/export_trousseau_patron.hpp"
#include "crypto/qr_svg.hpp"

namespace fs = std::filesystem;

namespace olvex {
namespace {

// Paths relative to the folder given by cheminVersRacine(); `ressource` joins the two.
constexpr std::string_view kPatronUtilisateur = "Commun/Trousseau/patron_trousseau.html";
constexpr std::string_view kPatronMaster = "Commun/Trousseau/patron_trousseau_master.html";
constexpr std::string_view kLogo = "Ressources/Logos/Logo Vorlane Sombre Fond Blanc.svg";
constexpr std::string_view kPoliceSerif = "Ressources/Polices/DejaVuSerif.ttf";
constexpr std::string_view kPoliceSerifGras = "Ressources/Polices/DejaVuSerif-Bold.ttf";
constexpr std::string_view kPoliceMono = "Ressources/Polices/DejaVuSansMono.ttf";
// A keyring page is a few megabytes at most; anything beyond is not one.
constexpr std::int64_t kTailleMaxPage = 32 * 1024 * 1024;

using Valeurs = std::map<std::string, std::string, std::less<>>;

fs::path ressource(std::string_view iRelatif) { return cheminVersRacine() / fs::path(iRelatif); }

// Standard base64 with padding, the form data URIs take.
std::string base64(std::string_view iOctets) {
    // The macro counts the terminating NUL: 3 bytes need 5 characters here, of which 4 remain.
    std::string oTexte(sodium_base64_ENCODED_LEN(iOctets.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(oTexte.data(), oTexte.size(), reinterpret_cast<const unsigned char*>(iOctets.data()),
                      iOctets.size(), sodium_base64_VARIANT_ORIGINAL);
    oTexte.pop_back();  // libsodium's terminating NUL
    return oTexte;
}

std::string base64Ressource(std::string_view iRelatif) { return base64(verifierEtLire(ressource(iRelatif), "b")); }

std::string dateLocaleIso() {
    const std::time_t maintenant = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &maintenant);
    long decalage = 0;
    _get_timezone(&decalage);
    // _get_timezone gives the seconds west of UTC without daylight saving, hence the change of
    // sign and the added hour. One hour east in summer: 3600 + 3600 = 7200, written +02:00.
    decalage = -decalage + (local.tm_isdst > 0 ? 3600 : 0);
#else
    localtime_r(&maintenant, &local);
    // Already in seconds east of UTC, daylight saving included.
    const long decalage = local.tm_gmtoff;
#endif
    char texte[40];
    std::size_t n = std::strftime(texte, sizeof texte, "%Y-%m-%dT%H:%M:%S", &local);
    // The sign is printed separately, so the divisions work on a positive number: -12600 gives 3
    // hours and 1800 / 60 = 30 minutes, written -03:30.
    const long absolu = decalage < 0 ? -decalage : decalage;
    std::snprintf(texte + n, sizeof texte - n, "%c%02ld:%02ld", decalage < 0 ? '-' : '+', absolu / 3600,
                  absolu % 3600 / 60);
    return texte;
}

std::string nomOrdinateur() {
#if defined(_WIN32)
    const char* nom = std::getenv("COMPUTERNAME");
    return nom ? nom : "";
#else
    // Zero-filled, with the last byte kept out of the call: a truncated name may come back without
    // its terminator.
    char nom[256] = {};
    if (gethostname(nom, sizeof nom - 1) != 0) return "";
    return nom;
#endif
}

// Creates the file owner-only (or narrows an existing one) before the content is written; a path
// that cannot be opened is left to the guarded write, which reports it.
void preparerFichierPrive(const fs::path& iChemin) {
#if !defined(_WIN32)
    // No O_TRUNC: an existing export keeps its content until the guarded write replaces it. The
    // mode given here applies only to a file being created, so fchmod is needed for one that
    // already exists.
    const int fd = ::open(iChemin.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return;
    // A refusal is only logged; the export goes on.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        TRACE_AVERTISSEMENT("Les droits de l'export du trousseau {} n'ont pas pu être restreints.", iChemin.string());
    ::close(fd);
#else
    (void)iChemin;
#endif
}

std::string rendrePage(std::string_view iPatron, std::string_view iNomUtilisateur, std::string_view iTexteTrousseau,
                       Valeurs iAutres, const std::optional<fs::path>& iDestination) {
    // emplace does not replace an existing entry, so a value supplied by the caller wins over one
    // of the same name below.
    Valeurs valeurs = std::move(iAutres);
    valeurs.emplace("empl_date_gen", dateLocaleIso());
    valeurs.emplace("empl_ordi_gen", nomOrdinateur());
    valeurs.emplace("empl_nom_utilisateur", iNomUtilisateur);
    valeurs.emplace("empl_qrcode_b64", base64(qrCodeSvg(iTexteTrousseau)));
    valeurs.emplace("empl_logo_b64", base64Ressource(kLogo));
    valeurs.emplace("empl_police_serif_b64", base64Ressource(kPoliceSerif));
    valeurs.emplace("empl_police_serif_gras_b64", base64Ressource(kPoliceSerifGras));
    valeurs.emplace("empl_police_mono_b64", base64Ressource(kPoliceMono));
    valeurs.emplace("empl_texte_trousseau", iTexteTrousseau);

    // The page returned carries the keyring text in clear, so callers must handle it as a secret.
    std::string oHtml = rendrePatron(verifierEtLire(ressource(iPatron), "t"), valeurs);
    sodium_memzero(valeurs["empl_texte_trousseau"].data(), valeurs["empl_texte_trousseau"].size());
    if (iDestination) {
        preparerFichierPrive(*iDestination);
        verifierEtEcrire(*iDestination, oHtml, "t");
        TRACE_INFO("Export HTML du trousseau écrit dans {}.", iDestination->string());
    }
    return oHtml;
}

std::string entreBalises(std::string_view iHtml, std::string_view iOuverture, std::string_view iTitre) {
    const auto debut = iHtml.find(iOuverture);
    // When the opening marker is missing, `fin` takes npos as well, so the single test below
    // covers both markers. The search for the end starts after the opening marker.
    const auto fin = debut == std::string_view::npos ? debut : iHtml.find(kBaliseFin, debut + iOuverture.size());
    if (fin == std::string_view::npos)
        throw ErreurEntree({.titre = std::string(iTitre),
                            .details = "La page n'est pas un export HTML original du trousseau.",
                            .privees = Json{{"balise", iOuverture}, {"taille_page", iHtml.size()}}});
    // With a 3-character marker at 10 and the end at 20, the text starts at 13 and is 20 - 10 - 3
    // = 7 long.
    return std::string(iHtml.substr(debut + iOuverture.size(), fin - debut - iOuverture.size()));
}

}  // namespace

std::string trousseauVersHtml(std::string_view iNomUtilisateur, std::string_view iTexteTrousseau,
                              const std::optional<fs::path>& iDestination) {
    return rendrePage(kPatronUtilisateur, iNomUtilisateur, iTexteTrousseau, {}, iDestination);
}

std::string trousseauMasterVersHtml(std::string_view iNomUtilisateur, const Trousseau& iTrousseau,
                                    const std::optional<fs::path>& iDestination) {
    // A local copy of the keyring text, overwritten once the page has been rendered.
    std::string texte = iTrousseau.serialiserExport();
    // The public key is an extra value, used by the master template; extractionClePubTrousseauHtml
    // reads it back from a page.
    std::string oHtml = rendrePage(kPatronMaster, iNomUtilisateur, texte,
                                   {{"empl_texte_cle_pub", iTrousseau.nacl().clePubExport()}}, iDestination);
    sodium_memzero(texte.data(), texte.size());
    return oHtml;
}

std::string extrationTrousseauHtml(std::string_view iHtml) {
    return entreBalises(iHtml, kBaliseTrousseau, "Le trousseau est introuvable dans la page HTML.");
}

std::string extractionClePubTrousseauHtml(std::string_view iHtml) {
    return entreBalises(iHtml, kBaliseClePub, "La clé publique est introuvable dans la page HTML.");
}

std::string importTrousseauHtml(const fs::path& iChemin) {
    // The size limit keeps a wrongly chosen file from being loaded whole.
    std::string page = verifierEtLire(iChemin, "t", kTailleMaxPage);
    std::string oTexte = extrationTrousseauHtml(page);
    // The extracted text is a separate copy, so wiping the page does not affect it.
    sodium_memzero(page.data(), page.size());
    return oTexte;
}

Trousseau trousseauDepuisExport(std::string_view iExport) {
    Trousseau oTrousseau;
    oTrousseau.remplirDepuisSerialisation(iExport);
    // An empty text decodes to an empty line, which loads nothing.
    if (!oTrousseau.possedeAuMoinsUneCle())
        throw ErreurEntree({.titre = "Le texte du trousseau est vide.",
                            .details = "Aucune clé n'a été trouvée dans le trousseau fourni."});
    return oTrousseau;
}

Trousseau genererTrousseauUtilisateur(std::string_view iNomUtilisateur, const fs::path& iChemin) {
    Trousseau oTrousseau;
    oTrousseau.ajouterCleAleatoire();
    std::string texte = oTrousseau.serialiserExport();
    // A bare file name has no parent, and creating a directory from an empty path would fail.
    if (iChemin.has_parent_path()) {
        std::error_code erreur;
        // A folder that already exists is not an error. The error_code form lets the failure be
        // reported with the path.
        fs::create_directories(iChemin.parent_path(), erreur);
        if (erreur)
            throw ErreurTraitement({.titre = "Le dossier de l'export du trousseau n'a pas pu être créé.",
                                    .details = erreur.message(),
                                    .publiques = Json{{"chemin", iChemin.parent_path().string()}},
                                    .specialisation = CodeErreur::erreurInattendue});
    }
    // Only the file matters here; the returned page is not used.
    trousseauVersHtml(iNomUtilisateur, texte, iChemin);
    sodium_memzero(texte.data(), texte.size());
    return oTrousseau;
}

void verifierHtmlImportable(std::string_view iHtml, std::string_view iTexteTrousseau) {
    // Built in advance because both failures, missing markers and different text, raise this same
    // error.
    ErreurTraitement nonImportable(
        {.titre = "Le Trousseau généré n'est pas importable",
         .details = "La vérification d'importation du Trousseau généré a échoué. Veuillez contacter le support.",
         .specialisation = CodeErreur::trousseauGenNonImportable});
    std::string extrait;
    try {
        extrait = extrationTrousseauHtml(iHtml);
    } catch (const ErreurEntree&) {
        // Keeps the extraction error as the cause, so that the missing marker can still be
        // diagnosed.
        nonImportable.definirCause(std::current_exception());
        throw nonImportable;
    }
    // sodium_memcmp compares one given length on both sides, so the sizes must be equal first. It
    // takes the same time wherever the texts differ.
    const bool identique = extrait.size() == iTexteTrousseau.size() &&
                           sodium_memcmp(extrait.data(), iTexteTrousseau.data(), extrait.size()) == 0;
    // Done before the throw, so the extracted copy is also wiped when the texts differ.
    sodium_memzero(extrait.data(), extrait.size());
    if (!identique) throw nonImportable;
}

void verifierTrousseauImportable(const fs::path& iChemin, std::string_view iTexteTrousseau) {
    // Reads the page back from disk, so the check covers what was really stored and not just what
    // was rendered in memory.
    std::string page = verifierEtLire(iChemin, "t", kTailleMaxPage);
    verifierHtmlImportable(page, iTexteTrousseau);
    sodium_memzero(page.data(), page.size());
}

}  // namespace olvex
