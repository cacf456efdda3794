#include "liaison/commande_trousseau.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commun/dossiers.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/export_trousseau.hpp"
#include "crypto/trousseau.hpp"

namespace olvex {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void destinationExistante(const fs::path& iDestination) {
    throw ErreurTraitement({.titre = "Le fichier de destination existe déjà.",
                            .publiques = Json{{"chemin", iDestination.string()}}});
}

// Created here, owner-only: an existing file (or one that appears meanwhile) is never replaced.
void ecrireNouveauFichier(const fs::path& iDestination, std::string_view iContenu) {
    const int fd = ::open(iDestination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (errno == EEXIST) destinationExistante(iDestination);
        throw ErreurTraitement({.titre = "Écriture impossible du trousseau master.",
                                .publiques = Json{{"chemin", iDestination.string()}},
                                .privees = Json{{"erreur", std::strerror(errno)}},
                                .specialisation = CodeErreur::ecritureDossier});
    }
    std::size_t ecrit = 0;
    while (ecrit < iContenu.size()) {
        const auto n = ::write(fd, iContenu.data() + ecrit, iContenu.size() - ecrit);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int erreur = errno;
            ::close(fd);
            fs::remove(iDestination);
            throw ErreurTraitement({.titre = "Écriture impossible du trousseau master.",
                                    .publiques = Json{{"chemin", iDestination.string()}},
                                    .privees = Json{{"erreur", std::strerror(erreur)}},
                                    .specialisation = CodeErreur::ecritureDossier});
        }
        ecrit += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        fs::remove(iDestination);
        throw ErreurTraitement({.titre = "Écriture impossible du trousseau master.",
                                .publiques = Json{{"chemin", iDestination.string()}},
                                .specialisation = CodeErreur::ecritureDossier});
    }
}

}  // namespace

std::string genererTrousseauMaster(const fs::path& iDestination, std::string_view iUtilisateur) {
    if (fs::exists(fs::symlink_status(iDestination))) destinationExistante(iDestination);
    if (iDestination.has_parent_path()) fs::create_directories(iDestination.parent_path());
    Trousseau trousseau;
    trousseau.ajouterCleAleatoire();
    std::string texte = trousseau.serialiserExport();
    const std::string html = trousseauMasterVersHtml(iUtilisateur, trousseau);
    verifierHtmlImportable(html, texte);
    std::fill(texte.begin(), texte.end(), '\0');
    ecrireNouveauFichier(iDestination, html);
    return trousseau.nacl().clePubExport();
}

void CommandeTrousseau::declarerOptions(Configuration&, CLI::App& ioSousParseur, BaseEtat&) {
    ioSousParseur.require_subcommand(1, 1);
    mGenererMaster = ioSousParseur.add_subcommand("generer_master", "Génère un nouveau trousseau master.");
    mGenererMaster->group("Commandes disponibles pour la gestion des trousseaux.");
    mGenererMaster->add_option("--dest", mDestination, "Exporter le nouveau trousseau master dans ce fichier.")
        ->required();
    mGenererMaster->add_option("--utilisateur", mUtilisateur,
                               "Non de l'utilisateur ayant généré ce trousseau (informatif).")
        ->required();
}

void CommandeTrousseau::executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat&, bool iRedirectionTraces) {
    if (iRedirectionTraces) Controle::changerFichierSortie("Gestion_Trousseau", Dossiers::traces());
    const std::string commande = mGenererMaster != nullptr && mGenererMaster->parsed() ? "generer_master" : "";
    ioConfiguration.insererCleValeur("commande_trousseau", commande);
    if (commande != "generer_master")
        throw ErreurTraitement({.titre = "Commande invalide", .publiques = Json{{"commande", commande}}});
    auto& canal = Afficher();
    const auto clePub = genererTrousseauMaster(mDestination, mUtilisateur);
    canal.msg("Le nouveau trousseau master a été enregistré dans " + mDestination + ".");
    canal.msg("Clé publique master : " + clePub);
    canal.msg("Conservez ce fichier en lieu sûr, hors de cet ordinateur : il permet de déchiffrer toutes les "
              "sauvegardes du compte.");
}

}  // namespace olvex
