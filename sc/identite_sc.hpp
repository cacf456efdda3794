#pragma once
// The server's identity, made once in its data folder: identifier, certification authority,
// storage-authority signing pair and HTTPS certificate for its host name.
#include <cstdint>
#include <filesystem>
#include <string>

#include "magasin_sc.hpp"

namespace olvex::sc {

struct IdentiteSC {
    std::string idSC;
    std::string hote;
    std::uint16_t port = 0;
    std::string certAC;
    // The authority's private key: it issues the targets' certificates.
    std::string cleAC;
    std::string certHttps;
    std::string cleHttps;
    // The storage-authority pair: it signs linking codes and the server's tokens.
    std::string clePrivee;
    std::string clePublique;

    // The address agents are given: "https://<hote>:<port>".
    std::string url() const;
};

// Creates the identity; raises ErreurEntree when the folder already holds one or when the host
// name or port is not acceptable.
IdentiteSC creerIdentite(MagasinSC& ioMagasin, const std::filesystem::path& iDossier, const std::string& iHote,
                         std::uint16_t iPort);
// A new file for its owner only, whatever the process's mask; raises ErreurConfiguration when it
// exists already or cannot be written.
void ecrirePrive(const std::filesystem::path& iChemin, std::string_view iContenu);
// A file of the data folder; raises ErreurConfiguration when it cannot be read.
std::string lire(const std::filesystem::path& iChemin);

// Raises ErreurConfiguration when the folder was never initialised.
IdentiteSC chargerIdentite(MagasinSC& ioMagasin, const std::filesystem::path& iDossier);

}  // namespace olvex::sc
