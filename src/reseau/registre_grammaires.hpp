#pragma once
// The registry of JSON Schema grammars: every document crossing a boundary of the system is
// checked against the grammar named by its file name.
//
// Grammar files live in an ordered list of folders; a name must designate a file in exactly one
// of them. Grammars may refer to one another by bare file name, optionally followed by a JSON
// pointer fragment ("schema_definitions_communes.json#/definitions/chemin"); such references
// are found by the same search. References carrying a URI scheme are refused: a grammar never
// makes the program fetch anything.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commun/codec.hpp"
#include "commun/probleme.hpp"

namespace olvex {

// The folder of the shared grammars, under the program root.
inline constexpr std::string_view kDossierGrammairesCommunes = "Commun/Grammaires";
// The folders of the grammars of stored documents: the shared one of the program root.
std::vector<std::filesystem::path> dossiersGrammairesCommuns();

// A document rejected by its grammar. Each message names the place in the document
// ("<root>[conserves][2][taille]") and the rule it breaks.
class ErreurValidationGrammaire : public ErreurEntree {
public:
    // Beyond this many, failures are counted but not listed.
    static constexpr std::size_t kMaxMessages = 50;

    ErreurValidationGrammaire(std::string_view iGrammaire, std::vector<std::string> iMessages,
                              std::size_t iNombreErreurs);
    std::string_view nomClasse() const override { return "ErreurValidationGrammaire"; }
    const std::vector<std::string>& accMessages() const { return mMessages; }

private:
    std::vector<std::string> mMessages;
};

class RegistreGrammairesOpt {
public:
    // What a failed validation raises, so that callers need not know the validator.
    using kValidationException = ErreurValidationGrammaire;
    // A grammar name, or a pair whose second element is the name to load.
    using EntreeGrammaire = std::variant<std::string, std::pair<std::string, std::string>>;

    // Finds, reads and compiles every listed grammar; empty entries are skipped.
    RegistreGrammairesOpt(std::vector<std::filesystem::path> iDossiers, const std::vector<EntreeGrammaire>& iNoms,
                          bool iVerifierCollisions = true);
    ~RegistreGrammairesOpt();
    RegistreGrammairesOpt(RegistreGrammairesOpt&&) noexcept;
    RegistreGrammairesOpt& operator=(RegistreGrammairesOpt&&) noexcept;

    // Raises `kValidationException` when the message does not match the named grammar.
    void verifier(const Json& iMessage, std::string_view iNomGrammaire) const;

    // Compiles the one grammar over the folders and verifies the message: for documents checked
    // once per command.
    static void verificationSimplifiee(const Json& iMessage, const std::vector<std::filesystem::path>& iDossiers,
                                       std::string_view iNomGrammaire);

    // The one file of that name in the folders.
    std::filesystem::path chercherGrammaireCandidate(std::string_view iNom) const;
    // The parsed document of a grammar file named by a reference (bare file name).
    Json refHandler(std::string_view iUri) const;

    const std::vector<std::filesystem::path>& accDossiers() const { return mDossiers; }
    std::vector<std::string> accNomsGrammaires() const;

private:
    struct Validateurs;

    std::vector<std::filesystem::path> mDossiers;
    std::unique_ptr<Validateurs> mValidateurs;
};

}  // namespace olvex
