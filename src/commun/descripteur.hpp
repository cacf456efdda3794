#pragma once
// A POSIX file descriptor closed at scope exit.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace olvex {

class Descripteur {
public:
    explicit Descripteur(int iFd) : mFd(iFd) {}
    ~Descripteur() {
        if (mFd >= 0) ::close(mFd);
    }
    Descripteur(const Descripteur&) = delete;
    Descripteur& operator=(const Descripteur&) = delete;

    int fd() const { return mFd; }
    bool valide() const { return mFd >= 0; }
    // Closes now: 0, or the errno of a failed close, which may report a write that did not
    // reach the disk.
    int fermer() {
        const int resultat = ::close(mFd);
        mFd = -1;
        return resultat == 0 ? 0 : errno;
    }

private:
    int mFd;
};

// Writes every byte, across short writes and interruptions: 0, or the errno of the failed write.
inline int ecrireTout(int iFd, std::string_view iOctets) {
    std::size_t ecrits = 0;
    while (ecrits < iOctets.size()) {
        const ssize_t n = ::write(iFd, iOctets.data() + ecrits, iOctets.size() - ecrits);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        ecrits += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace olvex
