/*
 * Tests the runtime's lock switch and helpers. zor_needlock is checked with threadSafeLibrary
 * cleared, and ZorLibraryLock is checked under contention. zor_setenv must replace an earlier
 * value, and zor_strtolower must lower a string in place. The test that clears the global switch
 * runs inside runInChild, so the change stays in the child process; the child's return value says
 * which check failed.
 */
#include "shared/rt/runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/subprocess.h"

TEST(NeedLock, SwitchOffLeavesFlagAndMutexUntouched) {
    // With the switch off, zor_needlock must return 0 without initialising anything. The mutex is
    // first filled with 0x5a bytes, so any write to it shows up in the final memcmp. Return codes
    // 1, 2 and 3 name the step that failed.
    EXPECT_EQ(0, runInChild([] {
                  threadSafeLibrary = 0;
                  int flag = 0;
                  pthread_mutex_t mutex;
                  memset(&mutex, 0x5a, sizeof mutex);
                  if (zor_needlock(&flag, &mutex) != 0) return 1;
                  if (flag != 0) return 2;
                  unsigned char expect[sizeof mutex];
                  memset(expect, 0x5a, sizeof expect);
                  return memcmp(&mutex, expect, sizeof mutex) == 0 ? 0 : 3;
              }));
}

// Eight threads each take the guard 10000 times on one flag and mutex, which start uninitialised.
// The counter reaches 8 × 10000 = 80000 only if the guard serialises the increments. A flag of 1
// shows that the first-use setup ran and left the flag set.
TEST(NeedLock, ConcurrentFirstCallsInitialiseOnce) {
    int flag = 0;
    pthread_mutex_t mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                ZorLibraryLock lock(&flag, &mutex);
                counter++;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(1, flag);
    EXPECT_EQ(80000, counter);
}

TEST(SetEnv, SecondValueOfANameReplacesTheFirst) {
    ASSERT_EQ(0, zor_setenv("ZOR_TEST_VAR", "one"));
    EXPECT_STREQ("one", getenv("ZOR_TEST_VAR"));
    ASSERT_EQ(0, zor_setenv("ZOR_TEST_VAR", "two"));
    EXPECT_STREQ("two", getenv("ZOR_TEST_VAR"));
    // This name has ZOR_TEST_VAR as its prefix, and setting it must leave the shorter name's value
    // alone.
    ASSERT_EQ(0, zor_setenv("ZOR_TEST_VAR_LONGER", "three"));
    EXPECT_STREQ("two", getenv("ZOR_TEST_VAR"));
    EXPECT_STREQ("three", getenv("ZOR_TEST_VAR_LONGER"));
}

TEST(StrToLower, LowersInPlaceAndPassesNull) {
    char name[] = "Node01.Example.COM";
    // The same pointer comes back. Digits and dots pass through unchanged.
    EXPECT_EQ(name, zor_strtolower(name));
    EXPECT_STREQ("node01.example.com", name);
    EXPECT_EQ(nullptr, zor_strtolower(nullptr));
}
