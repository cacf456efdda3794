/*
 * Builds the JSON an agent needs to read a version back, and hands out the stored backup map as
 * raw bytes. A composition request goes from volume to version, then to its binaries, their
 * segments and each segment's blocks, every block carrying its own read authorisation. Both
 * services take the account from the connected agent's record, and the lookups that start from a
 * requested identifier or name filter on that account.
 */
#include "composition_sc.hpp"

#include "commun/probleme.hpp"
#include "reseau/routes.hpp"
#include "autorisations_sc.hpp"
#include "services_sc.hpp"

namespace olvex::sc {
namespace {

// Keeps SQL NULL apart from an empty text: the first becomes JSON null, the second stays a string.
Json texteOuNul(const LigneSQL& iLigne, const std::string& iColonne) {
    if (iLigne.estNul(iColonne)) return nullptr;
    return iLigne.texte(iColonne);
}

// Being noreturn, it lets callers use lignes.front() right after their empty check. The lookups
// before it filter on the account too, so another account's row gets the same answer as one that
// does not exist.
[[noreturn]] void inconnu(std::string iTitre, Json iPubliques) {
    throw ErreurEntree({.titre = std::move(iTitre),
                        .details = "Vérifiez que l'élément existe bien et que vous y avez accès.",
                        .publiques = std::move(iPubliques),
                        .specialisation = CodeErreur::argumentInvalide});
}

// Expects a row holding id, source, taille, meta_chiffrement and signature_exp. The caller must
// already have tied the binary to the account, because the segment list below is read by binary
// identifier alone.
Json decrireBinaire(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const std::string& iCompte,
                    const LigneSQL& iBinaire) {
    Json segments = Json::array();
    // The array order is the segments' order in the binary, as the entries carry no rank. One
    // segment that decrireSegment cannot find makes the whole description fail rather than leave a
    // gap.
    for (const auto& ligne : ioMagasin.base().executeEtCharge(
             "SELECT id_segment FROM sc_binaire_segment WHERE id_binaire = ? ORDER BY rang", {iBinaire.texte("id")}))
        segments.push_back(decrireSegment(iServeur, ioMagasin, iCompte, ligne.texte("id_segment")));
    // The metadata is stored as encoded text; decoding it nests it as a JSON value instead of a
    // quoted string.
    Json meta = nullptr;
    if (!iBinaire.estNul("meta_chiffrement")) meta = Codec::decoder(iBinaire.texte("meta_chiffrement"));
    return Json{{"id", iBinaire.texte("id")},
                {"source", iBinaire.texte("source")},
                {"taille", iBinaire.entier("taille")},
                {"signature_exp", texteOuNul(iBinaire, "signature_exp")},
                {"meta_chiffrement", std::move(meta)},
                {"segments", std::move(segments)}};
}

}  // namespace

// The segment row is read first, with the account in its filter. The block query has no such
// filter and relies on that first check, so keep the two in this order.
Json decrireSegment(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const std::string& iCompte,
                    const std::string& iIdSegment) {
    auto& base = ioMagasin.base();
    auto connexion = base.connexion();
    const auto lignes = base.executeEtCharge(
        "SELECT id, condensat, taille, format_parite, format_chiffrement, format_compression, quantite_parite "
        "FROM sc_segment WHERE id = ? AND compte = ?",
        {iIdSegment, iCompte});
    if (lignes.empty()) inconnu("Segment inconnu", Json{{"id_segment", iIdSegment}});
    const auto& segment = lignes.front();
    Json blocs = Json::array();
    // The LEFT JOIN keeps a block whose target has no sc_cible row, with an empty address and port
    // 0. Position is the only sign of a block's rank: if the target of block 1 out of 0, 1, 2 were
    // missing, an inner join would return two entries and put block 2 in place 1.
    for (const auto& bloc : base.executeEtCharge(
             "SELECT b.condensat, b.taille, b.id_cible, COALESCE(c.hote, '') AS hote, COALESCE(c.port, 0) AS port "
             "FROM sc_bloc b LEFT JOIN sc_cible c ON c.id_agent = b.id_cible WHERE b.id_segment = ? ORDER BY b.rang",
             {iIdSegment}))
        blocs.push_back(Json{{"adresse", bloc.texte("hote")},
                             {"port_stockage", bloc.entier("port")},
                             {"id_cible", bloc.texte("id_cible")},
                             {"autorisation", autorisationLecture(iServeur, bloc.texte("condensat"),
                                                                  bloc.entier("taille"), iCompte, bloc.texte("id_cible"))},
                             {"condensat", bloc.texte("condensat")},
                             {"taille", bloc.entier("taille")}});
    return Json{{"id", segment.texte("id")},
                {"condensat", segment.texte("condensat")},
                {"taille", segment.entier("taille")},
                {"format_parite", texteOuNul(segment, "format_parite")},
                {"format_chiffrement", texteOuNul(segment, "format_chiffrement")},
                {"format_compression", texteOuNul(segment, "format_compression")},
                {"quantite_parite", segment.entier("quantite_parite")},
                {"blocs", std::move(blocs)}};
}

// The segment link is checked against the account by going through the binary to its volume, whose
// row holds compte. A wrong rank, an unknown binary and another account's binary all end in the
// same error.
std::string segmentDuBinaire(MagasinSC& ioMagasin, const std::string& iCompte, const std::string& iIdBinaire,
                             std::int64_t iNumero) {
    const auto lignes = ioMagasin.base().executeEtCharge(
        "SELECT bs.id_segment FROM sc_binaire_segment bs JOIN sc_binaire b ON b.id = bs.id_binaire "
        "JOIN sc_volume v ON v.id = b.id_volume WHERE bs.id_binaire = ? AND bs.rang = ? AND v.compte = ?",
        {iIdBinaire, iNumero, iCompte});
    if (lignes.empty()) inconnu("Segment inconnu", Json{{"id_binaire", iIdBinaire}, {"numero_seg", iNumero}});
    return lignes.front().texte("id_segment");
}

Json composition(const ServeurGenerique& iServeur, MagasinSC& ioMagasin, const std::string& iCompte,
                 const Json& iRequete) {
    auto& base = ioMagasin.base();
    auto connexion = base.connexion();
    // The name is required even when an identifier selects the volume: at() raises if the key is
    // absent.
    const auto nomVolume = iRequete.at("nom_volume").get<std::string>();
    const auto idVolume = iRequete.value("id_volume", Json());
    // A missing, null, non-text or empty id_volume falls back to the name. An identifier that
    // matches nothing does not: it ends in the unknown volume error.
    const auto volumes =
        idVolume.is_string() && !idVolume.get<std::string>().empty()
            ? base.executeEtCharge("SELECT id, nom, mode_sauvegarde FROM sc_volume WHERE id = ? AND compte = ?",
                                   {idVolume.get<std::string>(), iCompte})
            : base.executeEtCharge("SELECT id, nom, mode_sauvegarde FROM sc_volume WHERE nom = ? AND compte = ?",
                                   {nomVolume, iCompte});
    if (volumes.empty())
        throw ErreurEntree({.titre = "Ce volume est inconnu",
                            .details = "Vérifiez que le volume existe bien et que vous y avez accès.",
                            .publiques = Json{{"nom_volume", nomVolume}, {"id_volume", idVolume}},
                            .specialisation = CodeErreur::volumeInconnu});
    const auto& volume = volumes.front();
    // MAX without GROUP BY returns one row even for a volume with no version, so front() is valid
    // and the NULL is turned into -1 below.
    const auto derniere =
        base.executeEtCharge("SELECT MAX(numero) AS n FROM sc_version WHERE id_volume = ?", {volume.texte("id")});
    const auto numeroDemande = iRequete.value("numero", Json());
    const auto versionMax = derniere.front().estNul("n") ? -1 : derniere.front().entier("n");
    // Only an integer of 0 or more is taken as asked. With versions up to 4, a request for 2 gives
    // 2, null or -1 gives 4, and 9 stays 9, finds no row below and is refused with version_max 4.
    // A volume with no version yields -1, which is looked up in the same way.
    const std::int64_t numero =
        numeroDemande.is_number_integer() && numeroDemande.get<std::int64_t>() >= 0 ? numeroDemande.get<std::int64_t>()
                                                                                   : versionMax;
    // The inner join needs both rows: a version without its sc_instantane row is reported as not
    // existing.
    const auto versions = base.executeEtCharge(
        "SELECT v.horodatage, i.erreurs_partielles, i.compagnon_base FROM sc_version v "
        "JOIN sc_instantane i ON i.id_volume = v.id_volume AND i.numero = v.numero "
        "WHERE v.id_volume = ? AND v.numero = ?",
        {volume.texte("id"), numero});
    if (versions.empty())
        throw ErreurEntree({.titre = "Numéro d'incrément trop élevé",
                            .details = "La version demandée n'existe pas pour ce volume.",
                            .publiques = Json{{"num_demande", numeroDemande}, {"version_max", versionMax},
                                              {"nom_volume", volume.texte("nom")}},
                            .specialisation = CodeErreur::volumeVersionInexistante});
    const auto& version = versions.front();
    Json oComposition{{"id_volume", volume.texte("id")},
                      {"nom_volume", volume.texte("nom")},
                      {"numero", numero},
                      {"horodatage", version.texte("horodatage")},
                      {"mode_sauvegarde", volume.texte("mode_sauvegarde")},
                      {"erreurs_partielles", version.entier("erreurs_partielles") != 0},
                      {"principaux", Json::array()},
                      {"compagnons", Json::array()}};
    // The comparison in ORDER BY puts companions last, and rang then sets the order within each
    // category, which the two arrays keep. Any category other than "principal" goes to
    // "compagnons".
    for (const auto& binaire : base.executeEtCharge(
             "SELECT id, categorie, source, taille, meta_chiffrement, signature_exp FROM sc_binaire "
             "WHERE id_volume = ? AND numero = ? ORDER BY categorie = 'compagnon', rang",
             {volume.texte("id"), numero}))
        oComposition[binaire.texte("categorie") == "principal" ? "principaux" : "compagnons"].push_back(
            decrireBinaire(iServeur, ioMagasin, iCompte, binaire));
    // Unlike the nullable fields of segments and binaries, this key is left out when there is no
    // value, so readers must test for its presence.
    if (!version.estNul("compagnon_base")) oComposition["compagnon_base"] = version.texte("compagnon_base");
    return oComposition;
}

ServiceObtenirCompositionInstantane::ServiceObtenirCompositionInstantane(ServeurGenerique& ioServeur,
                                                                         MagasinSC& ioMagasin)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::obtenirCompositionInstantane)), "POST", true,
                           ioServeur, std::string("schema_req_composition_instantane.json"),
                           {TexteJeton(Role::cibleStockage)}, std::monostate{}),
      mMagasin(ioMagasin) {}

ResultatService ServiceObtenirCompositionInstantane::_executer(const Json& iRequete, const std::string& iPerformateur,
                                                               const std::string&, const Json&, const Configuration&) {
    // The account comes from the performer's record, not from the request, so a request cannot
    // choose whose volumes are searched.
    const auto agent = assertAgentConnu(mMagasin, iPerformateur);
    return composition(mServeur, mMagasin, agent.compte, iRequete);
}

ServiceObtenirCompagnonBase::ServiceObtenirCompagnonBase(ServeurGenerique& ioServeur, MagasinSC& ioMagasin)
    : InterfaceServiceHTTP(std::string(valeur(AccesServeurCentral::obtenirCompagnonBase)), "POST", true, ioServeur,
                           std::string("schema_req_compagnon_base.json"), {TexteJeton(Role::cibleStockage)},
                           std::monostate{}),
      mMagasin(ioMagasin) {}

ResultatService ServiceObtenirCompagnonBase::_executer(const Json& iRequete, const std::string& iPerformateur,
                                                       const std::string&, const Json&, const Configuration&) {
    const auto agent = assertAgentConnu(mMagasin, iPerformateur);
    const auto id = iRequete.at("id").get<std::string>();
    const auto lignes = mMagasin.base().executeEtCharge(
        "SELECT contenu FROM sc_compagnon_base WHERE id = ? AND compte = ?", {id, agent.compte});
    if (lignes.empty()) inconnu("Carte de sauvegarde inconnue", Json{{"id", id}});
    // The result is the stored bytes themselves, with no JSON around them.
    return Octets(lignes.front().octets("contenu"));
}

}  // namespace olvex::sc
