/*
 * Checks that a correlation identifier belongs to the current thread and to a scope. Entering a
 * context sets the identifier until the returned object is destroyed, and the previous one then
 * comes back. Crossing into another thread takes an explicit step: a captured context, a bound
 * function or lancerThread.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "commun/correlation_id.hpp"
#include "commun/traces_threads.hpp"

using namespace olvex;

TEST(Correlation, PorteesImbriqueesRestaurentLIdentifiantPrecedent) {
    EXPECT_EQ(correlationIdCourant(), "");
    {
        // The returned object must be kept in a variable; as a discarded temporary it would
        // restore the previous identifier at once.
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
    // The explicit return type is there because a body that only throws would deduce void.
    EXPECT_THROW(contexte.executer([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(correlationIdCourant(), "");
}

TEST(Correlation, UnNouveauThreadNHeritePasMaisPeutRetablirLeContexte) {
    auto portee = contexteCorrelationId("o-agent-abc").entrer();
    std::string vuSansPropagation, vuAvecPropagation, vuLie;
    std::thread([&] { vuSansPropagation = correlationIdCourant(); }).join();
    // The capture is evaluated in the calling thread; inside the new one the identifier would
    // already be empty.
    std::thread([&, contexte = propagerCorrelationId()] {
        vuAvecPropagation = contexte.executer([] { return correlationIdCourant(); });
    }).join();
    auto lie = contexteCorrelationId("ws-srv-9").lier([](int n) { return correlationIdCourant() + std::to_string(n); });
    std::thread([&] { vuLie = lie(1); }).join();
    EXPECT_EQ(vuSansPropagation, "");
    EXPECT_EQ(vuAvecPropagation, "o-agent-abc");
    // The bound identifier "ws-srv-9" followed by the argument 1.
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
