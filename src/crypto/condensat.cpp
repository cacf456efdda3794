/*
 * Computes BLAKE2b, BLAKE2s and SHA-256 digests behind one incremental hasher, and defines the
 * named digests built on it. A constructor checks the parameters and places the matching library
 * state in the variant `mEtat`; `ajouter` and `finaliser` then dispatch on the type held there. A
 * `Condensat` keeps such a hasher as a prototype that is never fed: a computation copies it, feeds
 * the copy and finalises that. The first BLAKE2b digest of 16 bytes or more times both
 * implementations, and the process keeps the winner.
 */
#include "crypto/condensat.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "commun/probleme.hpp"
#include "crypto/cle_secrete.hpp"
#include "crypto/reglages_condensat.hpp"
#include "crypto/serialisation.hpp"

// libb2's portable 64-bit BLAKE2b, which libb2 exports without declaring it. Most of the CPU time
// of a backup goes to BLAKE2b; on some processors this code is the fastest there is, ahead of
// libb2's own vectorised variants and of libsodium (bench/chiffrement.sh).
extern "C" {
// Declared by hand with C linkage, so neither the compiler nor the linker compares these parameter
// lists with the library's own.
int blake2b_init_param_ref(blake2b_state* S, const blake2b_param* P);
int blake2b_update_ref(blake2b_state* S, const std::uint8_t* in, std::size_t inlen);
int blake2b_final_ref(blake2b_state* S, std::uint8_t* out, std::size_t outlen);
}

namespace olvex {
namespace {

// Each text enters the BLAKE2b parameter block, so digests of the same data and length differ from
// one use to another. The field holds 16 bytes: "Vorlane.Fichiers" fills it, "Vorlane.Donnees"
// leaves one zero byte.
constexpr std::string_view kPersoDonnees = "Vorlane.Donnees";
constexpr std::string_view kPersoFichiers = "Vorlane.Fichiers";
constexpr std::string_view kPersoClePub = "Vorlane.clepub";
constexpr std::string_view kPersoBaseUUIDCible = "BaseUUIDCible";
constexpr std::string_view kPersoAnonCarteSav = "AnonCarteSav";
constexpr std::string_view kPersoAnonLogs = "Vorlane.AnonLogs";

// A salt personalization that collided with another digest's would give the same salts.
constexpr bool persoSaltValide(std::string_view iPerso, std::string_view iAutre) {
    for (auto fixe : {kPersoDonnees, kPersoFichiers, kPersoClePub, kPersoBaseUUIDCible, kPersoAnonCarteSav,
                      kPersoAnonLogs, iAutre})
        if (fixe == iPerso) return false;
    // Exactly 16 characters, so no zero padding is involved, and printable ASCII without the
    // space. Bytes from 0x80 up fail whether `char` is signed or not.
    return iPerso.size() == 16 && std::all_of(iPerso.begin(), iPerso.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}
// Both directions are asserted because only the first argument has its length and characters
// checked.
static_assert(persoSaltValide(reglages::kPersoSaltCleChiffrement, reglages::kPersoSaltMdp));
static_assert(persoSaltValide(reglages::kPersoSaltMdp, reglages::kPersoSaltCleChiffrement));

[[noreturn]] void erreurCondensateur(std::string_view iDetails) {
    throw ErreurTraitement({.titre = "Condensateur invalide", .details = std::string(iDetails)});
}

unsigned char* brut(std::span<std::byte> iOctets) { return reinterpret_cast<unsigned char*>(iOctets.data()); }
const unsigned char* brut(VueOctets iOctets) { return reinterpret_cast<const unsigned char*>(iOctets.data()); }

// Hashes the same buffer with each implementation and returns the faster. It must use the
// constructor that names the implementation: the other one calls `implBlake2bRetenue`, whose
// static is still being initialised at this point.
ImplBlake2b mesurerImplBlake2b() {
    // A piece that stays in cache: what differs between the two is the compression function.
    Octets essai(128 * 1024);
    for (std::size_t i = 0; i < essai.size(); ++i) essai[i] = static_cast<std::byte>((i * 131 + i / 7) & 0xff);
    using Horloge = std::chrono::steady_clock;
    constexpr std::array kImpls{ImplBlake2b::sodium, ImplBlake2b::portable};
    std::array<Horloge::duration, kImpls.size()> meilleures;
    meilleures.fill(Horloge::duration::max());
    // Alternated and best of three, so that a pause of the thread does not decide.
    for (int tour = 0; tour < 3; ++tour)
        for (std::size_t i = 0; i < kImpls.size(); ++i) {
            std::array<std::byte, BLAKE2B_OUTBYTES> condensat{};
            const auto debut = Horloge::now();
            Condensateur condensateur(condensat.size(), {}, kImpls[i]);
            condensateur.ajouter(essai);
            condensateur.finaliser(condensat);
            meilleures[i] = std::min(meilleures[i], Horloge::now() - debut);
        }
    // A tie goes to libsodium. A wrong pick costs only time, since both give the same digests.
    return meilleures[0] <= meilleures[1] ? kImpls[0] : kImpls[1];
}

}  // namespace

ImplBlake2b implBlake2bRetenue() {
    // A function-local static is initialised once, on first use, and concurrent callers wait for
    // it. That also makes it usable while the named digests below are being constructed, before
    // `main`.
    static const ImplBlake2b sRetenue = mesurerImplBlake2b();
    return sRetenue;
}

Condensateur::Condensateur(AlgoCondensat iAlgo, std::size_t iTaille, std::string_view iPersonnalisation)
    : mTaille(iTaille) {
    initialiserSodium();
    if (iPersonnalisation.size() > BLAKE2B_PERSONALBYTES ||
        (!iPersonnalisation.empty() && iAlgo != AlgoCondensat::blake2b))
        erreurCondensateur("Personnalisation non supportée.");
    switch (iAlgo) {
        case AlgoCondensat::blake2b:
            // libsodium refuses digests under 16 bytes, so short ones such as the 6 bytes of
            // `CondensatClePub` go to the portable code without any measurement. A length of 0
            // takes that path too and is rejected in `initialiserBlake2b`.
            initialiserBlake2b(iPersonnalisation, iTaille >= crypto_generichash_blake2b_BYTES_MIN ? implBlake2bRetenue()
                                                                                                 : ImplBlake2b::portable);
            break;
        case AlgoCondensat::blake2s:
            if (iTaille == 0 || blake2s_init(&mEtat.emplace<blake2s_state>(), iTaille) != 0)
                erreurCondensateur("Taille de condensat BLAKE2s non supportée.");
            break;
        case AlgoCondensat::sha256:
            // The length is fixed because `crypto_hash_sha256_final` takes no size and writes 32
            // bytes whatever the buffer.
            if (iTaille != crypto_hash_sha256_BYTES) erreurCondensateur("Un condensat SHA-256 fait 32 octets.");
            crypto_hash_sha256_init(&mEtat.emplace<crypto_hash_sha256_state>());
            break;
    }
}

Condensateur::Condensateur(std::size_t iTaille, std::string_view iPersonnalisation, ImplBlake2b iImpl)
    : mTaille(iTaille) {
    initialiserSodium();
    if (iPersonnalisation.size() > BLAKE2B_PERSONALBYTES) erreurCondensateur("Personnalisation non supportée.");
    initialiserBlake2b(iPersonnalisation, iImpl);
}

// Expects `mTaille` to be set and the personalization to be already limited to 16 bytes by the
// calling constructor: the copies below do not check it.
void Condensateur::initialiserBlake2b(std::string_view iPersonnalisation, ImplBlake2b iImpl) {
    if (mTaille == 0 || mTaille > BLAKE2B_OUTBYTES ||
        (iImpl == ImplBlake2b::sodium && mTaille < crypto_generichash_blake2b_BYTES_MIN))
        erreurCondensateur("Taille de condensat BLAKE2b non supportée.");
    // Unkeyed, sequential, no salt: only the length and the personalization differ.
    if (iImpl == ImplBlake2b::sodium) {
        // Zero-initialised so that a shorter text is padded exactly as in the portable branch;
        // otherwise the two implementations would give different digests.
        std::array<unsigned char, crypto_generichash_blake2b_PERSONALBYTES> personnalisation{};
        std::ranges::copy(iPersonnalisation, reinterpret_cast<char*>(personnalisation.data()));
        if (crypto_generichash_blake2b_init_salt_personal(&mEtat.emplace<crypto_generichash_blake2b_state>(), nullptr,
                                                          0, mTaille, nullptr, personnalisation.data()) != 0)
            erreurCondensateur("Taille de condensat BLAKE2b non supportée.");
        return;
    }
    // Value-initialisation zeroes the key length, the salt and the tree fields. A fanout and depth
    // of 1 then select BLAKE2's ordinary sequential mode, which is what libsodium computes.
    blake2b_param parametres{};
    // The cast loses nothing, the length being at most 64 here. It is hashed as part of the
    // parameters, so a 17-byte digest is not the start of a 32-byte one.
    parametres.digest_length = static_cast<std::uint8_t>(mTaille);
    parametres.fanout = 1;
    parametres.depth = 1;
    std::ranges::copy(iPersonnalisation, reinterpret_cast<char*>(parametres.personal));
    if (blake2b_init_param_ref(&mEtat.emplace<blake2b_state>(), &parametres) != 0)
        erreurCondensateur("Taille de condensat BLAKE2b non supportée.");
}

// How the data is cut into pieces does not affect the digest: "ab" then "c" gives the same result
// as "abc".
void Condensateur::ajouter(VueOctets iDonnees) {
    if (mFinalise) erreurCondensateur("Le condensateur a déjà été finalisé.");
    std::visit(
        [&](auto& etat) {
            using T = std::decay_t<decltype(etat)>;
            if constexpr (std::is_same_v<T, crypto_generichash_blake2b_state>)
                crypto_generichash_blake2b_update(&etat, brut(iDonnees), iDonnees.size());
            else if constexpr (std::is_same_v<T, blake2b_state>)
                blake2b_update_ref(&etat, brut(iDonnees), iDonnees.size());
            else if constexpr (std::is_same_v<T, blake2s_state>)
                blake2s_update(&etat, reinterpret_cast<const std::uint8_t*>(iDonnees.data()), iDonnees.size());
            else
                crypto_hash_sha256_update(&etat, brut(iDonnees), iDonnees.size());
        },
        mEtat);
}

void Condensateur::finaliser(std::span<std::byte> oCondensat) {
    if (mFinalise) erreurCondensateur("Le condensateur a déjà été finalisé.");
    if (oCondensat.size() != mTaille) erreurCondensateur("Tampon de condensat de mauvaise taille.");
    // Set after both checks, so a buffer of the wrong size leaves the hasher usable, and before
    // the library call, which consumes the state.
    mFinalise = true;
    std::visit(
        [&](auto& etat) {
            using T = std::decay_t<decltype(etat)>;
            if constexpr (std::is_same_v<T, crypto_generichash_blake2b_state>)
                crypto_generichash_blake2b_final(&etat, brut(oCondensat), oCondensat.size());
            else if constexpr (std::is_same_v<T, blake2b_state>)
                blake2b_final_ref(&etat, brut(oCondensat), oCondensat.size());
            else if constexpr (std::is_same_v<T, blake2s_state>)
                blake2s_final(&etat, reinterpret_cast<std::uint8_t*>(oCondensat.data()), oCondensat.size());
            else
                crypto_hash_sha256_final(&etat, brut(oCondensat));
        },
        mEtat);
}

Octets Condensateur::finaliser() {
    Octets oCondensat(mTaille);
    finaliser(oCondensat);
    return oCondensat;
}

// The parameters are checked while the prototype is built, so a bad combination throws here and
// not at the first digest.
Condensat::Condensat(AlgoCondensat iAlgo, std::size_t iTaille, std::string_view iPersonnalisation,
                     Serialisation iSerialisation)
    : mPrototype(iAlgo, iTaille, iPersonnalisation), mSerialisation(iSerialisation) {}

Octets Condensat::condensat(VueOctets iDonnees) const {
    // Working on a copy leaves the prototype in its initial state, which is why this can be const
    // and run on several threads at once.
    auto condensateur = cloneCondensateur();
    condensateur.ajouter(iDonnees);
    return condensateur.finaliser();
}

std::string Condensat::condensatTxt(VueOctets iDonnees) const { return binaireVersTxt(condensat(iDonnees)); }

std::string Condensat::condFluxVersTxt(std::istream& ioFlux, std::size_t iTailleMorceau) const {
    // A read of zero bytes would look like the end of the stream, and any content would get the
    // digest of empty input.
    if (iTailleMorceau == 0) erreurCondensateur("La taille des morceaux lus doit être positive.");
    auto condensateur = cloneCondensateur();
    // Left uninitialised: a small file touches one page of it, not a zero-filled mebibyte.
    const auto morceau = std::make_unique_for_overwrite<std::byte[]>(iTailleMorceau);
    while (true) {
        ioFlux.read(reinterpret_cast<char*>(morceau.get()), static_cast<std::streamsize>(iTailleMorceau));
        const auto lus = static_cast<std::size_t>(ioFlux.gcount());
        // A short last read still delivers its bytes; the following read then yields none and ends
        // the loop. With pieces of 4, a 10-byte stream gives 4, 4, 2, then 0.
        if (lus == 0) break;
        condensateur.ajouter(VueOctets(morceau.get(), lus));
    }
    // `bad()` tells a read error from the end of the stream. `fail()` would not do, as reaching
    // the end sets it too.
    if (ioFlux.bad())
        throw ErreurTraitement({.titre = "Erreur de lecture", .details = "La lecture du flux à condenser a échoué."});
    return binaireVersTxt(condensateur.finaliser());
}

std::string Condensat::binaireVersTxt(VueOctets iCondensat) const {
    return mSerialisation == Serialisation::base64 ? SerializationBase64::binaireVersTxt(iCondensat)
                                                   : SerializationHexadecimale::binaireVersTxt(iCondensat);
}

// Expects text in this digest's own form: hexadecimal text must go to a digest declared
// `hexadecimale`.
Octets Condensat::TxtVersBinaire(std::string_view iTexte) const {
    return mSerialisation == Serialisation::base64 ? SerializationBase64::TxtVersBinaire(iTexte)
                                                   : SerializationHexadecimale::TxtVersBinaire(iTexte);
}

std::string Condensat::TxtVersNomFichier(std::string_view iTexte) const {
    return mSerialisation == Serialisation::base64 ? SerializationBase64::TxtVersNomFichier(iTexte)
                                                   : SerializationHexadecimale::TxtVersNomFichier(iTexte);
}

std::string Condensat::nomFichierVersTxt(std::string_view iNom) const {
    return mSerialisation == Serialisation::base64 ? SerializationBase64::nomFichierVersTxt(iNom)
                                                   : SerializationHexadecimale::nomFichierVersTxt(iNom);
}

using enum AlgoCondensat;
using enum Serialisation;

// Built at program start, in this order. Static initialisers in other source files cannot rely on
// them being ready. Here 17 bytes are 136 bits, hence 23 unpadded base64 characters or 34
// hexadecimal digits.
const Condensat CondensatDonnees{blake2b, 17, kPersoDonnees, base64};
const Condensat CondensatFichiers{blake2b, 32, kPersoFichiers, base64};
const Condensat CondensatSaltCleChiffrement{blake2b, 16, reglages::kPersoSaltCleChiffrement, base64};
const Condensat CondensatSaltMdp{blake2b, 16, reglages::kPersoSaltMdp, base64};
const Condensat CondensatClePub{blake2b, 6, kPersoClePub, base64};
const Condensat CondensatBaseUUIDCible{blake2b, 16, kPersoBaseUUIDCible, hexadecimale};
const Condensat CondensatAnonCarteSav{blake2b, 16, kPersoAnonCarteSav, base64};
const Condensat CondensatAnonLogs{blake2b, 16, kPersoAnonLogs, base64};
// The personalization has to be empty for SHA-256 and BLAKE2s, or the constructor throws.
const Condensat CondensatSHA256Hex{sha256, 32, {}, hexadecimale};
const Condensat CondensatBlake2b128Hex{blake2b, 16, {}, hexadecimale};
const Condensat CondensatBlake2s128Hex{blake2s, 16, {}, hexadecimale};
const Condensat CondensatSHA256B64{sha256, 32, {}, base64};
const Condensat CondensatBlake2b128B64{blake2b, 16, {}, base64};
const Condensat CondensatBlake2b144B64{blake2b, 18, {}, base64};
const Condensat CondensatBlake2s128B64{blake2s, 16, {}, base64};
// As long as `CondensatDonnees`, but without personalization, so the same data gets another
// digest.
const Condensat CondensatBlake2b136B64{blake2b, 17, {}, base64};
const Condensat CondensatDonneesNaCl{blake2b, 32, kPersoDonnees, base64};
const Condensat CondensatFichiersNaCl{blake2b, 32, kPersoFichiers, base64};

}  // namespace olvex
