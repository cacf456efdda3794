/*
 * Records raw return addresses from a signal handler into a preallocated array, and leaves the
 * costly work of naming functions and counting calls to the writing step. `demarrer` prepares the
 * array and the counter before it arms the timer, and `arreter` disarms the timer before it clears
 * the flag. The handler shares only the three globals with these methods. Call `ecrireCallgrind`
 * after `arreter`, so that it doesn't read samples while new ones are being recorded.
 */
#include "commun/profileur.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace olvex {
namespace {

// Two of the 64 frames go to the handler and the trampoline, leaving 62 for sampled code; deeper
// stacks lose their outermost callers.
constexpr int kProfondeur = 64;
constexpr std::size_t kCapacite = 60000;  // ten minutes of CPU time at 100 Hz

struct Echantillon {
    int profondeur;
    std::array<void*, kProfondeur> cadres;
};

// Allocated before the timer starts: the signal handler only writes into it.
std::unique_ptr<Echantillon[]> gEchantillons;
std::atomic<std::size_t> gNombre{0};
// Stays true from `demarrer` to `arreter`; a signal delivered outside that span is ignored.
std::atomic<bool> gActif{false};

void surSignal(int) {
    if (!gActif.load(std::memory_order_relaxed)) return;
    // Each run of the handler claims its own index, so threads interrupted together never write
    // the same slot. The counter keeps growing once the array is full, which is why
    // `nombreEchantillons` caps it.
    std::size_t i = gNombre.fetch_add(1, std::memory_order_relaxed);
    if (i >= kCapacite) return;
    auto& e = gEchantillons[i];
    e.profondeur = ::backtrace(e.cadres.data(), kProfondeur);
}

std::string nomFonction(void* iAdresse) {
    Dl_info info{};
    if (::dladdr(iAdresse, &info) && info.dli_sname) {
        int statut = 0;
        // `__cxa_demangle` allocates its result with malloc, hence `std::free`. It rejects a plain
        // C name such as "main", which is then returned unchanged.
        std::unique_ptr<char, decltype(&std::free)> clair(
            abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &statut), &std::free);
        return statut == 0 && clair ? clair.get() : info.dli_sname;
    }
    // No symbol covers the address, so name it by its offset in the loaded object: 0x7f0000001234
    // in an object based at 0x7f0000000000 ends in "+0x1234". The offset doesn't change with the
    // load address.
    if (info.dli_fname) {
        char tampon[32];
        std::snprintf(tampon, sizeof tampon, "%p",
                      reinterpret_cast<void*>(reinterpret_cast<char*>(iAdresse) - static_cast<char*>(info.dli_fbase)));
        return std::string(info.dli_fname) + "+" + tampon;
    }
    return "???";
}

std::string objet(void* iAdresse) {
    Dl_info info{};
    if (::dladdr(iAdresse, &info) && info.dli_fname) return info.dli_fname;
    return "???";
}

}  // namespace

void Profileur::demarrer() {
    // The exchange tests and sets in one step, so of two simultaneous callers only one goes on.
    if (gActif.exchange(true)) throw std::logic_error("un profil est déjà en cours");
    if (!gEchantillons) gEchantillons = std::make_unique<Echantillon[]>(kCapacite);
    gNombre = 0;
    // The first unwind may load libgcc_s: do it here, outside the signal handler.
    std::array<void*, 4> amorce{};
    ::backtrace(amorce.data(), static_cast<int>(amorce.size()));

    struct sigaction action {};
    action.sa_handler = surSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // The handler must be in place before the timer starts, since the default action of SIGPROF
    // ends the process.
    sigaction(SIGPROF, &action, nullptr);
    itimerval minuterie{};
    // 1000000 / 100 gives 10000 microseconds between signals.
    minuterie.it_interval.tv_usec = 1000000 / kFrequenceHz;
    minuterie.it_value = minuterie.it_interval;
    setitimer(ITIMER_PROF, &minuterie, nullptr);
}

void Profileur::arreter() {
    itimerval arret{};
    // A zero timer value disarms it. The handler stays installed to absorb a signal that is still
    // pending.
    setitimer(ITIMER_PROF, &arret, nullptr);
    gActif = false;
}

std::size_t Profileur::nombreEchantillons() { return std::min(gNombre.load(), kCapacite); }

void Profileur::ecrireCallgrind(const std::filesystem::path& iChemin) {
    // Self cost per function, and inclusive cost and call counts per caller → callee edge.
    // Frame 0 is the handler and frame 1 the signal trampoline: the sampled code starts at 2.
    std::map<std::string, std::string> objets;
    std::map<std::string, std::uint64_t> propre;
    std::map<std::pair<std::string, std::string>, std::uint64_t> aretes;
    std::map<void*, std::string> noms;
    auto nommer = [&](void* adresse) -> const std::string& {
        auto it = noms.find(adresse);
        if (it == noms.end()) {
            it = noms.emplace(adresse, nomFonction(adresse)).first;
            // Different addresses in one function share a name; the first one seen decides its
            // object.
            objets.emplace(it->second, objet(adresse));
        }
        return it->second;
    };
    const std::size_t n = nombreEchantillons();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& e = gEchantillons[i];
        if (e.profondeur <= 2) continue;
        std::vector<std::string> pile;
        for (int k = 2; k < e.profondeur; ++k) pile.push_back(nommer(e.cadres[k]));
        propre[pile.front()] += 1;
        // A recursive function is counted once per sample on each edge.
        std::set<std::pair<std::string, std::string>> vues;
        // The innermost frame comes first: a stack c, b, a adds one to the self cost of c and one
        // to each of the edges b → c and a → b.
        for (std::size_t k = 1; k < pile.size(); ++k) {
            auto arete = std::make_pair(pile[k], pile[k - 1]);
            if (vues.insert(arete).second) aretes[arete] += 1;
        }
    }

    std::ofstream sortie(iChemin, std::ios::trunc);
    if (!sortie) throw std::runtime_error("écriture du profil impossible : " + iChemin.string());
    sortie << "# callgrind format\nversion: 1\ncreator: olvex-profileur\npositions: line\n"
           << "events: Echantillons\nsummary: " << n << "\n\n";
    std::set<std::string> fonctions;
    for (const auto& [f, _] : objets) fonctions.insert(f);
    for (const auto& f : fonctions) {
        sortie << "ob=" << objets[f] << "\nfl=" << objets[f] << "\nfn=" << f << "\n0 " << (propre.count(f) ? propre[f] : 0) << "\n";
        for (const auto& [arete, cout] : aretes) {
            if (arete.first != f) continue;
            // Sampling can't see how many calls really took place, so the number of samples on the
            // edge serves both as call count and as inclusive cost.
            sortie << "cob=" << objets[arete.second] << "\ncfi=" << objets[arete.second] << "\ncfn=" << arete.second << "\ncalls=" << cout << " 0\n0 "
                   << cout << "\n";
        }
        sortie << "\n";
    }
}

}  // namespace olvex
