/*
 * Runs statements written in SQLite's style on a PostgreSQL connection and turns the answers into
 * typed rows. A statement's text is renumbered by `versParametresNumerotes`, prepared under a name
 * kept in `mPreparees`, then executed with its parameters; `lireColonne` picks the C++ type of a
 * value from its column's type identifier. Failed results are raised as ErreurPostgres by
 * `verifier`. Threads share the connection, the prepared names and the transaction flag, so the
 * statement methods hold the lock from `connexion()` and call `assurerConnexion` before sending
 * anything. A transaction takes that lock again on its own thread, so it must be reentrant.
 */
#include "base_postgres_sc.hpp"

#include <charconv>
#include <cstdlib>
#include <memory>
#include <regex>

#include "commun/traces.hpp"

namespace olvex::sc {
namespace {

// Every transaction takes this lock first: writers of the database run one at a time, across
// processes, as the write lock of SQLite makes them, so a read followed by a write inside a
// transaction decides on data no one else changes meanwhile.
constexpr std::int64_t kVerrouEcriture = 0x6f6c7665785f7363;  // "olvex_sc"

// The code runs the same few statements again and again; other texts are not kept.
constexpr std::size_t kMaxInstructionsGardees = 256;

// Type identifiers of pg_type that results are read by.
constexpr Oid kOidBooleen = 16;
constexpr Oid kOidOctets = 17;
constexpr Oid kOidEntier8 = 20;
constexpr Oid kOidEntier2 = 21;
constexpr Oid kOidEntier4 = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kOidReel4 = 700;
constexpr Oid kOidReel8 = 701;
constexpr Oid kOidNumerique = 1700;

// Deleter through which a result is released on every way out, including when `verifier` or
// `lireColonne` throws.
struct LibererResultat {
    void operator()(PGresult* iResultat) const { PQclear(iResultat); }
};
using Resultat = std::unique_ptr<PGresult, LibererResultat>;

// Empty when libpq gave no result at all, or when the failure arose on the client side and carries
// no SQLSTATE.
std::string etatSQL(const PGresult* iResultat) {
    const char* etat = iResultat != nullptr ? PQresultErrorField(iResultat, PG_DIAG_SQLSTATE) : nullptr;
    return etat != nullptr ? etat : "";
}

// Two outcomes pass: a command without rows, and a set of rows, even an empty one. A null result
// counts as fatal, and its message is then read from the connection since there is no result to
// ask.
void verifier(PGconn* iConnexion, const Resultat& iResultat, std::string_view iContexte) {
    const auto statut = iResultat ? PQresultStatus(iResultat.get()) : PGRES_FATAL_ERROR;
    if (statut == PGRES_COMMAND_OK || statut == PGRES_TUPLES_OK) return;
    std::string message = iResultat ? PQresultErrorMessage(iResultat.get()) : PQerrorMessage(iConnexion);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    throw ErreurPostgres(etatSQL(iResultat.get()), std::string(iContexte) + " : " + message);
}

// The whole text must be one decimal number that fits 64 bits: "42" gives 42, while "", "42x" and
// "9223372036854775808" raise instead of being read in part or clipped.
std::int64_t entierDepuis(std::string_view iTexte) {
    std::int64_t oValeur = 0;
    const auto [fin, erreur] = std::from_chars(iTexte.data(), iTexte.data() + iTexte.size(), oValeur);
    if (erreur != std::errc{} || fin != iTexte.data() + iTexte.size())
        throw ErreurPostgres("", "entier illisible dans un résultat : " + std::string(iTexte));
    return oValeur;
}

ValeurSQL lireColonne(const PGresult* iResultat, int iLigne, int iColonne) {
    // Tested first: PQgetvalue gives an empty string for a null, which could not be told from a
    // real empty text.
    if (PQgetisnull(iResultat, iLigne, iColonne)) return nullptr;
    const char* brut = PQgetvalue(iResultat, iLigne, iColonne);
    const std::string_view texte(brut, static_cast<std::size_t>(PQgetlength(iResultat, iLigne, iColonne)));
    // The column's type decides, not the look of the value: "12" is an integer in a bigint column
    // and stays a string in a text column.
    switch (PQftype(iResultat, iColonne)) {
        case kOidBooleen: return static_cast<std::int64_t>(texte == "t" ? 1 : 0);
        case kOidEntier2:
        case kOidEntier4:
        case kOidEntier8:
        case kOidOid: return entierDepuis(texte);
        case kOidReel4:
        case kOidReel8: return std::strtod(std::string(texte).c_str(), nullptr);
        // "1500" gives the integer 1500; "12.50" and also "12.00" give doubles, because the point
        // decides. A whole value too large for 64 bits raises in `entierDepuis`.
        case kOidNumerique:
            // Sums of 64-bit integers are numeric; whole ones read back as integers.
            if (texte.find_first_of(".eEN") == std::string_view::npos) return entierDepuis(texte);
            return std::strtod(std::string(texte).c_str(), nullptr);
        case kOidOctets: {
            std::size_t taille = 0;
            // Results are asked for in text form, so byte strings arrive escaped. The decoded
            // buffer is allocated by libpq: it is copied, then given back with PQfreemem.
            unsigned char* octets = PQunescapeBytea(reinterpret_cast<const unsigned char*>(brut), &taille);
            if (octets == nullptr) throw ErreurPostgres("", "octets illisibles dans un résultat");
            const auto* debut = reinterpret_cast<const std::byte*>(octets);
            std::vector<std::byte> oOctets(debut, debut + taille);
            PQfreemem(octets);
            return oOctets;
        }
        default: return std::string(texte);
    }
}

void ignorerAvis(void*, const char* iMessage) { TRACE_DEBUG("PostgreSQL : {}", iMessage); }

}  // namespace

bool estAdressePostgres(std::string_view iAdresse) {
    return iAdresse.starts_with("postgresql://") || iAdresse.starts_with("postgres://");
}

std::string adresseMasquee(std::string_view iAdresse) {
    char* erreur = nullptr;
    PQconninfoOption* options = PQconninfoParse(std::string(iAdresse).c_str(), &erreur);
    if (erreur != nullptr) PQfreemem(erreur);
    // The answer is a fixed text, so that no piece of a string that could not be parsed, password
    // included, reaches a log.
    if (options == nullptr) return "postgresql://(adresse illisible)";
    std::string utilisateur, hote, port, base;
    // Four known keys are copied and the others ignored, so a password is left out without having
    // to be recognised. User ana, host db, port 5433 and database sc give `ana@db:5433/sc` after
    // the scheme.
    for (auto* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        const std::string_view cle(o->keyword);
        if (cle == "user") utilisateur = o->val;
        else if (cle == "host") hote = o->val;
        else if (cle == "port") port = o->val;
        else if (cle == "dbname") base = o->val;
    }
    PQconninfoFree(options);
    std::string oTexte = "postgresql://";
    if (!utilisateur.empty()) oTexte += utilisateur + "@";
    oTexte += hote;
    if (!port.empty()) oTexte += ":" + port;
    if (!base.empty()) oTexte += "/" + base;
    return oTexte;
}

std::string versParametresNumerotes(std::string_view iRequete) {
    std::string oTexte;
    oTexte.reserve(iRequete.size() + 16);
    // The quote character now open, or 0 outside quotes. `a = ? AND b = '?' AND c = ?` becomes `a
    // = $1 AND b = '?' AND c = $2`: numbers follow the order of appearance, which is the order of
    // the parameters.
    char guillemet = 0;
    int numero = 0;
    for (char c : iRequete) {
        if (guillemet != 0) {
            // A doubled quote inside a quoted text closes and reopens it: same result.
            if (c == guillemet) guillemet = 0;
            oTexte += c;
        } else if (c == '\'' || c == '"') {
            guillemet = c;
            oTexte += c;
        } else if (c == '?') {
            oTexte += '$' + std::to_string(++numero);
        } else {
            oTexte += c;
        }
    }
    return oTexte;
}

std::string versSchemaPostgres(std::string_view iScript) {
    std::string oTexte(iScript);
    // Must come before the plain INTEGER rule, which would otherwise turn the text into `BIGINT
    // PRIMARY KEY` and leave the column without generated values. BY DEFAULT still lets a row be
    // inserted with an identifier of its own.
    oTexte = std::regex_replace(oTexte, std::regex(R"(\bINTEGER PRIMARY KEY\b)"),
                                "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
    oTexte = std::regex_replace(oTexte, std::regex(R"(\bINTEGER\b)"), "BIGINT");
    oTexte = std::regex_replace(oTexte, std::regex(R"(\bBLOB\b)"), "BYTEA");
    // Same layout and time zone as SQLite's datetime, so stored times remain texts that sort in
    // time order.
    oTexte = std::regex_replace(oTexte, std::regex(R"(datetime\('now'\))"),
                                "to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')");
    return oTexte;
}

BasePostgres::BasePostgres(const std::string& iAdresse) : mAdresse(iAdresse) {
    TRACE_INFO("Connexion au magasin PostgreSQL {}.", adresseMasquee(iAdresse));
    mConnexion = PQconnectdb(mAdresse.c_str());
    // PQconnectdb returns an object even when connecting fails, which is where the error message
    // is read; null means memory ran out.
    if (mConnexion == nullptr || PQstatus(mConnexion) != CONNECTION_OK) {
        std::string message = mConnexion != nullptr ? PQerrorMessage(mConnexion) : "mémoire insuffisante";
        while (!message.empty() && message.back() == '\n') message.pop_back();
        // The destructor does not run when the constructor throws, so the failed connection is
        // closed here. PQfinish accepts null.
        PQfinish(mConnexion);
        mConnexion = nullptr;
        throw ErreurPostgres("", "connexion à " + adresseMasquee(iAdresse) + " : " + message);
    }
    PQsetNoticeProcessor(mConnexion, ignorerAvis, nullptr);
    // A setting of the session, hence repeated after each reconnection.
    executerSimple("SET client_encoding = 'UTF8'");
}

BasePostgres::~BasePostgres() { PQfinish(mConnexion); }

void BasePostgres::assurerConnexion() {
    // PQstatus reads libpq's own state without asking the server: a cut connection shows once a
    // statement has failed on it, and the next call reconnects.
    if (PQstatus(mConnexion) == CONNECTION_OK) return;
    // A statement of a transaction cut off must fail: its earlier statements are lost.
    if (mEnTransaction) throw ErreurPostgres("08006", "connexion au magasin perdue pendant une transaction");
    TRACE_AVERTISSEMENT("Connexion au magasin PostgreSQL {} perdue, reconnexion.", adresseMasquee(mAdresse));
    PQreset(mConnexion);
    // Prepared statements end with their session; a name kept here would be unknown to the new
    // one.
    mPreparees.clear();
    if (PQstatus(mConnexion) != CONNECTION_OK)
        throw ErreurPostgres("08006", "reconnexion à " + adresseMasquee(mAdresse) + " : " + PQerrorMessage(mConnexion));
    executerSimple("SET client_encoding = 'UTF8'");
}

void BasePostgres::executerSimple(const char* iRequete) {
    Resultat resultat(PQexec(mConnexion, iRequete));
    verifier(mConnexion, resultat, "exécution de la requête");
}

std::vector<LigneSQL> BasePostgres::executeEtCharge(std::string_view iRequete, const std::vector<ValeurSQL>& iParametres) {
    auto verrou = connexion();
    assurerConnexion();
    std::string nom;
    // Looked up by the original text with its `?`, so a hit skips the rewriting as well as the
    // preparation.
    if (const auto preparee = mPreparees.find(iRequete); preparee != mPreparees.end()) {
        nom = preparee->second;
    } else {
        // Beyond this many kept texts, further ones take the unnamed statement, for one use.
        const bool garder = mPreparees.size() < kMaxInstructionsGardees;
        // The map only grows during a session, so its size is a free name: olvex_0 up to
        // olvex_255. After that `nom` stays empty, which is the unnamed statement that the next
        // unnamed PQprepare replaces.
        if (garder) nom = "olvex_" + std::to_string(mPreparees.size());
        const std::string texte = versParametresNumerotes(iRequete);
        // Types left to the server, which infers them from where each parameter is used.
        Resultat resultat(PQprepare(mConnexion, nom.c_str(), texte.c_str(), 0, nullptr));
        verifier(mConnexion, resultat, "préparation de la requête");
        // Kept only once the server has accepted it; a text that failed is prepared again at its
        // next use.
        if (garder) mPreparees.emplace(std::string(iRequete), nom);
    }

    // Texts for everything but byte strings, which go in binary form and need no escaping.
    std::vector<std::string> textes(iParametres.size());
    // Points into `textes`, which is sized once and must not grow before PQexecPrepared. A pointer
    // left null sends SQL NULL.
    std::vector<const char*> valeurs(iParametres.size(), nullptr);
    std::vector<int> longueurs(iParametres.size(), 0);
    std::vector<int> formats(iParametres.size(), 0);
    for (std::size_t i = 0; i < iParametres.size(); ++i) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    return;
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    textes[i] = std::to_string(v);
                } else if constexpr (std::is_same_v<T, double>) {
                    // The shortest text that reads back as the same double takes at most 24
                    // characters, and no locale can change its decimal point.
                    char tampon[32];
                    const auto [fin, erreur] = std::to_chars(tampon, tampon + sizeof tampon, v);
                    textes[i].assign(tampon, fin);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    textes[i] = v;
                } else {
                    textes[i].assign(reinterpret_cast<const char*>(v.data()), v.size());
                    formats[i] = 1;
                }
                valeurs[i] = textes[i].data();
                // Needed for binary parameters, which may contain zero bytes; libpq ignores it for
                // texts.
                longueurs[i] = static_cast<int>(textes[i].size());
            },
            iParametres[i]);
    }
    Resultat resultat(PQexecPrepared(mConnexion, nom.c_str(), static_cast<int>(iParametres.size()),
                                     valeurs.data(), longueurs.data(), formats.data(), 0));
    verifier(mConnexion, resultat, "exécution de la requête");

    std::vector<LigneSQL> oLignes;
    const int nbLignes = PQntuples(resultat.get());
    const int nbColonnes = PQnfields(resultat.get());
    oLignes.reserve(static_cast<std::size_t>(nbLignes));
    for (int l = 0; l < nbLignes; ++l) {
        std::map<std::string, ValeurSQL> colonnes;
        // `emplace` keeps the first of two columns with the same name, so a join must alias them
        // to get both.
        for (int c = 0; c < nbColonnes; ++c) colonnes.emplace(PQfname(resultat.get(), c), lireColonne(resultat.get(), l, c));
        oLignes.emplace_back(std::move(colonnes));
    }
    return oLignes;
}

void BasePostgres::executerScript(const std::string& iScript) {
    auto verrou = connexion();
    assurerConnexion();
    // PQexec accepts several statements in one text, which a prepared statement does not.
    Resultat resultat(PQexec(mConnexion, iScript.c_str()));
    verifier(mConnexion, resultat, "script de schéma");
}

void BasePostgres::executerTransaction(const std::function<void()>& iCorps, bool iDurable) {
    // Held until the end of the body, so that no other thread's statement slips into this
    // transaction.
    auto verrou = connexion();
    // PostgreSQL would only warn about a second BEGIN, and the inner COMMIT would then end the
    // outer transaction.
    if (mEnTransaction) throw ErreurPostgres("25001", "une transaction est déjà en cours sur cette connexion");
    assurerConnexion();
    executerSimple("BEGIN");
    mEnTransaction = true;
    try {
        // The server releases this lock at COMMIT or ROLLBACK, so nothing unlocks it here.
        executeEtCharge("SELECT pg_advisory_xact_lock(?)", {kVerrouEcriture});
        // Records that may be lost with the machine: the commit does not wait for the disk.
        if (!iDurable) executerSimple("SET LOCAL synchronous_commit = off");
        iCorps();
        executerSimple("COMMIT");
        mEnTransaction = false;
    } catch (...) {
        // Cleared so that the next statement may reconnect if the connection was lost.
        mEnTransaction = false;
        // The body's error is the one raised; a connection lost meanwhile ends the transaction.
        Resultat annulation(PQexec(mConnexion, "ROLLBACK"));
        throw;
    }
}

}  // namespace olvex::sc
