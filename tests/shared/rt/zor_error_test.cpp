/*
 * Tests the error helpers: the zor_strerror text table, and zor_errno's storage, which is per
 * thread or shared depending on threadSafeLibrary. It also checks the line format of zor_perror
 * and that zor_millisleep sleeps its full time across signal interruptions. Tests that clear the
 * switch or destroy zor_errno's key run inside runInChild, so this process keeps its own state.
 */
#include "shared/rt/zor_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "shared/rt/runtime.h"
#include "tests/support/subprocess.h"

TEST(ZorStrerror, TextsByCode) {
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {0, ""},
        {1, "Bad arguments for APIs"},
        {58, "No execution user defined "},
        {104, "The specified function is not implemnented by plugin"},
        {111,
         "Invalid consumer name.The consumer name cannot exceed 40 characters and  must be a "
         "valid character string.Invalid characters are: \"<>&?|*:/"},
        {138, "The requested operation is partially successful"},
        {-1, "Unknown TAV error"},
        {139, "Unknown TAV error"},
    };
    // Codes outside the table, -1 and 139 here, fall back to one fixed unknown text, and code 0
    // maps to an empty string.
    for (const auto &c : cases) EXPECT_STREQ(c.text, zor_strerror(c.code)) << c.code;
    // Every code from 1 to ZOR_NERR - 1 must have a non-empty text.
    for (int code = 1; code < ZOR_NERR; code++) EXPECT_NE(0u, strlen(zor_strerror(code))) << code;
}

// With the switch on, a new thread starts with zor_errno at 0, and its write of 9 does not reach
// the main thread's 7.
TEST(ZorErrno, PerThreadWhileSwitchIsOn) {
    zor_errno = 7;
    int seen = -1;
    std::thread([&] {
        seen = zor_errno;
        zor_errno = 9;
    }).join();
    EXPECT_EQ(0, seen);
    EXPECT_EQ(7, zor_errno);
}

// In the child, with the switch off, both threads use one variable: the new thread reads 7, and
// its 9 stays visible afterwards.
TEST(ZorErrno, SharedByAllThreadsWhenSwitchIsOff) {
    EXPECT_EQ(0, runInChild([] {
                  threadSafeLibrary = 0;
                  zor_errno = 7;
                  int seen = -1;
                  std::thread([&] {
                      seen = zor_errno;
                      zor_errno = 9;
                  }).join();
                  return seen == 7 && zor_errno == 9 ? 0 : 1;
              }));
}

// Destroying zor_errno's key before it was ever used must leave zor_errno readable and writable.
TEST(ZorErrno, DestroyWithoutKeyDoesNothing) {
    EXPECT_EQ(0, runInChild([] {
                  destroy_zor_errno();
                  zor_errno = 3;
                  return zor_errno == 3 ? 0 : 1;
              }));
}

// A null or empty prefix prints the message alone. Otherwise "prefix: " comes first. A code with
// no text prints its number.
TEST(ZorPerror, PrefixAndUnknownCodes) {
    struct Case {
        const char *prefix;
        int code;
        const char *out;
    } cases[] = {
        {nullptr, 2, "Cannot allocate memory\n"},
        {"", 2, "Cannot allocate memory\n"},
        {"zorkd", 27, "zorkd: Operation timed out\n"},
        {"x", 500, "x: Unknown ZOR error 500\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        zor_errno = c.code;
        zor_perror(c.prefix);
        EXPECT_EQ(c.out, testing::internal::GetCapturedStderr());
    }
    // Reset so that later tests start with no error set.
    zor_errno = 0;
}

// A zero sleep returns 0 and a negative one returns -1.
TEST(ZorMillisleep, WaitsThroughSignals) {
    EXPECT_EQ(0, zor_millisleep(0));
    EXPECT_EQ(-1, zor_millisleep(-5));

    struct sigaction sa {};
    // The empty handler lets SIGUSR1 interrupt the sleep without ending the process.
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t sleeper = pthread_self();
    std::thread pinger([sleeper] {
        for (int i = 0; i < 5; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, zor_millisleep(400));
    auto waited = std::chrono::steady_clock::now() - start;
    pinger.join();
    // Five signals arrive 50 ms apart during a 400 ms sleep. A total of at least 390 ms shows the
    // sleep resumed after each interruption instead of returning early.
    EXPECT_GE(waited, std::chrono::milliseconds(390));
}
