/*
 * Writes formatted log records to a file and rotates it by size. The base sink calls sink_it_ and
 * flush_ under its mutex, so the stream and the running byte count need no lock of their own. Each
 * record is formatted first, since its final length decides whether to rotate before writing.
 */
#include "commun/traces_rotation.hpp"

#include <spdlog/common.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace olvex::traces {

PuitsFichierRotatif::PuitsFichierRotatif(std::filesystem::path iFichier, std::uintmax_t iTailleMax, int iNbCopies)
    : mFichier(std::move(iFichier)), mTailleMax(iTailleMax), mNbCopies(iNbCopies < 0 ? 0 : iNbCopies) {
    // Appends, so a restart continues the existing file.
    ouvrir(false);
}

std::filesystem::path PuitsFichierRotatif::nomCopie(const std::filesystem::path& iFichier, int iNumero) {
    auto oNom = iFichier;
    oNom += "." + std::to_string(iNumero);
    return oNom;
}

void PuitsFichierRotatif::ouvrir(bool iVider) {
    mFlux.reset();
    // A directory failure is not reported here: it shows up as the failed opening below.
    std::error_code erreur;
    if (mFichier.has_parent_path()) std::filesystem::create_directories(mFichier.parent_path(), erreur);
#if defined(_WIN32)
    mFlux.reset(_wfopen(mFichier.c_str(), iVider ? L"wb" : L"ab"));
#elif defined(__GLIBC__)
    // "e": the log file is not handed down to child processes.
    mFlux.reset(std::fopen(mFichier.c_str(), iVider ? "wbe" : "abe"));
#else
    mFlux.reset(std::fopen(mFichier.c_str(), iVider ? "wb" : "ab"));
#endif
    if (!mFlux) spdlog::throw_spdlog_ex("Ouverture impossible du fichier de traces " + mFichier.string(), errno);
    // Counting starts from what the file already holds, so the limit spans restarts; an unreadable
    // size counts as 0.
    auto taille = std::filesystem::file_size(mFichier, erreur);
    mTaille = erreur ? 0 : taille;
}

void PuitsFichierRotatif::tourner() {
    // The stream is closed first, which writes out its buffer; Windows also refuses to rename a
    // file held open this way.
    mFlux.reset();
    std::error_code erreur;
    if (mNbCopies > 0) {
        // A failed rename leaves the files as they are; records keep going to the current file.
        for (int i = mNbCopies - 1; i >= 1; --i) {
            // Goes from the oldest down so that no copy overwrites one still to be moved: with 3
            // copies, .2 becomes .3, then .1 becomes .2, and the current file takes .1.
            auto source = nomCopie(mFichier, i);
            if (!std::filesystem::exists(source, erreur)) continue;
            auto destination = nomCopie(mFichier, i + 1);
            std::filesystem::remove(destination, erreur);
            std::filesystem::rename(source, destination, erreur);
        }
        auto premiere = nomCopie(mFichier, 1);
        std::filesystem::remove(premiere, erreur);
        std::filesystem::rename(mFichier, premiere, erreur);
    }
    // Truncates only when no copies are kept. Otherwise append mode creates the new file, or keeps
    // the old records if the rename failed.
    ouvrir(mNbCopies == 0);
}

void PuitsFichierRotatif::sink_it_(const spdlog::details::log_msg& iMsg) {
    spdlog::memory_buf_t texte;
    formatter_->format(iMsg, texte);
    // A record larger than the limit still goes whole into a file of its own.
    if (mTailleMax > 0 && mTaille > 0 && mTaille + texte.size() > mTailleMax) tourner();
    // The stream is null if an earlier reopening threw; each later record tries again.
    if (!mFlux) ouvrir(false);
    if (std::fwrite(texte.data(), 1, texte.size(), mFlux.get()) != texte.size())
        spdlog::throw_spdlog_ex("Écriture impossible dans le fichier de traces " + mFichier.string(), errno);
    mTaille += texte.size();
}

void PuitsFichierRotatif::flush_() {
    if (mFlux) std::fflush(mFlux.get());
}

}  // namespace olvex::traces
