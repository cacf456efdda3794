/*
 * Turns a segment into blocks in place: optional zlib compression, encryption, then erasure
 * coding. Compression and encryption each replace the segment's binary with their result, so their
 * order matters, and the ciphertext's length decides how the data is split. The ciphertext buffer
 * is reserved with room for the padding and then shared by the data blocks, while each parity
 * block takes over its own buffer.
 */
#include "sauvegarde/conditionnement.hpp"

#include <zlib.h>

#include <algorithm>

#include "commun/probleme.hpp"
#include "commun/reserve_octets.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "crypto/adaptateur_chiffrement.hpp"
#include "sauvegarde/code_effacement.hpp"
#include "sauvegarde/reconstitution_segment.hpp"

namespace olvex {

void Conditionnement::executer(Segment& ioSegment, int iK, int iParite, const AdaptateurChiffrement& iAdaptateur,
                               bool iCompression) {
    // Checked before any work: a bad parameter must not cost a compression and an encryption.
    const auto code = CodeEffacement::obtenir(iK, iK + iParite);

    if (iCompression)
        _compresser(ioSegment);
    else
        ioSegment.definirFormatCompression(std::nullopt);

    // Computed after compression, since that output is what gets encrypted. With a ciphertext of
    // 10 bytes and k = 4, a block is 3 bytes and the capacity 12, so the 2 padding bytes fit
    // without a reallocation.
    const auto tailleChiffre = iAdaptateur.tailleChiffre(ioSegment.accBinaire().size());
    chiffrerAvecCapacite(ioSegment, iAdaptateur, code->tailleBloc(tailleChiffre) * static_cast<std::size_t>(iK));

    auto encodage = encoder(iK, iK + iParite, ioSegment.extraireBinaire());
    std::vector<VueOctets> vues;
    for (std::size_t i = 0; i < encodage.nombreBlocs(); ++i) vues.push_back(encodage.bloc(i));
    // The views point into `encodage`, so this must run before its buffers are moved out below.
    // The reference is the ciphertext without its padding.
    assertReconstitutionPossible(VueOctets(encodage.donnees).first(tailleChiffre), vues, iK, iParite);

    const auto tailleBloc = encodage.tailleBloc;
    const auto donnees = ReserveOctets::segments().partager(std::move(encodage.donnees));
    std::vector<Bloc> blocs;
    std::vector<std::string> condensats;
    // Data blocks first, then parity, so that a block's position is its index in the code. With
    // blocks of 3 bytes, block 2 starts at offset 6.
    for (std::size_t i = 0; i < static_cast<std::size_t>(iK); ++i) blocs.emplace_back(donnees, i * tailleBloc, tailleBloc);
    for (auto& parite : encodage.parite) blocs.emplace_back(std::move(parite));
    for (const auto& bloc : blocs) condensats.push_back(bloc.accCondensat());
    ioSegment.ajouterBlocs(std::move(blocs), iParite, Segment::kFormatParite);
    TRACE_INFO("Liste des condensats de bloc : {}.", joindre(condensats, ", "));
}

void Conditionnement::_compresser(Segment& ioSegment) {
    const auto brut = ioSegment.accBinaire();
    // zlib reads `taille` as the room available and overwrites it with the size written, hence the
    // resize below.
    uLongf taille = compressBound(brut.size());
    Octets compresse(taille);
    const int statut = compress2(reinterpret_cast<Bytef*>(compresse.data()), &taille,
                                 reinterpret_cast<const Bytef*>(brut.data()), brut.size(), kNiveauCompression);
    if (statut != Z_OK)
        throw ErreurTraitement({.titre = "Échec de la compression du segment.",
                                .privees = Json{{"condensat", ioSegment.accCondensat()}, {"statut_zlib", statut}}});
    compresse.resize(taille);
    ioSegment.affecteBinaire(std::move(compresse));
    ioSegment.definirFormatCompression(kFormatCompression);
}

void Conditionnement::_chiffrer(Segment& ioSegment, const AdaptateurChiffrement& iAdaptateur) {
    chiffrerAvecCapacite(ioSegment, iAdaptateur, 0);
}

void Conditionnement::chiffrerAvecCapacite(Segment& ioSegment, const AdaptateurChiffrement& iAdaptateur,
                                           std::size_t iCapacite) {
    auto& reserve = ReserveOctets::segments();
    Octets message = ioSegment.extraireBinaire();
    const auto taille = iAdaptateur.tailleChiffre(message.size());
    Octets chiffre = reserve.prendre(taille, iCapacite);
    iAdaptateur.chiffrerDans(message, chiffre);
    reserve.rendre(std::move(message));
    ioSegment.affecteBinaire(std::move(chiffre));
    ioSegment.definirFormatChiffrement(iAdaptateur.format());
}

}  // namespace olvex
