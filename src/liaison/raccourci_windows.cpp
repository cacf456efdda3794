#include "liaison/raccourci_windows.hpp"

#include <array>
#include <optional>

#include "commun/dossiers_fichiers.hpp"
#include "commun/probleme.hpp"
#include "liaison/utf16.hpp"

namespace olvex {
namespace {

constexpr std::uint32_t kTailleEntete = 0x4C;
constexpr std::array<unsigned char, 16> kClsidLien{0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Link flags.
constexpr std::uint32_t kListeIdCible = 0x1;
constexpr std::uint32_t kInfosLien = 0x2;
constexpr std::uint32_t kNom = 0x4;
constexpr std::uint32_t kCheminRelatif = 0x8;
constexpr std::uint32_t kDossierTravail = 0x10;
constexpr std::uint32_t kArguments = 0x20;
constexpr std::uint32_t kIcone = 0x40;
constexpr std::uint32_t kUnicode = 0x80;
constexpr std::uint32_t kSansInfosLien = 0x100;

// Link information flags.
constexpr std::uint32_t kVolumeEtCheminLocal = 0x1;
constexpr std::uint32_t kReseauEtSuffixe = 0x2;

constexpr std::uint32_t kDisqueFixe = 3;

[[noreturn]] void invalide(std::string iRaison) {
    throw ErreurTraitement({.titre = "Raccourci Windows invalide", .details = std::move(iRaison)});
}

class Lecteur {
public:
    explicit Lecteur(std::string_view iOctets) : mOctets(iOctets) {}

    std::uint32_t u32(std::size_t iPosition) const {
        verifier(iPosition, 4);
        std::uint32_t oValeur = 0;
        for (int k = 3; k >= 0; --k) oValeur = (oValeur << 8) | static_cast<unsigned char>(mOctets[iPosition + k]);
        return oValeur;
    }
    std::uint16_t u16(std::size_t iPosition) const {
        verifier(iPosition, 2);
        return static_cast<std::uint16_t>(static_cast<unsigned char>(mOctets[iPosition]) |
                                          (static_cast<unsigned char>(mOctets[iPosition + 1]) << 8));
    }
    std::string_view octets(std::size_t iPosition, std::size_t iTaille) const {
        verifier(iPosition, iTaille);
        return mOctets.substr(iPosition, iTaille);
    }
    // A NUL-terminated string of the system's code page, inside [iPosition, iFin). Bytes above
    // ASCII are read as Latin-1: the Unicode copy, when present, is preferred.
    std::string ansi(std::size_t iPosition, std::size_t iFin) const {
        std::string oTexte;
        for (std::size_t i = iPosition;; ++i) {
            if (i >= iFin) invalide("Chaîne non terminée.");
            const auto c = static_cast<unsigned char>(octets(i, 1)[0]);
            if (c == 0) return oTexte;
            if (c < 0x80) {
                oTexte += static_cast<char>(c);
            } else {
                oTexte += static_cast<char>(0xC0 | (c >> 6));
                oTexte += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    }
    std::string unicode(std::size_t iPosition, std::size_t iFin) const {
        std::u16string oTexte;
        for (std::size_t i = iPosition;; i += 2) {
            if (i + 2 > iFin) invalide("Chaîne non terminée.");
            const char16_t c = u16(i);
            if (c == 0) return depuisUtf16(oTexte);
            oTexte += c;
        }
    }
    std::size_t taille() const { return mOctets.size(); }

private:
    void verifier(std::size_t iPosition, std::size_t iTaille) const {
        if (iPosition > mOctets.size() || iTaille > mOctets.size() - iPosition) invalide("Fichier tronqué.");
    }
    std::string_view mOctets;
};

void ajouterU32(std::string& ioOctets, std::uint32_t iValeur) {
    for (int k = 0; k < 4; ++k) ioOctets += static_cast<char>((iValeur >> (8 * k)) & 0xFF);
}
void ajouterU16(std::string& ioOctets, std::uint16_t iValeur) {
    ioOctets += static_cast<char>(iValeur & 0xFF);
    ioOctets += static_cast<char>(iValeur >> 8);
}
void ecrireU32(std::string& ioOctets, std::size_t iPosition, std::uint32_t iValeur) {
    for (int k = 0; k < 4; ++k) ioOctets[iPosition + k] = static_cast<char>((iValeur >> (8 * k)) & 0xFF);
}

// What a code-page string can hold of the text: ASCII, other characters as "?" (the Unicode copy
// beside it is the one Windows reads).
std::string versAnsi(std::string_view iUtf8) {
    std::string oTexte;
    for (char16_t c : versUtf16(iUtf8)) oTexte += c < 0x80 ? static_cast<char>(c) : '?';
    return oTexte;
}

std::string enBarresInverses(std::string_view iChemin) {
    std::string oChemin(iChemin);
    for (char& c : oChemin)
        if (c == '/') c = '\\';
    return oChemin;
}

std::string infosLien(const std::string& iCible) {
    constexpr std::uint32_t kTailleEnteteInfos = 0x24;
    std::string volume;
    ajouterU32(volume, 0);  // size, set below
    ajouterU32(volume, kDisqueFixe);
    ajouterU32(volume, 0);     // serial number
    ajouterU32(volume, 0x10);  // label offset
    volume += '\0';            // no label
    ecrireU32(volume, 0, static_cast<std::uint32_t>(volume.size()));

    const std::string cheminAnsi = versAnsi(iCible) + '\0';
    const std::string suffixeAnsi(1, '\0');
    const std::string cheminUnicode = octetsUtf16Le(versUtf16(iCible), false) + std::string(2, '\0');
    const std::string suffixeUnicode(2, '\0');

    const auto offVolume = kTailleEnteteInfos;
    const auto offChemin = offVolume + static_cast<std::uint32_t>(volume.size());
    const auto offSuffixe = offChemin + static_cast<std::uint32_t>(cheminAnsi.size());
    const auto offCheminUnicode = offSuffixe + static_cast<std::uint32_t>(suffixeAnsi.size());
    const auto offSuffixeUnicode = offCheminUnicode + static_cast<std::uint32_t>(cheminUnicode.size());
    const auto total = offSuffixeUnicode + static_cast<std::uint32_t>(suffixeUnicode.size());

    std::string oInfos;
    ajouterU32(oInfos, total);
    ajouterU32(oInfos, kTailleEnteteInfos);
    ajouterU32(oInfos, kVolumeEtCheminLocal);
    ajouterU32(oInfos, offVolume);
    ajouterU32(oInfos, offChemin);
    ajouterU32(oInfos, 0);  // no network link
    ajouterU32(oInfos, offSuffixe);
    ajouterU32(oInfos, offCheminUnicode);
    ajouterU32(oInfos, offSuffixeUnicode);
    return oInfos + volume + cheminAnsi + suffixeAnsi + cheminUnicode + suffixeUnicode;
}

void ajouterChaine(std::string& ioOctets, std::string_view iTexte) {
    const auto texte = versUtf16(iTexte);
    if (texte.size() > 0xFFFF) invalide("Chaîne trop longue pour un raccourci.");
    ajouterU16(ioOctets, static_cast<std::uint16_t>(texte.size()));
    ioOctets += octetsUtf16Le(texte, false);
}

// The target named by the link information at `iDebut`.
std::optional<std::string> cibleInfosLien(const Lecteur& iLecteur, std::size_t iDebut) {
    const std::size_t fin = iDebut + iLecteur.u32(iDebut);
    const auto tailleEntete = iLecteur.u32(iDebut + 4);
    const auto drapeaux = iLecteur.u32(iDebut + 8);
    if (fin > iLecteur.taille() || tailleEntete < 0x1C || tailleEntete > fin - iDebut) invalide("Informations de lien invalides.");
    const bool unicode = tailleEntete >= 0x24;
    const auto lire = [&](std::size_t iChampAnsi, std::size_t iChampUnicode) -> std::string {
        if (unicode) {
            if (const auto decalage = iLecteur.u32(iDebut + iChampUnicode); decalage != 0)
                return iLecteur.unicode(iDebut + decalage, fin);
        }
        const auto decalage = iLecteur.u32(iDebut + iChampAnsi);
        return decalage == 0 ? std::string() : iLecteur.ansi(iDebut + decalage, fin);
    };
    const auto suffixe = lire(0x18, 0x20);
    if (drapeaux & kVolumeEtCheminLocal) return lire(0x10, 0x1C) + suffixe;
    if (drapeaux & kReseauEtSuffixe) {
        const std::size_t reseau = iDebut + iLecteur.u32(iDebut + 0x14);
        const auto decalageNom = iLecteur.u32(reseau + 8);
        std::string nom = decalageNom > 0x14 && iLecteur.u32(reseau + 0x14) != 0
                              ? iLecteur.unicode(reseau + iLecteur.u32(reseau + 0x14), fin)
                              : iLecteur.ansi(reseau + decalageNom, fin);
        return suffixe.empty() ? nom : nom + "\\" + suffixe;
    }
    return std::nullopt;
}

}  // namespace

std::string encoderRaccourci(const Raccourci& iRaccourci) {
    const auto cible = enBarresInverses(iRaccourci.cible);
    std::uint32_t drapeaux = kInfosLien | kUnicode;
    if (!iRaccourci.description.empty()) drapeaux |= kNom;
    if (!iRaccourci.arguments.empty()) drapeaux |= kArguments;

    std::string oOctets;
    ajouterU32(oOctets, kTailleEntete);
    oOctets.append(reinterpret_cast<const char*>(kClsidLien.data()), kClsidLien.size());
    ajouterU32(oOctets, drapeaux);
    ajouterU32(oOctets, 0);                       // file attributes
    oOctets.append(3 * 8 + 4 + 4, '\0');          // times, file size, icon index
    ajouterU32(oOctets, iRaccourci.styleFenetre);
    oOctets.append(2 + 2 + 4 + 4, '\0');          // hot key, reserved
    oOctets += infosLien(cible);
    if (drapeaux & kNom) ajouterChaine(oOctets, iRaccourci.description);
    if (drapeaux & kArguments) ajouterChaine(oOctets, iRaccourci.arguments);
    ajouterU32(oOctets, 0);  // no extra data
    return oOctets;
}

Raccourci decoderRaccourci(std::string_view iOctets) {
    const Lecteur lecteur(iOctets);
    if (lecteur.u32(0) != kTailleEntete ||
        lecteur.octets(4, kClsidLien.size()) !=
            std::string_view(reinterpret_cast<const char*>(kClsidLien.data()), kClsidLien.size()))
        invalide("En-tête de raccourci absent.");
    const auto drapeaux = lecteur.u32(0x14);
    Raccourci oRaccourci;
    oRaccourci.styleFenetre = lecteur.u32(0x3C);
    std::size_t position = kTailleEntete;
    if (drapeaux & kListeIdCible) position += 2 + lecteur.u16(position);
    std::optional<std::string> cible;
    if ((drapeaux & kInfosLien) && !(drapeaux & kSansInfosLien)) {
        cible = cibleInfosLien(lecteur, position);
        position += lecteur.u32(position);
    }
    const bool unicode = drapeaux & kUnicode;
    const auto chaine = [&]() {
        const std::size_t n = lecteur.u16(position);
        position += 2;
        std::string oTexte;
        if (unicode) {
            std::u16string texte;
            for (std::size_t k = 0; k < n; ++k) texte += static_cast<char16_t>(lecteur.u16(position + 2 * k));
            position += 2 * n;
            return depuisUtf16(texte);
        }
        const auto octets = lecteur.octets(position, n);
        position += n;
        for (unsigned char c : octets) {
            if (c < 0x80) {
                oTexte += static_cast<char>(c);
            } else {
                oTexte += static_cast<char>(0xC0 | (c >> 6));
                oTexte += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return oTexte;
    };
    if (drapeaux & kNom) oRaccourci.description = chaine();
    if (drapeaux & kCheminRelatif) chaine();
    if (drapeaux & kDossierTravail) chaine();
    if (drapeaux & kArguments) oRaccourci.arguments = chaine();
    if (drapeaux & kIcone) chaine();
    if (!cible || cible->empty()) invalide("Le raccourci ne désigne aucun chemin cible.");
    oRaccourci.cible = std::move(*cible);
    return oRaccourci;
}

std::string extraireCheminLnk(const std::filesystem::path& iRaccourci) {
    const auto octets = verifierEtLire(iRaccourci, "b");
    try {
        return decoderRaccourci(octets).cible;
    } catch (const ErreurTraitement& e) {
        throw ErreurTraitement({.titre = e.accTitre(),
                                .details = e.accDetails(),
                                .publiques = Json{{"chemin", iRaccourci.generic_string()}}});
    }
}

void creerRaccourci(std::string_view iCible, const std::filesystem::path& iRaccourci, std::string_view iArguments,
                    std::string_view iDescription) {
    const auto octets = encoderRaccourci({.cible = std::string(iCible),
                                          .arguments = std::string(iArguments),
                                          .description = std::string(iDescription),
                                          .styleFenetre = 0});
    verifierEtEcrire(iRaccourci, octets, "b");
}

}  // namespace olvex
