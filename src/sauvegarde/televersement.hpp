#pragma once
// `televersement`: backs up standard input, a file or a folder (whole, or by increments against
// the previous version's map) under a backup name of the user's account, then registers the new
// version with the central server.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "commun/affichage.hpp"
#include "commun/commande.hpp"
#include "crypto/adaptateur_chiffrement.hpp"
#include "sauvegarde/controleur_tar.hpp"
#include "sauvegarde/etats_fichiers.hpp"
#include "sauvegarde/fournisseur_segment.hpp"
#include "sauvegarde/mode_sauvegarde.hpp"
#include "sauvegarde/resume_sauvegarde.hpp"

namespace olvex {

class ClientWebsocket;

// The options of the "Paramètres avancés" group.
extern const EnsembleParametres kParametresTechniques;

// What fetching the previous version's map needs.
struct ContexteCartePrecedente {
    BaseEtat& base;
    const std::string& idAgent;
    const Configuration& configuration;
    const Json& volume;
    const std::string& jetonSc;
};
// The previous version's map, as the text that version registered: fetched and decrypted by the
// restore side, or the copy this machine kept of it.
using RecuperationCartePrecedente = std::function<std::string(const ContexteCartePrecedente&)>;

struct Cryptographie {
    std::string clePrivee;
    std::unique_ptr<AdaptateurChiffrement> adaptateur;
    std::string jetonSc;
    // Null unless the encryption is indirect.
    Json metaChiffrement;
};

// (agent identifier, effective configuration).
std::pair<std::string, Configuration> chargerEtVerifierConfiguration(BaseEtat& ioBase,
                                                                     const Configuration& iConfiguration);
Cryptographie chargerEtVerifierCryptographie(BaseEtat& ioBase, const Configuration& iConfiguration,
                                             const std::string& iIdAgent);
// `iVolume` is null when the backup name is new.
void verifCoherenceIdOperation(const Json& iVolume, const std::string& iIdOperation);
std::filesystem::path nomFichierPersistanceArchivesBin(std::string_view iNomVolume, std::int64_t iNumVersion);
// The user's volumes, as the central server lists them.
Json appelServiceListerVolumes(const std::string& iIdAgent, const std::string& iClePrivee,
                               const std::string& iServeurCentral, const std::string& iIdSC);

// A producer thread whose end can be awaited for a bounded time.
class ThreadProducteur {
public:
    ThreadProducteur(std::string iNom, std::function<void()> iCorps);
    ~ThreadProducteur();
    ThreadProducteur(const ThreadProducteur&) = delete;
    ThreadProducteur& operator=(const ThreadProducteur&) = delete;

    // True when the thread ended within the delay (then it is joined).
    bool attendre(double iSecondes);

private:
    std::future<void> mFin;
    std::thread mThread;
};

struct ChoixSauvegarde {
    ModeSauvegarde mode = ModeSauvegarde::defini_utilisateur;
    std::shared_ptr<BaseFournisseurSegment> fournisseur;
    std::optional<std::int64_t> tailleAttendue;
    // Declared before the producer: the thread is awaited before what it works on goes.
    std::unique_ptr<ControleurTar> controleur;
    // The status of the files the traversal saw, recorded for the next backup once this one is
    // registered; the folder it describes.
    std::shared_ptr<EtatsFichiers> etatsNouveaux;
    std::string racineEtats;
    std::unique_ptr<ThreadProducteur> producteur;
};

struct OptionsTeleversement {
    bool redirectionTraces = false;
    Canal* canal = nullptr;  // the console when absent
    ClientWebsocket* ws = nullptr;
    // A remote task receives the controller so that stopping it stops the producer; it raises
    // the stop error when the task is already stopped.
    std::function<void(ControleurTar&)> confierControleur;
    // Called before the controller it was given goes away.
    std::function<void()> retirerControleur;
};

struct ResultatTeleversement {
    // The files and folders in error, when there are any.
    std::optional<Json> rapport;
    // The new version's number.
    std::int64_t numero = -1;
    ResumeSauvegarde resume;
};

ResultatTeleversement executerTeleversement(const Configuration& iConfiguration, BaseEtat& ioBase,
                                            const RecuperationCartePrecedente& iCartePrecedente,
                                            const OptionsTeleversement& iOptions);

class CommandeTeleversement : public Commande {
public:
    explicit CommandeTeleversement(RecuperationCartePrecedente iCartePrecedente)
        : mCartePrecedente(std::move(iCartePrecedente)) {}

    std::string_view COMMANDE() const override { return "televersement"; }
    std::string_view NOM_GUI() const override { return "Sauvegarder"; }
    std::string_view description() const override { return "Envoi d'un fichier sur Vorlane."; }

    void executionAvecConfiguration(Configuration& ioConfiguration, BaseEtat& ioBase, bool iRedirectionTraces) override;

protected:
    void declarerOptions(Configuration& ioConfiguration, CLI::App& ioSousParseur, BaseEtat& ioBase) override;

private:
    RecuperationCartePrecedente mCartePrecedente;
};

}  // namespace olvex
