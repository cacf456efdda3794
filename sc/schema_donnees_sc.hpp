#pragma once
// The tables of stored data: allocations awaiting their proofs, segments and their blocks,
// binaries of each version, and backup maps kept by the server.
#include <string_view>

namespace olvex::sc {

inline constexpr std::string_view kSchemaDonnees = R"sql(
CREATE TABLE sc_allocation (
    grp_alloc TEXT NOT NULL,
    rang INTEGER NOT NULL,
    compte TEXT NOT NULL REFERENCES sc_compte(id),
    condensat TEXT NOT NULL,
    taille INTEGER NOT NULL CHECK (taille >= 0),
    expiration INTEGER NOT NULL,
    PRIMARY KEY (grp_alloc, rang)
);
CREATE INDEX sc_allocation_compte ON sc_allocation (compte, condensat);
CREATE TABLE sc_segment (
    id TEXT NOT NULL PRIMARY KEY,
    compte TEXT NOT NULL REFERENCES sc_compte(id),
    source TEXT NOT NULL,
    condensat TEXT NOT NULL,
    taille INTEGER NOT NULL CHECK (taille >= 0),
    format_parite TEXT,
    format_chiffrement TEXT,
    format_compression TEXT,
    quantite_parite INTEGER NOT NULL CHECK (quantite_parite >= 0),
    horodatage TEXT NOT NULL
);
CREATE INDEX sc_segment_source ON sc_segment (compte, source);
CREATE TABLE sc_bloc (
    id_segment TEXT NOT NULL REFERENCES sc_segment(id),
    rang INTEGER NOT NULL,
    condensat TEXT NOT NULL,
    taille INTEGER NOT NULL CHECK (taille >= 0),
    id_cible TEXT NOT NULL,
    preuve TEXT NOT NULL,
    PRIMARY KEY (id_segment, rang)
);
CREATE TABLE sc_compagnon_base (
    id TEXT NOT NULL PRIMARY KEY,
    compte TEXT NOT NULL REFERENCES sc_compte(id),
    contenu BLOB NOT NULL
);
CREATE TABLE sc_instantane (
    id_volume TEXT NOT NULL,
    numero INTEGER NOT NULL,
    source TEXT NOT NULL,
    erreurs_partielles INTEGER NOT NULL,
    id_op TEXT,
    statistiques TEXT,
    compagnon_base TEXT REFERENCES sc_compagnon_base(id),
    PRIMARY KEY (id_volume, numero),
    FOREIGN KEY (id_volume, numero) REFERENCES sc_version(id_volume, numero)
);
CREATE TABLE sc_binaire (
    id TEXT NOT NULL PRIMARY KEY,
    id_volume TEXT NOT NULL,
    numero INTEGER NOT NULL,
    categorie TEXT NOT NULL CHECK (categorie IN ('principal', 'compagnon')),
    rang INTEGER NOT NULL,
    source TEXT NOT NULL,
    taille INTEGER NOT NULL CHECK (taille >= 0),
    meta_chiffrement TEXT,
    FOREIGN KEY (id_volume, numero) REFERENCES sc_version(id_volume, numero),
    UNIQUE (id_volume, numero, categorie, rang)
);
CREATE TABLE sc_binaire_segment (
    id_binaire TEXT NOT NULL REFERENCES sc_binaire(id),
    rang INTEGER NOT NULL,
    id_segment TEXT NOT NULL REFERENCES sc_segment(id),
    PRIMARY KEY (id_binaire, rang)
);
CREATE INDEX sc_binaire_segment_segment ON sc_binaire_segment (id_segment);
)sql";

// The sender public key each agent announced over its own connection, and the one recorded
// with each binary: the key that opens the boxes of its segments.
inline constexpr std::string_view kSignaturesExpediteurs = R"sql(
ALTER TABLE sc_agent ADD COLUMN signature_expediteur TEXT;
ALTER TABLE sc_binaire ADD COLUMN signature_exp TEXT;
)sql";

// The targets each block was allocated to, the only ones whose proofs count for it.
inline constexpr std::string_view kPlacementsBlocs = R"sql(
CREATE TABLE sc_placement (
    compte TEXT NOT NULL,
    condensat TEXT NOT NULL,
    id_cible TEXT NOT NULL,
    expiration INTEGER NOT NULL,
    PRIMARY KEY (compte, condensat, id_cible)
);
CREATE INDEX sc_placement_expiration ON sc_placement (expiration);
)sql";

// A linking code is spent once its agent has used the key it received (the codes of agents
// linked before are spent at once); the agent whose linking registered the account's user key.
inline constexpr std::string_view kCodesLiaisonUtilises = R"sql(
ALTER TABLE sc_code_liaison ADD COLUMN date_utilisation TEXT;
UPDATE sc_code_liaison SET date_utilisation = datetime('now') WHERE id_agent IN (SELECT id FROM sc_agent);
ALTER TABLE sc_compte ADD COLUMN agent_cle_ut TEXT;
)sql";

// Blocks no registered version refers to are reclaimed from their targets: each allocation keeps
// the targets it named (the block went to one of them), and a block given up stays listed per
// target until that target confirms its deletion.
inline constexpr std::string_view kNettoyageBlocs = R"sql(
ALTER TABLE sc_allocation ADD COLUMN cibles TEXT NOT NULL DEFAULT '[]';
CREATE TABLE sc_bloc_abandonne (
    condensat TEXT NOT NULL,
    id_cible TEXT NOT NULL,
    compte TEXT NOT NULL,
    taille INTEGER NOT NULL CHECK (taille >= 0),
    depuis INTEGER NOT NULL,
    PRIMARY KEY (condensat, id_cible)
);
CREATE INDEX sc_bloc_condensat ON sc_bloc (condensat, id_cible);
)sql";

// A registered block's allocation is settled, not deleted: it no longer counts against the
// quota, but it keeps the targets it named until its lease ends, so that the copies a version does
// not record (a primary's late retry after an alternative won, another attempt's copy) are
// reclaimed by the clean-up.
inline constexpr std::string_view kAllocationsSoldees = R"sql(
ALTER TABLE sc_allocation ADD COLUMN soldee INTEGER NOT NULL DEFAULT 0;
)sql";

// Audits and repairs: the outcome of the last audits of each recorded copy and of each target,
// why a copy counts as lost, since when a target is away, the repairs made or failed, and the
// copies a repair replaced, to delete from their old target once it is reachable.
inline constexpr std::string_view kAuditsReparations = R"sql(
ALTER TABLE sc_bloc ADD COLUMN perte TEXT CHECK (perte IN ('compromis', 'deconnexion', 'echecs'));
ALTER TABLE sc_bloc ADD COLUMN audit_succes INTEGER;
ALTER TABLE sc_bloc ADD COLUMN audit_echec INTEGER;
ALTER TABLE sc_bloc ADD COLUMN echecs_consecutifs INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sc_bloc ADD COLUMN auditeur TEXT;
CREATE INDEX sc_bloc_cible ON sc_bloc (id_cible);
ALTER TABLE sc_cible ADD COLUMN deconnectee_depuis INTEGER;
ALTER TABLE sc_cible ADD COLUMN audit_succes INTEGER;
ALTER TABLE sc_cible ADD COLUMN audit_echec INTEGER;
ALTER TABLE sc_cible ADD COLUMN echecs_consecutifs INTEGER NOT NULL DEFAULT 0;
CREATE TABLE sc_reparation (
    id INTEGER PRIMARY KEY,
    horodatage INTEGER NOT NULL,
    id_segment TEXT NOT NULL,
    rang INTEGER NOT NULL,
    condensat TEXT NOT NULL,
    ancienne_cible TEXT NOT NULL,
    nouvelle_cible TEXT,
    reparateur TEXT,
    reussie INTEGER NOT NULL,
    erreur TEXT
);
CREATE INDEX sc_reparation_segment ON sc_reparation (id_segment);
CREATE TABLE sc_copie_remplacee (
    condensat TEXT NOT NULL,
    id_cible TEXT NOT NULL,
    depuis INTEGER NOT NULL,
    PRIMARY KEY (condensat, id_cible)
);
)sql";

// The agent's releases for self-update: one installer per platform and version, signed with the
// server's delivery key, kept in the data folder.
inline constexpr std::string_view kLivraisons = R"sql(
CREATE TABLE sc_livraison (
    plateforme TEXT NOT NULL,
    version TEXT NOT NULL,
    version_entiere INTEGER NOT NULL,
    descriptif TEXT NOT NULL DEFAULT '',
    installateur TEXT NOT NULL,
    signature BLOB NOT NULL,
    taille INTEGER NOT NULL CHECK (taille >= 0),
    date_publication TEXT NOT NULL,
    PRIMARY KEY (plateforme, version)
);
)sql";

}  // namespace olvex::sc
