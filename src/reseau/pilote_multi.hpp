#pragma once
// Moves HTTP transfers forward on one libcurl multi handle, from the thread that owns it.
#include <curl/curl.h>

#include <chrono>

#include "reseau/transfert_http.hpp"

namespace olvex {

class PiloteMulti {
public:
    PiloteMulti();
    ~PiloteMulti();
    PiloteMulti(const PiloteMulti&) = delete;
    PiloteMulti& operator=(const PiloteMulti&) = delete;

    // The transfer stays attached until it is destroyed.
    void ajouter(TransfertHttp& ioTransfert);
    // Lets libcurl work without blocking and tells finished transfers their outcome.
    void avancer();
    // Waits for network activity, at most the given time.
    void attendre(std::chrono::milliseconds iAttenteMax);
    // Ends a wait at once; any thread may call it.
    void reveiller();

private:
    CURLM* mMulti = nullptr;
};

}  // namespace olvex
