/*
 * Converts a backup map into a compact folder tree and back. Going out, the paths present after
 * the backup are folded into nested Dossier objects, written as JSON where a folder is an object
 * and a file is 0, then compressed with zlib and encoded in base64. Coming in, deconditionnerCarte
 * undoes these layers in reverse order, and linerariserArbre turns the tree into paths again. Only
 * names survive the trip; the other fields of the map's entries are dropped.
 */
#include "sauvegarde/arbre_carte.hpp"

#include <memory>
#include <unordered_map>
#include <utility>

#include <sodium.h>
#include <zlib.h>

#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "sauvegarde/descripteur_fichier.hpp"

namespace olvex {
namespace {

constexpr int kNiveauCompression = 9;
// Far beyond any real path; keeps the tree's recursive walks bounded.
constexpr std::size_t kProfondeurMax = 4096;

[[noreturn]] void arbreInvalide(std::string_view iDetails) {
    throw ErreurEntree({.titre = "Arbre de carte de sauvegarde invalide", .details = std::string(iDetails)});
}

// A folder of the tree under construction: its entries in insertion order, found by name in
// constant time (a folder may hold very many files).
class Dossier {
public:
    // Finds or creates a subfolder. The pointer returned stays valid when mEntrees grows, because
    // each folder lives in its own allocation; transformerEnArbre relies on this to keep one
    // between paths.
    Dossier* sousDossier(const std::string& iNom) {
        auto it = mPositions.find(iNom);
        if (it == mPositions.end()) {
            mPositions.emplace(iNom, mEntrees.size());
            return mEntrees.emplace_back(iNom, std::make_unique<Dossier>()).second.get();
        }
        auto& dossier = mEntrees[it->second].second;
        // A null pointer marks a file, so the same name cannot also serve as a folder.
        if (!dossier) arbreInvalide("Le nom " + iNom + " désigne à la fois un fichier et un dossier.");
        return dossier.get();
    }

    // Adding the same file twice has no effect; a name already used by a folder is refused.
    void ajouterFichier(const std::string& iNom) {
        auto it = mPositions.find(iNom);
        if (it == mPositions.end()) {
            mPositions.emplace(iNom, mEntrees.size());
            mEntrees.emplace_back(iNom, nullptr);
        } else if (mEntrees[it->second].second) {
            arbreInvalide("Le nom " + iNom + " désigne à la fois un fichier et un dossier.");
        }
    }

    Json versJson() const {
        Json oObjet = Json::object();
        // Names are unique already: appended to the ordered object's storage without its lookup.
        auto& membres = oObjet.get_ref<Json::object_t&>();
        membres.reserve(mEntrees.size());
        for (const auto& [nom, dossier] : mEntrees) membres.emplace_back(nom, dossier ? dossier->versJson() : Json(0));
        return oObjet;
    }

private:
    std::vector<std::pair<std::string, std::unique_ptr<Dossier>>> mEntrees;
    std::unordered_map<std::string, std::size_t> mPositions;
};

// The names of a path, as a POSIX path reads them ("a//b/./c" has three).
std::vector<std::string> noms(const std::string& iChemin) {
    std::vector<std::string> oNoms;
    // Empty parts are skipped, so "/a/b" and "a/b" give the same names. A ".." is not resolved and
    // stays as an ordinary name.
    for (auto& nom : decouper(iChemin, '/'))
        if (!nom.empty() && nom != ".") oNoms.push_back(std::move(nom));
    if (oNoms.empty()) arbreInvalide("Un chemin de la carte ne nomme aucun fichier : \"" + iChemin + "\".");
    if (oNoms.size() > kProfondeurMax) arbreInvalide("Un chemin de la carte est trop profond.");
    return oNoms;
}

std::string base64Standard(std::string_view iOctets) {
    // The computed length includes a terminating NUL: 3 bytes need 4 characters, so 5 are reserved
    // and the last is removed below.
    std::string oTexte(sodium_base64_ENCODED_LEN(iOctets.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(oTexte.data(), oTexte.size(), reinterpret_cast<const unsigned char*>(iOctets.data()),
                      iOctets.size(), sodium_base64_VARIANT_ORIGINAL);
    oTexte.pop_back();  // the terminating NUL
    return oTexte;
}

std::string depuisBase64Standard(std::string_view iTexte) {
    // Upper bound on the decoded size: 8 characters give at most 6 bytes and 9 are reserved. The
    // real size is set afterwards.
    std::string oOctets(iTexte.size() / 4 * 3 + 3, '\0');
    std::size_t taille = 0;
    const char* fin = nullptr;
    // Given an end pointer, the decoder may stop at the first foreign character without reporting
    // an error, so the end must also be compared with that of the text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(oOctets.data()), oOctets.size(), iTexte.data(),
                          iTexte.size(), nullptr, &taille, &fin, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        fin != iTexte.data() + iTexte.size())
        arbreInvalide("L'arbre de la carte n'est pas un texte en base64.");
    oOctets.resize(taille);
    return oOctets;
}

std::string compresser(std::string_view iOctets) {
    // Worst-case size for the buffer; compress2 then overwrites it with the size actually
    // produced.
    uLongf taille = compressBound(iOctets.size());
    std::string oCompresse(taille, '\0');
    if (compress2(reinterpret_cast<Bytef*>(oCompresse.data()), &taille,
                  reinterpret_cast<const Bytef*>(iOctets.data()), iOctets.size(), kNiveauCompression) != Z_OK)
        throw ErreurTraitement({.titre = "Compression de l'arbre de la carte impossible"});
    oCompresse.resize(taille);
    return oCompresse;
}

std::string decompresser(std::string_view iOctets) {
    z_stream flux{};
    if (inflateInit(&flux) != Z_OK) throw ErreurTraitement({.titre = "Décompression de l'arbre de la carte impossible"});
    // Releases the zlib state on every exit, including the throw below.
    std::unique_ptr<z_stream, decltype(&inflateEnd)> garde(&flux, &inflateEnd);
    flux.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(iOctets.data()));
    flux.avail_in = static_cast<uInt>(iOctets.size());
    std::string oTexte;
    char tampon[65536];
    int etat = Z_OK;
    while (etat == Z_OK) {
        flux.next_out = reinterpret_cast<Bytef*>(tampon);
        flux.avail_out = sizeof(tampon);
        etat = inflate(&flux, Z_NO_FLUSH);
        // Truncated or empty input ends here too: with nothing left to read, inflate reports a
        // buffer error instead of Z_OK.
        if (etat != Z_OK && etat != Z_STREAM_END) break;
        oTexte.append(tampon, sizeof(tampon) - flux.avail_out);
    }
    // Bytes left after the end of the stream are refused as well as a stream that never ends.
    if (etat != Z_STREAM_END || flux.avail_in != 0)
        arbreInvalide("L'arbre de la carte n'est pas un flux zlib complet.");
    return oTexte;
}

}  // namespace

// Lists the files that exist after the backup, category by category, which also sets the order of
// the tree. A moved file counts under its current path, and an absent category is treated as
// empty.
std::vector<std::string> extraireChemins(const Json& iCarte) {
    std::vector<std::string> oChemins;
    auto ajouter = [&](TransitionsSauvegarde iCategorie, std::string_view iCle) {
        for (const auto& entree : iCarte.value(valeur(iCategorie), Json::array())) {
            // An entry that is not an object yields end(), so one test covers both it and a
            // missing field.
            auto it = entree.is_object() ? entree.find(iCle) : entree.end();
            if (it == entree.end() || !it->is_string())
                arbreInvalide("Une entrée de " + std::string(valeur(iCategorie)) + " n'a pas de champ " +
                              std::string(iCle) + ".");
            oChemins.push_back(it->get<std::string>());
        }
    };
    ajouter(TSav::modifies, "chemin");
    ajouter(TSav::conserves, "chemin");
    ajouter(TSav::introduits, "chemin");
    ajouter(TSav::deplaces, "chemin_act");
    return oChemins;
}

Json transformerEnArbre(const Json& iCarte) {
    Dossier racine;
    Dossier* dossierPrecedent = nullptr;
    std::vector<std::string> parentPrecedent;
    for (const auto& chemin : extraireChemins(iCarte)) {
        auto parent = noms(chemin);
        const std::string nom = std::move(parent.back());
        parent.pop_back();
        Dossier* dossier = dossierPrecedent;
        // Consecutive paths often share a folder: after "a/b/x", "a/b/y" reuses it without walking
        // down from the root. The null test is needed for a first file at the root, whose empty
        // parent list equals the initial one.
        if (!dossier || parent != parentPrecedent) {
            dossier = &racine;
            for (const auto& nomDossier : parent) dossier = dossier->sousDossier(nomDossier);
        }
        dossier->ajouterFichier(nom);
        dossierPrecedent = dossier;
        parentPrecedent = std::move(parent);
    }
    return racine.versJson();
}

std::string conditionnementCarte(const Json& iCarte) {
    return base64Standard(compresser(Codec::encoder(transformerEnArbre(iCarte))));
}

Json deconditionnerCarte(std::string_view iTexte) {
    const std::string texte = decompresser(depuisBase64Standard(iTexte));
    Json oArbre;
    try {
        oArbre = Codec::decoder(texte);
    } catch (const std::exception& e) {
        ErreurEntree oErreur({.titre = "Arbre de carte de sauvegarde invalide",
                              .details = std::string("L'arbre de la carte n'est pas un document JSON valide : ") +
                                         e.what()});
        oErreur.definirCause(std::current_exception());
        throw oErreur;
    }
    // Only the root is checked here; linerariserArbre checks the inner nodes as it reaches them.
    if (!oArbre.is_object()) arbreInvalide("L'arbre de la carte n'est pas un objet JSON.");
    return oArbre;
}

// Appends to oChemins without clearing it, and paths found before an error stay there. With the
// prefix "p", {"a":{"b":0},"c":0} gives "p/a/b" then "p/c"; a folder without files gives nothing.
void linerariserArbre(std::vector<std::string>& oChemins, const std::string& iPrefixe, const Json& iArbre) {
    if (!iArbre.is_object()) arbreInvalide("L'arbre de la carte n'est pas un objet JSON.");
    // Walked with a stack of its own, and one path buffer cut back to each level's length: the
    // tree may come from elsewhere and be arbitrarily deep.
    struct Niveau {
        const Json* dossier;
        Json::const_iterator suivant;
        std::size_t longueurPrefixe;
    };
    std::string chemin = iPrefixe;
    std::vector<Niveau> pile;
    pile.push_back({&iArbre, iArbre.cbegin(), chemin.size()});
    while (!pile.empty()) {
        auto& niveau = pile.back();
        if (niveau.suivant == niveau.dossier->cend()) {
            pile.pop_back();
            continue;
        }
        const std::string& nom = niveau.suivant.key();
        const Json& contenu = niveau.suivant.value();
        // Advanced before any push_back, which may reallocate the stack and invalidate this
        // reference. The name and content belong to the JSON tree and are not affected.
        ++niveau.suivant;
        // A slash inside a name would add a level that the tree does not have.
        if (nom.empty() || nom.find('/') != std::string::npos)
            arbreInvalide("L'arbre de la carte contient un nom invalide : \"" + nom + "\".");
        // Cuts off what the previous entry left: after "p/a/b", the root level goes back to "p"
        // before appending "/c".
        chemin.resize(niveau.longueurPrefixe);
        if (!chemin.empty()) chemin += '/';
        chemin += nom;
        if (contenu.is_object())
            pile.push_back({&contenu, contenu.cbegin(), chemin.size()});
        else if (contenu.is_number_integer() && contenu.get<std::int64_t>() == 0)
            oChemins.push_back(chemin);
        else
            arbreInvalide("Dans l'arbre de la carte, un fichier vaut 0 et un dossier est un objet.");
    }
}

}  // namespace olvex
