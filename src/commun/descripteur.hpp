#pragma once
// A POSIX file descriptor closed at scope exit.
#include <unistd.h>

#include <cerrno>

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

}  // namespace olvex
