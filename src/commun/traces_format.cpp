/*
 * Translates Python logging formats into spdlog patterns and builds the formatters that render
 * them. traduireFormat checks each %(name)s field and replaces it with a spdlog letter or date
 * pattern; creerFormateur then binds the letters spdlog does not supply to the field classes here.
 * Those classes fetch their text when a record is written and share one padding routine. A letter
 * must agree between the constants, the attribute table and the registration, or the field is no
 * longer rendered by its class.
 */
#include "commun/traces_format.hpp"

#include <spdlog/pattern_formatter.h>

#include <cctype>
#include <filesystem>

#include "commun/correlation_id.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "commun/traces_threads.hpp"

namespace olvex::traces {
namespace {

// spdlog letters left free for the system's fields.
constexpr char kFlagNiveau = 'N';
constexpr char kFlagCorrelation = 'K';
constexpr char kFlagCorrIdRequete = 'J';
constexpr char kFlagNomThread = 'W';
constexpr char kFlagModule = 'Q';

// Base of the custom fields: spdlog parses the width into padinfo_ but leaves a custom flag to
// apply it.
class ChampSysteme : public spdlog::custom_flag_formatter {
protected:
    // Width, side and truncation given in the pattern ("%-5N").
    void ajouter(std::string_view iTexte, spdlog::memory_buf_t& oDest) const {
        // With "%-5N", "INFO" gets one space after it, while "WARNING", longer than 5, is written
        // whole because truncation was not asked for.
        std::size_t largeur = padinfo_.enabled() ? padinfo_.width_ : 0;
        if (padinfo_.enabled() && padinfo_.truncate_ && iTexte.size() > largeur) iTexte = iTexte.substr(0, largeur);
        std::size_t marge = largeur > iTexte.size() ? largeur - iTexte.size() : 0;
        std::size_t avant = 0;
        if (padinfo_.side_ == spdlog::details::padding_info::pad_side::left) avant = marge;
        // An odd margin puts the extra space after the text: 3 gives 1 before and 2 after.
        if (padinfo_.side_ == spdlog::details::padding_info::pad_side::center) avant = marge / 2;
        std::size_t apres = marge - avant;
        for (std::size_t i = 0; i < avant; ++i) oDest.push_back(' ');
        oDest.append(iTexte.data(), iTexte.data() + iTexte.size());
        for (std::size_t i = 0; i < apres; ++i) oDest.push_back(' ');
    }
};

// spdlog clones flags along with their formatter. Passing the derived class as a parameter gives
// each field a copy of its own type, including the source held by ChampCorrIdRequete.
template <typename Derive>
class ChampClonable : public ChampSysteme {
public:
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
        return spdlog::details::make_unique<Derive>(static_cast<const Derive&>(*this));
    }
};

class ChampNiveau final : public ChampClonable<ChampNiveau> {
public:
    void format(const spdlog::details::log_msg& iMsg, const std::tm&, spdlog::memory_buf_t& oDest) override {
        ajouter(nomNiveau(iMsg.level), oDest);
    }
};

class ChampCorrelation final : public ChampClonable<ChampCorrelation> {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& oDest) override {
        ajouter(correlationIdCourant(), oDest);
    }
};

class ChampNomThread final : public ChampClonable<ChampNomThread> {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& oDest) override {
        // The logger is synchronous, so this call runs on the thread that wrote the record.
        ajouter(nomThreadCourant(), oDest);
    }
};

class ChampModule final : public ChampClonable<ChampModule> {
public:
    void format(const spdlog::details::log_msg& iMsg, const std::tm&, spdlog::memory_buf_t& oDest) override {
        // Records logged without a source location have no file name to build a path from.
        // Otherwise "src/commun/traces.cpp" gives "traces".
        if (iMsg.source.empty()) return ajouter("", oDest);
        ajouter(std::filesystem::path(iMsg.source.filename).stem().string(), oDest);
    }
};

class ChampCorrIdRequete final : public ChampClonable<ChampCorrIdRequete> {
public:
    explicit ChampCorrIdRequete(std::function<std::string()> iSource) : mSource(std::move(iSource)) {}
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& oDest) override {
        // Calling an empty std::function would throw, so a missing source gives an empty field.
        ajouter(mSource ? mSource() : std::string(), oDest);
    }

private:
    std::function<std::string()> mSource;
};

[[noreturn]] void formatInvalide(std::string_view iFormat, std::string_view iRaison) {
    throw ErreurConfiguration({.titre = "Format de trace invalide",
                               .details = std::string(iRaison),
                               .publiques = Json{{"format", iFormat}},
                               .specialisation = CodeErreur::configurationInvalide});
}

std::string_view motifAttribut(std::string_view iNom) {
    struct Attribut {
        std::string_view nom;
        std::string_view motif;
    };
    // A one-character entry is a spdlog letter, to which traduireFormat adds the percent sign and
    // width; a longer one is a complete pattern copied as it stands.
    static constexpr Attribut kAttributs[] = {
        {"asctime", "%Y-%m-%d %H:%M:%S,%e"},
        {"levelname", "N"},
        {"process", "P"},
        {"thread", "t"},
        {"threadName", "W"},
        {"correlation_id", "K"},
        {"corrId", "J"},
        {"module", "Q"},
        {"funcName", "!"},
        {"lineno", "#"},
        {"message", "v"},
        {"name", "n"},
        {"filename", "s"},
        {"pathname", "g"},
    };
    for (const auto& a : kAttributs)
        if (a.nom == iNom) return a.motif;
    return {};
}

}  // namespace

// For example "%(levelname)-5s - %(message)s" becomes "%-5N - %v". Any malformed or unknown field
// throws, so a bad format is refused when the configuration is applied.
std::string traduireFormat(std::string_view iFormat) {
    std::string oMotif;
    for (std::size_t i = 0; i < iFormat.size(); ++i) {
        char c = iFormat[i];
        if (c != '%') {
            oMotif += c;
            continue;
        }
        // Both syntaxes write a literal percent sign as "%%", so the pair is kept.
        if (i + 1 < iFormat.size() && iFormat[i + 1] == '%') {
            oMotif += "%%";
            ++i;
            continue;
        }
        if (i + 1 >= iFormat.size() || iFormat[i + 1] != '(') formatInvalide(iFormat, "Champ sans nom.");
        auto fermante = iFormat.find(')', i + 2);
        if (fermante == std::string_view::npos) formatInvalide(iFormat, "Parenthèse non fermée.");
        auto nom = iFormat.substr(i + 2, fermante - i - 2);
        std::size_t j = fermante + 1;
        bool aGauche = false;
        // Of these flags just "-" has an effect. Zero is consumed here too, so "%(lineno)05d" has
        // width 5 and is padded with spaces.
        while (j < iFormat.size() && std::string_view("-#0 +").find(iFormat[j]) != std::string_view::npos)
            aGauche = aGauche || iFormat[j++] == '-';
        std::size_t debutLargeur = j;
        while (j < iFormat.size() && std::isdigit(static_cast<unsigned char>(iFormat[j]))) ++j;
        auto largeur = iFormat.substr(debutLargeur, j - debutLargeur);
        // A precision is read past and not carried into the pattern.
        if (j < iFormat.size() && iFormat[j] == '.') {
            ++j;
            while (j < iFormat.size() && std::isdigit(static_cast<unsigned char>(iFormat[j]))) ++j;
        }
        // The conversion letter must be present, but it does not influence the result: "s" and "d"
        // give the same pattern.
        if (j >= iFormat.size() || std::string_view("sdrif").find(iFormat[j]) == std::string_view::npos)
            formatInvalide(iFormat, "Conversion inconnue pour le champ " + std::string(nom) + ".");
        auto motif = motifAttribut(nom);
        if (motif.empty()) formatInvalide(iFormat, "Champ inconnu : " + std::string(nom) + ".");
        if (motif.size() == 1) {
            oMotif += '%';
            if (!largeur.empty()) {
                if (aGauche) oMotif += '-';
                oMotif += largeur;
            }
            oMotif += motif;
        } else {
            oMotif += motif;
        }
        // j is on the conversion letter, and the loop's increment moves past it.
        i = j;
    }
    return oMotif;
}

std::unique_ptr<spdlog::formatter> creerFormateur(const std::string& iMotif,
                                                  std::function<std::string()> iCorrIdRequete) {
    auto oFormateur = std::make_unique<spdlog::pattern_formatter>();
    // The flags must be added before set_pattern, which compiles the pattern with the custom
    // letters known at that moment.
    oFormateur->add_flag<ChampNiveau>(kFlagNiveau)
        .add_flag<ChampCorrelation>(kFlagCorrelation)
        .add_flag<ChampNomThread>(kFlagNomThread)
        .add_flag<ChampModule>(kFlagModule)
        .add_flag<ChampCorrIdRequete>(kFlagCorrIdRequete, std::move(iCorrIdRequete))
        .set_pattern(iMotif);
    return oFormateur;
}

}  // namespace olvex::traces
