/*
 * Records a backup version sent by an agent, and lists the segments of that agent which no version
 * uses yet. enregistrerVersion drives the first task: it tests the JSON parts, turns the request
 * into BinaireVerifie values through verifierBinaires, then writes the rows from volume down to
 * blocks in one transaction. The writing takes its proofs from those values without testing them
 * again, so verification must finish before it begins. Allocations are settled after the
 * transaction. The two HTTP services at the end resolve the calling agent from the request's
 * performer and delegate to these functions.
 */
#include "metadonnees_sc.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "commun/coeurs.hpp"
#include "commun/correlation_id.hpp"
#include "commun/horodatage.hpp"
#include "commun/probleme.hpp"
#include "commun/traces.hpp"
#include "crypto/formats_chiffrement.hpp"
#include "reseau/routes.hpp"
#include "reseau/serveur_requete.hpp"
#include "sauvegarde/mode_sauvegarde.hpp"
#include "allocation_sc.hpp"
#include "autorisations_sc.hpp"
#include "placements_sc.hpp"
#include "reprise_sc.hpp"
#include "services_sc.hpp"

namespace olvex::sc {
namespace {

// A segment of the request, checked: either one the agent stored itself with its verified
// proofs, or a reference to a segment the account already holds.
struct SegmentVerifie {
    // Set only for a segment the account already holds; enregistrerSegment then returns this
    // identifier and inserts nothing.
    std::optional<std::string> reference;
    // The agent's whole description for a new segment, but the format_chiffrement key alone for a
    // reference, so other keys may be read with at() only once reference is known to be empty.
    Json meta;
    // Follows the order of preuves_blocs, so an index here is also the block's rank. Empty for a
    // reference, which therefore adds nothing to the lists of proven blocks.
    std::vector<PreuveVerifiee> preuves;
};

// One binary of the request, ready to be written as an sc_binaire row and its sc_binaire_segment
// links.
struct BinaireVerifie {
    // Either "principal" or "compagnon"; enregistrerVersion adds only the principal ones to the
    // version's size.
    std::string categorie;
    std::int64_t rang = 0;
    std::int64_t taille = 0;
    // Null when the request gives none; only an object is stored, encoded as text.
    Json metaChiffrement;
    std::vector<SegmentVerifie> segments;
};

// Lets optional text fields reach the database: a JSON null, or a value of another type, becomes
// SQL NULL instead of making get throw.
ValeurSQL texteOuNul(const Json& iValeur) {
    if (iValeur.is_string()) return iValeur.get<std::string>();
    return nullptr;
}

// Raises a security error where the other refusals here are mostly input errors: the proof has
// passed verifierPreuve, yet contradicts the segment it is attached to.
[[noreturn]] void preuveIncoherente(std::string iDetails, Json iPubliques, CodeErreur iCode) {
    throw ErreurSecurite({.titre = "Preuve de stockage non conforme au segment",
                          .details = std::move(iDetails),
                          .publiques = std::move(iPubliques),
                          .specialisation = iCode});
}

}  // namespace

// Checks the proofs one by one in rank order and stops at the first that fails. Each must pass
// verifierPreuve, state exactly the block size derived from the segment, and pass assertPlacement
// for its rank, so the order of preuves_blocs matters as much as its content.
std::vector<PreuveVerifiee> verifierPreuvesSegment(const ServeurGenerique& iServeur, MagasinSC& ioMagasin,
                                                   const std::string& iCompte, const Json& iSegment) {
    const auto& preuves = iSegment.at("preuves_blocs");
    const auto m = static_cast<std::int64_t>(preuves.size());
    const auto parite = iSegment.at("quantite_parite").get<std::int64_t>();
    const auto taille = iSegment.at("taille").get<std::int64_t>();
    // Keeps the divisor k at 1 or more. An empty proof list is refused here too: m is then 0, and
    // a parity of 0 is not below it.
    if (parite >= m)
        throw ErreurEntree({.titre = "Segment incohérent",
                            .details = "Le nombre de blocs de parité doit être inférieur au nombre de blocs.",
                            .publiques = Json{{"condensat", iSegment.at("condensat")}, {"quantite_parite", parite},
                                              {"blocs", m}},
                            .specialisation = CodeErreur::argumentInvalide});
    const auto k = m - parite;
    // Rounds up, so that k blocks of this size cover the whole segment. With a taille of 10, six
    // proofs and a parity of 2, k is 4 and the size is (10 + 3) / 4 = 3. Parity blocks are held to
    // the same size as the others.
    const auto tailleBloc = (taille + k - 1) / k;
    std::vector<PreuveVerifiee> oPreuves;
    for (std::size_t rang = 0; rang < preuves.size(); ++rang) {
        auto preuve = verifierPreuve(iServeur, ioMagasin, preuves[rang].get<std::string>(), iCompte);
        if (preuve.taille != tailleBloc)
            preuveIncoherente("La taille prouvée ne correspond pas à celle des blocs du segment.",
                              Json{{"tBloc", preuve.taille}, {"taille_attendue", tailleBloc}, {"rang", rang}},
                              CodeErreur::telPreuveMauvaiseTaille);
        // The rank is passed because the check concerns this block at this position: the same
        // proof listed elsewhere in the array would be tested against another rank.
        assertPlacement(ioMagasin, iCompte, preuve.condensat, preuve.cible, rang);
        oPreuves.push_back(std::move(preuve));
    }
    return oPreuves;
}

namespace {

SegmentVerifie verifierSegment(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const std::string& iCompte,
                               const Json& iSegment) {
    // The description is copied whole, because enregistrerSegment later reads the sizes, the
    // formats and the original proof texts from it. The reference stays empty, which marks the
    // segment as new.
    return {.meta = iSegment, .preuves = verifierPreuvesSegment(iServeur, ioMagasin, iCompte, iSegment)};
}

// Resolves one identifier of segments_ref. No proof is checked for it, since the segment is
// already recorded; only its ownership and its cipher format are looked up.
SegmentVerifie verifierReference(MagasinSC& ioMagasin, const std::string& iCompte, const std::string& iId) {
    // The account is part of the query, so a segment of another account gets the same answer as
    // one that does not exist.
    const auto lignes = ioMagasin.base().executeEtCharge(
        "SELECT format_chiffrement FROM sc_segment WHERE id = ? AND compte = ?", {iId, iCompte});
    if (lignes.empty())
        throw ErreurEntree({.titre = "Segment inconnu",
                            .details = "La version fait référence à un segment que le compte ne possède pas.",
                            .publiques = Json{{"id_segment", iId}},
                            .specialisation = CodeErreur::argumentInvalide});
    Json format = nullptr;
    // A NULL column stays a JSON null, which boiteNaCl reads as not boxed.
    if (!lignes.front().estNul("format_chiffrement")) format = lignes.front().texte("format_chiffrement");
    return {.reference = iId, .meta = Json{{"format_chiffrement", std::move(format)}}};
}

// A format that is absent, null or unknown to formatDepuisTexte counts as not boxed, so only a
// recognised asymmetric format can make assertSignatureConnue refuse a version.
bool boiteNaCl(const SegmentVerifie& iSegment) {
    const auto format = iSegment.meta.value("format_chiffrement", Json());
    if (!format.is_string()) return false;
    const auto connu = formatDepuisTexte(format.get<std::string>());
    return connu && estAsymetrique(*connu);
}

// Boxes open only with the sender's public key: a version whose segments are boxed is refused
// while the agent's connection has not announced that key, rather than kept unreadable.
void assertSignatureConnue(const AgentSC& iAgent, const std::vector<BinaireVerifie>& iBinaires) {
    // A known key settles the question for the whole version. Otherwise the segments are examined
    // one by one, references included, which is why verifierReference loads their format.
    if (iAgent.signatureExpediteur) return;
    for (const auto& binaire : iBinaires)
        for (const auto& segment : binaire.segments)
            if (boiteNaCl(segment))
                throw ErreurTraitement(
                    {.titre = "La signature d'expéditeur de l'agent est inconnue du serveur central.",
                     .details = "Les segments chiffrés par NaCl ne pourraient pas être déchiffrés. L'agent transmet sa "
                                "signature lorsqu'il se connecte au serveur central (commande cible) ; relancez la "
                                "sauvegarde une fois connecté.",
                     .publiques = Json{{"id_agent", iAgent.id}},
                     .specialisation = CodeErreur::chiffrementNaClSignatureInconnue});
}

// The segments' proofs are checked on every core: a version of 1 GiB carries a thousand of them,
// and the agent waits for the answer. The first failing segment, in request order, is reported.
void verifierSegments(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const std::string& iCompte,
                      const std::vector<std::pair<const Json*, SegmentVerifie*>>& iSegments) {
    // One slot per segment. Each index is handed out once, so the threads write to distinct slots,
    // here and in the results, and need no lock.
    std::vector<std::exception_ptr> erreurs(iSegments.size());
    std::atomic<std::size_t> suivant = 0;
    std::atomic<bool> echec = false;
    auto verifier = [&] {
        // A thread takes an index, then looks at echec before working on it. After a failure, the
        // segments already under way are completed and the remaining ones are left unchecked,
        // since the version is refused anyway.
        for (auto i = suivant++; i < iSegments.size() && !echec; i = suivant++) {
            try {
                *iSegments[i].second = verifierSegment(iServeur, ioMagasin, iCompte, *iSegments[i].first);
            } catch (...) {
                // Stored rather than thrown: an exception leaving one thread's run would hide the
                // errors of the others, and the loop at the end could not choose among them.
                erreurs[i] = std::current_exception();
                echec = true;
            }
        }
    };
    // No more threads than segments: with 8 cores and 3 segments, the caller gets two helpers.
    // With no segment, none is started and the caller's own run ends at once.
    const auto nombre = std::min<std::size_t>(coeursDisponibles(), iSegments.size());
    // Captured on the calling thread, then bound to the task of each helper, which runs on a
    // thread of its own.
    const ContexteCorrelation contexte = propagerCorrelationId();
    std::vector<std::future<void>> aides;
    for (std::size_t t = 1; t < nombre; ++t) aides.push_back(std::async(std::launch::async, contexte.lier(verifier)));
    // The calling thread takes its share of the work, hence the helpers counted from 1 above.
    verifier();
    // The helpers must all have ended before this function returns, because the lambda refers to
    // its local variables and to the caller's vectors.
    for (auto& aide : aides) aide.get();
    // Scanned by index, not by time of failure: if segments 7 and 4 both recorded an error, the
    // one of segment 4 is raised.
    for (const auto& erreur : erreurs)
        if (erreur) std::rethrow_exception(erreur);
}

// Works in two passes. The first builds the binaries in their final order, principal ones before
// companions, and resolves references on the spot; the second gives all the new segments to
// verifierSegments at once, so that the threads share the work across binaries. An unknown
// reference is thus reported before any proof is checked.
std::vector<BinaireVerifie> verifierBinaires(const ServeurGenerique& iServeur, MagasinSC& ioMagasin,
                                             const std::string& iCompte, const Json& iRequete) {
    std::vector<BinaireVerifie> oBinaires;
    // New segments of each binary (its index, their descriptions), checked together afterwards.
    std::vector<std::pair<std::size_t, const Json*>> nouveaux;
    for (const auto& [categorie, cle] : {std::pair{"principal", "principaux"}, std::pair{"compagnon", "compagnons"}}) {
        // Restarts for each category: two principal binaries and one companion get ranks 0, 1 and
        // 0, while their indices in oBinaires are 0, 1 and 2.
        std::int64_t rang = 0;
        for (const auto& binaire : iRequete.at(cle)) {
            BinaireVerifie verifie{.categorie = categorie,
                                   .rang = rang++,
                                   .taille = binaire.at("taille").get<std::int64_t>(),
                                   .metaChiffrement = binaire.value("meta_chiffrement", Json())};
            if (binaire.contains("segments")) {
                // Sized now, so that the threads can later fill the elements in place without the
                // vector growing under them.
                verifie.segments.resize(binaire.at("segments").size());
                // The current size is the index this binary gets at the push_back below. An index
                // is kept because a pointer into oBinaires would dangle when the vector
                // reallocates, whereas the JSON pointer stays valid as long as iRequete is
                // unchanged.
                nouveaux.emplace_back(oBinaires.size(), &binaire.at("segments"));
            } else {
                for (const auto& id : binaire.at("segments_ref"))
                    verifie.segments.push_back(verifierReference(ioMagasin, iCompte, id.get<std::string>()));
            }
            oBinaires.push_back(std::move(verifie));
        }
    }
    // Addresses of the elements are taken only here, once oBinaires has stopped growing. They must
    // stay valid until verifierSegments returns.
    std::vector<std::pair<const Json*, SegmentVerifie*>> aVerifier;
    for (const auto& [indice, segments] : nouveaux)
        for (std::size_t i = 0; i < segments->size(); ++i)
            aVerifier.emplace_back(&(*segments)[i], &oBinaires[indice].segments[i]);
    verifierSegments(iServeur, ioMagasin, iCompte, aVerifier);
    return oBinaires;
}

// Statistics and kept maps are JSON documents: anything else is refused.
std::string assertJson(VueOctets iOctets, std::string_view iPartie) {
    // The bytes are copied and returned as received: decoding only tests them, so the stored text
    // keeps the layout the agent gave it.
    std::string oTexte(reinterpret_cast<const char*>(iOctets.data()), iOctets.size());
    try {
        (void)Codec::decoder(oTexte);
    } catch (const std::exception&) {
        ErreurEntree erreur({.titre = "Partie de la requête invalide",
                             .details = "La partie doit contenir un document JSON.",
                             .publiques = Json{{"partie", iPartie}},
                             .specialisation = CodeErreur::verificationReqRejetGrammaireEntree});
        // The error raised names only the part, so the decoding error is attached as its cause.
        erreur.definirCause(std::current_exception());
        throw erreur;
    }
    return oTexte;
}

// Returns the identifier of the account's volume of that name, creating it when there is none. An
// existing volume must have been created with the same mode, otherwise the version is refused. The
// caller runs this inside its transaction, so a new volume is written together with its first
// version.
std::string assertVolume(BaseSQL& ioBase, const std::string& iCompte, const std::string& iNom,
                         const std::string& iMode, const std::string& iHorodatage) {
    const auto lignes =
        ioBase.executeEtCharge("SELECT id, mode_sauvegarde FROM sc_volume WHERE compte = ? AND nom = ?", {iCompte, iNom});
    if (lignes.empty()) {
        const auto oId = uuidAleatoire();
        ioBase.executeEtCharge(
            "INSERT INTO sc_volume (id, compte, nom, mode_sauvegarde, horodatage) VALUES (?, ?, ?, ?, ?)",
            {oId, iCompte, iNom, iMode, iHorodatage});
        TRACE_INFO("Création du volume {} ({}) pour le compte {}.", iNom, oId, iCompte);
        return oId;
    }
    if (lignes.front().texte("mode_sauvegarde") != iMode)
        throw ErreurEntree({.titre = "Le mode de sauvegarde ne correspond pas à celui du volume",
                            .publiques = Json{{"nom_volume", iNom},
                                              {"mode_volume", lignes.front().texte("mode_sauvegarde")},
                                              {"mode_sauvegarde", iMode}},
                            .specialisation = CodeErreur::argumentInvalide});
    return lignes.front().texte("id");
}

// Returns the sc_segment identifier to link to the binary, after inserting the segment and one
// sc_bloc row per proof when it is new. It writes the proofs without testing them, so it must only
// receive segments that went through verifierBinaires.
std::string enregistrerSegment(BaseSQL& ioBase, const std::string& iCompte, const std::string& iSource,
                               const SegmentVerifie& iSegment, const std::string& iHorodatage) {
    if (iSegment.reference) return *iSegment.reference;
    const auto& meta = iSegment.meta;
    const auto oId = uuidAleatoire();
    ioBase.executeEtCharge(
        "INSERT INTO sc_segment (id, compte, source, condensat, taille, format_parite, format_chiffrement, "
        "format_compression, quantite_parite, horodatage) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {oId, iCompte, iSource, meta.at("condensat").get<std::string>(), meta.at("taille").get<std::int64_t>(),
         texteOuNul(meta.at("format_parite")), texteOuNul(meta.value("format_chiffrement", Json())),
         texteOuNul(meta.value("format_compression", Json())), meta.at("quantite_parite").get<std::int64_t>(),
         iHorodatage});
    // The position in preuves is the block's rank, and the same index finds the proof text in the
    // request, because verifierPreuvesSegment adds exactly one entry per proof or raises.
    for (std::size_t rang = 0; rang < iSegment.preuves.size(); ++rang) {
        const auto& preuve = iSegment.preuves[rang];
        ioBase.executeEtCharge(
            "INSERT INTO sc_bloc (id_segment, rang, condensat, taille, id_cible, preuve) VALUES (?, ?, ?, ?, ?, ?)",
            {oId, static_cast<std::int64_t>(rang), preuve.condensat, preuve.taille, preuve.cible,
             meta.at("preuves_blocs")[rang].get<std::string>()});
    }
    return oId;
}

}  // namespace

// Tests on the request itself come first, then the proofs, and the rows are written last. An
// exception at any of these stages leaves the function before the allocations are settled.
Json enregistrerVersion(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const AgentSC& iAgent,
                        const Json& iRequete, std::optional<VueOctets> iStatistiques,
                        std::optional<VueOctets> iCompagnonBase) {
    assertSourceAppelant(iRequete.at("source"), iAgent.id);
    if (iCompagnonBase && !iRequete.at("compagnons").empty())
        throw ErreurEntree({.titre = "Impossible d'avoir en même temps un compagnon en base et un compagnon binaire.",
                            .specialisation = CodeErreur::argumentInvalide});
    // Left empty when the part was not sent, which becomes NULL in sc_instantane; a part that was
    // sent must decode as JSON.
    std::optional<std::string> statistiques, compagnon;
    if (iStatistiques) statistiques = assertJson(*iStatistiques, "statistiques_sav");
    if (iCompagnonBase) compagnon = assertJson(*iCompagnonBase, "compagnon_base");

    // Proofs are checked before the records are locked for the writing.
    const auto binaires = verifierBinaires(iServeur, ioMagasin, iAgent.compte, iRequete);
    // Has to follow verifierBinaires, which supplies the cipher format of the referenced segments
    // as well as the new ones.
    assertSignatureConnue(iAgent, binaires);
    auto& base = ioMagasin.base();
    auto connexion = base.connexion();
    const auto nomVolume = iRequete.at("nom_volume").get<std::string>();
    // Taken once, so that a new volume, the version and its new segments carry the same timestamp.
    const auto horodatage = dateIsoUtc();

    // The version's size leaves companions out: principal binaries of 100 and 50 bytes with a
    // companion of 7 give 150.
    std::int64_t taille = 0;
    for (const auto& binaire : binaires)
        if (binaire.categorie == "principal") taille += binaire.taille;

    // References carry no proofs, so this lists the blocks of new segments only. A block used
    // twice appears twice.
    std::vector<std::string> prouves;
    for (const auto& binaire : binaires)
        for (const auto& segment : binaire.segments)
            for (const auto& preuve : segment.preuves) prouves.push_back(preuve.condensat);

    Json oReponse;
    std::vector<std::string> condensats;
    base.enTransaction([&] {
        const auto idVolume =
            assertVolume(base, iAgent.compte, nomVolume, iRequete.at("mode_sauvegarde").get<std::string>(), horodatage);
        // MAX is NULL for a volume without versions; COALESCE turns it into -1, so the first
        // number is 0. With versions 0 to 4 the result is 5. The number is computed in the
        // transaction that inserts it, which ties it to the state it was read from.
        const auto numero =
            base.executeEtCharge("SELECT COALESCE(MAX(numero), -1) + 1 AS n FROM sc_version WHERE id_volume = ?",
                                 {idVolume})
                .front()
                .entier("n");
        // When the agent does not say which version it started from, the default makes the
        // comparison pass. If it says 3 while 4 is the last, a warning is traced and the mode
        // decides: an incremental tar is refused, another mode is registered as version 5.
        const auto dernier = iRequete.value("num_dernier_instantane", numero - 1);
        if (dernier != numero - 1) {
            TRACE_AVERTISSEMENT("La version {} du volume {} a été enregistrée depuis le début de cette sauvegarde.",
                                numero - 1, idVolume);
            // An increment describes its files against the version it was built on: registered
            // after another one, it would hide that one's changes.
            if (iRequete.at("mode_sauvegarde").get<std::string>() == valeur(ModeSauvegarde::tar_incremental))
                throw ErreurTraitement(
                    {.titre = "Une autre sauvegarde de ce volume a été enregistrée pendant celle-ci.",
                     .details = "La version a été construite sur une version qui n'est plus la dernière ; la "
                                "sauvegarde doit être refaite sur la nouvelle dernière version.",
                     .publiques = Json{{"nom_volume", nomVolume},
                                       {"num_dernier_instantane", dernier},
                                       {"dernier_numero", numero - 1}},
                     .specialisation = CodeErreur::telCreationConcurrente});
        }
        // Called inside the transaction because NettoyageBlocs::abandonner removes expired
        // allocations in a transaction of its own: checked earlier, a block could be given up
        // between the check and the inserts below.
        assertBlocsDetenus(ioMagasin, iAgent.compte, prouves);
        base.executeEtCharge("INSERT INTO sc_version (id_volume, numero, horodatage, taille) VALUES (?, ?, ?, ?)",
                             {idVolume, numero, horodatage, taille});
        // The companion row is inserted before sc_instantane, which stores its identifier; without
        // a companion that column is NULL.
        ValeurSQL idCompagnon = nullptr;
        if (compagnon) {
            const auto id = uuidAleatoire();
            const auto octets = vueOctets(*compagnon);
            base.executeEtCharge("INSERT INTO sc_compagnon_base (id, compte, contenu) VALUES (?, ?, ?)",
                                 {id, iAgent.compte, std::vector<std::byte>(octets.begin(), octets.end())});
            idCompagnon = id;
        }
        ValeurSQL idOp = texteOuNul(iRequete.value("id_op", Json()));
        ValeurSQL stats = nullptr;
        if (statistiques) stats = *statistiques;
        base.executeEtCharge(
            "INSERT INTO sc_instantane (id_volume, numero, source, erreurs_partielles, id_op, statistiques, "
            "compagnon_base) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {idVolume, numero, iAgent.id, static_cast<std::int64_t>(iRequete.value("erreurs_partielles", false)), idOp,
             stats, idCompagnon});
        for (const auto& binaire : binaires) {
            const auto idBinaire = uuidAleatoire();
            ValeurSQL meta = nullptr;
            if (binaire.metaChiffrement.is_object()) meta = Codec::encoder(binaire.metaChiffrement);
            // The key is copied into the row of each binary. It is NULL only when the agent
            // announced none, and assertSignatureConnue has then already established that no
            // segment is boxed.
            ValeurSQL signature = nullptr;
            if (iAgent.signatureExpediteur) signature = *iAgent.signatureExpediteur;
            base.executeEtCharge(
                "INSERT INTO sc_binaire (id, id_volume, numero, categorie, rang, source, taille, meta_chiffrement, "
                "signature_exp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {idBinaire, idVolume, numero, binaire.categorie, binaire.rang, iAgent.id, binaire.taille, meta,
                 signature});
            // The loop index becomes the segment's order within the binary. The segment is handled
            // first because the link needs its identifier; a referenced segment gets the link
            // alone, so several binaries can share it.
            for (std::size_t rang = 0; rang < binaire.segments.size(); ++rang) {
                const auto& segment = binaire.segments[rang];
                const auto idSegment = enregistrerSegment(base, iAgent.compte, iAgent.id, segment, horodatage);
                for (const auto& preuve : segment.preuves) condensats.push_back(preuve.condensat);
                base.executeEtCharge("INSERT INTO sc_binaire_segment (id_binaire, rang, id_segment) VALUES (?, ?, ?)",
                                     {idBinaire, static_cast<std::int64_t>(rang), idSegment});
            }
        }
        oReponse = Json{{"id_volume", idVolume}, {"nom_volume", nomVolume}, {"numero", numero}, {"horodatage", horodatage}};
    });
    // Reached only when the transaction has gone through. The new sc_bloc rows now keep the copies
    // from being cleaned up, as blocEncoreUtile looks for them first, so the blocks no longer
    // depend on their allocations.
    solderAllocations(ioMagasin, iAgent.compte, condensats);
    purgerPlacements(ioMagasin);
    TRACE_INFO("Version {} du volume {} enregistrée pour l'agent {}.", oReponse["numero"].get<std::int64_t>(), nomVolume,
               iAgent.id);
    return oReponse;
}

// A segment is free while no sc_binaire_segment row names it, so registering a version that
// references it takes it off this list. Account and source must both match, and the identifier
// orders segments of equal timestamp. With no free segment the answer is an empty array, not null.
Json segmentsLibres(MagasinSC& ioMagasin, const AgentSC& iAgent) {
    Json oSegments = Json::array();
    for (const auto& ligne : ioMagasin.base().executeEtCharge(
             "SELECT id, condensat, taille FROM sc_segment s WHERE compte = ? AND source = ? AND NOT EXISTS "
             "(SELECT 1 FROM sc_binaire_segment bs WHERE bs.id_segment = s.id) ORDER BY horodatage, id",
             {iAgent.compte, iAgent.id}))
        oSegments.push_back(
            Json{{"id", ligne.texte("id")}, {"condensat", ligne.texte("condensat")}, {"taille", ligne.entier("taille")}});
    return oSegments;
}

ServiceEnregistrerMetadonnees::ServiceEnregistrerMetadonnees(ServeurGenerique& ioServeur, MagasinSC& ioMagasin)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::enregisterMetadonnees)), "POST", true, ioServeur,
                           std::string("schema_req_enregistrer_metadonnees.json"), {TexteJeton(Role::cibleStockage)},
                           std::monostate{}),
      mMagasin(ioMagasin) {}

ResultatService ServiceEnregistrerMetadonnees::_executer(const Json& iRequete, const std::string& iPerformateur,
                                                         const std::string&, const Json&, const Configuration&) {
    // The agent, and through it the account everything is recorded under, comes from the
    // performer; the source in the body is only compared with it.
    const auto agent = assertAgentConnu(mMagasin, iPerformateur);
    // Both parts are optional and are looked up by name beside the JSON request; assertJson copies
    // their bytes before they are used.
    return enregistrerVersion(mServeur, mMagasin, agent, iRequete, mServeur.accChargeBinaire("statistiques_sav"),
                              mServeur.accChargeBinaire("compagnon_base"));
}

ServiceListerSegmentsLibres::ServiceListerSegmentsLibres(ServeurGenerique& ioServeur, MagasinSC& ioMagasin)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::listerSegmentsLibres)), "POST", true, ioServeur,
                           std::string("schema_req_lister_segments_libres.json"), {TexteJeton(Role::cibleStockage)},
                           std::monostate{}),
      mMagasin(ioMagasin) {}

ResultatService ServiceListerSegmentsLibres::_executer(const Json& iRequete, const std::string& iPerformateur,
                                                       const std::string&, const Json&, const Configuration&) {
    // The body serves only for the source check below: the account and source used in the query
    // come from this agent.
    const auto agent = assertAgentConnu(mMagasin, iPerformateur);
    assertSourceAppelant(iRequete.at("source"), agent.id);
    return segmentsLibres(mMagasin, agent);
}

}  // namespace olvex::sc
