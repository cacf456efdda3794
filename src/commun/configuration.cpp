#include "commun/configuration.hpp"

#include <algorithm>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {
namespace {

bool estSecret(std::string_view iCle) {
    return std::any_of(kParametresSecrets.begin(), kParametresSecrets.end(),
                       [&](ParametresOlvex p) { return nom(p) == iCle; });
}

}  // namespace

// The key is tested before the value is formatted, so a secret's text is not even built. Strings
// are returned bare, other values as compact JSON.
std::string texteTrace(std::string_view iCle, const Json& iValeur) {
    if (estSecret(iCle)) return std::string(Configuration::kMasque);
    return iValeur.is_string() ? iValeur.get<std::string>() : Codec::encoder(iValeur);
}

Configuration::Configuration() : mValeurs(Json::object()), mOptions(std::make_shared<std::vector<OptionDeclaree>>()) {}

// Delegates first so that mOptions is never null. Refusing anything but an object keeps mValeurs
// an object, which the lookups and insertions rely on.
Configuration::Configuration(Json iValeurs) : Configuration() {
    if (!iValeurs.is_object()) throw std::invalid_argument("une configuration est un objet JSON");
    mValeurs = std::move(iValeurs);
}

// The reference points into mValeurs. Ordered JSON objects store their members in a vector, so
// inserting a new key can invalidate it; copy the value before changing the configuration.
const Json& Configuration::operator[](const CleConfig& iCle) const {
    auto it = mValeurs.find(iCle.acc());
    if (it == mValeurs.end()) {
        throw ErreurConfiguration(
            {.titre = "Un champ attendu n'est pas présent dans la configuration.",
             .details = "Veuillez vérifier que le compte utilisateur a bien été activé et que la configuration est "
                        "complète.",
             .publiques = Json{{"cle_interne", iCle.acc()}},
             .specialisation = CodeErreur::parametreInconnu});
    }
    TRACE_DEBUG("Lecture dans la configuration avec le paramètre {} : {}", iCle.acc(), texteTrace(iCle.acc(), *it));
    return *it;
}

// The default replaces only a missing key: a key present with a null value gives null. Unlike
// operator[], it returns a copy and traces nothing.
Json Configuration::get(const CleConfig& iCle, const Json& iDefaut) const {
    auto it = mValeurs.find(iCle.acc());
    return it == mValeurs.end() ? iDefaut : *it;
}

bool Configuration::contient(const CleConfig& iCle) const { return mValeurs.contains(iCle.acc()); }

std::vector<std::string> Configuration::listeCles() const {
    std::vector<std::string> oCles;
    for (const auto& [cle, _] : mValeurs.items()) oCles.push_back(cle);
    return oCles;
}

std::string Configuration::texte(const CleConfig& iCle) const {
    const Json& v = (*this)[iCle];
    return v.is_string() ? v.get<std::string>() : texteValeur(v);
}

std::int64_t Configuration::entier(const CleConfig& iCle) const {
    const Json& v = (*this)[iCle];
    // A value may still be text, such as "8080"; std::stoll throws when no number can be read from
    // it.
    if (v.is_string()) return std::stoll(v.get<std::string>());
    return v.get<std::int64_t>();
}

double Configuration::decimal(const CleConfig& iCle) const {
    const Json& v = (*this)[iCle];
    if (v.is_string()) return std::stod(v.get<std::string>());
    return v.get<double>();
}

bool Configuration::vrai(const CleConfig& iCle) const { return estVrai((*this)[iCle]); }

// Null gives an empty list and a lone string a list of one, without splitting it. Anything else
// must be an array of strings, or the conversion throws.
std::vector<std::string> Configuration::liste(const CleConfig& iCle) const {
    const Json& v = (*this)[iCle];
    if (v.is_null()) return {};
    if (v.is_string()) return {v.get<std::string>()};
    return v.get<std::vector<std::string>>();
}

// Leaves this object unchanged. The merge is shallow: an added key replaces the whole former
// value, even with null, and additions that are not an object are ignored. The result starts with
// an empty list of declared options.
Configuration Configuration::fusionner(const Json& iAjouts) const {
    Configuration oResultat(mValeurs);
    if (iAjouts.is_object())
        for (const auto& [cle, valeur] : iAjouts.items()) oResultat.mValeurs[cle] = valeur;
    return oResultat;
}

void Configuration::insererCleValeur(const CleConfig& iCle, Json iValeur) { mValeurs[iCle.acc()] = std::move(iValeur); }

CLI::Option* Configuration::ajouterParamEnum(CLI::App& ioParseur, ParametresOlvex iEntree,
                                             const OptionsParametre& iOptions) {
    const Parametre& p = parametre(iEntree);
    const std::string nomEntree(nom(iEntree));
    auto valeurs = std::make_shared<std::vector<std::string>>();
    const std::string& aide = p.aide.empty() ? iOptions.aide : p.aide;
    CLI::Option* option = ioParseur.add_option("--" + nomEntree, *valeurs, aide);
    option->type_name(p.titre);
    if (iOptions.plusieursValeurs)
        option->expected(1, CLI::detail::expected_max_vector_size);
    else
        option->expected(1);

    std::optional<std::vector<std::string>> choix;
    if (typeParametre(nomEntree) == TypeEntree::onOff)
        choix = choixOnOff();
    else if (p.choix)
        choix = p.choix;
    else if (iOptions.choix)
        choix = iOptions.choix;
    if (choix) {
        option->check(CLI::IsMember(*choix));
    } else {
        // A text that does not convert to the entry's type is a usage error.
        option->check(CLI::Validator(
            [iEntree](std::string& ioTexte) -> std::string {
                try {
                    convertirTexte(iEntree, ioTexte);
                    return {};
                } catch (const std::exception&) {
                    const TypeEntree type = typeParametre(nom(iEntree));
                    return "« " + ioTexte + " » n'est pas " +
                           (type == TypeEntree::entier    ? "un entier"
                            : type == TypeEntree::decimal ? "un nombre décimal"
                                                          : "une valeur permise (true ou false)");
                }
            },
            "", "conversion"));
    }
    if (iOptions.requis) option->required();
    if (p.defaut) option->default_str(texteValeur(*p.defaut));
    mOptions->push_back({&ioParseur, option, iEntree, valeurs});
    return option;
}

// The flag is not added to mOptions, so resultatAnalyse does not report it: callers read it
// through the returned pointer, which is null when the flag is not visible.
CLI::Option* Configuration::ajouterParametre(CLI::App& ioParseur, const std::string& iNomsOption, bool iVisible,
                                             const std::string& iAide) {
    if (!iVisible) return nullptr;
    return ioParseur.add_flag(iNomsOption, iAide);
}

Json Configuration::resultatAnalyse(const std::vector<const CLI::App*>& iParseurs) const {
    Json oResultat = Json::object();
    for (const auto& d : *mOptions) {
        // An option declared in an option group belongs to the group's command.
        const CLI::App* parseur = d.parseur;
        while (dynamic_cast<const CLI::Option_group*>(parseur) != nullptr) parseur = parseur->get_parent();
        if (std::find(iParseurs.begin(), iParseurs.end(), parseur) == iParseurs.end()) continue;
        const std::string cle(nom(d.entree));
        // An option not given still yields its key, with the entry's default or null.
        if (d.option->count() == 0) {
            const auto& defaut = parametre(d.entree).defaut;
            oResultat[cle] = defaut ? *defaut : Json(nullptr);
        } else if (typeParametre(cle) == TypeEntree::listeTextes) {
            oResultat[cle] = *d.valeurs;
        } else {
            oResultat[cle] = convertirTexte(d.entree, d.valeurs->back());
        }
    }
    return oResultat;
}

void Configuration::chargerListeParam(BaseEtat& ioBase, const EnsembleParametres& iEnsemble, bool iAbsenceErreur) {
    for (ParametresOlvex entree : iEnsemble) {
        const std::string cle(nom(entree));
        auto texte = ioBase.lireCV(cle);
        if (!texte) {
            if (!iAbsenceErreur) return;
            throw ErreurConfiguration({.titre = "Le chargement d'un des parametres requis a échoué.",
                                       .privees = Json{{"parametre", cle}},
                                       .specialisation = CodeErreur::parametreManquant});
        }
        Json valeur = convertirTexte(entree, *texte);
        if (typeParametre(cle) == TypeEntree::listeTextes) {
            // Lists are persisted as their JSON text.
            Json decode = Json::parse(*texte, nullptr, false);
            if (decode.is_array()) valeur = decode;
        }
        mValeurs[cle] = valeur;
        TRACE_INFO("Le chargement du paramètre {} de valeur {} depuis la base a réussi.", cle, texteTrace(cle, valeur));
    }
}

void Configuration::enregistrerValeursParams(BaseEtat& ioBase, const std::vector<std::pair<CleConfig, Json>>& iValeurs) {
    for (const auto& [cle, valeur] : iValeurs) ioBase.enregistrerCV(cle.acc(), texteValeur(valeur));
}

Json Configuration::masquerSecrets(const Json& iValeurs) {
    // Works on a copy and only at the top level; a secret that is absent is not added.
    Json oValeurs = iValeurs;
    for (ParametresOlvex p : kParametresSecrets)
        if (auto it = oValeurs.find(nom(p)); it != oValeurs.end()) *it = kMasque;
    return oValeurs;
}

Json Configuration::versTrace() const { return masquerSecrets(mValeurs); }

}  // namespace olvex
