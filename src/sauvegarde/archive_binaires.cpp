/*
 * Loads the archive text into a list of validated JSON binaries, narrows that list, then matches
 * files against it and records which stored entries are reused. Loading drops bad lines and
 * duplicate paths, so a path appears once among the loaded binaries. The two filters erase
 * binaries from the list, while reservations refer to binaries by index in it, so filtering has to
 * be finished before the first reservation. The summary finally groups the reservations by binary.
 * What counts as a match, and which descriptor is recorded, is left to the derived class.
 */
#include "sauvegarde/archive_binaires.hpp"

#include <algorithm>

#include "commun/dossiers.hpp"
#include "commun/dossiers_fichiers.hpp"
#include "commun/probleme.hpp"
#include "commun/texte.hpp"
#include "commun/traces.hpp"
#include "reseau/registre_grammaires.hpp"

namespace olvex {
namespace {

std::vector<std::string> decouperLignes(std::string_view iTexte) {
    std::vector<std::string> oLignes = decouper(iTexte, '\n');
    // Drops one trailing carriage return so that text with CRLF line ends reads like text with LF.
    for (auto& ligne : oLignes)
        if (ligne.ends_with('\r')) ligne.pop_back();
    return oLignes;
}

// The SC's identifier of a segment; none for the metadata of a segment the agent sent itself.
std::optional<std::string> idSegment(const Json& iSegment) {
    // A segment is either a bare identifier or an object. An object whose "id" is absent or not a
    // string gives none as well.
    if (iSegment.is_string()) return iSegment.get<std::string>();
    if (iSegment.is_object())
        if (auto it = iSegment.find("id"); it != iSegment.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

}  // namespace

ArchiveBinairesBase::ArchiveBinairesBase(std::string_view iTexte,
                                         const std::vector<std::filesystem::path>& iDossiersGrammaires) {
    // Compiled at the first line to check: an archive without any costs no grammar.
    std::optional<RegistreGrammairesOpt> registre;
    // The lambda refers to the local registre, which is valid because charger uses it only before
    // returning. If building the registry throws, registre stays empty and the next line that
    // parses tries again.
    charger(iTexte, [&]() -> const RegistreGrammairesOpt& {
        if (!registre) registre.emplace(iDossiersGrammaires, std::vector<RegistreGrammairesOpt::EntreeGrammaire>{
                                                                 std::string(ArchiveBinairesBase::kGrammaire)});
        return *registre;
    });
}

ArchiveBinairesBase::ArchiveBinairesBase(std::string_view iTexte, const RegistreGrammairesOpt& iRegistre) {
    charger(iTexte, [&]() -> const RegistreGrammairesOpt& { return iRegistre; });
}

void ArchiveBinairesBase::charger(std::string_view iTexte,
                                  const std::function<const RegistreGrammairesOpt&()>& iRegistre) {
    const auto lignes = decouperLignes(iTexte);
    std::set<std::string> cheminsConnus;
    for (std::size_t i = lignes.size(); i-- > 0;) {
        const std::string& ligne = lignes[i];
        if (ligne.find_first_not_of(" \t") == std::string::npos) continue;
        const std::size_t numero = i + 1;
        Json binaire;
        try {
            // Parsing comes before the call to iRegistre, so a line that is not JSON does not
            // cause the grammar to be compiled.
            binaire = Json::parse(ligne);
            iRegistre().verifier(binaire, kGrammaire);
        } catch (const Json::parse_error&) {
            TRACE_AVERTISSEMENT(
                "Une ligne du registre de binaire a été rejetée à cause d'une erreur de décodage json (Ligne N°{}).",
                numero);
            continue;
        } catch (const RegistreGrammairesOpt::kValidationException&) {
            TRACE_AVERTISSEMENT(
                "Une ligne du registre de binaire a été rejetée à cause d'une erreur de grammaire (Ligne N°{}).", numero);
            continue;
        } catch (const std::exception& e) {
            TRACE_AVERTISSEMENT(
                "Une ligne du registre de binaire a été rejetée à cause d'une exception non prévue (Ligne N°{}). {}",
                numero, e.what());
            continue;
        }
        Json fichiers = Json::array();
        for (auto& fichier : binaire["fichiers"]) {
            const std::string chemin = fichier.at("chemin").get<std::string>();
            // Paths are claimed only after the line has passed its checks, so a rejected line
            // cannot hide an older valid entry for the same file.
            if (!cheminsConnus.insert(chemin).second) {
                TRACE_AVERTISSEMENT(
                    "Un fichier présent dans un binaire utilise un chemin déjà connu. Le fichier sera ignoré. (binaire "
                    "ligne {}, fichier={}).",
                    numero, chemin);
                continue;
            }
            fichiers.push_back(std::move(fichier));
        }
        // The binary is kept even when no file is left in it; its segments still count in
        // segmentsDecrits and in the filters.
        binaire["fichiers"] = std::move(fichiers);
        mBinaires.push_back(std::move(binaire));
    }
}

// The record has to stay on a single line, because charger splits the text at line feeds and
// parses each piece as a JSON document of its own.
std::string ArchiveBinairesBase::versLigne(const Json& iBinaire) { return Codec::encoder(iBinaire, true) + "\n"; }

std::vector<Json> ArchiveBinairesBase::segmentsDecrits() const {
    std::vector<Json> oSegments;
    for (const auto& binaire : mBinaires)
        for (const auto& segment : binaire.at("segments"))
            if (segment.is_object() && !idSegment(segment)) oSegments.push_back(segment);
    return oSegments;
}

void ArchiveBinairesBase::filtrerSelonSegmentsLibres(const std::set<std::string>& iSegmentsLibres,
                                                     const std::set<std::string>& iSegmentsReserves) {
    const std::size_t avant = mBinaires.size();
    // One unavailable segment excludes the whole binary. The scan still goes through the remaining
    // segments so that the trace can list the others that are unavailable.
    std::erase_if(mBinaires, [&](const Json& iBinaire) {
        std::vector<std::string> indisponibles;
        for (const auto& segment : iBinaire.at("segments")) {
            // A segment the SC cannot vouch for may be gone: the binary is not reused.
            const auto id = idSegment(segment);
            // A segment with an identifier is looked up only in iSegmentsLibres, one without only
            // in iSegmentsReserves. The latter compares encoded text, so the set must hold exactly
            // what Codec::encoder gives for the description: any difference in the text counts as
            // unavailable.
            if (id ? !iSegmentsLibres.contains(*id) : !iSegmentsReserves.contains(Codec::encoder(segment)))
                indisponibles.push_back(id ? *id : segment.value("condensat", segment.dump()));
        }
        if (indisponibles.empty()) return false;
        TRACE_AVERTISSEMENT(
            "Un binaire de l'archive a été exclus car il contient des segments non libres. Nb fichiers bin : {}. Id Seg "
            "non disponibles : {}",
            iBinaire.at("fichiers").size(), joindre(indisponibles, ", "));
        return true;
    });
    TRACE_INFO("Résultat du filtrage des binaires en fonction des segments libres: {}/{} conservés", mBinaires.size(),
               avant);
}

void ArchiveBinairesBase::filtrerSelonClesChiffrement(const std::vector<std::string>& iClesAttendues) {
    const std::size_t avant = mBinaires.size();
    std::erase_if(mBinaires, [&](const Json& iBinaire) {
        const Json& meta = iBinaire.at("meta_chiffrement");
        const std::size_t nbFichiers = iBinaire.at("fichiers").size();
        // Tested before the lookups below, because at() throws on a null value. A binary without
        // encryption metadata is excluded even when iClesAttendues is empty.
        if (meta.is_null()) {
            TRACE_AVERTISSEMENT(
                "Un binaire de l'archive a été exclus car il ne possède pas de métadonnées de chiffrement. Nb fichiers "
                "bin : {}.",
                nbFichiers);
            return true;
        }
        const Json& cles = meta.at("NaCl.Box.Bin.Indirect").at("cles_uu");
        std::vector<std::string> absentes;
        // Extra recipients do not matter, missing ones do: with A and B expected, a binary holding
        // A, B and C stays, and one holding only A is excluded.
        for (const auto& cle : iClesAttendues)
            if (!cles.contains(cle)) absentes.push_back(cle);
        if (absentes.empty()) return false;
        TRACE_AVERTISSEMENT(
            "Un binaire de l'archive a été exclus car il ne possède pas de métadonnées de chiffrement. Nb fichiers bin : "
            "{}. Cles attendues non présentes : {}",
            nbFichiers, joindre(absentes, ", "));
        return true;
    });
    TRACE_INFO("Résultat du filtrage des binaires en fonction des clés de chiffrement: {}/{} conservés.",
               mBinaires.size(), avant);
}

bool ArchiveBinairesBase::reserverFichierDansBinaireExistant(const DescripteurFichier& iDescripteur,
                                                             TransitionsSauvegarde iCategorie,
                                                             std::optional<ArgsModification> iExtraArgs) {
    // Binaries are tried in list order, most recent line first, and the first free matching entry
    // wins.
    for (std::size_t i = 0; i < mBinaires.size(); ++i) {
        for (const auto& entree : mBinaires[i].at("fichiers")) {
            if (!compFichiers(iDescripteur, entree)) continue;
            const std::string chemin = entree.at("chemin").get<std::string>();
            // Reserved paths are shared by all the binaries, so a taken entry is passed over and
            // the search goes on.
            if (mCheminsReserves.contains(chemin)) continue;
            mCheminsReserves.insert(chemin);
            // The candidate holds a copy of the full binary, including files nobody reserved;
            // resumerReutilisationsPossibles builds the reduced form. Moving iExtraArgs inside the
            // loop is fine because the function returns right after.
            mReservations.push_back({i,
                                     {.desc = patcherDescripteur(iDescripteur, entree),
                                      .metaFichier = entree,
                                      .metaBinaire = mBinaires[i],
                                      .categorie = iCategorie,
                                      .extraArgs = std::move(iExtraArgs)}});
            return true;
        }
    }
    return false;
}

std::vector<ReutilisationBinaire> ArchiveBinairesBase::resumerReutilisationsPossibles() const {
    std::vector<ReutilisationBinaire> oResume;
    std::vector<std::size_t> ordre;
    for (const auto& reservation : mReservations) {
        auto it = std::ranges::find(ordre, reservation.binaire);
        // ordre and oResume grow together: ordre[p] is the index in mBinaires of the binary
        // summarised at oResume[p]. Reservations on binaries 2, 0 and 2 give ordre = {2, 0}, and
        // the third one adds its file at position 0. For a binary not met yet, position is the
        // current size, which is the slot the next lines append.
        std::size_t position = static_cast<std::size_t>(it - ordre.begin());
        if (it == ordre.end()) {
            ordre.push_back(reservation.binaire);
            Json reduit = mBinaires[reservation.binaire];
            reduit["fichiers"] = Json::array();
            oResume.emplace_back(std::move(reduit), std::vector<FichierCandidatReutilisation>{});
        }
        oResume[position].first["fichiers"].push_back(reservation.candidat.metaFichier);
        oResume[position].second.push_back(reservation.candidat);
    }
    return oResume;
}

std::set<std::string> ArchiveBinairesBase::cheminsFichiersEnAttente() const { return mCheminsReserves; }

ArchiveBinairesLocaux::ArchiveBinairesLocaux(std::string_view iTexte,
                                             const std::vector<std::filesystem::path>& iDossiersGrammaires)
    : ArchiveBinairesBase(iTexte, iDossiersGrammaires) {}

ArchiveBinairesLocaux::ArchiveBinairesLocaux(std::string_view iTexte, const RegistreGrammairesOpt& iRegistre)
    : ArchiveBinairesBase(iTexte, iRegistre) {}

ArchiveBinairesLocaux::ArchiveBinairesLocaux(std::string_view iTexte)
    : ArchiveBinairesLocaux(iTexte, dossiersGrammairesCommuns()) {}

ArchiveBinairesLocaux ArchiveBinairesLocaux::depuisFichier(const std::filesystem::path& iChemin) {
    std::string texte;
    try {
        // Both handlers only trace the failure: texte is then still empty and the constructor
        // below finds no line to load.
        texte = verifierEtLire(iChemin, "t");
    } catch (const Probleme& e) {
        TRACE_AVERTISSEMENT("L'archive des binaires {} n'a pas pu être lue, on continue sans archive : {}",
                            iChemin.string(), e.versTexte());
    } catch (const std::exception& e) {
        TRACE_AVERTISSEMENT("L'archive des binaires {} n'a pas pu être lue, on continue sans archive : {}",
                            iChemin.string(), e.what());
    }
    return ArchiveBinairesLocaux(texte);
}

std::filesystem::path ArchiveBinairesLocaux::cheminArchive(std::string_view iNomVolume, std::int64_t iNumVersion) {
    // Volume "docs" at version 12 gives "docs-12.json".
    return assertConcatenationSure(Dossiers::archiveBinaires(),
                                   std::string(iNomVolume) + "-" + std::to_string(iNumVersion) + ".json");
}

// The path takes part in the comparison, so a file that was moved or renamed is not matched even
// when its content is the same.
bool ArchiveBinairesLocaux::compFichiers(const DescripteurFichier& iDescripteur, const Json& iEntree) const {
    return iEntree.at("taille") == iDescripteur.taille && iEntree.at("condensat") == iDescripteur.condensat &&
           iEntree.at("chemin") == iDescripteur.chemin;
}

DescripteurFichier ArchiveBinairesLocaux::patcherDescripteur(const DescripteurFichier& iDescripteur,
                                                             const Json&) const {
    // A match already has the same size, digest and path, so nothing needs to be taken from the
    // entry.
    return iDescripteur;
}

}  // namespace olvex
