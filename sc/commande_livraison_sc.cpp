/*
 * Adds the command that publishes an agent release, and runs it. The constructor binds each option
 * to a field of Arguments, parsing the command line fills them, and executer hands them to
 * publierVersion. executer therefore makes sense only after a parse in which choisie returned
 * true.
 */
#include "commande_livraison_sc.hpp"

#include <iostream>

#include "commun/codec.hpp"
#include "commun/probleme.hpp"
#include "livraisons_sc.hpp"

namespace olvex::sc {

// Defined here so that the header needs only its forward declaration.
struct CommandePublication::Arguments {
    std::string plateforme;
    std::string version;
    std::string archive;
    std::string notes;
    bool json = false;
};

// CLI11 keeps references to the fields and writes to them during the parse, so they live on the
// heap at a fixed address. ioApp owns the sub-command; mCommande only points to it and must not be
// used once the application is gone.
CommandePublication::CommandePublication(CLI::App& ioApp) : mArgs(std::make_unique<Arguments>()) {
    mCommande = ioApp.add_subcommand("publier-version",
                                     "Publie une version de l'agent, signée avec la clé de livraison du serveur, pour "
                                     "la mise à jour automatique.");
    mCommande->add_option("--plateforme", mArgs->plateforme, "Système de la version : Windows, Linux ou Darwin.")
        ->required()
        ->check(CLI::IsMember({"Windows", "Linux", "Darwin"}));
    mCommande->add_option("--version", mArgs->version, "Version publiée (majeur.mineur.correctif).")->required();
    mCommande->add_option("--notes", mArgs->notes, "Notes de version montrées aux utilisateurs.");
    mCommande->add_option("archive", mArgs->archive,
                          "Installateur : l'archive tar.gz d'un dossier de version (Linux, macOS) ou l'exécutable "
                          "d'installation (Windows).")
        ->required();
    mCommande->add_flag("--json", mArgs->json, "Sortie JSON.");
}

// Defaulted here, where Arguments is complete, because unique_ptr must be able to delete it.
CommandePublication::~CommandePublication() = default;

bool CommandePublication::choisie() const { return mCommande->parsed(); }

void CommandePublication::executer(const std::filesystem::path& iDossier) const {
    // Checked before the store is opened, so a folder that was not initialised gets advice.
    if (!std::filesystem::is_regular_file(iDossier / kNomFichierMagasin))
        throw ErreurConfiguration({.titre = "Le serveur central n'est pas initialisé",
                                   .details = "Lancez d'abord « olvex-sc init ».",
                                   .publiques = Json{{"dossier", iDossier.string()}},
                                   .specialisation = CodeErreur::dossierNonInitialise});
    MagasinSC magasin(iDossier);
    // The output below is built from the returned record, not from the arguments typed.
    const auto livraison =
        publierVersion(magasin, iDossier, mArgs->plateforme, mArgs->version, mArgs->archive, mArgs->notes);
    if (mArgs->json) {
        std::cout << Codec::encoder(Json{{"plateforme", livraison.plateforme},
                                         {"version", livraison.version},
                                         {"taille", livraison.taille}})
                  << std::endl;
        return;
    }
    std::cout << "Version " << livraison.version << " publiée pour " << livraison.plateforme << " ("
              << livraison.taille << " octets)." << std::endl;
}

}  // namespace olvex::sc
