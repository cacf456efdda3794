#pragma once
// A file's bytes as the traversal hands them to its controller, so that each file is read from
// disk once: kept in memory since they were digested, or read while archived, and digested then
// when no digest was taken yet.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "commun/descripteur.hpp"
#include "crypto/octets.hpp"
#include "sauvegarde/descripteur_fichier.hpp"
#include "sauvegarde/ecrivain_tar.hpp"
#include "sauvegarde/etats_fichiers.hpp"

namespace olvex {

class ContenuFichier {
public:
    // Read from disk when archived.
    explicit ContenuFichier(std::filesystem::path iSource);
    // Read when archived from the file opened already, so that a file that cannot be opened is
    // known before it is handed over.
    ContenuFichier(std::filesystem::path iSource, std::shared_ptr<Descripteur> iOuvert,
                   std::chrono::nanoseconds iMargeRecence);
    // The bytes digested, with the file's status while they were read.
    ContenuFichier(std::filesystem::path iSource, const struct stat& iEtat, std::shared_ptr<const Octets> iOctets);

    // Writes the tar member. A descriptor without a digest gets one, with its size, from the
    // very bytes archived.
    void archiver(EcrivainTar& ioEcrivain, const std::string& iMembre, DescripteurFichier& ioDescripteur);

    // Set once a digest was taken here: the status of the bytes digested, when the file held
    // still while read and its times are old enough to tell a later change.
    const std::optional<EtatFichier>& etatLu() const { return mEtatLu; }
    const std::string& condensatLu() const { return mCondensatLu; }

private:
    std::filesystem::path mSource;
    std::shared_ptr<Descripteur> mOuvert;
    std::chrono::nanoseconds mMarge{};
    std::optional<struct stat> mEtat;
    std::shared_ptr<const Octets> mOctets;
    std::optional<EtatFichier> mEtatLu;
    std::string mCondensatLu;
};

}  // namespace olvex
