#pragma once
// The restore side of a segment: its metadata as the central server describes it, then its
// blocks fetched from the storage targets, the packaged bytes rebuilt from any k of them, and
// finally its plaintext once decrypted, decompressed and checked.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commun/affichage.hpp"
#include "commun/codec.hpp"
#include "crypto/octets.hpp"
#include "crypto/registre_signatures.hpp"
#include "crypto/trousseau.hpp"
#include "reseau/etat_cibles.hpp"
#include "restauration/controleur_restauration.hpp"
#include "restauration/sortie_restauration.hpp"

namespace olvex {

class SegmentRestauration {
public:
    explicit SegmentRestauration(Json iMetadonnees) : mMetadonnees(std::move(iMetadonnees)) {}

    const Json& accMetadonnees() const { return mMetadonnees; }
    std::string accId() const;
    std::string accCondensat() const;

    bool possedeBinaire() const { return mBinaire.has_value(); }
    const Octets& accBinaire() const;
    // Discards the blocks.
    void affecterBinaire(Octets iOctets);
    Octets extraireBinaire();

    // One slot per block of the metadata, empty when that block could not be obtained. A block is
    // the body the HTTP client received, kept as it came: blocks are too large to copy for nothing.
    const std::optional<std::vector<std::optional<std::string>>>& accBlocs() const { return mBlocs; }
    void affecterBlocs(std::vector<std::optional<std::string>> iBlocs) { mBlocs = std::move(iBlocs); }

private:
    Json mMetadonnees;
    std::optional<Octets> mBinaire;
    std::optional<std::vector<std::optional<std::string>>> mBlocs;
};

class TelechargementSegment {
public:
    // Requests k blocks at once (data blocks first), each from the target that holds it, then
    // all the others as soon as one of those fails or its target stays silent, and stops as soon
    // as k valid blocks are in: the slower transfers are given up. A block that fails (transport,
    // status, problem, digest or size) only leaves its slot empty. Targets that `ioCibles` knows
    // as failed are asked only when the others cannot give k blocks; the failures seen here are
    // recorded in it (and told on `ioCanal` the first time).
    static void executer(SegmentRestauration& ioSegment, const RegistreSignatures& iRegistre,
                         EtatCibles* ioCibles = nullptr, Canal* ioCanal = nullptr);
};

class DeconditionnementSegment {
public:
    // The packaged bytes from the first k blocks obtained.
    static void _consoliderBlocs(SegmentRestauration& ioSegment);
    // Decrypts, decompresses, then checks the plaintext digest.
    static void condApresConsolidation(const Json& iMetaBinaire, SegmentRestauration& ioSegment,
                                       const Trousseau& iTrousseau);
    static void executer(const Json& iMetaBinaire, SegmentRestauration& ioSegment, const Trousseau& iTrousseau);

    static void _dechiffrer(const Json& iMetaBinaire, SegmentRestauration& ioSegment, const Trousseau& iTrousseau);
    static void _decompresserSegment(SegmentRestauration& ioSegment);
};

class ClientRecupPivot {
public:
    // The packaged segment from the central server, then decrypted and decompressed.
    static void executer(const Json& iMetaBinaire, SegmentRestauration& ioSegment, std::int64_t iIndex,
                         const Trousseau& iTrousseau, const std::string& iServeurCentral, int iNombreEssais,
                         const std::string& iJetonSC, bool iIndexationParBinaire);
};

class SortieSegment {
public:
    // Writes the segment's plaintext: true while the output accepts data, false when the
    // consumer has finished normally and takes no more.
    static bool executer(SegmentRestauration& ioSegment, SortieRestauration& ioSortie,
                         const ControleurRestauration* iControleur);
};

}  // namespace olvex
