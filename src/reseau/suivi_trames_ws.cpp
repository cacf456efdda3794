/*
 * Follows WebSocket frames through a byte stream cut at arbitrary points, and builds close frames.
 * The parsing state lives in members, so a header or payload may be split between two calls to
 * suivre. Frames are followed in both directions, but the protocol checks apply only to those of a
 * client. The first violation is kept and stops all further progress.
 */
#include "reseau/suivi_trames_ws.hpp"

#include <algorithm>

namespace olvex {
namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReserves = 0x70;
// Set in every control opcode, 0x8 and above, and clear in the data ones.
constexpr std::uint8_t kControle = 0x08;
constexpr std::uint8_t kMasque = 0x80;
// A 64-bit length must have its top bit clear.
constexpr std::uint64_t kMaxCharge = 0x7FFFFFFFFFFFFFFFull;
constexpr std::size_t kMaxChargeControle = 125;

// Continuation, text and binary are 0 to 2; close, ping and pong are 8 to 10.
bool codeConnu(std::uint8_t iCode) { return iCode <= 0x2 || (iCode >= 0x8 && iCode <= 0xA); }

}  // namespace

// For example 0xC1 is refused for its reserved bit 0x40, and 0x09 as a ping without the final bit.
std::optional<std::string> SuiviTramesWs::controlerPremier() const {
    if (mSens != Sens::client) return std::nullopt;
    const std::uint8_t code = mPremier & 0x0F;
    if ((mPremier & kReserves) != 0) return "Bits réservés d'une trame sans extension négociée.";
    if (!codeConnu(code)) return "Code d'opération de trame réservé.";
    if ((code & kControle) != 0 && (mPremier & kFin) == 0) return "Trame de contrôle fragmentée.";
    return std::nullopt;
}

std::optional<std::string> SuiviTramesWs::controlerSecond(std::uint8_t iOctet) const {
    if (mSens != Sens::client) return std::nullopt;
    if ((iOctet & kMasque) == 0) return "Trame d'un client non masquée.";
    // 126 and 127 announce a longer length: too long as well.
    if ((mPremier & kControle) != 0 && (iOctet & 0x7F) > kMaxChargeControle)
        return "Trame de contrôle de plus de 125 octets.";
    return std::nullopt;
}

// Runs once the length is complete: a masked frame still has four key bytes before its payload.
void SuiviTramesWs::finLongueur() {
    if (!mMasquee) {
        entrerCharge();
        return;
    }
    mEtat = Etat::masque;
    mOctetsAttendus = 4;
}

void SuiviTramesWs::entrerCharge() {
    mReste = mLongueur;
    // An empty payload ends the frame at once, with no payload byte to wait for.
    mEtat = mReste == 0 ? Etat::debut : Etat::charge;
}

// Returns how many bytes were followed. On a violation it returns instead where the faulty frame
// starts in this chunk, or 0 if it began in an earlier one; later calls return 0. With
// iJusquaFrontiere it stops before the first byte of a next frame, so a call made between two
// frames takes nothing.
std::size_t SuiviTramesWs::suivre(std::string_view iOctets, bool iJusquaFrontiere) {
    if (mViolation) return 0;
    std::size_t debutTrame = 0;
    std::size_t i = 0;
    while (i < iOctets.size()) {
        if (iJusquaFrontiere && mEtat == Etat::debut) break;
        const auto octet = static_cast<std::uint8_t>(iOctets[i]);
        std::optional<std::string> violation;
        switch (mEtat) {
            case Etat::debut:
                debutTrame = i++;
                mPremier = octet;
                mEtat = Etat::longueur;
                violation = controlerPremier();
                break;
            case Etat::longueur: {
                ++i;
                violation = controlerSecond(octet);
                mMasquee = (octet & kMasque) != 0;
                const std::uint8_t longueur = octet & 0x7F;
                if (longueur < 126) {
                    mLongueur = longueur;
                    finLongueur();
                } else {
                    mLongueur = 0;
                    mOctetsAttendus = longueur == 126 ? 2 : 8;
                    mEtat = Etat::longueurEtendue;
                }
                break;
            }
            case Etat::longueurEtendue:
                ++i;
                // Big-endian: after 126, the bytes 0x01 0x00 give 256.
                mLongueur = (mLongueur << 8) | octet;
                if (--mOctetsAttendus > 0) break;
                if (mSens == Sens::client && mLongueur > kMaxCharge) violation = "Longueur de trame invalide.";
                finLongueur();
                break;
            case Etat::masque:
                ++i;
                // The key is only counted, not stored, since the payload is never unmasked here.
                if (--mOctetsAttendus == 0) entrerCharge();
                break;
            case Etat::charge: {
                // The payload is skipped in one step: with 1000 bytes due and 300 available, 300
                // are taken and 700 remain for later calls.
                const auto pris = static_cast<std::size_t>(std::min<std::uint64_t>(mReste, iOctets.size() - i));
                mReste -= pris;
                i += pris;
                if (mReste == 0) mEtat = Etat::debut;
                break;
            }
        }
        if (violation) {
            mViolation = std::move(violation);
            return debutTrame;
        }
    }
    return i;
}

// The reason is cut to 123 bytes, as the code takes two of the 125 allowed. If the first byte
// dropped is a UTF-8 continuation byte, bytes are removed until the cut falls before a whole
// character.
std::string trameFermeture(int iCode, std::string_view iRaison) {
    std::string raison(iRaison.substr(0, kMaxChargeControle - 2));
    // Never a cut UTF-8 character.
    while (raison.size() < iRaison.size() && !raison.empty() &&
           (static_cast<unsigned char>(iRaison[raison.size()]) & 0xC0) == 0x80)
        raison.pop_back();
    std::string oTrame;
    oTrame.push_back(static_cast<char>(kFin | 0x8));
    // At most 125, so it fits the short length form and leaves the mask bit clear.
    oTrame.push_back(static_cast<char>(2 + raison.size()));
    // High byte first: 1000 is sent as 0x03 0xE8.
    oTrame.push_back(static_cast<char>((iCode >> 8) & 0xFF));
    oTrame.push_back(static_cast<char>(iCode & 0xFF));
    return oTrame + raison;
}

}  // namespace olvex
