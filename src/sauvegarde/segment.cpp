/*
 * Carries a segment's bytes, blocks and metadata from raw data to erasure-coded blocks. The digest
 * is computed once from the raw bytes, while the recorded size follows each replacement of the
 * bytes. Extracting the bytes or adding blocks gives them up; reading them afterwards throws, but
 * the metadata stays available. Export needs a storage proof on each block held.
 */
#include "sauvegarde/segment.hpp"

#include "commun/probleme.hpp"
#include "crypto/condensat.hpp"

namespace olvex {

Segment::Segment(Octets iBrut) {
    // Must come before the move at the end of the constructor, which takes the bytes away.
    mMetadonnees["condensat"] = CondensatDonnees.condensatTxt(iBrut);
    mMetadonnees["format_parite"] = nullptr;
    mMetadonnees["format_chiffrement"] = nullptr;
    mMetadonnees["format_compression"] = nullptr;
    affecteBinaire(std::move(iBrut));
}

namespace {
[[noreturn]] void sansBinaire(const std::string& iCondensat) {
    throw ErreurTraitement({.titre = "Le segment n'a plus de binaire.", .privees = Json{{"condensat", iCondensat}}});
}
}  // namespace

VueOctets Segment::accBinaire() const {
    if (!mBinaire) sansBinaire(accCondensat());
    return *mBinaire;
}

void Segment::affecteBinaire(Octets iOctets) {
    mMetadonnees["taille"] = iOctets.size();
    mBinaire = std::move(iOctets);
}

Octets Segment::extraireBinaire() {
    if (!mBinaire) sansBinaire(accCondensat());
    Octets octets = std::move(*mBinaire);
    // Moving the content out leaves the optional engaged; without the reset, possedeBinaire would
    // still return true. The recorded "taille" is left unchanged.
    mBinaire.reset();
    return octets;
}

// False once the bytes have been given up: absent is not the same as empty.
bool Segment::estVide() const { return mBinaire && mBinaire->empty(); }

const std::string& Segment::accCondensat() const {
    return mMetadonnees.at("condensat").get_ref<const std::string&>();
}

void Segment::definirFormatCompression(std::optional<std::string_view> iFormat) {
    // No format is written as null rather than removed, so the key stays present.
    mMetadonnees["format_compression"] = iFormat ? Json(*iFormat) : Json(nullptr);
}

void Segment::definirFormatChiffrement(std::string_view iFormat) { mMetadonnees["format_chiffrement"] = iFormat; }

void Segment::ajouterBlocs(std::vector<Bloc> iBlocs, int iQuantiteParite, std::string_view iFormatParite) {
    mBlocs = std::move(iBlocs);
    mBinaire.reset();
    mMetadonnees["quantite_parite"] = iQuantiteParite;
    mMetadonnees["format_parite"] = iFormatParite;
}

Json Segment::exportMetadonnees() const {
    // The proofs go into a copy, so the segment's own metadata never contains them. Without
    // blocks, the exported list is empty.
    Json meta = mMetadonnees;
    Json preuves = Json::array();
    for (std::size_t i = 0; i < mBlocs.size(); ++i) {
        const auto& metaBloc = mBlocs[i].accMetadonnees();
        // Registering a segment with a block whose storage is not proven would announce data
        // that may not exist.
        if (!metaBloc.contains("preuve"))
            throw ErreurTraitement({.titre = "Preuve de stockage manquante pour un bloc du segment.",
                                    .privees = Json{{"condensat", accCondensat()}, {"index_bloc", i}}});
        preuves.push_back(metaBloc["preuve"]);
    }
    meta["preuves_blocs"] = std::move(preuves);
    return meta;
}

}  // namespace olvex
