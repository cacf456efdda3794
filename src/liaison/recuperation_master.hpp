#pragma once
// Master-key recovery: the restore that must decrypt with the account's master keyring starts
// the local server, and the user hands the keyring over through the "restauration-master" page.
// While that page waits, its address is recorded in the state database so that another run of
// the program (started without a command) can open it again.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commun/base_etat.hpp"
#include "crypto/trousseau.hpp"
#include "liaison/serveur_liaison.hpp"

namespace olvex {

inline constexpr std::string_view kRouteRestaurationMaster = "restauration-master";
inline constexpr std::size_t kNbMaxThreadsRecuperation = 4;
inline constexpr double kDelaiSondeRestauration = 1.0;

// Receives the master keyring, keeps it, and asks the server to stop.
class ServiceRecupererClePrv : public ServiceLocalLiaison {
public:
    explicit ServiceRecupererClePrv(ServeurGenerique& ioServeur);
    // The received keyring, once; none before a successful call.
    std::unique_ptr<Trousseau> prendreClePrivee();

protected:
    bool requeteSecrete() const override { return true; }
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;

private:
    std::mutex mMutex;
    std::unique_ptr<Trousseau> mClePrivee;
};

// Sets the server's stop deadline to now + `budget_temps` seconds (longer or shorter).
class ServiceEcheanceServeur : public ServiceLocalLiaison {
public:
    explicit ServiceEcheanceServeur(ServeurGenerique& ioServeur);

protected:
    ResultatService _executer(const Json& iRequete, const std::string& iPerformateur, const std::string& iRole,
                              const Json& iRevendications, const Configuration& iConfig) override;
};

// Runs the recovery server until the page sends the keyring, the deadline passes
// (`echeanceServeur`) or the process is interrupted.
Trousseau lireInteractivementTrousseauMaster(BaseEtat& ioBase, double iDelai, bool iOuvrirNavigateur);

// Raises ErreurTraitement unless the address is plain HTTP to this computer's loopback names.
void verifierUrlRestauration(std::string_view iUrl);

// Opens the recorded page when its server still answers; a record that cannot be opened is
// deleted. True when a page was opened.
bool ouvrirUrlRestauration(BaseEtat& ioBase);

// What a linked agent does when started without a command: the waiting recovery page, or else
// the user web interface of its central server.
void actionDefautAgentLie(BaseEtat& ioBase);

}  // namespace olvex
