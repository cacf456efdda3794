/*
 * Loads, creates and writes out the root key, and builds the codecs that work from it. A stored
 * line is split and checked on local variables, then copied into the members under the mutex; the
 * export form is the same line with one more layer of base64. Key, version and timestamp are set
 * together, so a check for the key covers all three. The key should be in place before the first
 * call to `fernet`, because a codec built on an empty keyring stays cached without a key.
 */
#include "crypto/trousseau.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "commun/base_etat.hpp"
#include "commun/environnement.hpp"
#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "crypto/erreurs_chiffrement.hpp"
#include "crypto/serialisation.hpp"

namespace olvex {
namespace {

constexpr std::string_view kAvertissementMultiLignes =
    "Un trousseau multi-lignes a été chargé depuis la base. Les trousseaux multi-lignes ne sont plus supportés. "
    "Seule la première clé du trousseau sera chargée.";
// An unknown root format is shown only when it cannot be a key that ended up in the wrong field.
constexpr std::size_t kLongueurMaxFormatAffiche = 32;

[[noreturn]] void fichierMalFormate(std::string_view iDetails) {
    throw ErreurEntree({.titre = "Fichier de clé mal formatté.", .details = std::string(iDetails)});
}

// Lines as a text editor sees them: "\n", "\r\n" or "\r" end a line; a final end adds no line.
std::vector<std::string_view> lignes(std::string_view iTexte) {
    // The views point into `iTexte`, which must outlive them. "a\r\nb\n" gives "a" and "b": the
    // pair counts as one line end, and nothing is left after the last one. Empty text gives no
    // line at all, while "\n" gives one empty line.
    std::vector<std::string_view> oLignes;
    while (!iTexte.empty()) {
        const auto fin = iTexte.find_first_of("\r\n");
        oLignes.push_back(iTexte.substr(0, fin));
        if (fin == std::string_view::npos) break;
        const auto suite = iTexte.compare(fin, 2, "\r\n") == 0 ? fin + 2 : fin + 1;
        iTexte.remove_prefix(suite);
    }
    return oLignes;
}

// ISO 8601 extended local time with its offset; the microseconds are left out when zero.
std::string horodatageLocal() {
    const auto maintenant = std::chrono::system_clock::now();
    const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(maintenant.time_since_epoch()).count();
    const std::time_t secondes = static_cast<std::time_t>(micro / 1000000);
    std::tm local{};
    localtime_r(&secondes, &local);
    char texte[64];
    std::size_t n = std::strftime(texte, sizeof texte, "%Y-%m-%dT%H:%M:%S", &local);
    // Padded to six digits, so 42 microseconds read ".000042" and not ".42".
    if (const auto fraction = micro % 1000000; fraction != 0)
        n += static_cast<std::size_t>(std::snprintf(texte + n, sizeof texte - n, ".%06lld", static_cast<long long>(fraction)));
    const long decalage = local.tm_gmtoff;
    // The sign is set apart before dividing: an offset of -12600 seconds gives 12600 / 3600 = 3
    // and 1800 / 60 = 30, hence "-03:30". The finished text holds no space, which matters because
    // `remplirDepuisBase` splits the stored line on spaces.
    const long absolu = decalage < 0 ? -decalage : decalage;
    std::snprintf(texte + n, sizeof texte - n, "%c%02ld:%02ld", decalage < 0 ? '-' : '+', absolu / 3600,
                  absolu % 3600 / 60);
    return texte;
}

[[noreturn]] void cleExistante() {
    throw ErreurTraitement({.titre = "Impossible d'ajouter une clé dans un trousseau qui en contient déjà une",
                            .specialisation = CodeErreur::trousseauAjoutCleExistante});
}

}  // namespace

// Written by hand because a mutex cannot be moved: the new keyring gets its own, and only the
// source needs locking since nobody else can see the object under construction. A moved-from
// `std::optional` still reports a value, so the source must not be taken for an empty keyring
// afterwards.
Trousseau::Trousseau(Trousseau&& ioAutre) {
    std::lock_guard verrou(ioAutre.mMutex);
    mCleRacine = std::move(ioAutre.mCleRacine);
    mVersion = std::move(ioAutre.mVersion);
    mVersionEntiere = ioAutre.mVersionEntiere;
    mHorodatage = std::move(ioAutre.mHorodatage);
    mFernet = std::move(ioAutre.mFernet);
    mNaCl = std::move(ioAutre.mNaCl);
    mFormatRacine = std::move(ioAutre.mFormatRacine);
}

bool Trousseau::possedeAuMoinsUneCle() const {
    std::lock_guard verrou(mMutex);
    return mCleRacine.has_value();
}

void Trousseau::assertCleBinaire() const {
    if (!possedeAuMoinsUneCle()) erreurPasDeCle();
}

int Trousseau::version() const {
    std::lock_guard verrou(mMutex);
    return mVersionEntiere;
}

std::optional<CleSecrete> Trousseau::cleRacine() const {
    std::lock_guard verrou(mMutex);
    return mCleRacine;
}

std::optional<std::string> Trousseau::extraireTxtBase(BaseEtat& ioBase) { return ioBase.lireCV(kCleBase); }

void Trousseau::enregistrerDansBase(BaseEtat& ioBase) const { ioBase.enregistrerCV(kCleBase, serialiserBase()); }

void Trousseau::remplirDepuisBase(std::string_view iTexte) {
    const auto lignesTexte = lignes(iTexte);
    if (lignesTexte.empty()) return;
    if (lignesTexte.size() > 1) TRACE_AVERTISSEMENT("{}", kAvertissementMultiLignes);

    const auto champs = decouper(lignesTexte.front(), ' ');
    if (champs.size() != 4) fichierMalFormate("La première clé ne comporte pas le bon nombre d'éléments (4 attendus).");
    const auto& format = champs[0];
    // A 32-byte key takes 44 characters in padded base64 and 43 without padding. Either is over
    // the limit of 32, so a key found in this field is reported as "44 caractères" or "43
    // caractères" only.
    if (format != kFormatRootKey && format != kFormatRootFernet)
        throw ErreurEntree({.titre = "La clé a un format non supporté",
                            .privees = Json{{"format_inconnu", format.size() <= kLongueurMaxFormatAffiche
                                                                   ? format
                                                                   : std::to_string(format.size()) + " caractères"}}});
    Octets cle;
    try {
        cle = SerializationBase64::TxtVersBinaire(champs[1]);
    } catch (const ErreurEntree&) {
        fichierMalFormate("La clé n'est pas en base64.");
    }
    // The verdict on the size is kept aside so that the decoded bytes are wiped first and the
    // error raised after, whether the size is right or wrong.
    const bool tailleValide = cle.size() == kTailleCle;
    std::optional<CleSecrete> cleRacine;
    if (tailleValide) cleRacine.emplace(cle);
    sodium_memzero(cle.data(), cle.size());
    if (!tailleValide) fichierMalFormate("La clé ne fait pas 32 octets.");
    if (!versionValide(champs[2])) fichierMalFormate("La version de la clé est invalide.");

    // Taken only now, once format, key and version have been checked, so text refused above leaves
    // the members untouched. The test for an existing key shares the lock with the writes, so two
    // loads cannot both succeed.
    std::lock_guard verrou(mMutex);
    if (mCleRacine) cleExistante();
    mFormatRacine = format;
    mCleRacine = std::move(cleRacine);
    mVersion = champs[2];
    mVersionEntiere = versVersionEntiere(decoderVersion(champs[2]));
    mHorodatage = champs[3];
}

// Two layers of base64 are undone: the whole line here, then the key field inside it by
// `remplirDepuisBase`.
void Trousseau::remplirDepuisSerialisation(std::string_view iExport) {
    auto ligne = SerializationBase64::TxtVersBinaire(iExport);
    remplirDepuisBase(vueTexte(ligne));
    sodium_memzero(ligne.data(), ligne.size());
}

void Trousseau::ajouterCleAleatoire() {
    std::lock_guard verrou(mMutex);
    if (mCleRacine) cleExistante();
    // libsodium must be initialised before its random generator is used.
    initialiserSodium();
    CleSecrete cle;
    randombytes_buf(cle.donnees(), kTailleCle);
    mCleRacine = cle;
    mVersion = kIdVersionCh();
    mVersionEntiere = versVersionEntiere(kIdVersion());
    mHorodatage = horodatageLocal();
}

std::string Trousseau::serialiserBase() const {
    std::lock_guard verrou(mMutex);
    // Locks the mutex a second time on the same thread, which is why it is recursive. The version
    // and timestamp can be dereferenced below because they are set along with the key.
    assertCleBinaire();
    return mFormatRacine + " " + base64AvecRemplissage(mCleRacine->vue()) + " " + *mVersion + " " + *mHorodatage;
}

std::string Trousseau::serialiserExport() const {
    auto ligne = serialiserBase();
    auto oExport = SerializationBase64::binaireVersTxt(vueOctets(ligne));
    sodium_memzero(ligne.data(), ligne.size());
    return oExport;
}

const CodecFernet& Trousseau::fernet() const {
    std::lock_guard verrou(mMutex);
    if (!mFernet) mFernet.emplace(mCleRacine, mHorodatage, mVersion);
    return *mFernet;
}

std::function<CodecFernet()> Trousseau::fabriqueFernet() const {
    std::lock_guard verrou(mMutex);
    // The key derivation takes place when the returned function is called, and again at each call;
    // `mFernet` is neither read nor filled.
    return [cle = mCleRacine, tag = mHorodatage, version = mVersion] { return CodecFernet(cle, tag, version); };
}

const CodecBoxNaCl& Trousseau::nacl(FormatsChiffrement iFormat) const {
    std::lock_guard verrou(mMutex);
    assertCleBinaire();
    if (!mNaCl) mNaCl.emplace(CodecBoxNaCl::depuisClePrv(mCleRacine->vue(), iFormat, mHorodatage));
    return *mNaCl;
}

Trousseau chargerTrousseau(BaseEtat& ioBase) {
    return monitorAppel("chargerTrousseau", [&] {
        Trousseau oTrousseau;
        if (auto texte = Trousseau::extraireTxtBase(ioBase)) oTrousseau.remplirDepuisBase(*texte);
        // A stored but empty text holds no key either.
        if (!oTrousseau.possedeAuMoinsUneCle()) throw ErreurConfiguration({.titre = "Trousseau inexistant"});
        return oTrousseau;
    });
}

}  // namespace olvex
