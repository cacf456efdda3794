#pragma once
// One libwebsockets context serviced by a dedicated thread: the event loop of the WebSocket
// client and server.
//
// Everything that touches the context's connections runs on that thread. Other threads hand it
// work through its `PosteBoucle`, which wakes the loop with lws_cancel_service. The context has
// one protocol, whose events go to the owner's handler.
#include <libwebsockets.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace olvex {

// Where other threads drop work for the loop. It outlives the loop: once the loop has ended,
// `deposer` refuses the work instead of touching a destroyed context.
class PosteBoucle {
public:
    explicit PosteBoucle(lws_context* iContexte) : mContexte(iContexte) {}

    // False when the loop no longer runs (the work is dropped).
    [[nodiscard]] bool deposer(std::function<void()> iTache);

private:
    friend class ThreadBoucleEvenements;
    std::vector<std::function<void()>> retirer();
    // Refuses all later work; what was deposited is returned to be run one last time.
    std::vector<std::function<void()>> fermer();

    std::mutex mMutex;
    lws_context* mContexte;
    bool mOuvert = true;
    std::vector<std::function<void()>> mTaches;
};

class ThreadBoucleEvenements {
public:
    using IdMinuteur = std::uint64_t;
    // The owner's handler of the protocol's events (loop thread, or the constructing thread for
    // the events of the context's creation); a negative return asks lws to close the connection.
    using RappelLws = std::function<int(lws*, lws_callback_reasons, void*, void*, std::size_t)>;

    // Creates the context; the loop takes `iInfos.user` and `iInfos.protocols`.
    ThreadBoucleEvenements(std::string iNomInstance, lws_context_creation_info iInfos, RappelLws iRappel);
    // Stops the loop if it still runs.
    ~ThreadBoucleEvenements();
    ThreadBoucleEvenements(const ThreadBoucleEvenements&) = delete;
    ThreadBoucleEvenements& operator=(const ThreadBoucleEvenements&) = delete;

    // Starts the thread; the main routine runs first on the loop. The thread ends once the main
    // routine has declared itself over (`terminerPrincipale`) and the stop barrier is set.
    void demarrer(std::function<void()> iPrincipale);
    // Sets the stop barrier on the loop (running the stop hook there), then joins the thread.
    // Not from the loop thread itself.
    void arreter();

    // Any thread: runs the work on the loop. False when the loop no longer runs.
    [[nodiscard]] bool lancerCoroutine(std::function<void()> iTache) { return mPoste->deposer(std::move(iTache)); }
    const std::shared_ptr<PosteBoucle>& accPoste() const { return mPoste; }

    // Loop thread: runs the work once the delay (seconds) has passed, unless cancelled.
    IdMinuteur planifier(double iSecondes, std::function<void()> iTache);
    void annuler(IdMinuteur iId);

    // Loop thread: the hook run when the stop barrier is set.
    void definirSurStop(std::function<void()> iSurStop) { mSurStop = std::move(iSurStop); }
    bool accBarriereStop() const { return mBarriereStop; }
    // The loop may be waiting for its next timer, seconds away: it is woken to end now.
    void terminerPrincipale() {
        mPrincipaleTerminee = true;
        lws_cancel_service(mContexte);
    }

    bool dansBoucle() const { return std::this_thread::get_id() == mIdThread.load(); }
    lws_context* accContexte() const { return mContexte; }
    const std::string& accNomInstance() const { return mNomInstance; }

private:
    struct NoeudMinuteur;
    static int rappel(lws* iWsi, lws_callback_reasons iRaison, void* iUtilisateur, void* iEntree, std::size_t iTaille);
    void surReveil();
    static void surMinuteur(lws_sorted_usec_list_t* iSul);
    void executer(std::function<void()>& ioTache);
    void executerBoucle(const std::function<void()>& iPrincipale);
    void conclure();

    std::string mNomInstance;
    RappelLws mRappel;
    std::array<lws_protocols, 2> mProtocoles{};
    lws_context* mContexte = nullptr;
    std::shared_ptr<PosteBoucle> mPoste;
    std::thread mThread;
    std::atomic<std::thread::id> mIdThread;
    std::function<void()> mSurStop;
    bool mBarriereStop = false;
    bool mPrincipaleTerminee = false;
    bool mFinie = false;

    IdMinuteur mProchainId = 1;
    struct Minuteur {
        std::unique_ptr<NoeudMinuteur> noeud;
        std::function<void()> tache;
    };
    std::map<IdMinuteur, Minuteur> mMinuteurs;
};

}  // namespace olvex
