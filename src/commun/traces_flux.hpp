#pragma once
// Console output turned into trace records.
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "commun/traces.hpp"

namespace olvex {

// A text stream whose lines become trace records "Redir : <line>" (surrounding white space
// removed, blank lines dropped); flushing flushes the trace outputs. Installed in place of a
// stream's buffer (std::cout.rdbuf(&flux)); safe to write from several threads, each thread's
// partial line being kept apart.
class FluxVersTraceur : public std::streambuf {
public:
    explicit FluxVersTraceur(spdlog::level::level_enum iNiveau = traces::kInfo) : mNiveau(iNiveau) {}
    ~FluxVersTraceur() override;
    FluxVersTraceur(const FluxVersTraceur&) = delete;
    FluxVersTraceur& operator=(const FluxVersTraceur&) = delete;

    // One write: traced when something remains once stripped.
    void ecrire(std::string_view iTexte);

protected:
    int_type overflow(int_type iCaractere) override;
    std::streamsize xsputn(const char* iTexte, std::streamsize iTaille) override;
    int sync() override;

private:
    void ajouter(std::string_view iTexte);

    spdlog::level::level_enum mNiveau;
    std::mutex mMutex;
    std::unordered_map<std::thread::id, std::string> mLignesEnCours;
};

}  // namespace olvex
