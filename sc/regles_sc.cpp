/*
 * Keeps configuration rules as rows of sc_regle, one per scope, subject and key. A write checks
 * the key, has the value's type corrected and checks the subject before it upserts the encoded
 * value. A merged read decodes the account's rows, then lays the agent's over them, while the full
 * listing returns the rows unmerged. Values pass through Codec both ways, so the column must hold
 * encoded text.
 */
#include "regles_sc.hpp"

#include <algorithm>

#include "commun/param_olvex.hpp"
#include "commun/probleme.hpp"

namespace olvex::sc {
namespace {

// These words are stored in the portee column and repeated as literals in reglesFusionnees:
// changing one here alone would leave the existing rows unread.
std::string texte(PorteeRegle iPortee) { return iPortee == PorteeRegle::compte ? "compte" : "agent"; }

bool privee(ParametresOlvex iParametre) {
    return std::find(kParametresPrives.begin(), kParametresPrives.end(), iParametre) != kParametresPrives.end();
}

// Private entries are filtered again when read: a store written by other means must not leak them.
bool transmissible(const std::string& iCle) {
    // A name that matches no parameter gives an empty result, so an unknown key is dropped from
    // the merge as well.
    const auto parametre = parametreDepuisNom(iCle);
    return parametre && !privee(*parametre);
}

void fusionner(Json& ioResultat, const std::vector<LigneSQL>& iLignes) {
    for (const auto& ligne : iLignes) {
        const auto cle = ligne.texte("cle");
        if (!transmissible(cle)) continue;
        ioResultat[cle] = Codec::decoder(ligne.texte("valeur"));
    }
}

}  // namespace

void definirRegle(MagasinSC& ioMagasin, PorteeRegle iPortee, const std::string& iSujet, const std::string& iCle,
                  const Json& iValeur) {
    const auto parametre = parametreDepuisNom(iCle);
    if (!parametre)
        throw ErreurEntree({.titre = "Paramètre inconnu",
                            .publiques = Json{{"parametre", iCle}},
                            .specialisation = CodeErreur::parametreInconnu});
    if (privee(*parametre))
        throw ErreurEntree({.titre = "Ce paramètre est propre à chaque installation et ne peut faire l'objet d'une règle",
                            .publiques = Json{{"parametre", iCle}},
                            .specialisation = CodeErreur::confRegleParamRes});
    Json corrigee;
    try {
        // correctionType works on a whole configuration object, hence the one-entry wrapper; the
        // corrected value it returns is stored, not iValeur.
        corrigee = correctionType(Json{{iCle, iValeur}}).at(iCle);
    } catch (const std::exception&) {
        ErreurEntree erreur({.titre = "Valeur invalide pour ce paramètre",
                             .publiques = Json{{"parametre", iCle}, {"valeur", iValeur}},
                             .specialisation = CodeErreur::configurationInvalide});
        erreur.definirCause(std::current_exception());
        throw erreur;
    }
    std::string sujet = iSujet;
    // An account's rules are filed under the id that assertCompte returns, not under the text
    // received; an agent's id is kept as given once it is found.
    if (iPortee == PorteeRegle::compte)
        sujet = ioMagasin.assertCompte(iSujet).id;
    else if (!ioMagasin.agent(iSujet))
        throw ErreurEntree({.titre = "Agent inconnu",
                            .publiques = Json{{"agent", iSujet}},
                            .specialisation = CodeErreur::argumentInvalide});
    ioMagasin.base().executeEtCharge("INSERT INTO sc_regle (portee, sujet, cle, valeur) VALUES (?, ?, ?, ?) "
                                     "ON CONFLICT (portee, sujet, cle) DO UPDATE SET valeur = excluded.valeur",
                                     {texte(iPortee), sujet, iCle, Codec::encoder(corrigee)});
}

void supprimerRegle(MagasinSC& ioMagasin, PorteeRegle iPortee, const std::string& iSujet, const std::string& iCle) {
    // The agent is not looked up here, so a rule can be removed even when its agent is no longer
    // known.
    const std::string sujet = iPortee == PorteeRegle::compte ? ioMagasin.assertCompte(iSujet).id : iSujet;
    ioMagasin.base().executeEtCharge("DELETE FROM sc_regle WHERE portee = ? AND sujet = ? AND cle = ?",
                                     {texte(iPortee), sujet, iCle});
}

Json reglesFusionnees(MagasinSC& ioMagasin, const std::string& iCompte, const std::string& iIdAgent) {
    Json oRegles = Json::object();
    const std::string requete = "SELECT cle, valeur FROM sc_regle WHERE portee = ? AND sujet = ? ORDER BY cle";
    // With account rules a=1 and b=2 and an agent rule b=3, the first pass gives a=1, b=2 and the
    // second replaces b, giving a=1, b=3. iCompte must be the stored id, since nothing resolves it
    // here.
    fusionner(oRegles, ioMagasin.base().executeEtCharge(requete, {std::string("compte"), iCompte}));
    fusionner(oRegles, ioMagasin.base().executeEtCharge(requete, {std::string("agent"), iIdAgent}));
    return oRegles;
}

Json toutesLesRegles(MagasinSC& ioMagasin) {
    Json oRegles = Json::array();
    for (const auto& ligne :
         ioMagasin.base().executeEtCharge("SELECT portee, sujet, cle, valeur FROM sc_regle ORDER BY portee, sujet, cle"))
        oRegles.push_back(Json{{"portee", ligne.texte("portee")},
                               {"sujet", ligne.texte("sujet")},
                               {"cle", ligne.texte("cle")},
                               {"valeur", Codec::decoder(ligne.texte("valeur"))}});
    return oRegles;
}

}  // namespace olvex::sc
