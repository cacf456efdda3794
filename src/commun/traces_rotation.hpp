#pragma once
// The log file output: appends records to "<file>", and when a record would take the file past
// its size limit, shifts the previous files to "<file>.1" … "<file>.<copies>" (the oldest is
// dropped) and starts an empty one. This naming is what the log retrieval service reads.
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

namespace olvex::traces {

class PuitsFichierRotatif final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // A size limit of 0 never rotates; 0 copies empties the file instead of rotating it.
    PuitsFichierRotatif(std::filesystem::path iFichier, std::uintmax_t iTailleMax, int iNbCopies);

    const std::filesystem::path& accFichier() const { return mFichier; }
    static std::filesystem::path nomCopie(const std::filesystem::path& iFichier, int iNumero);

protected:
    void sink_it_(const spdlog::details::log_msg& iMsg) override;
    void flush_() override;

private:
    struct FermerFichier {
        void operator()(std::FILE* iFichier) const { std::fclose(iFichier); }
    };

    void ouvrir(bool iVider);
    void tourner();

    std::filesystem::path mFichier;
    std::uintmax_t mTailleMax;
    int mNbCopies;
    std::unique_ptr<std::FILE, FermerFichier> mFlux;
    std::uintmax_t mTaille = 0;
};

}  // namespace olvex::traces
