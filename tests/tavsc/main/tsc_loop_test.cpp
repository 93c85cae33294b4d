// The kernel-event queue and the close path of a connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "shared/misc/zor_log.h"
#include "tavsc/main/tsc_main.h"
#include "tests/support/scratch_dir.h"

namespace {

class TscLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_.events = listmake("events");
        pthread_mutex_init(&ctx_.eventsLock, nullptr);
        ctx_.checkInterval = 5;
        tsc = &ctx_;
        exitFlagbySig = 0;
    }
    void TearDown() override {
        listfree(ctx_.events, nullptr);
        pthread_mutex_destroy(&ctx_.eventsLock);
        tsc = nullptr;
        exitFlagbySig = 0;
    }
    tsc_t ctx_{};
};

TEST_F(TscLoop, EventsAreQueuedAsCopiesAndDrainedOldestFirst) {
    char host[] = "h1";
    zor_hoststatechange_t chg{};
    chg.host = host;
    ASSERT_EQ(callback_hostStateChg(&chg), 0);
    chg.state = 1;
    ASSERT_EQ(callback_hostStateChg(&chg), 0);
    ASSERT_EQ(callback_hostStateChg(nullptr), 0);  // nothing to queue
    ASSERT_EQ(ctx_.events->num, 2);
    // The oldest sits at the taking end, and each node holds its own copy.
    auto *oldest = reinterpret_cast<tsc_event_t *>(ctx_.events->back);
    EXPECT_EQ(oldest->kind, 4);
    auto *copy = static_cast<zor_hoststatechange_t *>(oldest->event);
    EXPECT_NE(copy, &chg);
    EXPECT_EQ(copy->state, 0);
    EXPECT_STREQ(copy->host, "h1");
    dozorkd();
    EXPECT_EQ(ctx_.events->num, 0);
}

TEST_F(TscLoop, LostKernelConnectionEndsTheLoopWithCause105) {
    callback_connectionLost(nullptr);
    EXPECT_EQ(exitFlagbySig, 105);
    exitFlagbySig = 0;
    houseKeeping();  // no kernel connection
    EXPECT_EQ(exitFlagbySig, 105);
}

TEST_F(TscLoop, ClosedConnectionLeavesTheSubscriptions) {
    notifyChanTab = hashmake(10);
    channel_t chan{};
    chan.fd = 7;
    chan.state = CHAN_OPEN;
    hashinstall(notifyChanTab, "7", &chan);
    hashinstall(notifyChanTab, "8", &chan);
    forgetChannel(&chan);
    EXPECT_EQ(chan.state, CHAN_DORMANT);
    EXPECT_EQ(hashlookup(notifyChanTab, "7"), nullptr);
    EXPECT_NE(hashlookup(notifyChanTab, "8"), nullptr);
    hashdestroy(notifyChanTab);
    notifyChanTab = nullptr;
}

// With events waiting the loop polls without a time-out; a poll that keeps
// failing must still leave at least 100 ms between tries, not spin.
TEST_F(TscLoop, AFailingPollDoesNotSpinWithEventsWaiting) {
    char tmpl[] = "/tmp/tscloop.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const std::string out = tmpl;
    fflush(stderr);
    int savedErr = dup(2);
    dup2(fd, 2);
    zor_openlog_daemon("tsc", nullptr, 1, "LOG_DEBUG");
    // The channel layer is not set up in this program, so every poll fails.
    int notUsed = 0;
    ctx_.zor = reinterpret_cast<zorConn *>(&notUsed);
    ctx_.checkInterval = 1 << 30;
    // A held queue reads as events waiting.
    pthread_mutex_lock(&ctx_.eventsLock);
    std::atomic<bool> ended{false};
    std::thread stopper([&] {
        const std::string failed = "_chanPoll_() errno";
        for (int i = 0; i < 10000 && !ended; ++i) {
            const std::string log = readFile(out);
            size_t n = 0;
            for (size_t at = log.find(failed); at != std::string::npos;
                 at = log.find(failed, at + 1))
                ++n;
            if (n >= 3) break;
            usleep(1000);
        }
        exitFlagbySig = 106;
    });
    auto start = std::chrono::steady_clock::now();
    tsc_mainloop();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    ended = true;
    stopper.join();
    pthread_mutex_unlock(&ctx_.eventsLock);
    fflush(stderr);
    dup2(savedErr, 2);
    close(savedErr);
    EXPECT_EQ(exitFlagbySig, 106) << readFile(out);
    // Three failures, each followed by its pause.
    EXPECT_GE(ms, 300) << readFile(out);
    close(fd);
    unlink(tmpl);
}

}  // namespace
