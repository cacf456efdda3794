/*
 * Tests the correlation identifier, a text attached to the current thread, and the thread helpers
 * that carry it along. entrer sets it for a scope and puts the previous one back at the end, while
 * executer and lier do so around a call. A new std::thread starts without one, so the identifier
 * must be passed on explicitly or through lancerThread and lancerSurThreadGarde.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "commun/correlation_id.hpp"
#include "commun/reserve_threads.hpp"
#include "commun/traces_threads.hpp"

using namespace olvex;

TEST(Correlation, PorteesImbriqueesRestaurentLIdentifiantPrecedent) {
    EXPECT_EQ(correlationIdCourant(), "");
    {
        // The scope object needs a name: an unnamed temporary would be destroyed at the semicolon,
        // and the identifier with it.
        auto externe = contexteCorrelationId("o-cli-1").entrer();
        EXPECT_EQ(correlationIdCourant(), "o-cli-1");
        {
            auto interne = contexteCorrelationId("http-2").entrer();
            EXPECT_EQ(correlationIdCourant(), "http-2");
        }
        EXPECT_EQ(correlationIdCourant(), "o-cli-1");
        EXPECT_EQ(propagerCorrelationId().accId(), "o-cli-1");
    }
    EXPECT_EQ(correlationIdCourant(), "");
}

TEST(Correlation, ExecuterRendLeResultatEtRestaureApresUnEchec) {
    auto contexte = contexteCorrelationId("sav-tache-7");
    EXPECT_EQ(contexte.executer([] { return correlationIdCourant(); }), "sav-tache-7");
    EXPECT_THROW(contexte.executer([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(correlationIdCourant(), "");
}

TEST(Correlation, UnNouveauThreadNHeritePasMaisPeutRetablirLeContexte) {
    auto portee = contexteCorrelationId("o-agent-abc").entrer();
    std::string vuSansPropagation, vuAvecPropagation, vuLie;
    std::thread([&] { vuSansPropagation = correlationIdCourant(); }).join();
    // The capture is evaluated on the calling thread. Called inside the body,
    // propagerCorrelationId would find the new thread's empty identifier.
    std::thread([&, contexte = propagerCorrelationId()] {
        vuAvecPropagation = contexte.executer([] { return correlationIdCourant(); });
    }).join();
    // lier keeps its own identifier with the function: "ws-srv-9" followed by the argument 1 gives
    // "ws-srv-91", whatever the calling thread carries.
    auto lie = contexteCorrelationId("ws-srv-9").lier([](int n) { return correlationIdCourant() + std::to_string(n); });
    std::thread([&] { vuLie = lie(1); }).join();
    EXPECT_EQ(vuSansPropagation, "");
    EXPECT_EQ(vuAvecPropagation, "o-agent-abc");
    EXPECT_EQ(vuLie, "ws-srv-91");
    EXPECT_EQ(correlationIdCourant(), "o-agent-abc");
}

TEST(Correlation, LancerThreadRetablitLIdentifiantDeLAppelant) {
    auto portee = contexteCorrelationId("rest-tache-4").entrer();
    std::promise<std::string> vu;
    auto t = lancerThread("restauration", [&] { vu.set_value(correlationIdCourant() + "/" + nomThreadCourant()); });
    t.join();
    EXPECT_EQ(vu.get_future().get(), "rest-tache-4/restauration");
}

// A kept thread serves one job after another, each with its caller's identifier and name; a job
// that fails still completes, and the thread serves the next one.
TEST(Correlation, ThreadsGardesReprennentLIdentifiantDeChaqueAppelant) {
    auto executer = [](std::string iId, std::string iNom, bool iEchec) {
        auto portee = contexteCorrelationId(iId).entrer();
        auto vu = std::make_shared<std::pair<std::string, std::thread::id>>();
        // get waits for the job, so *vu can be read afterwards without a lock. It does not rethrow
        // the job's exception, or the failing call would never return its pair.
        lancerSurThreadGarde(iNom, [vu, iEchec] {
            *vu = {correlationIdCourant() + "/" + nomThreadCourant(), std::this_thread::get_id()};
            if (iEchec) throw std::runtime_error("échec voulu");
        }).get();
        return *vu;
    };
    const auto premier = executer("http-1", "envoi_lot", true);
    EXPECT_EQ(premier.first, "http-1/envoi_lot");
    const auto second = executer("rest-2", "reception", false);
    EXPECT_EQ(second.first, "rest-2/reception");
    // Equal thread ids show that the kept thread outlived the first job's failure and was reused.
    EXPECT_EQ(second.second, premier.second);
    EXPECT_EQ(correlationIdCourant(), "");
}
