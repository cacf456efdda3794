/*
 * Writes the archive's current member to disk, and when the intended path cannot be written before
 * any data was read, writes it under a sanitised, randomly suffixed name in a dedicated folder.
 * The test variant runs that same extraction, then hashes the written file, compares the digest
 * with the selection's, and deletes the file. It turns failures of these steps into records kept
 * in the object instead of letting them stop the caller, so results accumulate over successive
 * members.
 */
#include "restauration/extraction_securisee.hpp"

#include <sodium.h>

#include <fstream>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/condensat.hpp"
#include "crypto/serialisation.hpp"
#include "restauration/ecriture_confinee.hpp"

namespace olvex {
namespace fs = std::filesystem;

namespace {

bool caractereAutorise(unsigned char iCaractere) {
    return (iCaractere >= 'a' && iCaractere <= 'z') || (iCaractere >= 'A' && iCaractere <= 'Z') ||
           (iCaractere >= '0' && iCaractere <= '9') || iCaractere == '.' || iCaractere == '-';
}

// One "_" per character (not per byte) that is not allowed.
std::string nomAutorise(std::string_view iNom) {
    std::string oNom;
    for (const char c : iNom) {
        const auto octet = static_cast<unsigned char>(c);
        // UTF-8 continuation bytes look like 10xxxxxx; skipping them leaves the lead byte alone to
        // produce the "_", so "é" (C3 A9) gives one and not two.
        if ((octet & 0xC0) == 0x80) continue;  // continuation of a multi-byte character
        oNom += caractereAutorise(octet) ? c : '_';
    }
    return oNom;
}

// Splits off the dotted endings, each with its dot: "a.tar.gz" gives ".tar" and ".gz". Leading
// dots do not open an extension, so ".profil" gives none, and neither does a name ending in a dot.
// Joined back together, the pieces are exactly the tail of the name, which cheminSansErreurs
// relies on to cut the stem by length.
std::vector<std::string> extensions(const std::string& iNom) {
    if (iNom.empty() || iNom.back() == '.') return {};
    const std::string sansPoints = iNom.substr(iNom.find_first_not_of('.') == std::string::npos
                                                   ? iNom.size()
                                                   : iNom.find_first_not_of('.'));
    std::vector<std::string> oExtensions;
    std::size_t position = sansPoints.find('.');
    while (position != std::string::npos) {
        const std::size_t suivant = sansPoints.find('.', position + 1);
        oExtensions.push_back(sansPoints.substr(position, suivant == std::string::npos ? std::string::npos
                                                                                        : suivant - position));
        position = suivant;
    }
    return oExtensions;
}

std::string suffixeAleatoire() {
    Octets octets(8);
    randombytes_buf(octets.data(), octets.size());
    return SerializationHexadecimale::binaireVersTxt(octets);
}

}  // namespace

// With the default suffix, "été 1.tar.gz" becomes "_t__1", then 16 hexadecimal digits, then
// ".tar.gz".
fs::path cheminSansErreurs(const fs::path& iDossier, std::string_view iNomFichier,
                           const std::optional<std::string>& iSuffixe) {
    const fs::path dossierInvalides = iDossier / kNomDossierFichiersTrouves;
    creerDossierConfine(iDossier, dossierInvalides);
    const std::string nom = nomAutorise(iNomFichier);
    const auto exts = extensions(nom);
    std::string joint;
    for (const auto& e : exts) joint += e;
    const std::string tige = nom.substr(0, nom.size() - joint.size());
    const std::string suffixe = iSuffixe ? *iSuffixe : suffixeAleatoire();
    // A 16-character suffix leaves 63 - 16 = 47 characters for the stem. The comparison keeps the
    // unsigned subtraction from wrapping when a given suffix is 63 characters or longer; the stem
    // is then dropped entirely.
    const std::size_t place = kMaxLongNom > suffixe.size() ? kMaxLongNom - suffixe.size() : 0;
    return dossierInvalides / (tige.substr(0, place) + suffixe + joint);
}

fs::path extractionSansErreur(LecteurTar& ioLecteur, const fs::path& iDossier, std::string_view iNomFichier) {
    const fs::path oChemin = cheminSansErreurs(iDossier, iNomFichier);
    ecrireFichierMembre(ioLecteur, iDossier, oChemin);
    return oChemin;
}

fs::path ExtractionSecurisee::extraire(LecteurTar& ioLecteur, const fs::path& iDossier, const fs::path& iDestination,
                                       const FichierSelectionne*) {
    try {
        ecrireFichierMembre(ioLecteur, iDossier, iDestination);
        return iDestination;
    } catch (const std::exception& e) {
        if (ioLecteur.donneesEntamees()) throw;
        TRACE_AVERTISSEMENT(
            "Une erreur a été détectée lors de la déserialisation du fichier {}. Il est possible que le chemin de ce "
            "fichier comporte des caractères non supportés dans ce système. Le nom de ce fichier sera sécurisé et il "
            "sera enregistré à la place dans un dossier spécifique à la racine du dossier de restauration. Erreur : {}",
            iDestination.string(), e.what());
    }
    // The last path component alone is passed on, so files from different subfolders land side by
    // side; the random suffix keeps equal names apart.
    return extractionSansErreur(ioLecteur, iDossier, iDestination.filename().string());
}

fs::path ExtractionTest::extraire(LecteurTar& ioLecteur, const fs::path& iDossier, const fs::path& iDestination,
                                  const FichierSelectionne* iSelection) {
    // Records name the file by its selected destination or, without a selection, by its path
    // relative to the restore folder, even if it was written under the fallback name.
    const fs::path fichier = iSelection ? iSelection->destination : iDestination.lexically_relative(iDossier);
    const auto consigner = [&](std::string iCategorie, Json iErreur) {
        TRACE_AVERTISSEMENT("Restauration de test : le fichier {} est en erreur ({}) : {}", fichier.generic_string(),
                            iCategorie, Codec::encoder(iErreur));
        // The moves come after the trace, which still needs both values.
        erreursFichiers.push_back({.fichier = fichier, .erreur = std::move(iErreur), .cat_erreur = std::move(iCategorie)});
    };
    fs::path oChemin;
    try {
        oChemin = ExtractionSecurisee::extraire(ioLecteur, iDossier, iDestination, iSelection);
    } catch (const std::exception&) {
        consigner("pbExtraction", descriptionErreur(std::current_exception()));
        return iDestination;
    }
    try {
        // The stream lives inside this block so that it is closed before the deletion below.
        std::ifstream flux(oChemin, std::ios::binary);
        if (!flux) throw ErreurTraitement({.titre = "Lecture du fichier restauré impossible",
                                           .privees = Json{{"chemin", oChemin.generic_string()}}});
        const std::string calcule = CondensatFichiers.condFluxVersTxt(flux);
        // Without a selection there is no expected digest: the computed one is compared with
        // itself, and the check comes down to the file being readable.
        const std::string attendu = iSelection ? iSelection->condensat : calcule;
        if (calcule != attendu) {
            TRACE_AVERTISSEMENT("Le condensat du fichier {} ({}) diffère de celui attendu ({}).", oChemin.string(), calcule,
                                attendu);
            consigner("contenuIncoherent", Json{{"cond_attendu", attendu},
                                                {"cond_calcule", calcule},
                                                {"chemin_physique", oChemin.generic_string()}});
        } else {
            fichiersOk.insert(fichier.generic_string());
        }
    } catch (const std::exception&) {
        consigner("pbLecture", descriptionErreur(std::current_exception()));
    }
    // Deletion is attempted after a mismatch or a read failure too, and its own failure adds a
    // separate record, so one file can have two.
    std::error_code erreur;
    fs::remove(oChemin, erreur);
    if (erreur) consigner("pbNettoyage", Json(erreur.message()));
    return oChemin;
}

}  // namespace olvex
