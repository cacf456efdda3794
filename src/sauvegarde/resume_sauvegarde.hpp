#pragma once
// The account of a finished backup: what happened to the files, what was read and sent, how
// long it took.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commun/codec.hpp"

namespace olvex {

struct ResumeSauvegarde {
    // Files per category of change, from the new map; absent outside incremental backups.
    std::optional<Json> fichiers;
    // Bytes of the backed-up stream.
    std::int64_t octetsLus = 0;
    // Bytes this agent sent: blocks to the targets, or encrypted segments to the central server
    // in relay mode (which then codes and spreads them).
    std::int64_t octetsEnvoyes = 0;
    int nombreBlocs = 0;
    int parite = 0;
    bool relais = false;
    double duree = 0;
};

// {"introduits", "modifies", "deplaces", "effaces", "conserves", "exclus", "en_erreur"}: the
// number of entries of each category of an exported map.
Json compterFichiersCarte(const Json& iCarte);

// {"fichiers", "octets_lus", "octets_envoyes", "code_effacement", "relais", "duree",
// "debit_moyen"}.
Json resumeVersJson(const ResumeSauvegarde& iResume);
// The summary shown on the console, with the version number.
std::vector<std::string> lignesResume(const ResumeSauvegarde& iResume, std::int64_t iNumero);

}  // namespace olvex
