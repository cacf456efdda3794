/*
 * Checks that an erasure-coded segment can be rebuilt, and regenerates its blocks when some are
 * absent. The check decodes from a random draw of k blocks and compares the result with the
 * segment, throwing on any difference. The repair validates a JSON description, decodes the
 * segment from the blocks received, then encodes it again. In both, a block's position in the
 * input is its index in the code, and the check relies on indexes below k being the data stripes.
 */
#include "sauvegarde/reconstitution_segment.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {

namespace {

constexpr std::string_view kEchecVerification = "Échec de la vérification de reconstitution du segment.";

// The draw only has to vary; it protects nothing.
std::mt19937& generateur() {
    // One engine per thread, seeded on first use, so concurrent checks need no lock.
    thread_local std::mt19937 gen(std::random_device{}());
    return gen;
}

[[noreturn]] void descriptionInvalide(const std::string& iDetails, const Json& iPubliques = Json::object()) {
    throw ErreurEntree({.titre = "Description de segment invalide.",
                        .details = iDetails,
                        .publiques = iPubliques,
                        .specialisation = CodeErreur::argumentInvalide});
}

// Zero is accepted. The sign is tested on the signed value because a negative number converted to
// size_t would become a huge one. The key's presence is tested first, since reading an absent key
// of a const object is not allowed.
std::size_t entierNaturel(const Json& iDescription, const char* iCle) {
    if (!iDescription.contains(iCle) || !iDescription[iCle].is_number_integer() || iDescription[iCle].get<std::int64_t>() < 0)
        descriptionInvalide(fmt::format("\"{}\" doit être un entier positif.", iCle));
    return iDescription[iCle].get<std::size_t>();
}

}  // namespace

void assertReconstitutionPossible(VueOctets iSegment, std::span<const VueOctets> iBlocs, int iK, int iQuantiteParite) {
    // The signs are tested before the sum, which is computed unsigned. For example, k = 4 with a
    // parity of 2 requires exactly 6 blocks.
    if (iK < 1 || iQuantiteParite < 0 || iBlocs.size() != static_cast<std::size_t>(iK) + iQuantiteParite)
        throw ErreurTraitement({.titre = "Blocs invalides pour le code d'effacement.",
                                .details = "Il faut les m blocs du segment.",
                                .publiques = Json{{"k", iK}, {"parite", iQuantiteParite}, {"blocs", iBlocs.size()}},
                                .specialisation = CodeErreur::argumentInvalide});
    const auto code = CodeEffacement::obtenir(iK, iK + iQuantiteParite);
    const auto k = static_cast<std::size_t>(iK);
    std::vector<BlocIndexe> tirage;
    for (std::size_t i = 0; i < iBlocs.size(); ++i) tirage.push_back({static_cast<int>(i), iBlocs[i]});
    // Shuffling all m blocks and keeping the first k draws distinct indexes. With k = 4 and m = 6,
    // a draw of 5, 0, 3, 1 leaves data stripe 2 to be decoded.
    std::shuffle(tirage.begin(), tirage.end(), generateur());
    tirage.resize(k);
    Json indexes = Json::array();
    for (const auto& bloc : tirage) indexes.push_back(bloc.index);

    // Builds the error without throwing it, so that the decoding failure below can attach its
    // cause first. The drawn indexes are recorded because the draw differs from one run to the
    // next.
    const auto echec = [&] {
        TRACE_AVERTISSEMENT("{}", kEchecVerification);
        return ErreurTraitement({.titre = std::string(kEchecVerification),
                                 .privees = Json{{"indexes", indexes}},
                                 .specialisation = CodeErreur::reconstitutionImpossibleDuSegment});
    };
    const auto taille = code->tailleBloc(iSegment.size());
    if (tirage.front().octets.size() != taille) throw echec();

    // Data stripes drawn are compared as they are; only the others are decoded, so the check
    // costs at most the parity's size in memory, not a second copy of the segment.
    std::vector<VueOctets> bandes(k);
    std::vector<bool> tiree(k, false);
    for (const auto& bloc : tirage)
        if (static_cast<std::size_t>(bloc.index) < k) {
            bandes[static_cast<std::size_t>(bloc.index)] = bloc.octets;
            tiree[static_cast<std::size_t>(bloc.index)] = true;
        }
    std::vector<int> manquantes;
    for (std::size_t j = 0; j < k; ++j)
        if (!tiree[j]) manquantes.push_back(static_cast<int>(j));
    // Every byte is written by the decoder before it is compared.
    const auto zone = std::make_unique_for_overwrite<std::byte[]>(manquantes.size() * taille);
    std::vector<std::span<std::byte>> sorties;
    for (std::size_t i = 0; i < manquantes.size(); ++i) {
        // One allocation holds the missing stripes end to end. Slice i is both the decoder's
        // output for manquantes[i] and the view stored in bandes, so the comparison loop treats
        // drawn and decoded stripes alike.
        sorties.push_back(std::span(zone.get() + i * taille, taille));
        bandes[static_cast<std::size_t>(manquantes[i])] = sorties.back();
    }
    try {
        code->decoderBandes(tirage, manquantes, sorties);
    } catch (const Probleme&) {
        // A decoding failure is reported as a failed check, with the original exception kept as
        // its cause.
        auto erreur = echec();
        erreur.definirCause(std::current_exception());
        throw erreur;
    }

    // Stripe j holds the segment's bytes from j × size, then the zero padding.
    for (std::size_t j = 0; j < k; ++j) {
        // Both bounds are clamped to the segment's end. With 10 bytes and stripes of 3, stripe 3
        // starts at 9 and has 1 useful byte, then 2 bytes that must be zero. A stripe starting
        // past the end has utile = 0 and must be zero throughout.
        const auto debut = std::min(j * taille, iSegment.size());
        const auto utile = std::min(taille, iSegment.size() - debut);
        const auto bande = bandes[j];
        // memcmp: a byte-wise loop over std::byte is not vectorised and cost a pass of its own.
        // A stripe that is the segment's own memory (a data block of a fresh encoding) is equal to it.
        const bool memesOctets = bande.data() == iSegment.data() + debut;
        // The test on utile comes first because an empty segment may have a null data pointer,
        // which memcmp must not receive even for a length of zero.
        if ((utile != 0 && !memesOctets && std::memcmp(bande.data(), iSegment.data() + debut, utile) != 0) ||
            !std::ranges::all_of(bande.subspan(utile), [](std::byte o) { return o == std::byte{0}; }))
            throw echec();
    }
}

Encodage reconstructionBloc(std::span<const std::optional<Octets>> iBlocsRecus, const Json& iDescription) {
    if (!iDescription.is_object() || !iDescription.contains("blocs") || !iDescription["blocs"].is_array())
        descriptionInvalide("\"blocs\" doit être une liste.");
    const auto m = iDescription["blocs"].size();
    const auto parite = entierNaturel(iDescription, "quantite_parite");
    const auto taille = entierNaturel(iDescription, "taille");
    // Requiring the parity to be below m guarantees k ≥ 1 and keeps the unsigned subtraction m −
    // parite from wrapping. With m = 6 and a parity of 2, k is 4.
    if (parite >= m || m > static_cast<std::size_t>(CodeEffacement::kMaxBlocs))
        descriptionInvalide("Il faut 1 ≤ k ≤ m ≤ 256.", Json{{"m", m}, {"quantite_parite", parite}});
    // A shorter list is accepted: the blocks past its end count as absent.
    if (iBlocsRecus.size() > m)
        descriptionInvalide("Plus de blocs reçus que le segment n'en compte.",
                            Json{{"m", m}, {"recus", iBlocsRecus.size()}});
    const auto k = static_cast<int>(m - parite);

    std::vector<BlocIndexe> recus;
    std::vector<int> indexes;
    for (std::size_t i = 0; i < iBlocsRecus.size(); ++i)
        if (iBlocsRecus[i]) {
            // The index is the position in the input, not the rank among the blocks received, so
            // gaps do not shift the later blocks.
            recus.push_back({static_cast<int>(i), *iBlocsRecus[i]});
            indexes.push_back(static_cast<int>(i));
        }
    TRACE_INFO("Reconstruction d'un segment à partir des blocs [{}]", fmt::join(indexes, ", "));
    // As k is at least 1, passing this test also guarantees that recus.front() exists below.
    if (recus.size() < static_cast<std::size_t>(k))
        throw ErreurTraitement({.titre = "Blocs insuffisants pour reconstituer le segment.",
                                .details = "Il faut au moins k blocs distincts.",
                                .publiques = Json{{"k", k}, {"recus", indexes}},
                                .specialisation = CodeErreur::reconstitutionImpossibleDuSegment});

    // The gap between the k data blocks and the real size is the padding the decoder must drop: 4
    // blocks of 3 bytes for a size of 10 leave 2. The test that follows keeps that subtraction
    // from wrapping.
    const auto tailleBlocs = static_cast<std::size_t>(k) * recus.front().octets.size();
    if (taille > tailleBlocs)
        descriptionInvalide("La taille du segment dépasse celle de ses blocs.",
                            Json{{"taille", taille}, {"taille_bloc", recus.front().octets.size()}});
    // Encoding again yields all m blocks, so those received are regenerated too rather than
    // copied.
    return encoder(k, static_cast<int>(m), decoder(k, static_cast<int>(m), recus, tailleBlocs - taille));
}

}  // namespace olvex
