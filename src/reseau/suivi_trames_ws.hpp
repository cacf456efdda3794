#pragma once
// The frames of a WebSocket byte stream followed as they pass, for a relay that forwards the
// stream untouched: where each frame ends and, for the frames a client sends, the rules a
// server enforces by closing with a protocol error (RFC 6455): every frame masked; control
// frames of at most 125 bytes and never fragmented; no reserved bit or opcode, since no
// extension is negotiated; a 64-bit length with its top bit clear.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace olvex {

// The close code of a protocol error.
inline constexpr int kFermetureErreurProtocole = 1002;

class SuiviTramesWs {
public:
    enum class Sens {
        client,   // frames sent by a client: checked
        serveur,  // frames sent by a server: only followed
    };
    explicit SuiviTramesWs(Sens iSens) : mSens(iSens) {}

    // Follows the bytes, in stream order. With `iJusquaFrontiere`, stops at the first end of a
    // frame (at once when between two frames). Returns how many bytes may be forwarded: all
    // those followed, or, when a frame breaks the rules, those before that frame (none when it
    // began in earlier bytes); the reason is then in `accViolation` and nothing more is followed.
    std::size_t suivre(std::string_view iOctets, bool iJusquaFrontiere = false);

    // Between two frames.
    bool aLaFrontiere() const { return mEtat == Etat::debut; }
    const std::optional<std::string>& accViolation() const { return mViolation; }

private:
    enum class Etat { debut, longueur, longueurEtendue, masque, charge };

    // The rule the first byte, then the second, breaks, if any.
    std::optional<std::string> controlerPremier() const;
    std::optional<std::string> controlerSecond(std::uint8_t iOctet) const;
    void finLongueur();
    void entrerCharge();

    Sens mSens;
    Etat mEtat = Etat::debut;
    std::uint8_t mPremier = 0;
    bool mMasquee = false;
    std::size_t mOctetsAttendus = 0;
    std::uint64_t mLongueur = 0;
    std::uint64_t mReste = 0;
    std::optional<std::string> mViolation;
};

// A close frame as a server sends it (unmasked): the code, then the reason cut to what the
// frame holds.
std::string trameFermeture(int iCode, std::string_view iRaison);

}  // namespace olvex
