#pragma once
// Helpers of the restore tests: archives written by Python's tarfile, trees compared on disk.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "restauration/decomposition_tar.hpp"
#include "sauvegarde/flux_octets.hpp"

namespace olvex::test {

// A source that hands out its messages one by one.
class FluxMessages final : public FluxLecture {
public:
    explicit FluxMessages(std::vector<std::string> iMessages) : mMessages(std::move(iMessages)) {}
    Octets read(std::size_t iTaille) override;
    void close() override { mFerme = true; }
    bool estFerme() const override { return mFerme; }

private:
    std::vector<std::string> mMessages;
    std::size_t mSuivant = 0;
    bool mFerme = false;
};

// One version of a folder produced by the backup side: its map and, per binary, its segments.
struct VersionProduite {
    Json carte;
    std::vector<std::vector<std::string>> binaires;
};

// Backs the folder up against the previous map (JSON text) through the producer thread and the
// tar controller, as the upload loop drains them.
VersionProduite sauvegarderVersion(const std::filesystem::path& iDossier, const std::string& iCartePrecedente,
                                   std::size_t iTailleSegments = 1048576, std::int64_t iTailleMaxBinaire = std::int64_t{1} << 60);
// The map of a first backup.
std::string carteVide();

// Runs the Python script (tarfile imported, `sortie` = the archive's path, `arg` = extra
// arguments) and returns the archive's path.
std::filesystem::path archivePython(const std::filesystem::path& iDossier, const std::string& iScript,
                                    const std::vector<std::string>& iArguments = {});

// Sends the source's bytes into the consumer's pipe in messages of at most `iTaille` bytes,
// closes the producer end, waits for the thread and returns the error left in the pipe's slot.
std::exception_ptr alimenter(ConsommateurTar& ioConsommateur, FluxLecture& ioSource, std::size_t iTaille = 65536,
                             std::size_t* oMessagesEcrits = nullptr);

// Writes the file, creating its missing parent folders.
void ecrire(const std::filesystem::path& iChemin, const std::string& iContenu);

// Every regular file under the folder, by "/"-separated relative path, with its content.
std::map<std::string, std::string> contenus(const std::filesystem::path& iDossier);

}  // namespace olvex::test
