/*
 * Issues the codes with which an agent joins an account, and writes a code to an
 * auto-configuration file. Issuing signs a token for a freshly drawn agent identifier, records it
 * in the store with its expiry, then registers the server's public key under the account. The file
 * holds only the token, which itself names the agent and the server's URL.
 */
#include "code_liaison.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "commun/probleme.hpp"
#include "commun/role.hpp"
#include "commun/traces.hpp"
#include "crypto/jeton.hpp"
#include "crypto/registre_signatures.hpp"
#include "reseau/routes.hpp"
#include "reseau/serveur_requete.hpp"

namespace olvex::sc {

CodeLiaison emettreCodeLiaison(MagasinSC& ioMagasin, const IdentiteSC& iIdentite, const std::string& iCompte,
                               std::int64_t iValidite, const std::optional<Json>& iParametresPartage) {
    // Both argument checks come before the store is touched, so refused input leaves no code
    // behind.
    if (iValidite <= 0)
        throw ErreurEntree({.titre = "La validité d'un code de liaison doit être positive",
                            .publiques = Json{{"validite", iValidite}},
                            .specialisation = CodeErreur::argumentInvalide});
    if (iParametresPartage && !iParametresPartage->is_object())
        throw ErreurEntree({.titre = "Les paramètres de partage doivent être un objet JSON",
                            .specialisation = CodeErreur::argumentInvalide});
    // The caller may give a name; from here on compte.id alone is used, so the token, the record
    // and the registry agree.
    const auto compte = ioMagasin.assertCompte(iCompte);
    CodeLiaison oCode{.idAgent = uuidAleatoire()};
    // The account is the issuer but the server's private key signs, which is why the server's
    // public key is registered under the account below.
    oCode.jeton = construireJeton(
        iIdentite.clePrivee, TexteJeton(compte.id), TexteJeton(Role::utilisateur), DestinataireJeton(iIdentite.idSC),
        ressourcesJeton({AccesServeurCentral::enregistrerCleUt, AccesServeurCentral::lierAgent,
                         AccesServeurCentral::obtenirClesPubliques}),
        iValidite, Json{{std::string(CleJetons::delegue), oCode.idAgent}, {std::string(CleJetons::urlIlot), iIdentite.url()}});
    // Whole seconds since the epoch: a validity of 3600 issued at 1700000000 expires at
    // 1700003600.
    const auto expiration =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count() + iValidite;
    // An empty object is still passed as text, and so stays distinct from absent parameters.
    ioMagasin.enregistrerCodeLiaison(oCode.idAgent, compte.id, expiration,
                                     iParametresPartage ? std::optional(Codec::encoder(*iParametresPartage))
                                                        : std::nullopt);
    // The account's codes are checked like any token: by the key registered for their issuer.
    RegistreSignatures(ioMagasin.base())
        .enregisterCoupleSignature(compte.id, TexteJeton(Role::utilisateur), std::nullopt, iIdentite.clePublique);
    TRACE_INFO("Code de liaison émis pour le compte {} (agent {}).", compte.id, oCode.idAgent);
    return oCode;
}

void ecrireAutoconfiguration(const std::filesystem::path& iChemin, const CodeLiaison& iCode) {
    const auto texte = Codec::encoder_humain(Json{{"type", "jeton_utilisateur"}, {"meta", Json{{"jeton", iCode.jeton}}}});
    const int fd = ::open(iChemin.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    bool oOk = fd >= 0;
    // A write may take only part of the text: if 300 of 500 bytes go first, the next call starts
    // at 300 with 200 left. An interrupted call is repeated from the same place.
    for (std::size_t ecrit = 0; oOk && ecrit < texte.size();) {
        const auto n = ::write(fd, texte.data() + ecrit, texte.size() - ecrit);
        if (n < 0 && errno == EINTR) continue;
        oOk = n >= 0;
        if (oOk) ecrit += static_cast<std::size_t>(n);
    }
    // Saved now because close may overwrite the errno of a failed open or write.
    const int erreur = errno;
    // Some file systems report a failed write only on closing, so this counts as a failure too.
    if (fd >= 0 && ::close(fd) != 0) oOk = false;
    if (!oOk)
        throw ErreurConfiguration({.titre = "Impossible d'écrire le fichier d'autoconfiguration",
                                   .privees = Json{{"chemin", iChemin.string()}, {"erreur", std::strerror(erreur)}},
                                   .specialisation = CodeErreur::ecritureDossier});
}

}  // namespace olvex::sc
