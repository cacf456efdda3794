#pragma once
// Shared helpers of the test suites.
#include <sys/types.h>

#include <spdlog/sinks/ostream_sink.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commun/affichage.hpp"
#include "commun/probleme.hpp"

namespace olvex::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class DossierTemp {
public:
    explicit DossierTemp(const std::string& iPrefixe = "olvex-test");
    ~DossierTemp();
    DossierTemp(const DossierTemp&) = delete;
    DossierTemp& operator=(const DossierTemp&) = delete;
    const std::filesystem::path& chemin() const { return mChemin; }
    std::filesystem::path operator/(const std::string& iNom) const { return mChemin / iNom; }

private:
    std::filesystem::path mChemin;
};

struct ResultatProcessus {
    int statut = -1;
    std::string sortie;
    std::string erreur;
};

// Runs a program with extra environment variables, feeding `iEntree` to its standard input.
ResultatProcessus executer(const std::vector<std::string>& iArguments,
                           const std::map<std::string, std::string>& iEnvironnement = {},
                           const std::string& iEntree = "");

// Starts a program in the background with extra environment variables, its standard output and
// error going to `iJournal` when given (created or emptied), else to the test's own. Throws when it
// cannot start.
pid_t lancerEnFond(const std::vector<std::string>& iArguments,
                   const std::map<std::string, std::string>& iEnvironnement = {},
                   const std::optional<std::filesystem::path>& iJournal = std::nullopt);

// The suite a TLS 1.2 handshake with openssl's own client agreed on, offering that suite alone
// (OpenSSL name) to the loopback port; empty when the server refused it.
std::string suiteTls12Negociee(std::uint16_t iPort, const std::string& iSuite);

// Runs /usr/bin/python3 (the Debian interpreter, with its modules) on a script.
ResultatProcessus python(const std::string& iScript, const std::vector<std::string>& iArguments = {},
                         const std::string& iEntree = "");

// RFC 8032, test 2: an Ed25519 public key as an OpenSSH line, and its signature of the one byte 0x72.
inline const std::string kLigneCleRfc8032 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAID1AF8PoQ4lakrcKp00bfrycmCzPLsSWjMDNVfEq9GYM maj@olvex";
inline const std::string kSignatureRfc8032 = [] {
    const char* hex =
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
    std::string o;
    for (int i = 0; hex[i]; i += 2) o.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return o;
}();

// Bytes this process has asked the kernel to read so far, page cache included.
std::int64_t octetsLusParLeProcessus();

std::string lireFichier(const std::filesystem::path& iChemin);
void ecrireFichier(const std::filesystem::path& iChemin, const std::string& iContenu);

// Every entry under the folder (relative path) with its mode, and for a file its modification time
// and content: two trees are identical when their states are equal.
std::map<std::string, std::string> etatArbre(const std::filesystem::path& iDossier);

// Points VORLANE_PREFIX at a fresh folder of this test process and initialises the folder
// service, as the entry point does (idempotent).
std::filesystem::path initialiserDossiers();

// The olvex executable built with the tests.
std::string binaireOlvex();

// The checkout's program root (ressources/) and its tests/ folder.
std::filesystem::path racineSources();
std::filesystem::path dossierTests();

// The error of type `Erreur` the call raises; the test fails when it raises none.
template <typename Erreur, typename Appel>
Erreur capturer(Appel&& iAppel) {
    try {
        iAppel();
    } catch (const Erreur& e) {
        return e;
    }
    throw std::runtime_error("aucune erreur levée");
}

// The title of the problem the call raises, "" when it raises none.
template <typename Appel>
std::string titreErreur(Appel&& iAppel) {
    try {
        iAppel();
    } catch (const Probleme& e) {
        return e.accTitre();
    }
    return "";
}

// Records written by the process's logger (INFO and above unless told) while it lives.
class CaptureTraces {
public:
    explicit CaptureTraces(spdlog::level::level_enum iNiveau = spdlog::level::info);
    ~CaptureTraces();
    CaptureTraces(const CaptureTraces&) = delete;
    CaptureTraces& operator=(const CaptureTraces&) = delete;
    std::string texte() const { return mFlux.str(); }

private:
    std::ostringstream mFlux;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> mPuits;
    spdlog::level::level_enum mNiveau;
};

// A channel that shows nothing, for code under test that reports to the user.
class CanalMuet : public Canal {
public:
    void titre(std::string_view) override {}
    void erreur(std::string_view) override {}
    void json(std::string_view) override {}
    void paragraphe(std::string_view) override {}
    void msg(std::string_view) override {}
    void silencieux(bool) override {}
    void progresAbsolu(std::int64_t, std::optional<std::int64_t>) override {}
    void definirTotal(std::optional<std::int64_t>) override {}
    void definirFait(std::int64_t) override {}
    void progresCummulatif(std::int64_t) override {}
};

}  // namespace olvex::test
