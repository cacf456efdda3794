// valijson aborts the process on a malformed schema unless it may throw.
#define VALIJSON_USE_EXCEPTIONS 1

#include "reseau/registre_grammaires.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/adapters/std_string_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "commun/dossiers_fichiers.hpp"
#include "commun/environnement.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using valijson::adapters::Adapter;
using valijson::adapters::NlohmannJsonAdapter;
using SchemaCompile = std::shared_ptr<const valijson::Schema>;

std::vector<std::string> versTextes(const std::vector<fs::path>& iChemins) {
    std::vector<std::string> oTextes;
    for (const auto& chemin : iChemins) oTextes.push_back(chemin.string());
    return oTextes;
}

// The context elements carry their own brackets, so joining them with nothing in between gives
// "<root>[conserves][2][taille]", followed by the broken rule.
std::string messageValidation(const valijson::ValidationResults::Error& iErreur) {
    return joindre(iErreur.context, "") + ": " + iErreur.description;
}

// ---------------------------------------------------------------------------------------------
// valijson keys its cache of compiled sub-schemas by JSON pointer without the document, so that
// "#/definitions/x" of one file and "autre.json#/definitions/x" would share one compiled schema.
// Every reference is therefore anchored before compilation: "F#/p" (or "#/p" inside F) becomes
// "F#/F/p", and file F is handed to valijson wrapped as {"F": document}; each file's pointers
// then start with its own name.

std::string echapperPointeur(std::string_view iNom) {
    // Each input character is translated once, so the "~" of an escape just written is not escaped
    // again: "a/b~c" becomes "a~1b~0c". Left raw, a "/" in a file name would split it into two
    // pointer steps.
    std::string oEchappe;
    for (char c : iNom) {
        if (c == '~') oEchappe += "~0";
        else if (c == '/') oEchappe += "~1";
        else oEchappe += c;
    }
    return oEchappe;
}

// Splits at the first "#": no file part means the current file, no fragment means the whole
// document. Inside "a.json", "#/definitions/x" becomes "a.json#/a.json/definitions/x", and a bare
// "b.json" becomes "b.json#/b.json", the document inside its wrapper. Apply it once per reference:
// a second pass would insert the file name again.
std::string ancrerReference(const std::string& iReference, const std::string& iFichier) {
    const auto diese = iReference.find('#');
    const std::string uri = iReference.substr(0, diese);
    const std::string fragment = diese == std::string::npos ? "" : iReference.substr(diese + 1);
    // Left as it is: the fetch refuses it.
    if (uri.find(':') != std::string::npos) return iReference;
    // A fragment such as "#nom" is no pointer, so the file name cannot be put in front of it; an
    // empty fragment passes.
    if (!fragment.empty() && fragment.front() != '/')
        throw ErreurTraitement({.titre = "Référence de grammaire non gérée",
                                .details = "Une référence de grammaire doit être un nom de fichier suivi "
                                           "d'un pointeur JSON : " + iReference,
                                .privees = Json{{"reference", iReference}, {"grammaire", iFichier}}});
    const std::string fichier = uri.empty() ? iFichier : uri;
    return fichier + "#/" + echapperPointeur(fichier) + fragment;
}

void ancrerSchema(nlohmann::json& ioSchema, const std::string& iFichier);

// Walks the values only. The names above them are not read as keywords, so a property that happens
// to be called "$ref" or "items" is not taken for one.
void ancrerChaqueSchema(nlohmann::json& ioSchemas, const std::string& iFichier) {
    if (ioSchemas.is_array() || ioSchemas.is_object())
        for (auto& schema : ioSchemas) ancrerSchema(schema, iFichier);
}

// Walks the schema keywords only: "enum", "const", "default" … hold data, not schemas.
void ancrerSchema(nlohmann::json& ioSchema, const std::string& iFichier) {
    // Under these keywords the keys are free names and the values are schemas. A "dependencies"
    // value may also be a list of property names, which ancrerSchema leaves alone because it is
    // not an object.
    static const std::set<std::string, std::less<>> kSchemasNommes = {"properties", "patternProperties",
                                                                      "definitions", "dependencies"};
    static const std::set<std::string, std::less<>> kListesDeSchemas = {"items", "allOf", "anyOf", "oneOf"};
    static const std::set<std::string, std::less<>> kSchemasSimples = {
        "additionalItems", "additionalProperties", "contains", "propertyNames", "not", "if", "then", "else"};
    // Draft 7 also allows true and false as schemas; they hold no reference to anchor.
    if (!ioSchema.is_object()) return;
    for (auto& [cle, valeur] : ioSchema.items()) {
        if (cle == "$ref" && valeur.is_string())
            valeur = ancrerReference(valeur.get<std::string>(), iFichier);
        else if (kSchemasNommes.contains(cle))
            ancrerChaqueSchema(valeur, iFichier);
        else if (kListesDeSchemas.contains(cle))
            valeur.is_array() ? ancrerChaqueSchema(valeur, iFichier) : ancrerSchema(valeur, iFichier);
        else if (kSchemasSimples.contains(cle))
            ancrerSchema(valeur, iFichier);
    }
}

// The schema node a constraint builder receives, back in JSON form.
nlohmann::json versJson(const Adapter& iNoeud) {
    // A builder receives valijson's abstract Adapter while Compilation::compiler needs a JSON
    // value, hence this recursive copy. References inside it were anchored with their document and
    // must not be anchored again.
    if (iNoeud.isObject()) {
        nlohmann::json oObjet = nlohmann::json::object();
        iNoeud.applyToObject([&](const std::string& iNom, const Adapter& iValeur) {
            oObjet[iNom] = versJson(iValeur);
            return true;
        });
        return oObjet;
    }
    if (iNoeud.isArray()) {
        nlohmann::json oTableau = nlohmann::json::array();
        iNoeud.applyToArray([&](const Adapter& iValeur) {
            oTableau.push_back(versJson(iValeur));
            return true;
        });
        return oTableau;
    }
    if (iNoeud.isString()) return iNoeud.getString();
    if (iNoeud.isBool()) return iNoeud.getBool();
    if (iNoeud.isInteger()) return iNoeud.getInteger();
    if (iNoeud.isDouble()) return iNoeud.getDouble();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// valijson checks "propertyNames" without saying why a document fails; this constraint, added
// beside valijson's own, reports each rejected name.
class ContrainteNomsProprietes : public valijson::constraints::PolyConstraint {
public:
    explicit ContrainteNomsProprietes(SchemaCompile iSchema) : mSchema(std::move(iSchema)) {}

    // Each name is validated as a string document of its own. With a result collector the walk
    // goes on and reports every rejected name; without one, the first rejection settles the answer
    // and stops it.
    bool validate(const Adapter& iCible, const std::vector<std::string>& iContexte,
                  valijson::ValidationResults* oResultats) const override {
        if (!iCible.isObject()) return true;
        // A constraint is not handed the validator that runs it, so each call makes its own, whose
        // cache of regular expressions is shared with no other call.
        valijson::Validator validateur;
        bool oValide = true;
        iCible.applyToObject([&](const std::string& iNom, const Adapter&) {
            valijson::adapters::StdStringAdapter nom(iNom);
            valijson::ValidationResults raisons;
            if (validateur.validate(*mSchema, nom, oResultats ? &raisons : nullptr)) return true;
            oValide = false;
            if (!oResultats) return false;
            std::string message = "Property name '" + iNom + "' is not allowed by the 'propertyNames' schema.";
            // The reasons were gathered apart and are folded into one message, so that a rejected
            // name counts as one error, placed at the object that holds it.
            valijson::ValidationResults::Error raison;
            while (raisons.popError(raison)) message += " " + raison.description;
            oResultats->pushError(iContexte, message);
            return true;
        });
        return oValide;
    }

private:
    // valijson copies constraints into memory that it allocates from sizeOf(), so both overrides
    // must name this very class. The copies share one compiled schema through mSchema.
    Constraint* cloneInto(void* iPlace) const override { return ::new (iPlace) ContrainteNomsProprietes(*this); }
    size_t sizeOf() const override { return sizeof(ContrainteNomsProprietes); }

    SchemaCompile mSchema;
};

// The compilation of one grammar: the files it reads, anchored, by file name.
class Compilation {
public:
    explicit Compilation(const RegistreGrammairesOpt& iRegistre) : mRegistre(iRegistre) {}

    SchemaCompile compilerGrammaire(const std::string& iNom) { return compiler(document(iNom)->at(iNom)); }

    SchemaCompile compiler(const nlohmann::json& iSchema);

private:
    // Loads and anchors a file on first request, then serves the kept wrapper. Anchoring comes
    // before insertion, so it happens once per file, and a file that fails to load leaves no
    // entry. The returned pointer survives later insertions, because a std::map does not move its
    // elements.
    const nlohmann::json* document(const std::string& iNom) {
        auto it = mDocuments.find(iNom);
        if (it == mDocuments.end()) {
            nlohmann::json schema(mRegistre.refHandler(iNom));
            ancrerSchema(schema, iNom);
            it = mDocuments.emplace(iNom, nlohmann::json{{iNom, std::move(schema)}}).first;
        }
        return &it->second;
    }

    const RegistreGrammairesOpt& mRegistre;
    std::map<std::string, nlohmann::json> mDocuments;
};

class ConstructeurNomsProprietes : public valijson::ConstraintBuilder {
public:
    explicit ConstructeurNomsProprietes(Compilation& iCompilation) : mCompilation(iCompilation) {}

    // Compiles the "propertyNames" node as a schema of its own, through the same Compilation, so
    // that its references find the documents already loaded. release() hands the constraint over
    // to valijson.
    valijson::constraints::Constraint* make(const Adapter& iNoeud) const override {
        return std::make_unique<ContrainteNomsProprietes>(mCompilation.compiler(versJson(iNoeud))).release();
    }

private:
    Compilation& mCompilation;
};

// Can be re-entered: a "propertyNames" met during parsing calls it again through the builder, with
// a new parser and schema but the same mDocuments. The builder's reference to this object holds
// because the parser is local to the call.
SchemaCompile Compilation::compiler(const nlohmann::json& iSchema) {
    valijson::SchemaParser analyseur(valijson::SchemaParser::kDraft7);
    // The parser owns its builders.
    analyseur.addConstraintBuilder("propertyNames", std::make_unique<ConstructeurNomsProprietes>(*this).release());
    auto oSchema = std::make_shared<valijson::Schema>();
    // valijson resolves a reference at the root of a schema inside that same schema.
    const bool estReference = iSchema.is_object() && iSchema.contains("$ref");
    // A root {"$ref": R} is compiled as {"allOf": [{"$ref": R}]}: it accepts the same documents,
    // but the reference now sits one level down.
    const nlohmann::json schema = estReference ? nlohmann::json{{"allOf", {iSchema}}} : nlohmann::json();
    analyseur.populateSchema(
        NlohmannJsonAdapter(estReference ? schema : iSchema), *oSchema,
        valijson::SchemaParser::FunctionPtrs<NlohmannJsonAdapter>::FetchDoc(
            [this](const std::string& iUri) { return document(iUri); }),
        // The documents belong to this compilation.
        valijson::SchemaParser::FunctionPtrs<NlohmannJsonAdapter>::FreeDoc([](const nlohmann::json*) {}));
    return oSchema;
}

// The name is later appended to a folder and must designate a direct entry of it, so separators
// and dot names are refused. Refusing ":" is also what stops the references with a URI scheme that
// ancrerReference lets through. A zero byte would end the path early in system calls.
bool estNomFichierSimple(std::string_view iNom) {
    return !iNom.empty() && iNom != "." && iNom != ".." && iNom.find_first_of("/\\:") == std::string_view::npos &&
           iNom.find('\0') == std::string_view::npos;
}

}  // namespace

std::vector<fs::path> dossiersGrammairesCommuns() { return {cheminVersRacine() / kDossierGrammairesCommunes}; }

// The base is built before mMessages, so it reads iMessages before they are moved away. The count
// may exceed the list: 80 failures give 50 messages and "nb_erreurs" 80.
ErreurValidationGrammaire::ErreurValidationGrammaire(std::string_view iGrammaire, std::vector<std::string> iMessages,
                                                     std::size_t iNombreErreurs)
    : ErreurEntree({.titre = "Le document ne respecte pas sa grammaire",
                    .details = "Grammaire " + std::string(iGrammaire) + " : " + joindre(iMessages, " | "),
                    .privees = Json{{"grammaire", iGrammaire}, {"erreurs", iMessages}, {"nb_erreurs", iNombreErreurs}},
                    .specialisation = CodeErreur::configurationInvalide}),
      mMessages(std::move(iMessages)) {}

// Held by pointer because a mutex cannot move while the registry can, and so that the header needs
// no valijson type. The pointer also lets the const verifier() take the lock and use the
// validator.
struct RegistreGrammairesOpt::Validateurs {
    std::map<std::string, SchemaCompile, std::less<>> schemas;
    // valijson's validator caches compiled regular expressions: one validation at a time.
    std::mutex verrou;
    valijson::Validator validateur;
};

// Reduces the entries to plain names, refuses repeated ones if asked to, then compiles them. One
// failure abandons the construction, so a registry that exists has all its grammars ready.
RegistreGrammairesOpt::RegistreGrammairesOpt(std::vector<fs::path> iDossiers,
                                             const std::vector<EntreeGrammaire>& iNoms, bool iVerifierCollisions)
    : mDossiers(std::move(iDossiers)), mValidateurs(std::make_unique<Validateurs>()) {
    std::vector<std::string> noms;
    for (const auto& entree : iNoms) {
        const auto* paire = std::get_if<std::pair<std::string, std::string>>(&entree);
        const std::string& nom = paire ? paire->second : std::get<std::string>(entree);
        if (!nom.empty()) noms.push_back(nom);
    }
    TRACE_DEBUG("Grammaires demandées : {}", joindre(noms, ", "));

    if (iVerifierCollisions) {
        std::set<std::string> vus;
        std::set<std::string> duplicats;
        for (const auto& nom : noms)
            if (!vus.insert(nom).second) duplicats.insert(nom);
        if (!duplicats.empty())
            throw ErreurTraitement({.titre = "Collision dans les noms de grammaires",
                                    .details = "Grammaires demandées plusieurs fois : " +
                                               joindre(std::vector<std::string>(duplicats.begin(), duplicats.end()), ", "),
                                    .privees = Json{{"duplicats", duplicats}},
                                    .specialisation = CodeErreur::grammaireDupliquee});
    }

    for (const auto& nom : noms) {
        // Reached by a repeated name when the collision check is off: it is compiled once.
        if (mValidateurs->schemas.contains(nom)) continue;
        try {
            // Each grammar gets its own Compilation, so a file shared by two grammars is read
            // twice and its documents go once the schema is built. The registry is still under
            // construction here, but mDossiers, which the search needs, is already set.
            Compilation compilation(*this);
            mValidateurs->schemas.emplace(nom, compilation.compilerGrammaire(nom));
        } catch (const std::exception& e) {
            const std::string titre = "Erreur fatale lors de l'import de la grammaire " + nom;
            ErreurFatale oErreur({.titre = titre,
                                  .details = titre + " : " + e.what(),
                                  .privees = Json{{"dossiers_ressources", versTextes(mDossiers)}}});
            oErreur.definirCause(std::current_exception());
            throw oErreur;
        }
        TRACE_DEBUG("Grammaire {} chargée", nom);
    }
}

// These are defined here because unique_ptr can only destroy a complete Validateurs. A moved-from
// registry has none left: it may be destroyed or assigned to, but not asked to verify.
RegistreGrammairesOpt::~RegistreGrammairesOpt() = default;
RegistreGrammairesOpt::RegistreGrammairesOpt(RegistreGrammairesOpt&&) noexcept = default;
RegistreGrammairesOpt& RegistreGrammairesOpt::operator=(RegistreGrammairesOpt&&) noexcept = default;

void RegistreGrammairesOpt::verifier(const Json& iMessage, std::string_view iNomGrammaire) const {
    auto it = mValidateurs->schemas.find(iNomGrammaire);
    if (it == mValidateurs->schemas.end())
        throw ErreurTraitement({.titre = "La grammaire est inconnue",
                                .details = "La grammaire " + std::string(iNomGrammaire) + " n'est pas chargée.",
                                .privees = Json{{"grammaire_demandee", iNomGrammaire},
                                                {"grammaires_connues", accNomsGrammaires()}}});
    // Converted before the lock is taken, so that only the validation itself is serialized.
    const nlohmann::json document(iMessage);
    valijson::ValidationResults resultats;
    bool valide = false;
    {
        std::lock_guard verrou(mValidateurs->verrou);
        try {
            valide = mValidateurs->validateur.validate(*it->second, NlohmannJsonAdapter(document), &resultats);
        } catch (const std::exception& e) {
            // A grammar fault that shows only when used, such as a malformed regular expression.
            ErreurTraitement oErreur({.titre = "Erreur lors de l'application d'une grammaire",
                                      .details = "La grammaire " + std::string(iNomGrammaire) +
                                                 " n'a pas pu être appliquée : " + e.what()});
            oErreur.definirCause(std::current_exception());
            throw oErreur;
        }
    }
    if (valide) return;
    std::vector<std::string> messages;
    // Counted before popError takes entries out: with 80 errors the loop below stops after 50 and
    // this still says 80.
    const std::size_t nombre = resultats.numErrors();
    valijson::ValidationResults::Error erreur;
    while (messages.size() < ErreurValidationGrammaire::kMaxMessages && resultats.popError(erreur))
        messages.push_back(messageValidation(erreur));
    // A rejection that recorded no error still yields one message, and the count is raised from 0
    // to 1 to match.
    if (messages.empty()) messages.push_back("<root>: Document rejected by the grammar.");
    throw kValidationException(iNomGrammaire, std::move(messages), std::max<std::size_t>(nombre, 1));
}

// Builds a whole registry for one call. An empty name is skipped by the constructor, so verifier()
// then raises the unknown-grammar error.
void RegistreGrammairesOpt::verificationSimplifiee(const Json& iMessage, const std::vector<fs::path>& iDossiers,
                                                   std::string_view iNomGrammaire) {
    RegistreGrammairesOpt registre(iDossiers, {std::string(iNomGrammaire)});
    registre.verifier(iMessage, iNomGrammaire);
}

// Looks in every folder instead of stopping at the first hit, because a second hit is an error:
// folder order gives no priority, and listing one folder twice makes its files ambiguous.
fs::path RegistreGrammairesOpt::chercherGrammaireCandidate(std::string_view iNom) const {
    const Json privees{{"nom_ressource", iNom}, {"dossiers_ressources", versTextes(mDossiers)}};
    if (!estNomFichierSimple(iNom))
        throw ErreurTraitement({.titre = "Aucun fichier de grammaire candidat",
                                .details = "Un nom de grammaire est un simple nom de fichier : " + std::string(iNom),
                                .privees = privees,
                                .specialisation = CodeErreur::grammaireAucunCandidat});
    std::vector<fs::path> candidats;
    for (const auto& dossier : mDossiers) {
        std::error_code erreur;
        auto candidat = dossier / fs::path(iNom);
        // With the error_code form, a folder that is missing or cannot be read counts as no match
        // instead of throwing.
        if (fs::is_regular_file(candidat, erreur)) candidats.push_back(std::move(candidat));
    }
    if (candidats.size() > 1) {
        Json oPrivees = privees;
        oPrivees["candidats"] = versTextes(candidats);
        throw ErreurTraitement({.titre = "Plusieurs fichiers de grammaire candidats",
                                .details = "Plusieurs fichiers de grammaire candidats pour " + std::string(iNom),
                                .privees = oPrivees,
                                .specialisation = CodeErreur::grammairePlusieursCandidats});
    }
    if (candidats.empty())
        throw ErreurTraitement({.titre = "Aucun fichier de grammaire candidat",
                                .details = "Aucun fichier de grammaire candidat pour " + std::string(iNom),
                                .privees = privees,
                                .specialisation = CodeErreur::grammaireAucunCandidat});
    return candidats.front();
}

// Serves both the grammars asked for by name and the files they refer to, since both come through
// Compilation::document.
Json RegistreGrammairesOpt::refHandler(std::string_view iUri) const {
    TRACE_DEBUG("Chargement de la grammaire référencée {}", iUri);
    return Codec::decoder(verifierEtLire(chercherGrammaireCandidate(iUri), "t"));
}

std::vector<std::string> RegistreGrammairesOpt::accNomsGrammaires() const {
    std::vector<std::string> oNoms;
    for (const auto& [nom, schema] : mValidateurs->schemas) oNoms.push_back(nom);
    return oNoms;
}

}  // namespace olvex
