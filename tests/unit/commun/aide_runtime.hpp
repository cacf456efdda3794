#pragma once
// Helpers of the runtime tests: environment variables, unprivileged runs, captured stderr.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "outils/outils_test.hpp"

namespace olvex::test {

// Sets (or unsets) an environment variable for the scope, then puts the previous value back.
class VariableEnv {
public:
    VariableEnv(const char* iNom, std::optional<std::string> iValeur) : mNom(iNom) {
        if (const char* v = std::getenv(iNom)) mPrecedente = v;
        if (iValeur) {
            ::setenv(iNom, iValeur->c_str(), 1);
        } else {
            ::unsetenv(iNom);
        }
    }
    ~VariableEnv() {
        if (mPrecedente) {
            ::setenv(mNom, mPrecedente->c_str(), 1);
        } else {
            ::unsetenv(mNom);
        }
    }
    VariableEnv(const VariableEnv&) = delete;
    VariableEnv& operator=(const VariableEnv&) = delete;

private:
    const char* mNom;
    std::optional<std::string> mPrecedente;
};

// Runs a check as a user without privileges: directly when not root, otherwise in a child
// process switched to uid/gid 65534 (root would pass every permission check). Returns nullopt
// when the switch is impossible.
inline std::optional<bool> sansPrivileges(const std::function<bool()>& iVerification) {
    if (::geteuid() != 0) return iVerification();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        bool ok = false;
        try {
            ok = iVerification();
        } catch (const std::exception&) {
            ok = false;
        }
        ::_exit(ok ? 0 : 1);
    }
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    if (!WIFEXITED(statut) || WEXITSTATUS(statut) == 2) return std::nullopt;
    return WEXITSTATUS(statut) == 0;
}

// Everything written to the process's standard error during the scope.
class CaptureErreurStandard {
public:
    explicit CaptureErreurStandard(const std::filesystem::path& iFichier) : mFichier(iFichier) {
        std::fflush(stderr);
        mSauvegarde = ::dup(2);
        int fd = ::open(iFichier.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CaptureErreurStandard() { restaurer(); }
    std::string texte() {
        restaurer();
        return lireFichier(mFichier);
    }

private:
    void restaurer() {
        if (mSauvegarde < 0) return;
        std::fflush(stderr);
        ::dup2(mSauvegarde, 2);
        ::close(mSauvegarde);
        mSauvegarde = -1;
    }
    std::filesystem::path mFichier;
    int mSauvegarde = -1;
};

}  // namespace olvex::test
