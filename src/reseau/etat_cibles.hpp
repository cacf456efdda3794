#pragma once
// What one operation (a backup, a restore) learns of the storage targets it calls. A target that
// failed, or left requests unanswered for too long while others answered, is asked last until
// the operation ends: the later segments neither wait for it nor retry it again.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace olvex {

class EtatCibles {
public:
    using Horloge = std::chrono::steady_clock;

    // A request that got no byte from its target for this long counts as failed: a working
    // target answers a block request or reads a block's bytes far sooner.
    static constexpr std::chrono::milliseconds kSilenceMax{2000};

    // `iCible` is the target's identifier, `iLibelle` how messages name it. The first failure of
    // a target returns the message telling that it will now be asked last (traced here too).
    std::optional<std::string> signalerEchec(const std::string& iCible, std::string_view iLibelle,
                                             std::string_view iRaison);
    // The target sent or read something at that instant.
    void signalerVie(const std::string& iCible, Horloge::time_point iInstant);
    // A request to the target was given up unanswered; it had been waiting since `iDepuis`.
    // Requests given up one after the other add up: a target that has not answered any of them
    // for kSilenceMax fails (the message is returned as for signalerEchec).
    std::optional<std::string> signalerAbandon(const std::string& iCible, std::string_view iLibelle,
                                               Horloge::time_point iDepuis,
                                               Horloge::time_point iMaintenant = Horloge::now());

    bool defaillante(const std::string& iCible) const;

private:
    struct Suivi {
        bool defaillante = false;
        std::optional<Horloge::time_point> derniereVie;
        // The start of the oldest request given up since the last sign of life.
        std::optional<Horloge::time_point> attenteDepuis;
    };

    std::optional<std::string> marquer(Suivi& ioSuivi, std::string_view iLibelle, std::string_view iRaison);

    mutable std::mutex mMutex;
    std::map<std::string, Suivi> mCibles;
};

}  // namespace olvex
