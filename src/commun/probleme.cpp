#include "commun/probleme.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "commun/texte.hpp"

namespace olvex {
namespace {

// Both views point at string literals, which live as long as the program.
struct DescriptionType {
    std::string_view valeur;
    std::string_view affichage;
};

// The order must follow the TypeErreur enumerators: id and affichageHumain index this table by the
// enum's value, and infererType casts an index back. No identifier may be the prefix of a later
// one, or infererType would stop at the shorter.
constexpr std::array<DescriptionType, 7> kTypes{{
    {"vorlane/type-probleme/erreur-fatale", "Erreur fatale"},
    {"vorlane/type-probleme/erreur-entree", "Erreur de données d'entrée"},
    {"vorlane/type-probleme/erreur-securite", "Erreur de sécurité"},
    {"vorlane/type-probleme/erreur-traitement", "Erreur de traitement"},
    {"vorlane/type-probleme/erreur-serveur", "Erreur côté serveur"},
    {"vorlane/type-probleme/erreur-config", "Erreur de configuration"},
    {"vorlane/type-probleme/erreur-routine-non-recuperable", "Erreur non récupérable"},
}};

// Deeper stacks lose their outermost callers. After the two skipped frames, at most 46 remain.
constexpr int kProfondeurPile = 48;

std::vector<void*> capturerPile() {
    std::array<void*, kProfondeurPile> cadres{};
    // With 10 frames captured, 8 are kept; with 2 or fewer, nothing is skipped, so a very short
    // stack is not emptied.
    int n = ::backtrace(cadres.data(), kProfondeurPile);
    // The first two frames are this function and the error's constructor.
    int debut = n > 2 ? 2 : 0;
    return {cadres.begin() + debut, cadres.begin() + n};
}

// Replaces the mangled name and keeps the rest: "olvex(_Z3foov+0x1a)" becomes "olvex(foo()+0x1a)".
// Text that does not fit the pattern comes back unchanged.
std::string demeler(const std::string& iSymbole) {
    // backtrace_symbols gives "binary(mangled+offset) [address]".
    auto ouvre = iSymbole.find('(');
    // The search starts at the parenthesis so that a plus sign in the binary's path is not taken
    // for the offset.
    auto plus = iSymbole.find('+', ouvre == std::string::npos ? 0 : ouvre);
    // The last test covers a frame without a symbol name, as in "olvex(+0x1a)".
    if (ouvre == std::string::npos || plus == std::string::npos || plus == ouvre + 1) return iSymbole;
    std::string mangle = iSymbole.substr(ouvre + 1, plus - ouvre - 1);
    int statut = 0;
    // The demangler allocates its result with malloc, hence free as the deleter. A name that is
    // not mangled, such as a C function's, gives a non-zero status and the line stays as it was.
    std::unique_ptr<char, decltype(&std::free)> clair(abi::__cxa_demangle(mangle.c_str(), nullptr, nullptr, &statut),
                                                      &std::free);
    if (statut != 0 || !clair) return iSymbole;
    return iSymbole.substr(0, ouvre + 1) + clair.get() + iSymbole.substr(plus);
}

std::vector<std::string> formaterPile(const std::vector<void*>& iPile) {
    std::vector<std::string> oLignes;
    if (iPile.empty()) return oLignes;
    // backtrace_symbols returns one allocated block holding both the pointers and their strings,
    // so only the outer pointer is freed.
    std::unique_ptr<char*, decltype(&std::free)> symboles(
        ::backtrace_symbols(iPile.data(), static_cast<int>(iPile.size())), &std::free);
    // When that allocation fails the trace is simply empty, and the error can still be reported.
    if (!symboles) return oLignes;
    for (std::size_t i = 0; i < iPile.size(); ++i) oLignes.push_back(demeler(symboles.get()[i]));
    return oLignes;
}

// An unspecialised error gives an empty text, so its type is the root identifier alone.
std::string texteSpecialisation(const Specialisation& iSpecialisation) {
    if (const auto* code = std::get_if<CodeErreur>(&iSpecialisation)) return std::string(valeur(*code));
    if (const auto* texte = std::get_if<std::string>(&iSpecialisation)) return *texte;
    return {};
}

// The code named by a received problem type: the remainder after its root type.
std::optional<CodeErreur> codeDepuisType(std::string_view iType) {
    // The root found by prefix gives the length to cut; what follows it is looked up as a code. A
    // type with an unknown root has no code.
    auto racine = infererType(iType);
    if (!racine) return std::nullopt;
    return infererCode(iType.substr(id(*racine).size()));
}

Specialisation versSpecialisation(std::optional<CodeErreur> iCode) {
    if (iCode) return *iCode;
    return std::monostate{};
}

// Returns an empty text for a non-object, a missing key or a value that is not a string, so data
// received from elsewhere can be read without prior checks.
std::string texteJson(const Json& iValeur, std::string_view iCle) {
    if (!iValeur.is_object()) return {};
    auto it = iValeur.find(iCle);
    if (it == iValeur.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

// at throws for a value outside the table instead of reading past its end.
std::string_view id(TypeErreur iType) { return kTypes.at(static_cast<std::size_t>(iType)).valeur; }

std::string_view affichageHumain(TypeErreur iType) { return kTypes.at(static_cast<std::size_t>(iType)).affichage; }

// Error data may hold names read from disk, archives or peers, which need not be UTF-8; the error
// must still be written out, so such bytes become U+FFFD in it.
Json enUtf8(Json iValeur) {
    try {
        static_cast<void>(iValeur.dump(-1, ' ', false, Json::error_handler_t::strict));
        return iValeur;
    } catch (const Json::type_error&) {
        return Json::parse(iValeur.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

// Tests a prefix, not equality, because a type may carry a code after its root.
std::optional<TypeErreur> infererType(std::string_view iTexte) {
    for (std::size_t i = 0; i < kTypes.size(); ++i)
        if (iTexte.starts_with(kTypes[i].valeur)) return static_cast<TypeErreur>(i);
    return std::nullopt;
}

Probleme::Probleme(std::optional<int> iStatus, std::string_view iTitre, std::string_view iDetails,
                   TypeErreur iTypeRacine, const Specialisation& iSpecialisation, std::optional<std::string> iInstance,
                   const Json& iPubliques, const Json& iPrivees)
    : mPubliques(Json::object()),
      mPrivees(iPrivees.is_object() ? enUtf8(iPrivees) : Json::object()),
      mTypeRacine(iTypeRacine),
      mMessage(iDetails),
      mPile(capturerPile()) {
    mPubliques["status"] = iStatus ? Json(*iStatus) : Json(nullptr);
    mPubliques["title"] = iTitre;
    mPubliques["detail"] = iDetails;
    mPubliques["instance"] = iInstance ? Json(*iInstance) : Json(nullptr);
    mPubliques["type"] = std::string(id(iTypeRacine)) + texteSpecialisation(iSpecialisation);
    if (iPubliques.is_object())
        for (const auto& [cle, valeur] : iPubliques.items()) mPubliques[cle] = valeur;
    mPubliques = enUtf8(std::move(mPubliques));
}

// Gives no value for null, and also when a public field has replaced the status with something
// other than an integer.
std::optional<int> Probleme::accStatus() const {
    const auto& status = mPubliques.at("status");
    if (status.is_number_integer()) return status.get<int>();
    return std::nullopt;
}

std::string Probleme::accTitre() const { return texteJson(mPubliques, "title"); }
std::string Probleme::accDetails() const { return texteJson(mPubliques, "detail"); }
std::string Probleme::accType() const { return texteJson(mPubliques, "type"); }

// Copies the cause's message, and its formatted stack when it is a Probleme, so the original
// exception need not outlive this call.
void Probleme::definirCause(const std::exception& iCause) {
    mCause = iCause.what();
    if (const auto* probleme = dynamic_cast<const Probleme*>(&iCause)) mTraceCause = probleme->lignesTrace();
}

void Probleme::definirCause(const std::exception_ptr& iCause) {
    if (!iCause) return;
    try {
        // An exception_ptr can only be examined by rethrowing it. A null pointer leaves the cause
        // unset, and an exception outside the std::exception hierarchy gets a fixed text.
        std::rethrow_exception(iCause);
    } catch (const std::exception& e) {
        definirCause(e);
    } catch (...) {
        mCause = "exception inconnue";
    }
}

std::vector<std::string> Probleme::lignesTrace() const { return formaterPile(mPile); }

// Only the public fields enter the body; private fields, stack and cause stay out. An error
// without a status answers 500.
ReponseHttp Probleme::versReponse() const {
    ReponseHttp oReponse;
    oReponse.status = accStatus().value_or(500);
    oReponse.entetes.emplace_back("Content-type", "application/problem+json");
    oReponse.corps = Codec::encoder(mPubliques);
    return oReponse;
}

// Keeps only the fields named in kChampsRfc7807, so extra public fields are dropped and missing
// ones are skipped.
Json Probleme::versDictRFC7807() const {
    Json oDict = Json::object();
    for (auto cle : kChampsRfc7807) {
        auto it = mPubliques.find(cle);
        if (it != mPubliques.end()) oDict[std::string(cle)] = *it;
    }
    return oDict;
}

Json Probleme::versDict(bool iAvecTrace) const {
    Json oDict = mPubliques;
    for (const auto& [cle, valeur] : mPrivees.items()) oDict[cle] = valeur;
    if (iAvecTrace) oDict["trace"] = lignesTrace();
    if (mCause) {
        oDict["cause"] = enUtf8(Json(*mCause));
        if (iAvecTrace) oDict["trace_cause"] = mTraceCause;
    }
    return oDict;
}

std::string Probleme::versJson(bool iAvecTrace) const { return Codec::encoder(versDict(iAvecTrace)); }

std::string Probleme::versTexte() const { return Codec::encoder_humain(versDict(true)); }

std::string Probleme::versLog() const {
    std::ostringstream oRapport;
    // The dictionary is requested without its trace because the stack lines are written one by one
    // below.
    oRapport << nomClasse() << ": " << mMessage << '\n' << Codec::encoder_humain(versDict(false)) << "\nPile :\n";
    for (const auto& ligne : lignesTrace()) oRapport << "  " << ligne << '\n';
    if (mCause) {
        oRapport << "Cause : " << *mCause << '\n';
        for (const auto& ligne : mTraceCause) oRapport << "  " << ligne << '\n';
    }
    return oRapport.str();
}

// Compares only the end of the type, so the same code matches whatever the root type.
bool Probleme::correspondAuCode(CodeErreur iCode) const { return accType().ends_with(valeur(iCode)); }

ErreurServeur::ErreurServeur(const InfosProbleme& iInfos, int iStatus)
    : Probleme(iStatus, iInfos.titre, iInfos.details, TypeErreur::erreurServeur, iInfos.specialisation, std::nullopt,
               iInfos.publiques, iInfos.privees) {}

std::string versRaison(const ErreurFataleWebsocket& iErreur) {
    return iErreur.accTitre() + ". " + iErreur.accDetails();
}

ErreurDurantAppelJrpc::ErreurDurantAppelJrpc(const Json& iErreurJrpc, const Json& iPubliques, const Json& iPrivees,
                                             const Specialisation& iSpecialisation)
    : Probleme(500, "Une erreur distante a eu lieu lors de l'appel JRpc", "", TypeErreur::erreurTraitement,
               iSpecialisation, std::nullopt, iPubliques, iPrivees) {
    // Written after the base constructor so that the raw error wins over a private field of the
    // same name.
    mPrivees["erreur_jrpc"] = iErreurJrpc;
}

// The remote "data" object becomes the private fields, so it can be traced without entering an
// HTTP response. Its type yields the code, which lets callers test a remote error with
// correspondAuCode like a local one. Missing or malformed data counts as an empty object.
ErreurDurantAppelJrpc ErreurDurantAppelJrpc::depuisErrJrpc(const Json& iErreur) {
    const Json donnees = iErreur.is_object() && iErreur.contains("data") && iErreur.at("data").is_object()
        ? iErreur.at("data")
        : Json::object();
    return ErreurDurantAppelJrpc(iErreur, Json::object(), donnees,
                                 versSpecialisation(codeDepuisType(texteJson(donnees, "type"))));
}

ErreurStopTraitement::ErreurStopTraitement(const Json& iPrivees, std::string_view iDetails)
    : ErreurTraitement(500, "Arrêt de la tâche demandé", iDetails, TypeErreur::erreurTraitement,
                       CodeErreur::arretTacheServeurDemande, std::nullopt, Json::object(), iPrivees) {}

ErreurTraitementJrpc::ErreurTraitementJrpc(std::string_view iIdInstance, const Json& iIdRequete, int iCodeJrpc,
                                           const InfosProbleme& iInfos)
    : ErreurTraitement(500, iInfos.titre, iInfos.details, TypeErreur::erreurTraitement, iInfos.specialisation,
                       std::nullopt, iInfos.publiques, iInfos.privees) {
    // These three fields are set after the base constructor because the given public and private
    // fields may already hold the same keys. An error rebuilt from another one would otherwise
    // keep the instance of its source.
    mPrivees["id_req_jrpc"] = iIdRequete;
    mPrivees["code_err_jrpc"] = iCodeJrpc;
    mPubliques["instance"] = iIdInstance;
}

// The private fields supply only the code and request id; "data" holds the public fields alone.
// Both keys are set by the constructor, so at finds them.
std::string ErreurTraitementJrpc::versRepJRPC() const {
    Json oReponse = Json::object();
    oReponse["jsonrpc"] = "2.0";
    oReponse["error"] = Json{{"code", mPrivees.at("code_err_jrpc")},
                             {"message", mPubliques.at("title")},
                             {"data", mPubliques}};
    oReponse["id"] = mPrivees.at("id_req_jrpc");
    return Codec::encoder(oReponse);
}

// Rethrows an error as the reply to one request, keeping its fields and code and adding the method
// called. A request without an id or method gives null for it.
void ErreurTraitementJrpc::raiseDepuisProbleme(std::string_view iIdConnexion, const Json& iRequete,
                                               const Probleme& iErreur) {
    Json publiques = iErreur.accPubliques();
    publiques["methode"] = iRequete.value("method", Json(nullptr));
    ErreurTraitementJrpc oErreur(iIdConnexion, iRequete.value("id", Json(nullptr)), 1,
                                 {.titre = iErreur.accTitre(),
                                  .details = iErreur.accDetails(),
                                  .publiques = publiques,
                                  .privees = iErreur.accPrivees(),
                                  .specialisation = versSpecialisation(codeDepuisType(iErreur.accType()))});
    // The cause is attached before the throw, so the source's own stack travels with the new
    // error.
    oErreur.definirCause(iErreur);
    throw oErreur;
}

// The exception's text goes to the private fields and the cause, so the reply sent to the peer
// carries only the generic title and code.
void ErreurTraitementJrpc::raiseDepuisException(std::string_view iIdConnexion, const Json& iRequete,
                                                const std::exception& iErreur) {
    ErreurTraitementJrpc oErreur(
        iIdConnexion, iRequete.value("id", Json(nullptr)), 1,
        {.titre = "Une erreur générique est survenue pendant le traitement d'un message websocket.",
         .privees = Json{{"exception_source", iErreur.what()}},
         .specialisation = CodeErreur::wsErreurGeneriquePendantTraitementMessage});
    oErreur.definirCause(iErreur);
    throw oErreur;
}

// The external service's code is kept apart from the error's own specialisation, which is the one
// that forms the type and that correspondAuCode tests.
ErreurAppelExterne::ErreurAppelExterne(const InfosProbleme& iInfos, std::optional<CodeErreur> iCodeExterne,
                                       std::optional<ReponseHttp> iReponse)
    : ErreurTraitement(iInfos), mCodeExterne(iCodeExterne), mReponse(std::move(iReponse)) {}

OptionsIncompatibles::OptionsIncompatibles(const Json& iOptions)
    : ErreurTraitement({.titre = "Utilisation d'options incompatibles",
                        .privees = iOptions,
                        .specialisation = CodeErreur::optionsIncompatibles}) {}

// The requested and permitted roles are private, so a refusal does not reveal them in the HTTP
// response. The last argument is ignored.
ErreurRoleNonAutorise::ErreurRoleNonAutorise(std::string_view iRoleRequete, const Json& iRolesAutorises,
                                             std::string_view)
    : ErreurSecurite({.titre = "Rôle non authorisé à réaliser cette action",
                      .privees = Json{{"role_requete", iRoleRequete}, {"roles_autorises", iRolesAutorises}},
                      .specialisation = CodeErreur::authRoleNonAutorise}) {}

ErreurIdentiteInconnue::ErreurIdentiteInconnue(std::string_view iId, std::string_view iRole, std::string_view)
    : ErreurSecurite({.titre = "Identifiant invalide",
                      .privees = Json{{"id", iId}, {"role", iRole}},
                      .specialisation = CodeErreur::authIdentifiantInvalide}) {}

namespace {
// The title is only a default, while the code is imposed: a caller's own title survives, but its
// specialisation is replaced. The parameter is a copy, so the caller's structure does not change.
InfosProbleme avecTitreEtCode(InfosProbleme iInfos, std::string_view iTitre, CodeErreur iCode) {
    if (iInfos.titre.empty()) iInfos.titre = iTitre;
    iInfos.specialisation = iCode;
    return iInfos;
}
}  // namespace

ErreurValidationJeton::ErreurValidationJeton(std::string_view, const InfosProbleme& iInfos)
    : ErreurSecurite(avecTitreEtCode(iInfos, "Echec de la validation du jeton", CodeErreur::authJetonInvalide)) {}

ErreurDestinataireInvalide::ErreurDestinataireInvalide(std::string_view, const InfosProbleme& iInfos)
    : ErreurSecurite(avecTitreEtCode(iInfos, "Destinataire invalide", CodeErreur::authDestinataireInvalide)) {}

ErreurJetonExpire::ErreurJetonExpire(std::string_view, const InfosProbleme& iInfos)
    : ErreurSecurite(avecTitreEtCode(iInfos, "Jeton expiré", CodeErreur::authJetonExpire)) {
    // Records the current time in seconds since the Unix epoch, as a private field, to show what
    // the clock said when the token was refused.
    mPrivees["maintenant"] =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ErreurMauvaisAlgorithme::ErreurMauvaisAlgorithme(std::string_view)
    : ErreurSecurite({.titre = "L'algorithme demandé par le jeton n'est pas supporté.",
                      .details = "L'algorithme demandé par le jeton n'est pas supporté.",
                      .specialisation = CodeErreur::authJetonAlgorithmeNonAutorise}) {}

// An unknown instance is recorded as null, so the key is present either way.
FermetureSocketWS::FermetureSocketWS(std::string_view iInterlocuteur, std::optional<std::string> iInstanceId)
    : ErreurTraitement({.titre = "Fermeture du socket",
                        .details = "Le socket a été fermé pendant le traitement de cette requête",
                        .privees = Json{{"interlocuteur", iInterlocuteur},
                                        {"instance_id", iInstanceId ? Json(*iInstanceId) : Json(nullptr)}},
                        .specialisation = CodeErreur::wsFermetureSocket}) {}

DestinataireWSNonConnecte::DestinataireWSNonConnecte(std::string_view iDestinataire, std::string_view iMethode,
                                                     const Json& iParams)
    : ErreurTraitement(
          {.titre = "Destinataire non connecté",
           .details = "Impossible de joindre le destinataire demandé car il n'est pas connecté.",
           .privees = Json{{"destinataire", iDestinataire}, {"methode", iMethode}, {"params", iParams}},
           .specialisation = CodeErreur::wsDestinataireNonConnecte}) {}

// Header names are compared without regard to case, and the first match wins. An absent header and
// an empty one both give an empty text.
std::string ReponseHttp::entete(std::string_view iNom) const {
    for (const auto& [nom, valeur] : entetes)
        if (egalSansCasse(nom, iNom)) return valeur;
    return {};
}

}  // namespace olvex
