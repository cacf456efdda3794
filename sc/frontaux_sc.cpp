/*
 * Keeps, in a store shared by several server processes, which front end holds an agent's
 * connection and which front ends still run. A registry claims its row when built, publishes its
 * address and starts a periodic beat in annoncer, then records connections and disconnections
 * until retirer removes it. Each beat refreshes its own row, then releases front ends whose beat
 * has expired. The lookups tenant, connectees and frontauxEnService test expiry themselves, so a
 * stopped front end drops out before it is swept. BailTour is separate: a named lease in the same
 * store, with one holder at a time.
 */
#include "frontaux_sc.hpp"

#include <signal.h>
#include <unistd.h>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex::sc {
namespace {

constexpr std::string_view kTacheBattement = "battement";

EntreeFrontal entreeDepuis(const LigneSQL& iLigne) {
    return {.id = iLigne.texte("id"),
            .adresse = iLigne.texte("adresse"),
            .port = iLigne.entier("port"),
            .pid = iLigne.entier("pid")};
}

// A front end counts as live while its last heartbeat is younger than its own expiry.
constexpr std::string_view kVivant = "f.battement >= ? - f.expiration";

// Lets the constructor check the settings in its initialiser list, so bad ones raise before its
// body writes anything to the store.
const ReglagesFrontal& verifies(const ReglagesFrontal& iReglages) {
    assertReglagesFrontal(iReglages);
    return iReglages;
}

}  // namespace

void assertReglagesFrontal(const ReglagesFrontal& iReglages) {
    // The expiry must be strictly longer than two beats, so that one late beat does not get a
    // front end swept: with a beat of 10, an expiry of 20 is refused and 21 passes.
    if (iReglages.battement > 0 && static_cast<double>(iReglages.expiration) > 2 * iReglages.battement) return;
    throw ErreurEntree({.titre = "Battement ou expiration des frontaux invalide",
                        .details = "Le battement doit être positif et l'expiration plus longue que deux battements.",
                        .publiques = Json{{"battement", iReglages.battement}, {"expiration", iReglages.expiration}},
                        .specialisation = CodeErreur::argumentInvalide});
}

RegistreFrontaux::RegistreFrontaux(MagasinSC& ioMagasin, std::string iId,
                                   std::function<std::vector<std::string>()> iLocales, ReglagesFrontal iReglages)
    : mMagasin(ioMagasin), mId(std::move(iId)), mLocales(std::move(iLocales)), mReglages(verifies(iReglages)) {
    auto& base = mMagasin.base();
    base.enTransaction([&] {
        // Two live processes under one name would release each other's agents.
        const auto lignes = base.executeEtCharge("SELECT pid, battement, expiration FROM sc_frontal WHERE id = ?", {mId});
        // A row left under this name blocks the start when its beat is fresh, its pid is not ours
        // and that process exists. A server that crashed can thus restart at once under its name,
        // without waiting for the old beat to expire.
        if (!lignes.empty()) {
            const auto pid = static_cast<pid_t>(lignes.front().entier("pid"));
            if (lignes.front().entier("battement") >= maintenant() - lignes.front().entier("expiration") && pid != ::getpid() &&
                ::kill(pid, 0) == 0)
                throw ErreurConfiguration({.titre = "Un frontal de ce nom est déjà en service sur ce magasin",
                                           .details = "Donnez à chaque processus serveur son propre nom (--frontal).",
                                           .publiques = Json{{"frontal", mId}, {"pid", pid}},
                                           .specialisation = CodeErreur::argumentInvalide});
        }
        // Clears what an earlier run left under this name, its agents included; the insert below
        // needs the old row gone.
        liberer(mId);
        // Port 0 keeps this front end out of frontauxEnService until annoncer gives it a real one.
        base.executeEtCharge(
            "INSERT INTO sc_frontal (id, adresse, port, pid, battement, expiration) VALUES (?, '', 0, ?, ?, ?)",
            {mId, static_cast<std::int64_t>(::getpid()), maintenant(), mReglages.expiration});
        // Targets seen connected through no front end: a store left by a server that stopped
        // without recording their release.
        base.executeEtCharge(
            "UPDATE sc_cible SET connectee = 0, deconnectee_depuis = COALESCE(deconnectee_depuis, ?) "
            "WHERE connectee = 1 AND id_agent NOT IN (SELECT id_agent FROM sc_connexion_agent)",
            {maintenant()});
    });
}

// Stops the beat but leaves the rows: without retirer, they stay until another front end sweeps
// them or a restart under the same name releases them.
RegistreFrontaux::~RegistreFrontaux() { arreterBattement(); }

void RegistreFrontaux::annoncer(const std::string& iAdresse, std::uint16_t iPort) {
    {
        // Both fields change under one lock, so that battre cannot copy a new address with an old
        // port.
        std::lock_guard verrou(mMutex);
        mAdresse = iAdresse;
        mPort = iPort;
    }
    // Changes nothing if the row has been swept; the next beat then inserts it again from the
    // fields saved above.
    mMagasin.base().executeEtCharge("UPDATE sc_frontal SET adresse = ?, port = ?, battement = ? WHERE id = ?",
                                    {iAdresse, static_cast<std::int64_t>(iPort), maintenant(), mId});
    // The first announcement starts the beat; a later one just updates the address, without adding
    // a second task.
    if (!mBattement.contient(kTacheBattement))
        mBattement.ajouterTache(std::string(kTacheBattement), mReglages.battement, [this] { battre(); });
}

// Within a transaction.
void RegistreFrontaux::liberer(const std::string& iId) {
    auto& base = mMagasin.base();
    // Targets come first, since the subquery reads the connections deleted next. COALESCE keeps
    // the time of a target already counted as disconnected.
    base.executeEtCharge(
        "UPDATE sc_cible SET connectee = 0, deconnectee_depuis = COALESCE(deconnectee_depuis, ?) "
        "WHERE id_agent IN (SELECT id_agent FROM sc_connexion_agent WHERE frontal = ?)",
        {maintenant(), iId});
    base.executeEtCharge("DELETE FROM sc_connexion_agent WHERE frontal = ?", {iId});
    base.executeEtCharge("DELETE FROM sc_frontal WHERE id = ?", {iId});
}

void RegistreFrontaux::battre() {
    auto& base = mMagasin.base();
    // One instant serves the whole beat, for the row's refresh as for the sweep.
    const auto instant = maintenant();
    std::string adresse;
    std::int64_t port = 0;
    {
        std::lock_guard verrou(mMutex);
        adresse = mAdresse;
        port = mPort;
    }
    base.enTransaction([&] {
        if (base.executeEtCharge("SELECT id FROM sc_frontal WHERE id = ?", {mId}).empty()) {
            // Swept while it was stalled: it records again the connections it still holds, unless
            // their agents went to another front end meanwhile.
            TRACE_AVERTISSEMENT("Le frontal {} avait été compté arrêté : ses connexions sont enregistrées à nouveau.", mId);
            base.executeEtCharge(
                "INSERT INTO sc_frontal (id, adresse, port, pid, battement, expiration) VALUES (?, ?, ?, ?, ?, ?)",
                {mId, adresse, port, static_cast<std::int64_t>(::getpid()), instant, mReglages.expiration});
            // An unset mLocales counts as holding no connection: the front end's row comes back
            // alone.
            for (const auto& idAgent : mLocales ? mLocales() : std::vector<std::string>{}) {
                base.executeEtCharge(
                    "INSERT INTO sc_connexion_agent (id_agent, frontal, depuis) VALUES (?, ?, ?) "
                    "ON CONFLICT (id_agent) DO NOTHING",
                    {idAgent, mId, instant});
                // The last condition skips an agent whose row the insert above left to another
                // front end. A connected agent without a host or sharing parameters keeps its
                // connection row, but its target is not marked connected.
                base.executeEtCharge(
                    "UPDATE sc_cible SET connectee = 1, deconnectee_depuis = NULL WHERE id_agent = ? AND hote <> '' "
                    "AND parametres_partage IS NOT NULL AND id_agent IN "
                    "(SELECT id_agent FROM sc_connexion_agent WHERE frontal = ?)",
                    {idAgent, mId});
            }
        } else {
            base.executeEtCharge("UPDATE sc_frontal SET battement = ? WHERE id = ?", {instant, mId});
        }
        // Each row is judged by its own expiry: a beat at 1000 with an expiry of 30 survives at
        // 1030 and is swept at 1031. This front end cannot sweep itself, its beat having just been
        // set to the same instant.
        for (const auto& ligne : base.executeEtCharge("SELECT id FROM sc_frontal WHERE battement < ? - expiration", {instant})) {
            const auto id = ligne.texte("id");
            TRACE_AVERTISSEMENT("Le frontal {} ne bat plus : ses agents sont comptés déconnectés.", id);
            liberer(id);
        }
        // Connections of no known front end.
        base.executeEtCharge("DELETE FROM sc_connexion_agent WHERE frontal NOT IN (SELECT id FROM sc_frontal)");
    });
}

void RegistreFrontaux::arreterBattement() { mBattement.arreter(); }

void RegistreFrontaux::retirer() {
    // The beat stops first: one running after the deletion would find no row and record this front
    // end again.
    arreterBattement();
    mMagasin.base().enTransaction([&] { liberer(mId); });
}

// The latest connection wins: an agent has one row, which moves here even if another front end
// still holds it. The target's own state is not touched.
void RegistreFrontaux::enregistrerConnexion(const std::string& iIdAgent) {
    mMagasin.base().executeEtCharge(
        "INSERT INTO sc_connexion_agent (id_agent, frontal, depuis) VALUES (?, ?, ?) "
        "ON CONFLICT (id_agent) DO UPDATE SET frontal = excluded.frontal, depuis = excluded.depuis",
        {iIdAgent, mId, maintenant()});
}

// Returns true when no front end holds the agent any more. If it moved from A to B, A's late
// disconnection deletes nothing, finds B's row and returns false, and the target stays connected.
bool RegistreFrontaux::enregistrerDeconnexion(const std::string& iIdAgent) {
    auto& base = mMagasin.base();
    bool oLibre = false;
    base.enTransaction([&] {
        base.executeEtCharge("DELETE FROM sc_connexion_agent WHERE id_agent = ? AND frontal = ?", {iIdAgent, mId});
        oLibre = base.executeEtCharge("SELECT frontal FROM sc_connexion_agent WHERE id_agent = ?", {iIdAgent}).empty();
        if (oLibre)
            base.executeEtCharge("UPDATE sc_cible SET connectee = 0, deconnectee_depuis = ? WHERE id_agent = ?",
                                 {maintenant(), iIdAgent});
    });
    return oLibre;
}

// Empty when the agent is connected nowhere, and also when its front end has expired but is not
// yet swept. The instant is bound last because the placeholder in kVivant ends the query.
std::optional<EntreeFrontal> RegistreFrontaux::tenant(const std::string& iIdAgent) {
    // Before each call to a target not held here: a read of its own.
    const auto lignes = mMagasin.baseLecture().executeEtCharge(
        "SELECT f.id, f.adresse, f.port, f.pid FROM sc_connexion_agent c JOIN sc_frontal f ON f.id = c.frontal "
        "WHERE c.id_agent = ? AND " + std::string(kVivant),
        {iIdAgent, maintenant()});
    if (lignes.empty()) return std::nullopt;
    return entreeDepuis(lignes.front());
}

// Covers the agents of every live front end, not just this one's, in order of id.
std::vector<std::string> RegistreFrontaux::connectees() {
    std::vector<std::string> oAgents;
    for (const auto& ligne : mMagasin.base().executeEtCharge(
             "SELECT c.id_agent FROM sc_connexion_agent c JOIN sc_frontal f ON f.id = c.frontal WHERE " +
                 std::string(kVivant) + " ORDER BY c.id_agent",
             {maintenant()}))
        oAgents.push_back(ligne.texte("id_agent"));
    return oAgents;
}

std::vector<EntreeFrontal> frontauxEnService(MagasinSC& ioMagasin) {
    std::vector<EntreeFrontal> oFrontaux;
    // The table needs the alias f, which kVivant refers to. The port test leaves out front ends
    // that have not announced themselves.
    for (const auto& ligne : ioMagasin.base().executeEtCharge(
             "SELECT id, adresse, port, pid FROM sc_frontal f WHERE " + std::string(kVivant) + " AND port > 0 ORDER BY id",
             {maintenant()}))
        oFrontaux.push_back(entreeDepuis(ligne));
    return oFrontaux;
}

// Counts recorded connections without looking at the beat, so an expired front end keeps its count
// until it is swept. An unknown name gives 0, as COUNT returns a row even then.
std::int64_t agentsTenus(MagasinSC& ioMagasin, const std::string& iFrontal) {
    return ioMagasin.base()
        .executeEtCharge("SELECT COUNT(*) AS n FROM sc_connexion_agent WHERE frontal = ?", {iFrontal})
        .front()
        .entier("n");
}

BailTour::BailTour(MagasinSC& ioMagasin, std::string iNom, std::string iTitulaire, std::int64_t iDuree)
    : mMagasin(ioMagasin), mNom(std::move(iNom)), mTitulaire(std::move(iTitulaire)), mDuree(iDuree) {}

// Takes a free lease or renews one's own, and returns whether this holder has it. Two users of the
// same holder name would both succeed.
bool BailTour::prendre() {
    auto& base = mMagasin.base();
    bool oPris = false;
    base.enTransaction([&] {
        const auto instant = maintenant();
        // The update applies to the current holder or to an expired lease: taken at 1000 for 60,
        // it is refused to others at 1060 and theirs to take at 1061. A change of holder keeps the
        // count of rounds.
        base.executeEtCharge(
            "INSERT INTO sc_bail (nom, titulaire, expiration, tours) VALUES (?, ?, ?, 0) "
            "ON CONFLICT (nom) DO UPDATE SET titulaire = excluded.titulaire, expiration = excluded.expiration "
            "WHERE sc_bail.titulaire = excluded.titulaire OR sc_bail.expiration < ?",
            {mNom, mTitulaire, instant + mDuree, instant});
        // A refused update leaves the row as it was without an error, so the holder is read back
        // to learn the outcome.
        const auto lignes = base.executeEtCharge("SELECT titulaire FROM sc_bail WHERE nom = ?", {mNom});
        oPris = !lignes.empty() && lignes.front().texte("titulaire") == mTitulaire;
    });
    return oPris;
}

// Also extends the lease by its full duration from now. Nothing changes if another holder has
// taken it meanwhile.
void BailTour::compterTour() {
    mMagasin.base().executeEtCharge(
        "UPDATE sc_bail SET tours = tours + 1, expiration = ? WHERE nom = ? AND titulaire = ?",
        {maintenant() + mDuree, mNom, mTitulaire});
}

// Expires the lease instead of deleting it, so the count of rounds survives and the next call to
// prendre, by any holder, succeeds at once. A lease already taken over is left alone.
void BailTour::rendre() {
    mMagasin.base().executeEtCharge("UPDATE sc_bail SET expiration = 0 WHERE nom = ? AND titulaire = ?",
                                    {mNom, mTitulaire});
}

}  // namespace olvex::sc
