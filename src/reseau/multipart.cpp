/*
 * Splits a form-data body into named parts in a single forward pass, refusing at the first
 * irregularity. frontiereMultipart extracts the boundary from the content type, and
 * analyserMultipart uses it to walk from delimiter to delimiter. For each part, lireEntetes keeps
 * the two useful headers and partieDepuisEntetes reads the name and file name with
 * LecteurParametres, the same small parser that reads the content type. Contents are not copied:
 * each part points into the caller's body.
 */
#include "reseau/multipart.hpp"

#include <string.h>

#include <algorithm>
#include <utility>

#include "commun/probleme.hpp"
#include "commun/texte.hpp"

namespace olvex {
namespace {

constexpr std::string_view kFinLigne = "\r\n";

// Being noreturn, it lets callers use a checked value right after the test without an else branch.
[[noreturn]] void refuser(std::string iRaison) {
    throw ErreurEntree({.titre = "Corps multipart invalide",
                        .details = std::move(iRaison),
                        .specialisation = CodeErreur::argumentInvalide});
}

// The slash is not a token character, which is why frontiereMultipart reads a type such as
// text/plain as two tokens around a consumed '/'.
bool estCaractereJeton(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool estBlanc(char c) { return c == ' ' || c == '\t'; }

// Reads the "value; name=value; …" grammar of Content-Type and Content-Disposition values.
class LecteurParametres {
public:
    // Keeps a view only, so the text must outlive the reader.
    explicit LecteurParametres(std::string_view iTexte) : mTexte(iTexte) {}

    // Takes the longest run of token characters and refuses an empty one, so a returned token has
    // at least one character.
    std::string jeton() {
        const auto debut = mPos;
        while (mPos < mTexte.size() && estCaractereJeton(mTexte[mPos])) ++mPos;
        if (mPos == debut) refuser("Un jeton est attendu dans un en-tête de partie.");
        return std::string(mTexte.substr(debut, mPos - debut));
    }

    bool consommer(char c) {
        if (mPos < mTexte.size() && mTexte[mPos] == c) {
            ++mPos;
            return true;
        }
        return false;
    }

    void blancs() {
        while (mPos < mTexte.size() && estBlanc(mTexte[mPos])) ++mPos;
    }

    // The parameters up to the end of the text; names are lower-cased and unique.
    std::vector<std::pair<std::string, std::string>> parametres() {
        // From ; name="a"; filename=b.txt this yields (name, a) and (filename, b.txt). A trailing
        // ';' is refused, because a name must follow it.
        std::vector<std::pair<std::string, std::string>> oParametres;
        for (;;) {
            blancs();
            if (mPos == mTexte.size()) return oParametres;
            if (!consommer(';')) refuser("Un séparateur ';' est attendu entre les paramètres d'un en-tête.");
            blancs();
            auto nom = enMinuscules(jeton());
            // No blank is accepted around '=': in name = x, the token stops at the blank and this
            // test refuses it.
            if (!consommer('=')) refuser("Un paramètre d'en-tête n'a pas de valeur.");
            auto valeur = (mPos < mTexte.size() && mTexte[mPos] == '"') ? chaineQuotee() : jeton();
            for (const auto& [autre, _] : oParametres)
                if (autre == nom) refuser("Un paramètre d'en-tête est répété.");
            oParametres.emplace_back(std::move(nom), std::move(valeur));
        }
    }

private:
    // Called with mPos on the opening quote. A backslash makes the next character literal, so
    // "a\"b" gives a"b.
    std::string chaineQuotee() {
        ++mPos;
        std::string oValeur;
        while (mPos < mTexte.size()) {
            char c = mTexte[mPos++];
            if (c == '"') return oValeur;
            if (c == '\\') {
                // A backslash at the very end escapes nothing; leaving the loop reports the string
                // as unterminated.
                if (mPos == mTexte.size()) break;
                c = mTexte[mPos++];
            }
            // Tested after the escape is resolved, so a backslash cannot bring in a line break or
            // NUL.
            if (c == '\r' || c == '\n' || c == '\0') refuser("Caractère interdit dans une chaîne entre guillemets.");
            oValeur.push_back(c);
        }
        refuser("Chaîne entre guillemets non terminée.");
    }

    std::string_view mTexte;
    // Reading position shared by all methods: each call continues where the previous one stopped,
    // so call order follows the grammar.
    std::size_t mPos = 0;
};

// The comparison is exact and parsed names are lower case, so iNom must be lower case. The
// returned pointer lives as long as the vector.
const std::string* parametre(const std::vector<std::pair<std::string, std::string>>& iParametres,
                             std::string_view iNom) {
    for (const auto& [nom, valeur] : iParametres)
        if (nom == iNom) return &valeur;
    return nullptr;
}

// Accepts 1 to kTailleMaxFrontiere characters from a fixed set. A space is allowed inside but not
// at the end.
bool frontiereValide(std::string_view iFrontiere) {
    if (iFrontiere.empty() || iFrontiere.size() > kTailleMaxFrontiere || iFrontiere.back() == ' ') return false;
    return std::ranges::all_of(iFrontiere, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
    });
}

// Optional fields separate an absent header from an empty one, which the repetition check in
// lireEntetes relies on.
struct EntetesPartie {
    std::optional<std::string> disposition;
    std::optional<std::string> typeContenu;
};

// The block must be empty or have every line, the last included, closed by CRLF. Without that,
// find would return npos and the remove_prefix arithmetic would wrap. analyserMultipart cuts the
// block accordingly.
EntetesPartie lireEntetes(std::string_view iBloc) {
    EntetesPartie oEntetes;
    std::size_t nombre = 0;
    while (!iBloc.empty()) {
        const auto fin = iBloc.find(kFinLigne);
        const auto ligne = iBloc.substr(0, fin);
        iBloc.remove_prefix(fin + kFinLigne.size());
        if (++nombre > kMaxEntetesPartie) refuser("Une partie porte trop d'en-têtes.");
        // The line's own CRLF is already cut off, so any CR or LF found here is a stray one. The
        // explicit length 3 keeps the NUL in the searched set.
        if (ligne.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            refuser("Un en-tête de partie contient un caractère de contrôle interdit.");
        const auto deuxPoints = ligne.find(':');
        if (deuxPoints == std::string_view::npos || deuxPoints == 0)
            refuser("Un en-tête de partie n'a pas la forme 'Nom: valeur'.");
        const auto nom = ligne.substr(0, deuxPoints);
        // Also refuses a blank before the colon and a continuation line starting with a blank, as
        // blanks are not token characters.
        if (!std::ranges::all_of(nom, estCaractereJeton)) refuser("Nom d'en-tête de partie invalide.");
        auto valeur = ligne.substr(deuxPoints + 1);
        while (!valeur.empty() && estBlanc(valeur.front())) valeur.remove_prefix(1);
        while (!valeur.empty() && estBlanc(valeur.back())) valeur.remove_suffix(1);
        std::optional<std::string>* cible = nullptr;
        if (egalSansCasse(nom, "Content-Disposition")) cible = &oEntetes.disposition;
        else if (egalSansCasse(nom, "Content-Type")) cible = &oEntetes.typeContenu;
        // Other headers are dropped, but only after passing the form checks and counting towards
        // the limit.
        if (cible == nullptr) continue;
        if (*cible) refuser("Un en-tête Content-Disposition ou Content-Type de partie est répété.");
        *cible = std::string(valeur);
    }
    return oEntetes;
}

PartieMultipart partieDepuisEntetes(const EntetesPartie& iEntetes, std::string_view iContenu) {
    if (!iEntetes.disposition) refuser("Une partie n'a pas d'en-tête Content-Disposition.");
    LecteurParametres lecteur(*iEntetes.disposition);
    // The disposition type must be read first: parametres() expects the reader to stand just after
    // it.
    if (!egalSansCasse(lecteur.jeton(), "form-data")) refuser("Une partie n'est pas de disposition 'form-data'.");
    const auto parametres = lecteur.parametres();
    const auto* nom = parametre(parametres, "name");
    // Only a missing name is refused; name="" gives a part with an empty name.
    if (nom == nullptr) refuser("Une partie n'a pas de nom.");
    PartieMultipart oPartie{.nom = *nom, .typeContenu = iEntetes.typeContenu, .contenu = iContenu};
    if (const auto* fichier = parametre(parametres, "filename")) oPartie.nomFichier = *fichier;
    return oPartie;
}

}  // namespace

std::optional<std::string> frontiereMultipart(std::string_view iTypeContenu) {
    LecteurParametres lecteur(iTypeContenu);
    lecteur.blancs();
    std::string type;
    // Only the type itself is read under this try. Once it is known to be multipart/form-data,
    // errors in its parameters must reach the caller instead of passing for another type.
    try {
        type = lecteur.jeton();
        if (!lecteur.consommer('/')) return std::nullopt;
        type += "/" + lecteur.jeton();
    } catch (const ErreurEntree&) {
        // A content type that does not even read as one is not multipart.
        return std::nullopt;
    }
    if (!egalSansCasse(type, "multipart/form-data")) return std::nullopt;
    const auto parametres = lecteur.parametres();
    const auto* frontiere = parametre(parametres, "boundary");
    if (frontiere == nullptr) refuser("Le type multipart/form-data ne donne pas de frontière.");
    if (!frontiereValide(*frontiere)) refuser("La frontière multipart/form-data est invalide.");
    return *frontiere;
}

std::vector<PartieMultipart> analyserMultipart(std::string_view iCorps, std::string_view iFrontiere) {
    if (!frontiereValide(iFrontiere)) refuser("La frontière multipart/form-data est invalide.");
    const std::string tiret = "--" + std::string(iFrontiere);
    // Later delimiters include the preceding CRLF, so that line break is not part of the content.
    // The first one has none, hence the separate test on tiret.
    const std::string delimiteur = std::string(kFinLigne) + tiret;
    if (!iCorps.starts_with(tiret)) refuser("Le corps ne commence pas par la frontière.");
    // At the top of each turn, pos is just past a delimiter. With boundary X, it starts at 3, the
    // length of --X.
    std::size_t pos = tiret.size();

    std::vector<PartieMultipart> oParties;
    for (;;) {
        const auto suite = iCorps.substr(pos);
        // An immediate close such as --X-- returns an empty list. After the closing mark, only one
        // CRLF or nothing may remain.
        if (suite.starts_with("--")) {
            const auto reste = suite.substr(2);
            if (!reste.empty() && reste != kFinLigne) refuser("Des données suivent la frontière finale.");
            return oParties;
        }
        // Also stops a longer line that merely begins with the boundary, such as --Xyz for X.
        if (!suite.starts_with(kFinLigne)) refuser("Une frontière n'est pas suivie d'une fin de ligne.");
        pos += kFinLigne.size();
        if (oParties.size() == kMaxPartiesMultipart) refuser("Le corps contient trop de parties.");

        // Headers, their empty closing line included.
        const auto fenetre = iCorps.substr(pos, kTailleMaxEntetesPartie);
        std::size_t finEntetes;
        if (fenetre.starts_with(kFinLigne)) {
            finEntetes = 0;
        } else {
            const auto trouve = fenetre.find("\r\n\r\n");
            if (trouve == std::string_view::npos) refuser("Les en-têtes d'une partie sont incomplets ou trop longs.");
            // Keeps the CRLF of the last header line, as lireEntetes needs. For one 40-character
            // header, trouve is 40 and finEntetes 42; pos then moves 44, past the empty line, to
            // the content.
            finEntetes = trouve + kFinLigne.size();
        }
        const auto entetes = lireEntetes(iCorps.substr(pos, finEntetes));
        pos += finEntetes + kFinLigne.size();

        // memmem skips ahead by the delimiter's length; find() stops at every CR of binary data.
        const void* trouve = memmem(iCorps.data() + pos, iCorps.size() - pos, delimiteur.data(), delimiteur.size());
        if (trouve == nullptr) refuser("Une partie n'est pas terminée par la frontière.");
        const auto fin = static_cast<std::size_t>(static_cast<const char*>(trouve) - iCorps.data());
        auto partie = partieDepuisEntetes(entetes, iCorps.substr(pos, fin - pos));
        // Names are compared exactly, so a and A are two parts. The scan stays short because the
        // number of parts is bounded.
        for (const auto& autre : oParties)
            if (autre.nom == partie.nom) refuser("Deux parties portent le même nom.");
        oParties.push_back(std::move(partie));
        pos = fin + delimiteur.size();
    }
}

}  // namespace olvex
