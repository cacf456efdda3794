#pragma once
// The controller of an incremental traversal: receives each classification event and records it
// in the new backup map. Derived controllers (the tar controller) also store the contents.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "commun/codec.hpp"
#include "sauvegarde/contenu_fichier.hpp"
#include "sauvegarde/descripteur_fichier.hpp"

namespace olvex {

class BaseControleurIncremental {
public:
    // The categories in which one path may appear twice (a file with an external identifier
    // replaced by another under the same path).
    static constexpr TransitionsSauvegarde kCategoriesDoublonsPermis[] = {TSav::introduits, TSav::effaces};

    explicit BaseControleurIncremental(std::string iRacine);
    virtual ~BaseControleurIncremental() = default;
    BaseControleurIncremental(const BaseControleurIncremental&) = delete;
    BaseControleurIncremental& operator=(const BaseControleurIncremental&) = delete;

    // Marks the path as processed; raises `incrementalDoubleClassificationFichier` when it was
    // already classified, except for the introduced/deleted pair of a file with an external id.
    void traitementUniqueDesFichiers(const DescripteurFichier& iDescripteur, TransitionsSauvegarde iCategorie);

    // An unreadable file: listed in "en_erreur" but not marked as processed.
    virtual void fichierEnErreur(const std::string& iChemin, const std::string& iMotif);
    virtual void dossierEnErreur(const std::string& iChemin, const std::string& iMotif);
    // [{"fichier", "motif"}] and [{"dossier", "motif"}].
    const Json& accFichiersErreurs() const { return mFichiersErreurs; }
    const Json& accDossiersErreurs() const { return mDossiersErreurs; }

    virtual void fichierConserve(const FichierExistant& iPrecedent);
    virtual void fichierExclu(const DescripteurFichier& iDescripteur);
    virtual void fichierIntroduit(const DescripteurFichier& iDescripteur);
    // The binary that receives the contents of introduced and modified files ("ibin").
    virtual std::int64_t obtenirIndexBinaireCourant() const;
    virtual void fichierModifie(const DescripteurFichier& iDescripteur, const std::string& iCondensatOrig,
                                std::int64_t iTailleOrig);
    // The same, with the file's bytes as the traversal holds them: a controller that stores
    // contents takes them from there instead of reading the file again. Here the content is unused.
    virtual void fichierIntroduit(const DescripteurFichier& iDescripteur, ContenuFichier& ioContenu);
    virtual void fichierModifie(const DescripteurFichier& iDescripteur, ContenuFichier& ioContenu,
                                const std::string& iCondensatOrig, std::int64_t iTailleOrig);
    // Whether the traversal may hand over, with their content, files not digested yet: the
    // controller then digests them as it stores them.
    virtual bool condensatAuStockage() const { return false; }
    // The content stays where the previous entry says ("ipr", "ibin"), under a new path.
    virtual void fichierDeplace(const FichierExistant& iPrecedent, const std::string& iNouveauChemin);
    // Not recorded in the map: the traversal settles candidates after the walk.
    virtual void fichierDeplaceCandidat(const DescripteurFichier& iDescripteur);
    virtual void fichierEfface(const FichierExistant& iPrecedent);

    virtual std::set<std::string> cheminsTraites() const;
    const std::vector<FichierTraite>& accFichiersTraites() const { return mFichiersTraites; }
    // The move candidates in reporting order; the caller settles them.
    std::vector<DescripteurFichier> extraireCandidatsDeplacement();

    void definirIncrement(std::int64_t iIncrement);
    void definirLienDelta(std::string iLienDelta);
    // Raises when the increment was never defined: such a map could not be read back.
    Json exporterCarte() const;

    // Raises the pending error of a derived controller; nothing here.
    virtual void assertTraitementOk();
    // End of traversal, called once.
    virtual void cloturer();

protected:
    std::int64_t increment() const;
    void ajouterACarte(TransitionsSauvegarde iCategorie, Json iEntree);

private:
    std::set<std::string> mCheminsTraites;
    std::vector<FichierTraite> mFichiersTraites;
    // Path -> indexes of its records.
    std::unordered_map<std::string, std::vector<std::size_t>> mIndexTraites;
    std::vector<DescripteurFichier> mCandidatsDeplacement;
    Json mCarte;
    Json mFichiersErreurs = Json::array();
    Json mDossiersErreurs = Json::array();
};

}  // namespace olvex
