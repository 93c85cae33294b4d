/*
 * Checks fixDisplayEnv_: a DISPLAY entry for a local display (no host, unix or localhost) comes
 * back with this host's name from qm_getmyhostname2 before the display number. Another host, a
 * look-alike such as unixy, or any other variable passes through unchanged.
 */
#include "base/names/display_env.h"

#include <gtest/gtest.h>

#include <string>

#include "base/names/hostcache.h"

namespace {

TEST(FixDisplayEnv, LocalDisplaysNameThisHost) {
    const char *host = qm_getmyhostname2();
    ASSERT_NE(nullptr, host);
    const std::string h = host;
    struct Case {
        const char *entry;
        std::string result;
    } cases[] = {
        {"DISPLAY=:0", "DISPLAY=" + h + ":0"},
        {"DISPLAY=unix:0.1", "DISPLAY=" + h + ":0.1"},
        {"DISPLAY=localhost:10.0", "DISPLAY=" + h + ":10.0"},
        {"DISPLAY=other:0", "DISPLAY=other:0"},
        {"DISPLAY=unixy:0", "DISPLAY=unixy:0"},
        {"PATH=:0", "PATH=:0"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.result, fixDisplayEnv_(c.entry)) << c.entry;

    // An entry that would not fit the 96-byte result is left as it is.
    const std::string longEntry = "DISPLAY=:" + std::string(100, '9');
    EXPECT_EQ(longEntry.c_str(), fixDisplayEnv_(longEntry.c_str()));
    EXPECT_EQ(nullptr, fixDisplayEnv_(nullptr));
}

}  // namespace
