#pragma once
// One segment of a binary on the backup side: its bytes go from raw to compressed to encrypted,
// then give way to the blocks of the erasure code.
#include <optional>
#include <string_view>
#include <vector>

#include "commun/codec.hpp"
#include "crypto/octets.hpp"
#include "sauvegarde/bloc.hpp"

namespace olvex {

class Segment {
public:
    static constexpr std::string_view kFormatParite = "Zfec";

    // The metadata starts with the digest of the raw bytes (the segment's identity) and null formats.
    explicit Segment(Octets iBrut);

    // Absent once the blocks are created; asking for it then is an error.
    bool possedeBinaire() const { return mBinaire.has_value(); }
    VueOctets accBinaire() const;
    // Replaces the bytes and records their length as "taille".
    void affecteBinaire(Octets iOctets);
    // Takes the bytes out, for the erasure code to work on them in place.
    Octets extraireBinaire();
    bool estVide() const;

    // In this key order: "condensat", "format_parite", "format_chiffrement", "format_compression",
    // "taille", then "quantite_parite" once the blocks exist.
    const Json& accMetadonnees() const { return mMetadonnees; }
    const std::string& accCondensat() const;
    void definirFormatCompression(std::optional<std::string_view> iFormat);
    void definirFormatChiffrement(std::string_view iFormat);

    // Index in the list = block index. Releases the segment's bytes.
    void ajouterBlocs(std::vector<Bloc> iBlocs, int iQuantiteParite, std::string_view iFormatParite);
    const std::vector<Bloc>& accBlocs() const { return mBlocs; }
    std::vector<Bloc>& accBlocs() { return mBlocs; }

    // The metadata with "preuves_blocs", the proof of every block in index order.
    Json exportMetadonnees() const;

private:
    std::optional<Octets> mBinaire;
    std::vector<Bloc> mBlocs;
    Json mMetadonnees;
};

}  // namespace olvex
