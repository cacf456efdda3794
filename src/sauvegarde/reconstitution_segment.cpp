#include "sauvegarde/reconstitution_segment.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <random>

#include "commun/probleme.hpp"
#include "commun/traces.hpp"

namespace olvex {

namespace {

constexpr std::string_view kEchecVerification = "Échec de la vérification de reconstitution du segment.";

// The draw only has to vary; it protects nothing.
std::mt19937& generateur() {
    thread_local std::mt19937 gen(std::random_device{}());
    return gen;
}

[[noreturn]] void descriptionInvalide(const std::string& iDetails, const Json& iPubliques = Json::object()) {
    throw ErreurEntree({.titre = "Description de segment invalide.",
                        .details = iDetails,
                        .publiques = iPubliques,
                        .specialisation = CodeErreur::argumentInvalide});
}

std::size_t entierNaturel(const Json& iDescription, const char* iCle) {
    if (!iDescription.contains(iCle) || !iDescription[iCle].is_number_integer() || iDescription[iCle].get<std::int64_t>() < 0)
        descriptionInvalide(fmt::format("\"{}\" doit être un entier positif.", iCle));
    return iDescription[iCle].get<std::size_t>();
}

}  // namespace

void assertReconstitutionPossible(VueOctets iSegment, std::span<const VueOctets> iBlocs, int iK, int iQuantiteParite) {
    if (iK < 1 || iQuantiteParite < 0 || iBlocs.size() != static_cast<std::size_t>(iK) + iQuantiteParite)
        throw ErreurTraitement({.titre = "Blocs invalides pour le code d'effacement.",
                                .details = "Il faut les m blocs du segment.",
                                .publiques = Json{{"k", iK}, {"parite", iQuantiteParite}, {"blocs", iBlocs.size()}},
                                .specialisation = CodeErreur::argumentInvalide});
    std::vector<BlocIndexe> tirage;
    for (std::size_t i = 0; i < iBlocs.size(); ++i) tirage.push_back({static_cast<int>(i), iBlocs[i]});
    std::shuffle(tirage.begin(), tirage.end(), generateur());
    tirage.resize(static_cast<std::size_t>(iK));
    Json indexes = Json::array();
    for (const auto& bloc : tirage) indexes.push_back(bloc.index);

    const auto tailleBlocs = static_cast<std::size_t>(iK) * tirage.front().octets.size();
    const auto echec = [&] {
        TRACE_AVERTISSEMENT("{}", kEchecVerification);
        return ErreurTraitement({.titre = std::string(kEchecVerification),
                                 .privees = Json{{"indexes", indexes}},
                                 .specialisation = CodeErreur::reconstitutionImpossibleDuSegment});
    };
    if (tailleBlocs < iSegment.size()) throw echec();
    try {
        const auto donnees = decoder(iK, iK + iQuantiteParite, tirage, tailleBlocs - iSegment.size());
        if (std::ranges::equal(donnees, iSegment)) return;
    } catch (const Probleme&) {
        auto erreur = echec();
        erreur.definirCause(std::current_exception());
        throw erreur;
    }
    throw echec();
}

Encodage reconstructionBloc(std::span<const std::optional<Octets>> iBlocsRecus, const Json& iDescription) {
    if (!iDescription.is_object() || !iDescription.contains("blocs") || !iDescription["blocs"].is_array())
        descriptionInvalide("\"blocs\" doit être une liste.");
    const auto m = iDescription["blocs"].size();
    const auto parite = entierNaturel(iDescription, "quantite_parite");
    const auto taille = entierNaturel(iDescription, "taille");
    if (parite >= m || m > static_cast<std::size_t>(CodeEffacement::kMaxBlocs))
        descriptionInvalide("Il faut 1 ≤ k ≤ m ≤ 256.", Json{{"m", m}, {"quantite_parite", parite}});
    if (iBlocsRecus.size() > m)
        descriptionInvalide("Plus de blocs reçus que le segment n'en compte.",
                            Json{{"m", m}, {"recus", iBlocsRecus.size()}});
    const auto k = static_cast<int>(m - parite);

    std::vector<BlocIndexe> recus;
    std::vector<int> indexes;
    for (std::size_t i = 0; i < iBlocsRecus.size(); ++i)
        if (iBlocsRecus[i]) {
            recus.push_back({static_cast<int>(i), *iBlocsRecus[i]});
            indexes.push_back(static_cast<int>(i));
        }
    TRACE_INFO("Reconstruction d'un segment à partir des blocs [{}]", fmt::join(indexes, ", "));
    if (recus.size() < static_cast<std::size_t>(k))
        throw ErreurTraitement({.titre = "Blocs insuffisants pour reconstituer le segment.",
                                .details = "Il faut au moins k blocs distincts.",
                                .publiques = Json{{"k", k}, {"recus", indexes}},
                                .specialisation = CodeErreur::reconstitutionImpossibleDuSegment});

    const auto tailleBlocs = static_cast<std::size_t>(k) * recus.front().octets.size();
    if (taille > tailleBlocs)
        descriptionInvalide("La taille du segment dépasse celle de ses blocs.",
                            Json{{"taille", taille}, {"taille_bloc", recus.front().octets.size()}});
    return encoder(k, static_cast<int>(m), decoder(k, static_cast<int>(m), recus, tailleBlocs - taille));
}

}  // namespace olvex
