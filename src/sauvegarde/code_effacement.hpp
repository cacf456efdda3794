#pragma once
// The erasure code of segments: systematic Reed–Solomon over GF(2^8) (polynomial 0x11D) with
// Rizzo's Vandermonde-derived generator, byte-identical to zfec. Blocks written by one agent
// are rebuilt by others, so the generator must never change.
//
// k data blocks out of m: blocks 0 … k−1 are the consecutive stripes of the data padded with
// zero bytes to k × ceil(L / k); blocks k … m−1 are parity; any k blocks give the data back.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "crypto/octets.hpp"

namespace olvex {

// One received block and its index in the code.
struct BlocIndexe {
    int index = 0;
    VueOctets octets;
};

// An encoded buffer: the padded data, whose stripes are the data blocks, and the parity blocks.
struct Encodage {
    int k = 0;
    std::size_t tailleBloc = 0;
    std::size_t rembourrage = 0;
    Octets donnees;
    std::vector<Octets> parite;

    std::size_t nombreBlocs() const;
    VueOctets bloc(std::size_t iIndex) const;
};

class CodeEffacement {
public:
    static constexpr int kMaxBlocs = 256;

    // The code for (k, m), built once and shared by every thread.
    static std::shared_ptr<const CodeEffacement> obtenir(int iK, int iM);

    int accK() const { return mK; }
    int accM() const { return mM; }
    // ceil(L / k).
    std::size_t tailleBloc(std::size_t iTailleDonnees) const;
    // Row i of the m × k generator matrix (rows 0 … k−1 form the identity).
    std::span<const unsigned char> ligneGeneratrice(int iLigne) const;
    // The tables that drive `ec_encode_data` for the parity rows k … m−1.
    std::span<const unsigned char> tablesParite() const { return mTablesParite; }

    // Writes the m − k parity blocks of k data blocks; every buffer has the same size.
    void encoderParite(std::span<const VueOctets> iDonnees,
                       std::span<const std::span<std::byte>> oParite) const;
    // Writes the k padded data stripes (k × block size bytes) from the first k blocks given,
    // which must have distinct indexes.
    void decoder(std::span<const BlocIndexe> iBlocs, std::span<std::byte> oDonnees) const;
    // The same for the chosen data stripes only, each into its own buffer of block size.
    void decoderBandes(std::span<const BlocIndexe> iBlocs, std::span<const int> iBandes,
                       std::span<const std::span<std::byte>> oBandes) const;

    CodeEffacement(int iK, int iM);  // use `obtenir`

private:
    int mK;
    int mM;
    std::vector<unsigned char> mGeneratrice;   // m × k, row major
    std::vector<unsigned char> mTablesParite;  // 32 × k × (m − k)
};

// Pads the data in place and adds the parity: the data blocks cost no copy (none at all when
// the buffer already has room for the padding).
Encodage encoder(int iK, int iM, Octets iDonnees);

// The data from the first k of the given blocks, with `iRembourrage` trailing bytes removed.
// Decoded into `iTampon` when given: its bytes are overwritten, its memory reused.
Octets decoder(int iK, int iM, std::span<const BlocIndexe> iBlocs, std::size_t iRembourrage, Octets iTampon = {});

}  // namespace olvex
