/*
 * Checks the grammar registry against JSON Schema files that the tests write into two temporary
 * folders, a and b. The files must exist before the registry is built, because construction finds
 * the named grammars, follows their references and compiles them; verifier then works from the
 * compiled form alone. A name has to match a file in exactly one of the folders. A defective
 * grammar stops the constructor with ErreurFatale, while a rejected document makes verifier throw
 * ErreurValidationGrammaire. The one-shot verificationSimplifiee compiles from disk when called,
 * so it sees files written after a registry was built.
 */
#include "reseau/registre_grammaires.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commun/texte.hpp"
#include "outils/outils_test.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

class RegistreGrammaires : public ::testing::Test {
protected:
    // mDossiers is initialised before this body runs, so the temporary folder already exists when
    // the two subfolders are created in it.
    RegistreGrammaires() {
        fs::create_directory(mDossiers / "a");
        fs::create_directory(mDossiers / "b");
    }
    void ecrire(const std::string& iDossier, const std::string& iNom, const std::string& iTexte) {
        test::ecrireFichier(mDossiers.chemin() / iDossier / iNom, iTexte);
    }
    // The order matters: the list of candidates in an ambiguity error is expected to follow it, a
    // before b.
    std::vector<fs::path> dossiers() const { return {mDossiers / "a", mDossiers / "b"}; }

    test::DossierTemp mDossiers{"olvex-grammaires"};
};

TEST_F(RegistreGrammaires, UnNomDoitDesignerUnFichierDansExactementUnDossier) {
    ecrire("a", "double.json", "{}");
    ecrire("b", "double.json", "{}");
    ecrire("b", "seul_b.json", "{}");
    // No grammar is asked for, so nothing is compiled and the double.json present in both folders
    // does not stop construction. The ambiguity shows when the name is looked up.
    RegistreGrammairesOpt registre(dossiers(), {});

    EXPECT_EQ(registre.chercherGrammaireCandidate("seul_b.json"), mDossiers / "b" / "seul_b.json");

    auto plusieurs = test::capturer<ErreurTraitement>([&] { registre.chercherGrammaireCandidate("double.json"); });
    EXPECT_TRUE(plusieurs.correspondAuCode(CodeErreur::grammairePlusieursCandidats));
    EXPECT_EQ(plusieurs.accPrivees().at("candidats"),
              Json::array({(mDossiers / "a" / "double.json").string(), (mDossiers / "b" / "double.json").string()}));
    EXPECT_EQ(plusieurs.accPrivees().at("nom_ressource"), "double.json");

    // Anything but a bare file name designates no grammar, even when the path exists.
    ecrire("a", "dedans.json", "{}");
    // Joined to folder b, "../a/dedans.json" would reach the file just written, and an empty name
    // or ".." would reach a directory. A mere existence test would therefore let some of these
    // through, so the name itself has to be checked.
    for (std::string nom : {"absent.json", "../a/dedans.json", "a/dedans.json", "", ".."}) {
        auto aucun = test::capturer<ErreurTraitement>([&] { registre.chercherGrammaireCandidate(nom); });
        EXPECT_TRUE(aucun.correspondAuCode(CodeErreur::grammaireAucunCandidat)) << nom;
        // The error lists the folders that were searched, both of them, even when the name was
        // refused for its form.
        EXPECT_EQ(aucun.accPrivees().at("dossiers_ressources").size(), 2u);
    }
}

TEST_F(RegistreGrammaires, LaConstructionEchoueSurUnFichierAmbiguOuAbsent) {
    ecrire("a", "double.json", "{}");
    ecrire("b", "double.json", "{}");
    struct Cas {
        std::string nom;
        std::string cause;
    };
    for (const auto& cas : {Cas{"double.json", "Plusieurs fichiers de grammaire candidats"},
                            Cas{"absent.json", "Aucun fichier de grammaire candidat"}}) {
        // The same lookup failures as above, seen through the constructor: they come out as
        // ErreurFatale, whose title names the grammar asked for and whose "cause" keeps the text
        // of the lookup error.
        auto erreur = test::capturer<ErreurFatale>([&] { RegistreGrammairesOpt(dossiers(), {cas.nom}); });
        EXPECT_EQ(erreur.accTitre(), "Erreur fatale lors de l'import de la grammaire " + cas.nom);
        EXPECT_NE(erreur.versDict().at("cause").get<std::string>().find(cas.cause), std::string::npos);
    }
}

TEST_F(RegistreGrammaires, NomsEnDoubleEtEntreesParPaires) {
    ecrire("a", "g.json", R"({"type": "object"})");
    ecrire("b", "h.json", R"({"type": "array"})");

    // With the last argument left out, a repeated name is refused. "duplicats" holds g.json once
    // although it was given twice, and h.json, given once, is not in it.
    auto collision = test::capturer<ErreurTraitement>([&] { RegistreGrammairesOpt(dossiers(), {"g.json", "h.json", "g.json"}); });
    EXPECT_TRUE(collision.correspondAuCode(CodeErreur::grammaireDupliquee));
    EXPECT_EQ(collision.accTitre(), "Collision dans les noms de grammaires");
    EXPECT_EQ(collision.accPrivees().at("duplicats"), Json::array({"g.json"}));

    // A pair names the grammar by its second element; empty entries are skipped.
    using Paire = std::pair<std::string, std::string>;
    // The false tolerates repeats. The five entries come down to two names: g.json, then h.json
    // from the pair, while "", the pair with an empty second element and the second g.json add
    // nothing.
    RegistreGrammairesOpt registre(dossiers(), {"g.json", Paire{"reponse", "h.json"}, "", Paire{"x", ""}, "g.json"},
                                   false);
    EXPECT_EQ(registre.accNomsGrammaires(), (std::vector<std::string>{"g.json", "h.json"}));
    EXPECT_NO_THROW(registre.verifier(Json::array(), "h.json"));
    // kValidationException is a type, despite its constant-like prefix: EXPECT_THROW uses it in a
    // catch clause.
    EXPECT_THROW(registre.verifier(Json::object(), "h.json"), RegistreGrammairesOpt::kValidationException);

    // The first element of a pair is no key for lookups. An unknown name is reported as
    // ErreurTraitement along with the known names, which sets it apart from a document that fails
    // validation.
    auto inconnue = test::capturer<ErreurTraitement>([&] { registre.verifier(Json::object(), "reponse"); });
    EXPECT_EQ(inconnue.accTitre(), "La grammaire est inconnue");
    EXPECT_EQ(inconnue.accPrivees().at("grammaire_demandee"), "reponse");
    EXPECT_EQ(inconnue.accPrivees().at("grammaires_connues"), Json::array({"g.json", "h.json"}));
}

TEST_F(RegistreGrammaires, LesReferencesEntreFichiersAppliquentLeurFragment) {
    // The same pointer in two files designates two different schemas; the second file's own
    // references stay inside it, and it refers to a third file of another folder.
    ecrire("a", "racine.json", R"({
        "definitions": {"x": {"type": "string"}},
        "type": "object",
        "properties": {
            "local": {"$ref": "#/definitions/x"},
            "distant": {"$ref": "autre.json#/definitions/x"},
            "indirect": {"$ref": "autre.json#/definitions/y"},
            "entier": {"$ref": "autre.json"}
        }
    })");
    // Here #/definitions/x is an integer, whereas in racine.json it is a string. The reference
    // inside y has to be resolved against this file, otherwise "indirect" would expect an array of
    // strings.
    ecrire("a", "autre.json", R"({
        "type": "object",
        "definitions": {
            "x": {"type": "integer"},
            "y": {"type": "array", "items": {"$ref": "#/definitions/x"}},
            "z": {"$ref": "troisieme.json#/definitions/mot"}
        },
        "properties": {"mot": {"$ref": "#/definitions/z"}}
    })");
    // This file is in b while the one that refers to it is in a: a reference is looked up by name
    // in the whole list of folders, not just beside the referring file.
    ecrire("b", "troisieme.json", R"({"definitions": {"mot": {"enum": ["oui", "non"]}}})");
    // Naming the root is enough; the two other files are loaded through the references.
    RegistreGrammairesOpt registre(dossiers(), {"racine.json"});

    struct Cas {
        const char* document;
        bool valide;
    };
    // The first document satisfies the four references at once, and each of the others breaks one.
    // {"distant": "s"} would pass if the pointer were resolved in racine.json, and {"local": 1}
    // would pass if it were resolved in autre.json. "peut-être" is refused at the end of a chain
    // of three files, and [] is refused because "entier" applies the whole of autre.json, which
    // wants an object.
    for (const auto& cas : {
             Cas{R"({"local": "s", "distant": 1, "indirect": [1, 2], "entier": {"mot": "oui"}})", true},
             Cas{R"({"distant": "s"})", false},
             Cas{R"({"local": 1})", false},
             Cas{R"({"indirect": ["s"]})", false},
             Cas{R"({"entier": {"mot": "peut-être"}})", false},
             Cas{R"({"entier": []})", false},
         }) {
        const Json document = Json::parse(cas.document);
        if (cas.valide)
            EXPECT_NO_THROW(registre.verifier(document, "racine.json")) << cas.document;
        else
            EXPECT_THROW(registre.verifier(document, "racine.json"), ErreurValidationGrammaire) << cas.document;
    }
}

TEST_F(RegistreGrammaires, UneGrammaireDefectueuseArreteLaConstruction) {
    ecrire("a", "illisible.json", R"({"type": )");
    ecrire("a", "ref_absente.json", R"({"$ref": "absente.json#/definitions/x"})");
    ecrire("a", "ref_distante.json", R"({"properties": {"a": {"$ref": "http://exemple.invalid/x.json#/a"}}})");
    // A fragment that does not start with a slash is an anchor name, not a JSON pointer, and the
    // registry is expected to refuse it.
    ecrire("a", "ref_ancre.json", R"({"properties": {"a": {"$ref": "#ancre"}}})");
    // A property's schema must be an object or a boolean, so the 3 is invalid; the cause is
    // expected to locate it by its pointer, /properties/a.
    ecrire("a", "pas_un_schema.json", R"({"properties": {"a": 3}})");
    struct Cas {
        std::string nom;
        std::string cause;
    };
    for (const auto& cas : {Cas{"illisible.json", "parse error"},
                            Cas{"ref_absente.json", "Aucun fichier de grammaire candidat pour absente.json"},
                            // Nothing is ever fetched from the network.
                            Cas{"ref_distante.json", "Un nom de grammaire est un simple nom de fichier"},
                            Cas{"ref_ancre.json", "#ancre"},
                            Cas{"pas_un_schema.json", "/properties/a"}}) {
        // Each construction names one file, so the defects do not mask one another. The title
        // gives the grammar asked for even if the fault lies in a reference: ref_absente.json in
        // the title, absente.json in the cause.
        auto erreur = test::capturer<ErreurFatale>([&] { RegistreGrammairesOpt(dossiers(), {cas.nom}); });
        EXPECT_EQ(erreur.accTitre(), "Erreur fatale lors de l'import de la grammaire " + cas.nom);
        const auto cause = erreur.versDict().at("cause").get<std::string>();
        EXPECT_NE(cause.find(cas.cause), std::string::npos) << cause;
    }
}

TEST_F(RegistreGrammaires, LesEchecsSontDecritsLisiblement) {
    ecrire("a", "cles.json", R"({
        "type": "object",
        "required": ["cles", "taille"],
        "properties": {
            "taille": {"type": "integer"},
            "cles": {"type": "object", "propertyNames": {"$ref": "motifs.json#/definitions/cle"}}
        }
    })");
    // propertyNames applies this definition to the keys of "cles", not to their values. k1 and k22
    // match the pattern and stay within 4 characters; "mauvaise" does neither.
    ecrire("b", "motifs.json", R"({"definitions": {"cle": {"pattern": "^k[0-9]+$", "maxLength": 4}}})");
    RegistreGrammairesOpt registre(dossiers(), {"cles.json"});

    EXPECT_NO_THROW(registre.verifier(Json::parse(R"({"cles": {"k1": 0, "k22": 1}, "taille": 3})"), "cles.json"));

    // Two faults in one document, a bad key and a string where an integer is due. Both must be
    // reported, so validation cannot stop at the first one.
    auto erreur = test::capturer<ErreurValidationGrammaire>(
        [&] { registre.verifier(Json::parse(R"({"cles": {"k1": 0, "mauvaise": 1}, "taille": "3"})"), "cles.json"); });
    EXPECT_TRUE(erreur.correspondAuCode(CodeErreur::configurationInvalide));
    const std::string tout = joindre(erreur.accMessages(), "\n");
    EXPECT_NE(tout.find("<root>[cles]: Property name 'mauvaise'"), std::string::npos) << tout;
    // The valid sibling key must not be blamed along with the bad one.
    EXPECT_EQ(tout.find("'k1'"), std::string::npos) << tout;
    EXPECT_NE(tout.find("<root>[taille]: "), std::string::npos) << tout;
    EXPECT_NE(erreur.accDetails().find("mauvaise"), std::string::npos);
    EXPECT_EQ(erreur.accPrivees().at("grammaire"), "cles.json");

    auto manquant = test::capturer<ErreurValidationGrammaire>([&] { registre.verifier(Json::object(), "cles.json"); });
    EXPECT_NE(joindre(manquant.accMessages(), "\n").find("cles"), std::string::npos);

    // A schema that rejects everything still says something.
    ecrire("a", "jamais.json", "false");
    // The schema "false" has no keyword that could explain the refusal, so the message has to come
    // from the registry. The one-shot form is used because the registry above was built before
    // this file existed.
    auto jamais = test::capturer<ErreurValidationGrammaire>(
        [&] { RegistreGrammairesOpt::verificationSimplifiee(Json::object(), dossiers(), "jamais.json"); });
    EXPECT_FALSE(jamais.accMessages().empty());
}

TEST_F(RegistreGrammaires, CompileeUneSeuleFoisALaConstruction) {
    ecrire("a", "g.json", R"({"properties": {"v": {"$ref": "def.json#/definitions/v"}}})");
    ecrire("b", "def.json", R"({"definitions": {"v": {"type": "integer"}}})");
    RegistreGrammairesOpt registre(dossiers(), {"g.json"});

    // The files are no longer read: the compiled validators are.
    ecrire("b", "def.json", R"({"definitions": {"v": {"type": "string"}}})");
    fs::remove(mDossiers / "a" / "g.json");
    // These two checks would give the opposite results under the rewritten def.json: 1 would be
    // refused and "1" accepted. They also show that references are compiled along with the grammar
    // that holds them.
    EXPECT_NO_THROW(registre.verifier(Json{{"v", 1}}, "g.json"));
    EXPECT_THROW(registre.verifier(Json{{"v", "1"}}, "g.json"), ErreurValidationGrammaire);

    // The one-shot form compiles what is on disk now.
    ecrire("a", "g.json", R"({"properties": {"v": {"$ref": "def.json#/definitions/v"}}})");
    // g.json had to be written again because it was removed above. With def.json now asking for a
    // string, "1" passes here although the registry still refuses it.
    EXPECT_NO_THROW(RegistreGrammairesOpt::verificationSimplifiee(Json{{"v", "1"}}, dossiers(), "g.json"));
}

TEST_F(RegistreGrammaires, ValidationsConcurrentesSurUnRegistrePartage) {
    ecrire("a", "g.json", R"({"type": "object", "properties": {"n": {"type": "string", "pattern": "^[a-z]+$"}}})");
    const RegistreGrammairesOpt registre(dossiers(), {"g.json"});
    std::vector<std::thread> fils;
    // One counter per thread, in a vector that is not resized while they run, so the threads write
    // to distinct elements and need no lock.
    std::vector<int> echecs(4, 0);
    for (int f = 0; f < 4; ++f) {
        // f is captured by value because the loop changes it while the threads are running. The
        // other captures refer to locals that outlive the threads, which are joined below.
        fils.emplace_back([&, f] {
            for (int i = 0; i < 200; ++i) {
                // Each thread alternates valid and invalid documents, and neighbours start on
                // opposite parities: at i = 0, thread 0 sends "abc" and thread 1 sends "ABC". A
                // result leaking from one thread to another would thus be counted as a failure.
                const bool valide = (i + f) % 2 == 0;
                try {
                    registre.verifier(Json{{"n", valide ? "abc" : "ABC"}}, "g.json");
                    if (!valide) ++echecs[f];
                } catch (const ErreurValidationGrammaire&) {
                    if (valide) ++echecs[f];
                }
            }
        });
    }
    // Joining first makes the counters final and visible to this thread before they are compared.
    for (auto& fil : fils) fil.join();
    EXPECT_EQ(echecs, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace olvex
