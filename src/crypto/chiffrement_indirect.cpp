/*
 * Encrypts content for a one-time keyring and seals that keyring for each recipient, so the user's
 * key and the master key can both open the same content. Generation returns the adapter for the
 * content and the metadata holding the sealed keyrings, filed by recipient public key. Decryption
 * looks up the box under its own public key, opens it with the sender's public key and rebuilds
 * the keyring. That sender key is read from "signature_exp", which generation does not write: the
 * caller must supply it.
 */
#include "crypto/chiffrement_indirect.hpp"

#include "commun/probleme.hpp"
#include "crypto/erreurs_chiffrement.hpp"
#include "crypto/serialisation.hpp"

namespace olvex {
namespace {

constexpr std::string_view kClesUU = "cles_uu";

[[noreturn]] void metadonneesIncoherentes(std::string_view iDetails, const Json& iInfosErreur) {
    throw ErreurTraitement({.titre = "Métadonnées de chiffrement incohérentes",
                            .details = std::string(iDetails),
                            .privees = iInfosErreur,
                            .specialisation = CodeErreur::chiffrementMetadonneesIncoherentes});
}

const Json& clesUsageUnique(const Json& iMetaBinaire, const Json& iInfosErreur) {
    const auto indirect = std::string(valeur(FormatsChiffrement::naclBoxBinIndirect));
    const auto meta = iMetaBinaire.find("meta_chiffrement");
    // The order matters: operator[] on a const Json requires the key to exist, so each level is
    // checked before it is entered.
    if (meta == iMetaBinaire.end() || !meta->is_object() || !meta->contains(indirect) ||
        !(*meta)[indirect].is_object() || !(*meta)[indirect].contains(kClesUU) ||
        !(*meta)[indirect][kClesUU].is_object())
        metadonneesIncoherentes("Les clés à usage unique sont absentes des métadonnées.", iInfosErreur);
    // This reference points into iMetaBinaire, which must outlive it.
    return (*meta)[indirect][kClesUU];
}

}  // namespace

ChiffrementIndirect genererChiffrementIndirect(const CodecBoxNaCl& iCodecUtilisateur, VueOctets iClePrvExpediteur,
                                               std::string_view iClePubMaster) {
    Trousseau usageUnique;
    usageUnique.ajouterCleAleatoire();
    // The adapter gets only the public half of the one-time key; the private half leaves this
    // function only inside the boxes below.
    ChiffrementIndirect oChiffrement{
        std::make_unique<AdaptateurNaCl>(usageUnique.nacl().clePub(), iClePrvExpediteur,
                                         FormatsChiffrement::naclBoxBinIndirect),
        Json::object()};

    Json clesUU = Json::object();
    auto [cleUtilisateur, boiteUtilisateur] = chiffrerCleUsageUnique(usageUnique, iCodecUtilisateur, iClePrvExpediteur);
    clesUU[cleUtilisateur] = boiteUtilisateur;
    // Without a master key, only the user can open the content. If both recipients have the same
    // public key, the second box replaces the first.
    if (!iClePubMaster.empty()) {
        auto [cleMaster, boiteMaster] = chiffrerCleUsageUnique(
            usageUnique, CodecBoxNaCl::depuisClePubExport(iClePubMaster), iClePrvExpediteur);
        clesUU[cleMaster] = boiteMaster;
    }
    oChiffrement.metaChiffrement[std::string(valeur(FormatsChiffrement::naclBoxBinIndirect))] =
        Json{{kClesUU, std::move(clesUU)}};
    return oChiffrement;
}

std::pair<std::string, std::string> chiffrerCleUsageUnique(const Trousseau& iUsageUnique,
                                                           const CodecBoxNaCl& iPrincipal,
                                                           VueOctets iClePrvExpediteur) {
    auto export_ = iUsageUnique.serialiserExport();
    const auto boite = iPrincipal.chiffrer(vueOctets(export_), iClePrvExpediteur);
    // The export is the keyring in clear, so it is wiped once sealed; unlike a plain memset,
    // sodium_memzero is not optimised away.
    sodium_memzero(export_.data(), export_.size());
    // The public key must be written exactly as dechiffrerCleUsageUnique writes its own, since the
    // lookup compares the texts.
    return {iPrincipal.clePubSerSimple(), base64AvecRemplissage(boite)};
}

Trousseau dechiffrerCleUsageUnique(const Json& iMetaBinaire, const Trousseau& iPrincipal, const Json& iInfosErreur) {
    const auto& clesUU = clesUsageUnique(iMetaBinaire, iInfosErreur);
    const auto& codec = iPrincipal.nacl();
    const auto clePub = codec.clePubSerSimple();
    const auto entree = clesUU.find(clePub);
    if (entree == clesUU.end()) {
        // Lists the keys the content was sealed for, to compare with the one held. The caller's
        // details are merged last and win on a shared name; update accepts only an object, hence
        // the test.
        Json privees{{"cle_pub_meta", Json::array()}};
        for (const auto& [cle, _] : clesUU.items()) privees["cle_pub_meta"].push_back(cle);
        if (iInfosErreur.is_object()) privees.update(iInfosErreur);
        throw ErreurFatale(
            {.titre = "Aucune clé à usage unique n'est compatible avec la clé maîtresse dont on dispose.",
             .privees = privees});
    }

    const auto signature = iMetaBinaire.find("signature_exp");
    if (signature == iMetaBinaire.end() || !signature->is_string())
        metadonneesIncoherentes("La signature de l'expéditeur est absente des métadonnées.", iInfosErreur);
    Octets clePubExpediteur;
    try {
        clePubExpediteur = SerializationBase64::TxtVersBinaire(signature->get<std::string>());
    } catch (const ErreurEntree&) {
        metadonneesIncoherentes("La signature de l'expéditeur n'est pas en base64.", iInfosErreur);
    }

    // Names the box in errors, in the form "cles_uu/<public key>".
    const auto idMessage = std::string(kClesUU) + "/" + clePub;
    Octets boite;
    try {
        if (!entree->is_string()) erreurDecodageMessage(idMessage, codec.formatChiffrement());
        boite = SerializationBase64::TxtVersBinaire(entree->get<std::string>());
    } catch (const ErreurEntree&) {
        erreurDecodageMessage(idMessage, codec.formatChiffrement());
    }
    // A box authenticates its sender: it opens only if it was sealed with the private key matching
    // clePubExpediteur.
    auto export_ = codec.dechiffrer(boite, clePubExpediteur, idMessage);
    Trousseau oUsageUnique;
    oUsageUnique.remplirDepuisSerialisation(vueTexte(export_));
    // Wiped only after the keyring has been read from it.
    sodium_memzero(export_.data(), export_.size());
    return oUsageUnique;
}

}  // namespace olvex
