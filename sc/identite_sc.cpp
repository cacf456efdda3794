/*
 * Creates the server's identity once and reloads it on later runs. Creation checks its input,
 * generates three key pairs, writes the authority's and the HTTPS keys and certificates to the
 * data folder, then records the signing pair and the settings in the store. Loading gathers the
 * same parts from those two places. Both functions test the stored identifier first: creation
 * refuses when it is there, loading when it is missing.
 */
#include "identite_sc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "commun/descripteur.hpp"
#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "commun/traces.hpp"
#include "crypto/certificats.hpp"
#include "crypto/cles_ecdsa.hpp"
#include "crypto/registre_signatures.hpp"
#include "reseau/serveur_requete.hpp"

namespace olvex::sc {
namespace {

// Both functions look the identity up under this key. Renaming it would make an existing folder
// read as uninitialised.
constexpr std::string_view kCleIdSC = "sc.idSC";
constexpr std::string_view kCleHote = "sc.hote";
constexpr std::string_view kClePort = "sc.port";
constexpr std::string_view kFichierCertAC = "ac.pem";
constexpr std::string_view kFichierCleAC = "ac.key";
constexpr std::string_view kFichierCertHttps = "https.pem";
constexpr std::string_view kFichierCleHttps = "https.key";
// The authority must outlive the certificates it signs: 3650 days against 825 for the HTTPS one.
constexpr int kJoursAC = 3650;
constexpr int kJoursHttps = 825;

// Takes the error number as an argument because a cleanup call such as close() may overwrite errno
// first.
[[noreturn]] void echecFichier(const std::filesystem::path& iChemin, int iErrno) {
    throw ErreurConfiguration({.titre = "Fichier du serveur inaccessible",
                               .privees = Json{{"chemin", iChemin.string()}, {"erreur", std::strerror(iErrno)}},
                               .specialisation = CodeErreur::fichierNonAccessible});
}

}  // namespace

void ecrirePrive(const std::filesystem::path& iChemin, std::string_view iContenu) {
    // O_EXCL makes the call fail on an existing path, so a key already in place is never
    // overwritten. The mode applies from creation, which leaves no moment when others could open
    // the file.
    const int fd = ::open(iChemin.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) echecFichier(iChemin, errno);
    // ecrireTout returns the error number, 0 for success; it is kept across the close() below.
    if (const int erreur = ecrireTout(fd, iContenu); erreur != 0) {
        ::close(fd);
        echecFichier(iChemin, erreur);
    }
    // The process's mask can only remove bits from the mode given to open(), so fchmod sets it
    // exactly. The result of close() counts too: some file systems report a failed write only
    // then.
    if (::fchmod(fd, 0600) != 0 || ::close(fd) != 0) echecFichier(iChemin, errno);
}

std::string lire(const std::filesystem::path& iChemin) {
    std::ifstream fichier(iChemin, std::ios::binary);
    if (!fichier) echecFichier(iChemin, ENOENT);
    std::ostringstream oContenu;
    // An empty file gives an empty string, not an error.
    oContenu << fichier.rdbuf();
    return oContenu.str();
}

namespace {

// A DNS name or a dotted address: it becomes the certificate's name and the agents' URL.
bool hoteValide(const std::string& iHote) {
    if (iHote.empty() || iHote.size() > 253 || iHote.front() == '.' || iHote.front() == '-') return false;
    for (char c : iHote)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    return true;
}

}  // namespace

std::string IdentiteSC::url() const { return "https://" + hote + ":" + std::to_string(port); }

IdentiteSC creerIdentite(MagasinSC& ioMagasin, const std::filesystem::path& iDossier, const std::string& iHote,
                         std::uint16_t iPort) {
    auto& base = ioMagasin.base();
    if (base.lireCV(kCleIdSC))
        throw ErreurEntree({.titre = "Ce dossier contient déjà un serveur central initialisé",
                            .publiques = Json{{"dossier", iDossier.string()}},
                            .specialisation = CodeErreur::argumentInvalide});
    // The port is an unsigned 16-bit number, so 0 is its one value outside 1 to 65535.
    if (!hoteValide(iHote) || iPort == 0)
        throw ErreurEntree({.titre = "Nom d'hôte ou port invalide",
                            .details = "Le nom d'hôte ne peut contenir que des lettres, chiffres, points et tirets ; "
                                       "le port doit être compris entre 1 et 65535.",
                            .publiques = Json{{"hote", iHote}, {"port", iPort}},
                            .specialisation = CodeErreur::argumentInvalide});

    IdentiteSC oIdentite{.idSC = "sc-" + uuidAleatoire(), .hote = iHote, .port = iPort};
    // The authority's pair comes first: its private key signs the HTTPS certificate below.
    const auto coupleAC = genererCleAsymetrique();
    oIdentite.certAC = Certificats::racine(coupleAC.privee, kJoursAC);
    oIdentite.cleAC = coupleAC.privee;
    const auto coupleHttps = genererCleAsymetrique();
    oIdentite.certHttps =
        Certificats::feuilleCible(coupleHttps.publique, iHote, coupleAC.privee, kJoursHttps, oIdentite.certAC);
    oIdentite.cleHttps = coupleHttps.privee;
    const auto coupleAutorite = genererCleAsymetrique();
    oIdentite.clePrivee = coupleAutorite.privee;
    oIdentite.clePublique = coupleAutorite.publique;

    // The files come before the store's records. Those left by an attempt that stopped halfway
    // make the next one fail here instead of being replaced.
    ecrirePrive(iDossier / kFichierCleAC, coupleAC.privee);
    ecrirePrive(iDossier / kFichierCertAC, oIdentite.certAC);
    ecrirePrive(iDossier / kFichierCleHttps, oIdentite.cleHttps);
    ecrirePrive(iDossier / kFichierCertHttps, oIdentite.certHttps);

    auto connexion = base.connexion();
    // The authority's private key stays in the data folder; its public half is shared.
    RegistreSignatures registre(base, ioMagasin.basePrivee());
    // chargerIdentite finds the pair again by this identifier and role, so both must match there.
    registre.enregisterCoupleSignature(oIdentite.idSC, TexteJeton(Role::authoriteStockage), coupleAutorite.privee,
                                       coupleAutorite.publique);
    registre.enregistrerCert(PerformateursSM::AC, TexteJeton(Role::authoriteStockage), oIdentite.certAC);
    base.enregistrerCV(kCleHote, iHote);
    base.enregistrerCV(kClePort, std::to_string(iPort));
    // Written last: its presence means the identity is complete.
    base.enregistrerCV(kCleIdSC, oIdentite.idSC);
    TRACE_INFO("Identité du serveur central créée : {}", oIdentite.idSC);
    return oIdentite;
}

IdentiteSC chargerIdentite(MagasinSC& ioMagasin, const std::filesystem::path& iDossier) {
    auto& base = ioMagasin.base();
    const auto idSC = base.lireCV(kCleIdSC);
    if (!idSC)
        throw ErreurConfiguration({.titre = "Le serveur central n'est pas initialisé",
                                   .details = "Lancez d'abord « olvex-sc init ».",
                                   .publiques = Json{{"dossier", iDossier.string()}},
                                   .specialisation = CodeErreur::dossierNonInitialise});
    // creerIdentite writes host and port before the identifier, so a complete identity has them.
    // The fallbacks give an empty host and port 0.
    IdentiteSC oIdentite{.idSC = *idSC,
                         .hote = base.lireCV(kCleHote).value_or(""),
                         .port = static_cast<std::uint16_t>(std::stoi(base.lireCV(kClePort).value_or("0")))};
    oIdentite.certAC = lire(iDossier / kFichierCertAC);
    oIdentite.cleAC = lire(iDossier / kFichierCleAC);
    oIdentite.certHttps = lire(iDossier / kFichierCertHttps);
    oIdentite.cleHttps = lire(iDossier / kFichierCleHttps);
    RegistreSignatures registre(base, ioMagasin.basePrivee());
    oIdentite.clePrivee = registre.assertClePrive(oIdentite.idSC, TexteJeton(Role::authoriteStockage));
    // A public key missing from the registry gives an empty string here.
    oIdentite.clePublique = registre.accClePublique(oIdentite.idSC, TexteJeton(Role::authoriteStockage)).value_or("");
    return oIdentite;
}

}  // namespace olvex::sc
