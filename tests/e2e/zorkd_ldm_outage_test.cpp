// The daemon while its ldm is stopped (SIGSTOP), running again, and gone
// (SIGKILL), with the host table refreshed every second and the library's
// default 20 s ldm time-out: a keep-alive and an allocation of another client
// are answered within a second throughout (more under the sanitizers), the
// outage is told by one warning, and the ldm's return by one more.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "shared/libzor/zor_calls.h"
#include "tests/support/e2e_alloc.h"
#include "tests/support/sanitizer.h"

namespace {

using Clock = std::chrono::steady_clock;

zorCallbacks callbacks{onGrant, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

#ifdef ZOR_ASAN
constexpr auto kAnswerLimit = 3000ms;
#else
constexpr auto kAnswerLimit = 1000ms;
#endif

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LdmOutage : public AllocCluster {
  protected:
    // Keep-alives (106) and allocate-and-free rounds for `span`; the slowest
    // answer of either.
    Clock::duration serve(AllocClient &client, Clock::duration span) {
        Clock::duration worst{};
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            auto t0 = Clock::now();
            KernelClient probe(cluster.kdPort());
            KernelClient::Reply reply;
            EXPECT_TRUE(probe.request(106) && probe.read(&reply, 30s)) << "keep-alive unanswered";
            worst = std::max(worst, Clock::now() - t0);
            t0 = Clock::now();
            const std::string id = client.alloc("/a", 1, 1);
            EXPECT_FALSE(id.empty()) << "allocation refused: " << client.error;
            if (!id.empty()) {
                EXPECT_EQ(client.freeAlloc(id), 0);
            }
            worst = std::max(worst, Clock::now() - t0);
        }
        return worst;
    }
    static long ms(Clock::duration d) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    size_t outageWarnings() const {
        size_t n = 0;
        const std::string out = log();
        for (size_t at = out.find("failed to obtain"); at != std::string::npos;
             at = out.find("failed to obtain", at + 1)) {
            const size_t start = out.rfind('\n', at);
            const std::string line = out.substr(start == std::string::npos ? 0 : start, at - start);
            if (line.find(" WARN ") != std::string::npos) ++n;
        }
        return n;
    }
};

TEST_F(LdmOutage, TheLoopKeepsServingWhileTheLdmIsStoppedAndGone) {
    cluster.setConf("TAV_RESOURCE_UPDATE_INTERVAL", "1");
    ASSERT_NO_FATAL_FAILURE(start());
    // Again with the library's own ldm time-out, the one that stalled the loop.
    cluster.stop(*zorkd);
    zorkd = cluster.startZorkd({"-2"});
    ASSERT_NE(zorkd, nullptr);
    AllocClient client(cluster.kdPort(), "outage", &callbacks);
    ASSERT_TRUE(client.registered);
    E2eCluster::Process *ldm = cluster.ensureLdm();
    const std::string again = "the master ldm answers again";

    EXPECT_LT(serve(client, 1s), kAnswerLimit) << log();

    kill(ldm->pid, SIGSTOP);
    ASSERT_TRUE(E2eCluster::waitFor([&] { return outageWarnings() >= 1; }, 20s)) << log();
    const auto stopped = serve(client, 2s);
    EXPECT_LT(stopped, kAnswerLimit) << ms(stopped) << " ms\n" << log();
    EXPECT_EQ(outageWarnings(), 1u) << log();

    kill(ldm->pid, SIGCONT);
    ASSERT_TRUE(cluster.waitOutput(*zorkd, again, 20s)) << log();
    EXPECT_LT(serve(client, 1s), kAnswerLimit) << log();

    kill(ldm->pid, SIGKILL);
    ASSERT_TRUE(cluster.waitExit(*ldm));
    ASSERT_TRUE(E2eCluster::waitFor([&] { return outageWarnings() >= 2; }, 20s)) << log();
    const auto gone = serve(client, 2s);
    EXPECT_LT(gone, kAnswerLimit) << ms(gone) << " ms\n" << log();
    EXPECT_EQ(outageWarnings(), 2u) << log();
    EXPECT_EQ(count(log(), again), 1u) << log();
}

}  // namespace
