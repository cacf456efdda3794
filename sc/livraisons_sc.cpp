/*
 * Signs agent installers with an Ed25519 key kept in the server's data folder, records them by
 * platform and version, and hands the newest one to agents that ask. assurerCleLivraison has to
 * run on a folder before publierVersion, which loads the private key from it and stops without it.
 * Publishing goes from checks to signature, then file, then table row, so a row of sc_livraison
 * names an installer already in place. The update service finds its release through
 * derniereLivraison and sends the stored signature with the file's bytes, without needing the
 * private key.
 */
#include "livraisons_sc.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <memory>

#include "commun/dossiers.hpp"
#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "commun/traces.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "reseau/routes.hpp"
#include "identite_sc.hpp"

namespace olvex::sc {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kPlateformes{"Windows", "Linux", "Darwin"};
// Appears twice in a public key line, in clear and again inside the base64 part; both places use
// this constant so that they agree.
constexpr std::string_view kTypeCle = "ssh-ed25519";

// Clears the thread's OpenSSL error queue, so that a later call does not pick up this failure's
// entries. The exception names only the operation that failed.
[[noreturn]] void echecOpenSSL(std::string_view iOperation) {
    ERR_clear_error();
    throw ErreurTraitement({.titre = "Échec de l'opération sur la clé de livraison",
                            .publiques = Json{{"operation", iOperation}},
                            .specialisation = CodeErreur::erreurInattendue});
}

std::string base64(std::string_view iOctets) {
    // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, then a terminating
    // NUL, hence the + 1 that the resize below drops. The 51 bytes of a public key record need 4 *
    // 17 = 68 characters, so 69 are reserved.
    std::string oTexte(4 * ((iOctets.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(oTexte.data()),
                                  reinterpret_cast<const unsigned char*>(iOctets.data()), static_cast<int>(iOctets.size()));
    oTexte.resize(static_cast<std::size_t>(n));
    return oTexte;
}

// One length-prefixed field of the OpenSSH wire format.
std::string champ(std::string_view iValeur) {
    std::string oChamp;
    const auto taille = static_cast<std::uint32_t>(iValeur.size());
    // The length goes out as 4 bytes, most significant first: the 11 characters of "ssh-ed25519"
    // are preceded by 00 00 00 0b.
    for (int decalage = 24; decalage >= 0; decalage -= 8) oChamp += static_cast<char>((taille >> decalage) & 0xff);
    return oChamp += iValeur;
}

std::string clePubliqueOpenSSH(EVP_PKEY& iCle) {
    std::array<unsigned char, 32> brute{};
    std::size_t taille = brute.size();
    // taille goes in as the room available and comes back as the bytes written, so the second test
    // refuses a key that is not exactly 32 bytes long.
    if (EVP_PKEY_get_raw_public_key(&iCle, brute.data(), &taille) != 1 || taille != brute.size())
        echecOpenSSL("clé publique");
    const std::string_view vue(reinterpret_cast<const char*>(brute.data()), taille);
    // The encoded part is the type field (4 + 11 bytes) followed by the key field (4 + 32 bytes);
    // the last word is the free comment of the OpenSSH format.
    return std::string(kTypeCle) + " " + base64(champ(kTypeCle) + champ(vue)) + " olvex-sc-livraison\n";
}

CleEvp chargerClePrivee(const fs::path& iDossier) {
    const auto chemin = iDossier / kFichierCleLivraison;
    if (!fs::is_regular_file(chemin))
        throw ErreurConfiguration({.titre = "Clé de livraison introuvable",
                                   .details = "Le dossier du serveur central n'a pas de clé de signature des "
                                              "livraisons : lancez une fois « olvex-sc serveur » pour la créer.",
                                   .publiques = Json{{"dossier", iDossier.string()}},
                                   .specialisation = CodeErreur::fichierInexistant});
    const auto pem = lire(chemin);
    // The BIO reads pem in place without copying it, so pem must stay alive and unchanged until
    // the key has been parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    CleEvp oCle(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Other key types are refused here because signer counts on the fixed 64-byte signature of
    // Ed25519.
    if (!oCle || EVP_PKEY_get_id(oCle.get()) != EVP_PKEY_ED25519) echecOpenSSL("lecture de la clé privée");
    return oCle;
}

std::string signer(EVP_PKEY& iCle, std::string_view iDonnees) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> contexte(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string oSignature(64, '\0');
    std::size_t taille = oSignature.size();
    // No digest is named because Ed25519 hashes the message itself. It also signs in a single
    // call, with no update step, which is why the whole installer has to be in memory.
    if (!contexte || EVP_DigestSignInit(contexte.get(), nullptr, nullptr, nullptr, &iCle) != 1 ||
        EVP_DigestSign(contexte.get(), reinterpret_cast<unsigned char*>(oSignature.data()), &taille,
                       reinterpret_cast<const unsigned char*>(iDonnees.data()), iDonnees.size()) != 1 ||
        taille != oSignature.size())
        echecOpenSSL("signature");
    return oSignature;
}

std::string texteOctets(const std::vector<std::byte>& iOctets) {
    return {reinterpret_cast<const char*>(iOctets.data()), iOctets.size()};
}

// Reads six columns by name, so a query that feeds it must select them all. The signature is a
// binary column and is turned into a string of raw bytes, not text.
Livraison livraisonDepuis(const LigneSQL& iLigne) {
    return {.plateforme = iLigne.texte("plateforme"),
            .version = iLigne.texte("version"),
            .descriptif = iLigne.texte("descriptif"),
            .installateur = iLigne.texte("installateur"),
            .signature = texteOctets(iLigne.octets("signature")),
            .taille = iLigne.entier("taille")};
}

// The comparison is exact: "linux" is refused. publierVersion uses the accepted value as a folder
// name and as the key that agents' requests are matched against.
void assertPlateforme(const std::string& iPlateforme) {
    for (auto p : kPlateformes)
        if (p == iPlateforme) return;
    throw ErreurEntree({.titre = "Plateforme inconnue",
                        .details = "La plateforme doit être Windows, Linux ou Darwin.",
                        .publiques = Json{{"plateforme", iPlateforme}},
                        .specialisation = CodeErreur::argumentInvalide});
}

// Run before anything else uses the version, which becomes a folder name and is later given to
// decoderVersion.
void assertVersion(const std::string& iVersion) {
    if (!versionValide(iVersion))
        throw ErreurEntree({.titre = "Version invalide",
                            .details = "Une version s'écrit majeur.mineur.correctif.",
                            .publiques = Json{{"version", iVersion}},
                            .specialisation = CodeErreur::argumentInvalide});
}

}  // namespace

void assurerCleLivraison(const fs::path& iDossier) {
    const auto chemin = iDossier / kFichierCleLivraison;
    const auto cheminPublic = iDossier / kFichierClePubLivraison;
    // Both halves must be there. If either is missing a whole new pair is made and replaces the
    // one left, after which signatures made with the former key no longer match the public file.
    if (fs::is_regular_file(chemin) && fs::is_regular_file(cheminPublic)) return;
    CleEvp cle(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!cle) echecOpenSSL("génération");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), cle.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        echecOpenSSL("export de la clé privée");
    char* donnees = nullptr;
    // donnees points into the BIO's own buffer, so bio has to live until the private half has been
    // written.
    const auto taille = BIO_get_mem_data(bio.get(), &donnees);
    // Both halves under temporary names first: a private key is never left without its public half.
    const auto temporaire = iDossier / (std::string(kFichierCleLivraison) + ".tmp");
    const auto temporairePublic = iDossier / (std::string(kFichierClePubLivraison) + ".tmp");
    // Clears what an interrupted run may have left; removing an absent file is not an error.
    fs::remove(temporaire);
    fs::remove(temporairePublic);
    ecrirePrive(temporaire, std::string_view(donnees, static_cast<std::size_t>(taille)));
    ecrirePrive(temporairePublic, clePubliqueOpenSSH(*cle));
    // The public half takes its name first. In a folder that had no key, a stop between the two
    // renames leaves only the public file, so the next call finds the pair incomplete and makes a
    // new one.
    fs::rename(temporairePublic, cheminPublic);
    fs::rename(temporaire, chemin);
    TRACE_INFO("Clé de signature des livraisons créée dans le dossier du serveur central.");
}

Livraison publierVersion(MagasinSC& ioMagasin, const fs::path& iDossier, const std::string& iPlateforme,
                         const std::string& iVersion, const fs::path& iArchive, const std::string& iDescriptif) {
    assertPlateforme(iPlateforme);
    assertVersion(iVersion);
    if (!fs::is_regular_file(iArchive))
        throw ErreurEntree({.titre = "L'installateur à publier n'est pas un fichier",
                            .publiques = Json{{"archive", iArchive.string()}},
                            .specialisation = CodeErreur::fichierInexistant});
    auto& base = ioMagasin.base();
    auto connexion = base.connexion();
    // Tested before the key is loaded or a file written, so a refused publication leaves the
    // installer already in place untouched.
    if (!base.executeEtCharge("SELECT version FROM sc_livraison WHERE plateforme = ? AND version = ?",
                              {iPlateforme, iVersion})
             .empty())
        throw ErreurEntree({.titre = "Cette version est déjà publiée",
                            .details = "Une version publiée ne change plus : publiez une nouvelle version.",
                            .publiques = Json{{"plateforme", iPlateforme}, {"version", iVersion}},
                            .specialisation = CodeErreur::argumentInvalide});
    // Read once: the signature, the recorded size and the stored copy all come from these bytes,
    // even if the archive changes on disk meanwhile.
    const auto octets = lire(iArchive);
    auto cle = chargerClePrivee(iDossier);
    Livraison oLivraison{.plateforme = iPlateforme,
                         .version = iVersion,
                         .descriptif = iDescriptif,
                         .installateur = fs::path(kDossierLivraisons) / iPlateforme / iVersion / iArchive.filename(),
                         .signature = signer(*cle, octets),
                         .taille = static_cast<std::int64_t>(octets.size())};
    const auto destination = iDossier / oLivraison.installateur;
    fs::create_directories(destination.parent_path());
    // Written beside its destination so that the rename stays within one folder and the final name
    // appears only on a complete file.
    const auto temporaire = destination.string() + ".tmp";
    fs::remove(temporaire);
    ecrirePrive(temporaire, octets);
    fs::rename(temporaire, destination);
    const auto& signature = oLivraison.signature;
    // The row comes last: if the insertion fails, the copied file is not offered to agents, and a
    // new attempt replaces it. version_entiere is stored for sorting, since as text "1.10.0" would
    // come before "1.9.0".
    base.executeEtCharge(
        "INSERT INTO sc_livraison (plateforme, version, version_entiere, descriptif, installateur, signature, taille, "
        "date_publication) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {iPlateforme, iVersion, static_cast<std::int64_t>(versVersionEntiere(decoderVersion(iVersion))), iDescriptif,
         oLivraison.installateur.generic_string(),
         std::vector<std::byte>(reinterpret_cast<const std::byte*>(signature.data()),
                                reinterpret_cast<const std::byte*>(signature.data()) + signature.size()),
         oLivraison.taille, dateTexte()});
    TRACE_INFO("Version {} publiée pour {} ({} octets).", iVersion, iPlateforme, oLivraison.taille);
    return oLivraison;
}

// Empty when the platform has no release. An unknown platform gives the same result, as the name
// is not checked here.
std::optional<Livraison> derniereLivraison(MagasinSC& ioMagasin, const std::string& iPlateforme) {
    auto& base = ioMagasin.base();
    auto connexion = base.connexion();
    const auto lignes = base.executeEtCharge(
        "SELECT plateforme, version, descriptif, installateur, signature, taille FROM sc_livraison "
        "WHERE plateforme = ? ORDER BY version_entiere DESC LIMIT 1",
        {iPlateforme});
    if (lignes.empty()) return std::nullopt;
    return livraisonDepuis(lignes.front());
}

// The store is kept by reference and must outlive the service.
ServiceMiseAJour::ServiceMiseAJour(ServeurGenerique& ioServeur, MagasinSC& ioMagasin)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::miseAJour)), "POST", true, ioServeur,
                           std::string("schema_req_maj.json"), {TexteJeton(Role::cibleStockage)}, std::monostate{}),
      mMagasin(ioMagasin) {}

ResultatService ServiceMiseAJour::_executer(const Json& iRequete, const std::string&, const std::string&, const Json&,
                                            const Configuration&) {
    const auto actuelle = iRequete.at("version_actuelle").get<std::string>();
    // With no release for the platform, plusRecente below is false and the agent is answered as if
    // it were up to date.
    const auto derniere = derniereLivraison(mMagasin, iRequete.at("plateforme").get<std::string>());
    // An agent newer than every release (a development build) is told its own version.
    const bool plusRecente = derniere && versVersionEntiere(decoderVersion(derniere->version)) >
                                             versVersionEntiere(decoderVersion(actuelle));
    // A mere question is always answered in JSON: an agent at 1.4.0 with 1.5.0 published gets
    // "1.5.0" and its notes, while one already at 1.5.0 gets "1.5.0" and empty notes.
    if (!iRequete.at("telecharger").get<bool>())
        return Json{{"version_disponible", plusRecente ? derniere->version : actuelle},
                    {"descriptif", plusRecente ? derniere->descriptif : ""}};
    if (!plusRecente) return std::monostate{};
    // derniere is set here, since plusRecente requires it. The receiver splits the body at byte
    // 64: signature first, then installer. The path is resolved against the configuration folder,
    // which must therefore be the folder publierVersion was given.
    return reponseBinaire(derniere->signature + lire(Dossiers::configuration() / derniere->installateur));
}

}  // namespace olvex::sc
