// The kernel-event queue and the close path of a connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tavsc/main/tsc_main.h"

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

}  // namespace
