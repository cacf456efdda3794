/*
 * Gathers a failure's optional status, title, detail, root type and specialisation in one
 * exception object, which can be turned into an HTTP response, an RFC 7807 dictionary, JSON, text
 * or a log line. `Probleme` holds the data and the conversions. Derived classes mostly choose the
 * status, root type and constructor arguments, and report their own name through `nomClasse`.
 * Callers fill an `InfosProbleme` for the general classes, while the specific ones take the facts
 * of their case. The class hierarchy decides which handler catches an error, and the root type
 * classifies it independently of that hierarchy.
 */
#pragma once
// The error model: every failure the system reports is a `Probleme`.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commun/codec.hpp"
#include "commun/codes_erreur.hpp"
#include "commun/reponse_http.hpp"

namespace olvex {

// Several classes may share one root type: `ErreurTraitement`, `ErreurFataleWebsocket` and
// `ErreurSQL` all carry `erreurTraitement`. A new value also needs a text in both `id` and
// `affichageHumain`.
enum class TypeErreur {
    erreurFatale,
    erreurEntree,
    erreurSecurite,
    erreurTraitement,
    erreurServeur,
    erreurConfiguration,
    erreurRoutineNonRecuperable,
};

std::string_view id(TypeErreur iType);
std::string_view affichageHumain(TypeErreur iType);
// The first root type whose value prefixes the text.
std::optional<TypeErreur> infererType(std::string_view iTexte);

// The five standard members of an RFC 7807 problem document; other keys in such a document are
// extension members.
inline constexpr std::string_view kChampsRfc7807[] = {"status", "title", "detail", "instance", "type"};

// What refines a root type: a catalogued code, a free text, or nothing.
using Specialisation = std::variant<std::monostate, CodeErreur, std::string>;

// The named arguments of the general error classes.
struct InfosProbleme {
    std::string titre;
    std::string details;
    // Both dictionaries start as empty objects, not JSON null, so an error raised without extra
    // data still has objects here.
    Json publiques = Json::object();
    Json privees = Json::object();
    // Left out, this holds `std::monostate`, the variant's first alternative, which means no
    // refinement.
    Specialisation specialisation;
};

// Catch it by reference: copying a derived error into a plain `Probleme` cuts off the derived
// part, and `nomClasse` then answers "Probleme".
class Probleme : public std::exception {
public:
    ~Probleme() override = default;

    // Hands out a message that is already stored, because composing one here could throw inside a
    // `noexcept` method. The pointer is good only while this object lives.
    const char* what() const noexcept override { return mMessage.c_str(); }
    // A derived class that doesn't override this reports its parent's name.
    virtual std::string_view nomClasse() const { return "Probleme"; }

    TypeErreur accTypeRacine() const { return mTypeRacine; }
    const Json& accPubliques() const { return mPubliques; }
    const Json& accPrivees() const { return mPrivees; }
    // Optional because a problem can be built without a status, as `ErreurFatale` is; callers must
    // handle the empty case.
    std::optional<int> accStatus() const;
    std::string accTitre() const;
    std::string accDetails() const;
    std::string accType() const;

    // Records the failure this error was raised from.
    void definirCause(const std::exception_ptr& iCause);
    // For callers that caught the cause by reference. The pointer overload also accepts a
    // `std::current_exception()` that doesn't derive from `std::exception`.
    void definirCause(const std::exception& iCause);

    ReponseHttp versReponse() const;
    Json versDictRFC7807() const;
    // The trace is off by default, so a caller has to ask for it explicitly.
    Json versDict(bool iAvecTrace = false) const;
    std::string versJson(bool iAvecTrace = false) const;
    std::string versTexte() const;
    std::string versLog() const;
    bool correspondAuCode(CodeErreur iCode) const;

    std::vector<std::string> lignesTrace() const;

protected:
    // Protected, so that a problem is always raised as one of the derived classes, which supply
    // the status and the root type.
    Probleme(std::optional<int> iStatus, std::string_view iTitre, std::string_view iDetails, TypeErreur iTypeRacine,
             const Specialisation& iSpecialisation, std::optional<std::string> iInstance, const Json& iPubliques,
             const Json& iPrivees);

    // Protected rather than private because derived classes read them, as `accErreurJrpc` does
    // with `mPrivees`.
    Json mPubliques;
    Json mPrivees;

private:
    TypeErreur mTypeRacine;
    std::string mMessage;
    std::vector<void*> mPile;
    // The cause is kept as text, not as an exception object, so this error doesn't prolong the
    // life of the one that led to it.
    std::optional<std::string> mCause;
    std::vector<std::string> mTraceCause;
};

// Declares a general error class: fixed status and root type, named arguments.
#define OLVEX_PROBLEME_GENERAL(Classe, Base, Status, Racine)                                              \
    class Classe : public Base {                                                                          \
    public:                                                                                               \
        explicit Classe(const InfosProbleme& iInfos = {})                                                 \
            : Base(Status, iInfos.titre, iInfos.details, TypeErreur::Racine, iInfos.specialisation,       \
                   std::nullopt, iInfos.publiques, iInfos.privees) {}                                     \
        std::string_view nomClasse() const override { return #Classe; }                                   \
                                                                                                          \
    protected:                                                                                            \
        using Base::Base;                                                                                 \
    }

// Written out instead of generated because the macro fixes the status, whereas here the caller may
// pass one; 500 is only the default.
class ErreurServeur : public Probleme {
public:
    explicit ErreurServeur(const InfosProbleme& iInfos = {}, int iStatus = 500);
    std::string_view nomClasse() const override { return "ErreurServeur"; }
};

// `using Base::Base` passes the eight-argument constructor down the hierarchy. That lets
// `ErreurSQL`, two levels below `Probleme`, hand its status and root type to `ErreurTraitement`.
// The inherited constructor stays protected, as it is in `Probleme`.
OLVEX_PROBLEME_GENERAL(ErreurTraitement, Probleme, 500, erreurTraitement);
// Derives straight from `Probleme`, so a handler for `ErreurTraitement` doesn't catch it although
// both have the same root type.
OLVEX_PROBLEME_GENERAL(ErreurFataleWebsocket, Probleme, 500, erreurTraitement);
OLVEX_PROBLEME_GENERAL(ErreurConfiguration, Probleme, 500, erreurConfiguration);
OLVEX_PROBLEME_GENERAL(ErreurEntree, Probleme, 400, erreurEntree);
OLVEX_PROBLEME_GENERAL(ErreurRoutineNonRecuperable, Probleme, 400, erreurRoutineNonRecuperable);
OLVEX_PROBLEME_GENERAL(ErreurSecurite, Probleme, 403, erreurSecurite);
OLVEX_PROBLEME_GENERAL(ErreurFatale, Probleme, std::nullopt, erreurFatale);
OLVEX_PROBLEME_GENERAL(ErreurRenouvUpnp, ErreurConfiguration, 500, erreurConfiguration);
OLVEX_PROBLEME_GENERAL(ErreurSQL, ErreurTraitement, 500, erreurTraitement);

#undef OLVEX_PROBLEME_GENERAL

// "<title>. <detail>": the reason of the WebSocket close this error causes.
std::string versRaison(const ErreurFataleWebsocket& iErreur);

class ErreurDurantAppelJrpc : public Probleme {
public:
    ErreurDurantAppelJrpc(const Json& iErreurJrpc, const Json& iPubliques = Json::object(),
                          const Json& iPrivees = Json::object(), const Specialisation& iSpecialisation = {});
    std::string_view nomClasse() const override { return "ErreurDurantAppelJrpc"; }
    // The reference points into `mPrivees`, so it must not outlive the error, and the key has to
    // be present when this is called.
    const Json& accErreurJrpc() const { return mPrivees.at("erreur_jrpc"); }

    // Rebuilds the error a peer reported in a JSON-RPC response's "error" member.
    static ErreurDurantAppelJrpc depuisErrJrpc(const Json& iErreur);
};

// Being an `ErreurTraitement`, it needs its own catch clause placed before a handler for that
// base, or the base handler takes it.
class ErreurStopTraitement : public ErreurTraitement {
public:
    explicit ErreurStopTraitement(const Json& iPrivees = Json::object(), std::string_view iDetails = "");
    std::string_view nomClasse() const override { return "ErreurStopTraitement"; }
};

// Ties an error to one JSON-RPC request. The class adds no fields, so whatever `versRepJRPC` needs
// for the reply must travel in the data held by the base.
class ErreurTraitementJrpc : public ErreurTraitement {
public:
    ErreurTraitementJrpc(std::string_view iIdInstance, const Json& iIdRequete, int iCodeJrpc,
                         const InfosProbleme& iInfos);
    std::string_view nomClasse() const override { return "ErreurTraitementJrpc"; }

    std::string versRepJRPC() const;

    // Leaves by throwing, so a catch block that ends with this call needs no return after it.
    [[noreturn]] static void raiseDepuisProbleme(std::string_view iIdConnexion, const Json& iRequete,
                                                 const Probleme& iErreur);
    [[noreturn]] static void raiseDepuisException(std::string_view iIdConnexion, const Json& iRequete,
                                                  const std::exception& iErreur);
};

class ErreurAppelExterne : public ErreurTraitement {
public:
    // Neither optional has a default: a caller without an external code or a response must say so
    // with `std::nullopt`.
    ErreurAppelExterne(const InfosProbleme& iInfos, std::optional<CodeErreur> iCodeExterne,
                       std::optional<ReponseHttp> iReponse);
    std::string_view nomClasse() const override { return "ErreurAppelExterne"; }
    std::optional<CodeErreur> accCodeExterne() const { return mCodeExterne; }
    const std::optional<ReponseHttp>& accReponse() const { return mReponse; }

private:
    std::optional<CodeErreur> mCodeExterne;
    std::optional<ReponseHttp> mReponse;
};

class OptionsIncompatibles : public ErreurTraitement {
public:
    explicit OptionsIncompatibles(const Json& iOptions);
    std::string_view nomClasse() const override { return "OptionsIncompatibles"; }
};

// The security errors receive the offending token and never keep it.
class ErreurRoleNonAutorise : public ErreurSecurite {
public:
    ErreurRoleNonAutorise(std::string_view iRoleRequete, const Json& iRolesAutorises, std::string_view iJeton);
    std::string_view nomClasse() const override { return "ErreurRoleNonAutorise"; }
};

class ErreurIdentiteInconnue : public ErreurSecurite {
public:
    ErreurIdentiteInconnue(std::string_view iId, std::string_view iRole, std::string_view iJeton);
    std::string_view nomClasse() const override { return "ErreurIdentiteInconnue"; }
};

class ErreurValidationJeton : public ErreurSecurite {
public:
    explicit ErreurValidationJeton(std::string_view iJeton, const InfosProbleme& iInfos = {});
    std::string_view nomClasse() const override { return "ErreurValidationJeton"; }
};

class ErreurDestinataireInvalide : public ErreurSecurite {
public:
    explicit ErreurDestinataireInvalide(std::string_view iJeton, const InfosProbleme& iInfos = {});
    std::string_view nomClasse() const override { return "ErreurDestinataireInvalide"; }
};

class ErreurJetonExpire : public ErreurSecurite {
public:
    explicit ErreurJetonExpire(std::string_view iJeton, const InfosProbleme& iInfos = {});
    std::string_view nomClasse() const override { return "ErreurJetonExpire"; }
};

class ErreurMauvaisAlgorithme : public ErreurSecurite {
public:
    explicit ErreurMauvaisAlgorithme(std::string_view iJeton);
    std::string_view nomClasse() const override { return "ErreurMauvaisAlgorithme"; }
};

class FermetureSocketWS : public ErreurTraitement {
public:
    FermetureSocketWS(std::string_view iInterlocuteur, std::optional<std::string> iInstanceId);
    std::string_view nomClasse() const override { return "FermetureSocketWS"; }
};

class DestinataireWSNonConnecte : public ErreurTraitement {
public:
    // `iParams` defaults to JSON null rather than an empty object, so a call without parameters
    // can be told from one with an empty set.
    DestinataireWSNonConnecte(std::string_view iDestinataire, std::string_view iMethode,
                              const Json& iParams = nullptr);
    std::string_view nomClasse() const override { return "DestinataireWSNonConnecte"; }
};

}  // namespace olvex
