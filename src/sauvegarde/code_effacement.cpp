/*
 * Splits data into k stripes and adds m − k parity blocks, so that any k distinct blocks out of m
 * restore it; the arithmetic is done in GF(2^8) by ISA-L. A `CodeEffacement` holds the generator
 * matrix and the parity tables, does not change once built, and is shared between callers through
 * a bounded cache. The free functions wrap it: `encoder` pads the data and allocates the parity,
 * `decoder` rebuilds the stripes and trims the padding. The caller must keep k, m, the block
 * indexes and the padding length, since the blocks do not carry them.
 */
#include "sauvegarde/code_effacement.hpp"

#include <isa-l/erasure_code.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "commun/probleme.hpp"
#include "commun/reserve_octets.hpp"

namespace olvex {

namespace {

// A primitive element of ISA-L's field: its 255 powers are distinct and, with the point 0, give
// 256 distinct evaluation points.
constexpr unsigned char kAlpha = 2;
// Codes kept for reuse; parameters read from outside (a segment description) must not make
// the cache grow without bound, so codes beyond this count are built per call.
constexpr std::size_t kTailleMaxCache = 64;

[[noreturn]] void refuserEntree(const std::string& iTitre, const std::string& iDetails, const Json& iPubliques) {
    throw ErreurEntree({.titre = iTitre,
                        .details = iDetails,
                        .publiques = iPubliques,
                        .specialisation = CodeErreur::argumentInvalide});
}

// Equal k and m are accepted and mean no parity at all; the code then splits the data without
// redundancy.
void verifierParametres(int iK, int iM) {
    if (iK < 1 || iM < iK || iM > CodeEffacement::kMaxBlocs)
        refuserEntree("Paramètres du code d'effacement invalides.",
                      "Il faut 1 ≤ k ≤ m ≤ 256 (k blocs de données sur m blocs).", Json{{"k", iK}, {"m", iM}});
}

// Counts blocks without looking at their indexes; duplicates are refused later, in
// `decoderBandes`. Since k is at least 1, passing this check also makes `front()` valid for the
// callers.
void exigerAssezDeBlocs(int iK, std::size_t iRecus) {
    if (iRecus < static_cast<std::size_t>(iK))
        throw ErreurTraitement({.titre = "Blocs insuffisants pour reconstituer le segment.",
                                .details = "Il faut au moins k blocs distincts.",
                                .publiques = Json{{"k", iK}, {"recus", iRecus}},
                                .specialisation = CodeErreur::reconstitutionImpossibleDuSegment});
}

// ISA-L takes lengths as `int`, so a larger size would be narrowed to a wrong one.
int longueurKernel(std::size_t iTaille) {
    if (iTaille > static_cast<std::size_t>(INT_MAX))
        refuserEntree("Blocs trop grands pour le code d'effacement.", "La taille d'un bloc dépasse la limite.",
                      Json{{"taille_bloc", iTaille}});
    return static_cast<int>(iTaille);
}

unsigned char* versIsal(std::byte* iOctets) { return reinterpret_cast<unsigned char*>(iOctets); }
// ISA-L takes every source as writable but never writes it.
unsigned char* versIsal(const std::byte* iOctets) {
    return const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(iOctets));
}

}  // namespace

std::size_t Encodage::nombreBlocs() const { return static_cast<std::size_t>(k) + parite.size(); }

VueOctets Encodage::bloc(std::size_t iIndex) const {
    if (iIndex >= nombreBlocs())
        refuserEntree("Index de bloc invalide.", "L'index dépasse le nombre de blocs.",
                      Json{{"index", iIndex}, {"nombre_blocs", nombreBlocs()}});
    // Data blocks are slices of one buffer and parity blocks have their own. With k = 4 and blocks
    // of 3 bytes, block 2 is bytes 6 to 8 and block 5 is `parite[1]`. The views must not outlive
    // this object.
    if (iIndex < static_cast<std::size_t>(k)) return std::span(donnees).subspan(iIndex * tailleBloc, tailleBloc);
    return parite[iIndex - k];
}

CodeEffacement::CodeEffacement(int iK, int iM) : mK(iK), mM(iM) {
    verifierParametres(iK, iM);
    const auto k = static_cast<std::size_t>(iK);
    const auto m = static_cast<std::size_t>(iM);

    // Vandermonde rows at the distinct points 0, α^0, α^1, …: row 0 is [1, 0, …, 0] and row i
    // is (α^(i−1))^j.
    std::vector<unsigned char> vandermonde(m * k, 0);
    vandermonde[0] = 1;
    unsigned char point = 1;
    // The point is 1 for row 1 and is multiplied by α after each row, so with k = 3 row 3 uses the
    // point 4 and holds 1, 4, 16.
    for (std::size_t i = 1; i < m; ++i) {
        unsigned char puissance = 1;
        for (std::size_t j = 0; j < k; ++j) {
            vandermonde[i * k + j] = puissance;
            puissance = gf_mul(puissance, point);
        }
        point = gf_mul(point, kAlpha);
    }

    // The inversion destroys its input, so it is given a copy of the top k rows. Those rows have
    // distinct points, which makes the square invertible.
    std::vector<unsigned char> haut(vandermonde.begin(), vandermonde.begin() + static_cast<std::ptrdiff_t>(k * k));
    std::vector<unsigned char> inverse(k * k);
    if (gf_invert_matrix(haut.data(), inverse.data(), iK) != 0)
        throw ErreurTraitement({.titre = "Matrice génératrice du code d'effacement non inversible.",
                                .publiques = Json{{"k", iK}, {"m", iM}}});

    // The generator is the Vandermonde matrix multiplied by the inverse of its top square. Its
    // first k rows become the identity, so data blocks are stored unchanged, and any k of its rows
    // remain invertible, which decoding relies on.
    mGeneratrice.assign(m * k, 0);
    for (std::size_t i = 0; i < k; ++i) mGeneratrice[i * k + i] = 1;
    for (std::size_t i = k; i < m; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            unsigned char somme = 0;
            // Addition in this field is XOR. For k = 2 and m = 3, the row [1, 2] times the inverse
            // [[1, 0], [1, 1]] gives [3, 2], so the parity block is 3·d0 XOR 2·d1.
            for (std::size_t l = 0; l < k; ++l) somme ^= gf_mul(vandermonde[i * k + l], inverse[l * k + j]);
            mGeneratrice[i * k + j] = somme;
        }

    // ISA-L expands each coefficient into 32 bytes of tables: k = 4 and m = 6 need 32 · 4 · 2 =
    // 256 bytes. With m equal to k there is no coefficient to expand.
    mTablesParite.resize(32 * k * (m - k));
    if (m > k) ec_init_tables(iK, iM - iK, mGeneratrice.data() + k * k, mTablesParite.data());
}

std::shared_ptr<const CodeEffacement> CodeEffacement::obtenir(int iK, int iM) {
    verifierParametres(iK, iM);
    static std::mutex verrou;
    static std::map<std::pair<int, int>, std::shared_ptr<const CodeEffacement>> cache;
    {
        std::lock_guard garde(verrou);
        if (auto trouve = cache.find({iK, iM}); trouve != cache.end()) return trouve->second;
    }
    // Built outside the lock: large codes take a while and others must not wait for them.
    auto code = std::make_shared<const CodeEffacement>(iK, iM);
    std::lock_guard garde(verrou);
    // A full cache evicts nothing; the new code then belongs to this caller alone.
    if (cache.size() >= kTailleMaxCache) return code;
    // Another thread may have stored the same pair while the lock was free. `try_emplace` keeps
    // the first one, and this call returns it in place of its own.
    return cache.try_emplace({iK, iM}, std::move(code)).first->second;
}

std::size_t CodeEffacement::tailleBloc(std::size_t iTailleDonnees) const {
    const auto k = static_cast<std::size_t>(mK);
    // Rounds up without adding k − 1, which could overflow. For k = 4, 10 bytes give 2 + 1 = 3 and
    // 8 bytes give 2.
    return iTailleDonnees / k + (iTailleDonnees % k != 0 ? 1 : 0);
}

// Row i holds the coefficients that produce block i from the k data blocks. The view points into
// this object's matrix.
std::span<const unsigned char> CodeEffacement::ligneGeneratrice(int iLigne) const {
    if (iLigne < 0 || iLigne >= mM)
        refuserEntree("Index de bloc invalide.", "L'index dépasse le nombre de blocs.",
                      Json{{"index", iLigne}, {"m", mM}});
    return std::span(mGeneratrice).subspan(static_cast<std::size_t>(iLigne) * mK, static_cast<std::size_t>(mK));
}

void CodeEffacement::encoderParite(std::span<const VueOctets> iDonnees,
                                   std::span<const std::span<std::byte>> oParite) const {
    // ISA-L receives bare pointers and a single length, so block counts and sizes have to be
    // checked here; a short block would be read or written past its end.
    if (iDonnees.size() != static_cast<std::size_t>(mK) || oParite.size() != static_cast<std::size_t>(mM - mK))
        refuserEntree("Blocs invalides pour le code d'effacement.",
                      "Il faut k blocs de données et m − k blocs de parité.",
                      Json{{"k", mK}, {"m", mM}, {"donnees", iDonnees.size()}, {"parite", oParite.size()}});
    const auto taille = iDonnees.front().size();
    for (auto bloc : iDonnees)
        if (bloc.size() != taille)
            refuserEntree("Blocs invalides pour le code d'effacement.", "Les blocs n'ont pas tous la même taille.",
                          Json{{"taille", taille}, {"taille_differente", bloc.size()}});
    for (auto bloc : oParite)
        if (bloc.size() != taille)
            refuserEntree("Blocs invalides pour le code d'effacement.", "Les blocs n'ont pas tous la même taille.",
                          Json{{"taille", taille}, {"taille_differente", bloc.size()}});
    const int longueur = longueurKernel(taille);
    if (oParite.empty() || longueur == 0) return;

    std::vector<unsigned char*> sources, destinations;
    for (auto bloc : iDonnees) sources.push_back(versIsal(bloc.data()));
    for (auto bloc : oParite) destinations.push_back(versIsal(bloc.data()));
    ec_encode_data(longueur, mK, mM - mK, const_cast<unsigned char*>(mTablesParite.data()), sources.data(),
                   destinations.data());
}

// Decodes the whole segment by asking `decoderBandes` for stripes 0 to k − 1, with consecutive
// slices of the output as destinations.
void CodeEffacement::decoder(std::span<const BlocIndexe> iBlocs, std::span<std::byte> oDonnees) const {
    exigerAssezDeBlocs(mK, iBlocs.size());
    const auto taille = iBlocs.front().octets.size();
    if (oDonnees.size() != static_cast<std::size_t>(mK) * taille)
        refuserEntree("Blocs invalides pour le code d'effacement.",
                      "La zone de sortie doit faire k fois la taille d'un bloc.",
                      Json{{"taille_sortie", oDonnees.size()}, {"taille_bloc", taille}});
    std::vector<int> bandes;
    std::vector<std::span<std::byte>> sorties;
    for (int j = 0; j < mK; ++j) {
        bandes.push_back(j);
        sorties.push_back(oDonnees.subspan(static_cast<std::size_t>(j) * taille, taille));
    }
    decoderBandes(iBlocs, bandes, sorties);
}

void CodeEffacement::decoderBandes(std::span<const BlocIndexe> iBlocs, std::span<const int> iBandes,
                                   std::span<const std::span<std::byte>> oBandes) const {
    const auto k = static_cast<std::size_t>(mK);
    exigerAssezDeBlocs(mK, iBlocs.size());
    // Blocks beyond the first k are ignored, without even being checked. Those kept may come in
    // any order.
    iBlocs = iBlocs.first(k);
    const auto taille = iBlocs.front().octets.size();
    // Position of each block among those received, or none.
    std::vector<int> position(static_cast<std::size_t>(mM), -1);
    for (std::size_t r = 0; r < k; ++r) {
        const auto& bloc = iBlocs[r];
        if (bloc.index < 0 || bloc.index >= mM)
            refuserEntree("Blocs invalides pour le code d'effacement.", "Un index de bloc est hors du code.",
                          Json{{"index", bloc.index}, {"m", mM}});
        // A repeated index would put the same row twice in the sub-matrix, which could then not be
        // inverted.
        if (position[static_cast<std::size_t>(bloc.index)] >= 0)
            refuserEntree("Blocs invalides pour le code d'effacement.", "Un index de bloc apparaît deux fois.",
                          Json{{"index", bloc.index}});
        position[static_cast<std::size_t>(bloc.index)] = static_cast<int>(r);
        if (bloc.octets.size() != taille)
            refuserEntree("Blocs invalides pour le code d'effacement.", "Les blocs n'ont pas tous la même taille.",
                          Json{{"taille", taille}, {"taille_differente", bloc.octets.size()}});
    }
    if (iBandes.size() != oBandes.size())
        refuserEntree("Bandes invalides pour le code d'effacement.", "Il faut une zone de sortie par bande.",
                      Json{{"bandes", iBandes.size()}, {"sorties", oBandes.size()}});
    // Stripes are numbered among the k data blocks, so a parity block cannot be requested here.
    for (std::size_t b = 0; b < iBandes.size(); ++b)
        if (iBandes[b] < 0 || iBandes[b] >= mK || oBandes[b].size() != taille)
            refuserEntree("Bandes invalides pour le code d'effacement.",
                          "Une bande est hors des données ou sa zone n'a pas la taille d'un bloc.",
                          Json{{"bande", iBandes[b]}, {"k", mK}, {"taille_sortie", oBandes[b].size()}});
    const int longueur = longueurKernel(taille);
    if (longueur == 0) return;

    // Data blocks that arrived are the stripes themselves; only the others are computed.
    std::vector<std::size_t> manquantes;
    for (std::size_t b = 0; b < iBandes.size(); ++b) {
        const int r = position[static_cast<std::size_t>(iBandes[b])];
        if (r >= 0)
            std::memcpy(oBandes[b].data(), iBlocs[static_cast<std::size_t>(r)].octets.data(), taille);
        else
            manquantes.push_back(b);
    }
    // When the requested stripes have all been received, copying was enough and no matrix is
    // inverted.
    if (manquantes.empty()) return;

    std::vector<unsigned char> sousMatrice(k * k), inverse(k * k);
    // Row r describes the block at position r, so the received blocks equal this matrix times the
    // data, and its inverse times those blocks gives the data back.
    for (std::size_t r = 0; r < k; ++r) {
        auto ligne = ligneGeneratrice(iBlocs[r].index);
        std::copy(ligne.begin(), ligne.end(), sousMatrice.begin() + static_cast<std::ptrdiff_t>(r * k));
    }
    if (gf_invert_matrix(sousMatrice.data(), inverse.data(), mK) != 0)
        throw ErreurTraitement({.titre = "Blocs insuffisants pour reconstituer le segment.",
                                .details = "La sous-matrice des blocs reçus n'est pas inversible.",
                                .specialisation = CodeErreur::reconstitutionImpossibleDuSegment});

    std::vector<unsigned char> matrice;
    std::vector<unsigned char*> sources, destinations;
    for (auto b : manquantes) {
        const auto j = static_cast<std::size_t>(iBandes[b]);
        // Row j of the inverse rebuilds stripe j. Rows and destinations are appended in the same
        // loop because ISA-L pairs them by position.
        matrice.insert(matrice.end(), inverse.begin() + static_cast<std::ptrdiff_t>(j * k),
                       inverse.begin() + static_cast<std::ptrdiff_t>((j + 1) * k));
        destinations.push_back(versIsal(oBandes[b].data()));
    }
    // The sources must follow the order of the sub-matrix rows, whatever their block indexes are.
    for (const auto& bloc : iBlocs) sources.push_back(versIsal(bloc.octets.data()));
    const int lignes = static_cast<int>(manquantes.size());
    // Sized for the missing stripes alone, at 32 bytes per coefficient, so the work grows with
    // what was lost.
    std::vector<unsigned char> tables(32 * k * manquantes.size());
    ec_init_tables(mK, lignes, matrice.data(), tables.data());
    ec_encode_data(longueur, mK, lignes, tables.data(), sources.data(), destinations.data());
}

// With k = 4 and m = 6, 10 bytes give blocks of 3, a padded size of 12, a padding of 2 and two
// parity buffers of 3 bytes.
Encodage encoder(int iK, int iM, Octets iDonnees) {
    auto code = CodeEffacement::obtenir(iK, iM);
    Encodage resultat;
    resultat.k = iK;
    resultat.tailleBloc = code->tailleBloc(iDonnees.size());
    const auto taillePadee = resultat.tailleBloc * static_cast<std::size_t>(iK);
    // Computed before `resize` changes the size it depends on; `decoder` needs this number to
    // restore the original length.
    resultat.rembourrage = taillePadee - iDonnees.size();
    if (iDonnees.capacity() < taillePadee) {
        // resize() would double the capacity: reserve the exact size instead.
        Octets padee;
        padee.reserve(taillePadee);
        padee.assign(iDonnees.begin(), iDonnees.end());
        iDonnees = std::move(padee);
    }
    iDonnees.resize(taillePadee);
    resultat.donnees = std::move(iDonnees);
    // One buffer each: filling copies of a first one would write every parity byte twice more.
    // The code writes every parity byte: a buffer used before needs no zero-fill.
    resultat.parite.reserve(static_cast<std::size_t>(iM - iK));
    for (int i = iK; i < iM; ++i) resultat.parite.push_back(ReserveOctets::segments().prendre(resultat.tailleBloc));

    std::vector<VueOctets> donnees;
    // The views are taken once the data has its final size and place in the result; a later
    // reallocation would leave them dangling.
    for (int i = 0; i < iK; ++i) donnees.push_back(resultat.bloc(static_cast<std::size_t>(i)));
    std::vector<std::span<std::byte>> parite(resultat.parite.begin(), resultat.parite.end());
    code->encoderParite(donnees, parite);
    return resultat;
}

// Reverses `encoder` from at least k distinct blocks. With k = 4, blocks of 3 bytes and a padding
// of 2, it rebuilds 12 bytes and returns the first 10.
Octets decoder(int iK, int iM, std::span<const BlocIndexe> iBlocs, std::size_t iRembourrage, Octets iTampon) {
    auto code = CodeEffacement::obtenir(iK, iM);
    exigerAssezDeBlocs(iK, iBlocs.size());
    const auto taille = iBlocs.front().octets.size();
    // Block size is ceil(L / k), so a consistent padding is shorter than k (none when empty).
    if (taille == 0 ? iRembourrage != 0 : iRembourrage >= static_cast<std::size_t>(iK))
        refuserEntree("Longueur de remplissage invalide.",
                      "Le remplissage ne correspond pas à la taille des blocs.",
                      Json{{"rembourrage", iRembourrage}, {"taille_bloc", taille}, {"k", iK}});
    // The caller's buffer lends its allocation, which avoids a new one when it is large enough.
    // Its old contents do not matter, since the decoding writes each stripe in full.
    Octets donnees = std::move(iTampon);
    donnees.resize(taille * static_cast<std::size_t>(iK));
    code->decoder(iBlocs, donnees);
    // This cannot wrap: a non-empty result holds at least k bytes and the padding was checked to
    // be shorter than k.
    donnees.resize(donnees.size() - iRembourrage);
    return donnees;
}

}  // namespace olvex
