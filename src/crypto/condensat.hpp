#pragma once
// Named digest functions: each is a fixed hash algorithm, digest length, BLAKE2 personalization
// and text form. Their outputs name segments, blocks and files on other machines, so none of
// these parameters may ever change.
//
// The named digests are process-wide constants shared by every thread without locking: each
// operation works on a private copy of the digest's prototype hasher.
#include <cstddef>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <blake2.h>
#include <sodium.h>

#include "commun/param_olvex.hpp"
#include "crypto/octets.hpp"

namespace olvex {

enum class AlgoCondensat { blake2b, blake2s, sha256 };
enum class Serialisation { hexadecimale, base64 };

// Two BLAKE2b implementations with identical digests: libsodium's and libb2's portable code.
// Which is faster depends on the processor (each has been 30 to 80 % ahead of the other on the
// machines measured), so the process measures both once and uses the faster one.
enum class ImplBlake2b { sodium, portable };
ImplBlake2b implBlake2bRetenue();

// An incremental hasher: fed piece by piece, then finalised once. Copying one copies its state,
// which is how the named digests start every computation from their prototype.
class Condensateur {
public:
    // A personalization is ASCII text of at most 16 characters (BLAKE2b only), padded with zeros.
    Condensateur(AlgoCondensat iAlgo, std::size_t iTaille, std::string_view iPersonnalisation = {});
    // BLAKE2b with the given implementation; libsodium's needs a digest of 16 bytes or more.
    Condensateur(std::size_t iTaille, std::string_view iPersonnalisation, ImplBlake2b iImpl);

    void ajouter(VueOctets iDonnees);
    void ajouter(std::string_view iTexte) { ajouter(vueOctets(iTexte)); }
    // Writes the digest into `oCondensat` (exactly `taille()` bytes); the hasher is spent afterwards.
    void finaliser(std::span<std::byte> oCondensat);
    Octets finaliser();

    std::size_t taille() const { return mTaille; }

private:
    void initialiserBlake2b(std::string_view iPersonnalisation, ImplBlake2b iImpl);

    std::variant<crypto_generichash_blake2b_state, blake2b_state, blake2s_state, crypto_hash_sha256_state> mEtat;
    std::size_t mTaille;
    bool mFinalise = false;
};

class Condensat {
public:
    Condensat(AlgoCondensat iAlgo, std::size_t iTaille, std::string_view iPersonnalisation,
              Serialisation iSerialisation);

    Octets condensat(VueOctets iDonnees) const;
    std::string condensatTxt(VueOctets iDonnees) const;
    std::string condensatTxt(std::string_view iTexte) const { return condensatTxt(vueOctets(iTexte)); }
    // Reads the stream to its end (it stays open) in reads of at most `iTailleMorceau` bytes:
    // memory stays bounded by one chunk whatever the stream's length.
    std::string condFluxVersTxt(std::istream& ioFlux, std::size_t iTailleMorceau = kMio) const;
    // A fresh hasher in the prototype's initial state.
    Condensateur cloneCondensateur() const { return mPrototype; }

    // This digest's text form and its file-name mapping.
    std::string binaireVersTxt(VueOctets iCondensat) const;
    Octets TxtVersBinaire(std::string_view iTexte) const;
    std::string TxtVersNomFichier(std::string_view iTexte) const;
    std::string nomFichierVersTxt(std::string_view iNom) const;

    std::size_t taille() const { return mPrototype.taille(); }
    Serialisation serialisation() const { return mSerialisation; }

private:
    Condensateur mPrototype;
    Serialisation mSerialisation;
};

// Identifier of segments and blocks (23 characters); block file names (34 hexadecimal digits).
extern const Condensat CondensatDonnees;
// Digest of a backed-up file's contents, kept in the backup map.
extern const Condensat CondensatFichiers;
// Salt of the encryption-key derivation (only the raw digest is used).
extern const Condensat CondensatSaltCleChiffrement;
extern const Condensat CondensatSaltMdp;
// Checksum inside the export form of a public key.
extern const Condensat CondensatClePub;
extern const Condensat CondensatBaseUUIDCible;
extern const Condensat CondensatAnonCarteSav;
extern const Condensat CondensatAnonLogs;
extern const Condensat CondensatSHA256Hex;
extern const Condensat CondensatBlake2b128Hex;
extern const Condensat CondensatBlake2s128Hex;
extern const Condensat CondensatSHA256B64;
extern const Condensat CondensatBlake2b128B64;
extern const Condensat CondensatBlake2b144B64;
extern const Condensat CondensatBlake2s128B64;
extern const Condensat CondensatBlake2b136B64;
// Same personalizations as CondensatDonnees / CondensatFichiers, other length: never interchangeable.
extern const Condensat CondensatDonneesNaCl;
extern const Condensat CondensatFichiersNaCl;

}  // namespace olvex
