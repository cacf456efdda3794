#pragma once
// Releases of the agent for self-update: the delivery signing pair made by `init`, the releases
// `publier-version` records (the installer signed with that pair, kept in the data folder) and
// the update service the agents ask for a newer version and download it from.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "reseau/service_http.hpp"
#include "magasin_sc.hpp"

namespace olvex::sc {

inline constexpr std::string_view kFichierCleLivraison = "livraison.key";
// The public half in the OpenSSH text form the agents read (VORLANE_CLE_LIVRAISON, or the
// program's Ressources/Cles/sign_maj_prd.pub at build time).
inline constexpr std::string_view kFichierClePubLivraison = "livraison.pub";
inline constexpr std::string_view kDossierLivraisons = "livraisons";

// Makes the pair unless the folder has one; the private half is for the owner only.
void assurerCleLivraison(const std::filesystem::path& iDossier);

struct Livraison {
    std::string plateforme;
    std::string version;
    std::string descriptif;
    // Relative to the data folder.
    std::filesystem::path installateur;
    // Ed25519 over the installer's bytes.
    std::string signature;
    std::int64_t taille = 0;
};

// Signs the archive with the folder's delivery key and records it as the platform's release of
// that version; a version is published once.
Livraison publierVersion(MagasinSC& ioMagasin, const std::filesystem::path& iDossier, const std::string& iPlateforme,
                         const std::string& iVersion, const std::filesystem::path& iArchive,
                         const std::string& iDescriptif);

// The platform's highest published version.
std::optional<Livraison> derniereLivraison(MagasinSC& ioMagasin, const std::string& iPlateforme);

// "/livraisons/maj": the newest version and its notes, or (with "telecharger") the signature
// followed by the installer, or nothing when the agent already runs the newest one.
class ServiceMiseAJour : public InterfaceServiceHTTP {
public:
    ServiceMiseAJour(ServeurGenerique& ioServeur, MagasinSC& ioMagasin);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    MagasinSC& mMagasin;
};

}  // namespace olvex::sc
