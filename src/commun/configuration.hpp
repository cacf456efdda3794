#pragma once
// The values one command or task runs with, keyed by catalogue names. Layers, highest first:
// central configuration (private entries excepted), persisted values, command line, defaults.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "commun/base_etat.hpp"
#include "commun/codec.hpp"
#include "commun/param_olvex.hpp"

namespace olvex {

// A key given as a catalogue member or as its name; a member is reduced to its name.
class CleConfig {
public:
    CleConfig(ParametresOlvex iParametre) : mNom(nom(iParametre)) {}
    CleConfig(std::string_view iNom) : mNom(iNom) {}
    CleConfig(const char* iNom) : mNom(iNom) {}
    CleConfig(const std::string& iNom) : mNom(iNom) {}
    const std::string& acc() const { return mNom; }

private:
    std::string mNom;
};

// Settings passed through when declaring an option.
struct OptionsParametre {
    std::string aide;                                  // used when the entry's own help is empty
    std::optional<std::vector<std::string>> choix;     // used when the entry has none
    bool requis = false;
    bool plusieursValeurs = false;                     // one or more values after the option
};

class Configuration {
public:
    static constexpr std::string_view kMasque = "********";

    Configuration();
    explicit Configuration(Json iValeurs);

    // The value under the key; a missing key is an ErreurConfiguration (parametreInconnu).
    const Json& operator[](const CleConfig& iCle) const;
    Json get(const CleConfig& iCle, const Json& iDefaut = nullptr) const;
    bool contient(const CleConfig& iCle) const;
    std::vector<std::string> listeCles() const;
    Json exporter() const { return mValeurs; }

    // Typed reads of the same value.
    std::string texte(const CleConfig& iCle) const;
    std::int64_t entier(const CleConfig& iCle) const;
    double decimal(const CleConfig& iCle) const;
    bool vrai(const CleConfig& iCle) const;
    std::vector<std::string> liste(const CleConfig& iCle) const;

    Configuration fusionner(const Json& iAjouts) const;
    Configuration fusionner(const Configuration& iAutre) const { return fusionner(iAutre.mValeurs); }
    void insererCleValeur(const CleConfig& iCle, Json iValeur);

    // Command-line declarations: every option's destination is a catalogue name.
    CLI::Option* ajouterParamEnum(CLI::App& ioParseur, ParametresOlvex iEntree, const OptionsParametre& iOptions = {});
    CLI::Option* ajouterParametre(CLI::App& ioParseur, const std::string& iNomsOption, bool iVisible,
                                  const std::string& iAide);
    // The values of the options declared on these parsers: given, or the entry's default.
    Json resultatAnalyse(const std::vector<const CLI::App*>& iParseurs) const;

    void chargerListeParam(BaseEtat& ioBase, const EnsembleParametres& iEnsemble, bool iAbsenceErreur = true);
    static void enregistrerValeursParams(BaseEtat& ioBase, const std::vector<std::pair<CleConfig, Json>>& iValeurs);

    // The configuration as it may be traced: secret entries masked.
    Json versTrace() const;
    static Json masquerSecrets(const Json& iValeurs);

private:
    struct OptionDeclaree {
        const CLI::App* parseur;
        CLI::Option* option;
        ParametresOlvex entree;
        std::shared_ptr<std::vector<std::string>> valeurs;
    };

    Json mValeurs;
    std::shared_ptr<std::vector<OptionDeclaree>> mOptions;
};

// The text traced for a value of this key (masked for secret entries).
std::string texteTrace(std::string_view iCle, const Json& iValeur);

}  // namespace olvex
