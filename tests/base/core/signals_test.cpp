/*
 * Tests the signal helpers and small shims: the mapping between table indices and Linux signal
 * numbers, name parsing and listing, handler installation, blocking all signals, and boot time
 * read from uptime-style output. The boot-time fixture swaps in a fixed clock source in SetUp and
 * restores the old one in TearDown, so each expected boot time is kNow minus the uptime parsed
 * from the line. getBootTimeFrom_ runs a null-terminated list of shell commands in order, and must
 * hand LC_ALL and IFS back afterwards.
 */
#include "base/core/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/clock.h"

namespace {

TEST(SignalMap, TranslatesBothWaysKeepingTheDuplicates) {
    // Every index maps to its Linux number, and back to the first index with that number.
    for (int i = 0; i < NSIG_MAP; i++) {
        const int sig = indexToSig_(i);
        EXPECT_EQ(sig_map[i], sig);
        const int back = sigToIndex_(sig);
        // back may be lower than i, because the table holds repeated numbers and sigToIndex_
        // returns the first index holding one.
        EXPECT_EQ(sig, sig_map[back]) << i;
        EXPECT_LE(back, i) << i;
    }
    // Repeated numbers resolve to their first index: 29 gives 12, although indexToSig_(28) also
    // gives 29.
    struct Case {
        int sig, index;
    } toIndex[] = {
        {7, 7}, {29, 12}, {31, 0}, {40, 40}, {-1, -1}, {19, 16}, {10, 30}, {12, 31}, {0, 0},
    };
    for (const auto &c : toIndex) EXPECT_EQ(c.index, sigToIndex_(c.sig)) << c.sig;
    // Indices past the table come back unchanged up to 64, index 65 gives 0, and negative indices
    // pass through.
    struct Case2 {
        int index, sig;
    } toSig[] = {{16, 19}, {50, 50}, {64, 64}, {65, 0}, {-3, -3}, {10, 7}, {12, 29}, {28, 29}};
    for (const auto &c : toSig) EXPECT_EQ(c.sig, indexToSig_(c.index)) << c.index;
}

// Names match exactly and case-sensitively, with or without the SIG prefix, so a trailing space or
// a doubled prefix is refused. Both BUS and EMT give 7, numbers are accepted up to 65, and a bare
// "SIG" gives 0.
TEST(SignalNames, NamesNumbersAndLists) {
    struct Case {
        const char *text;
        int sig;
    } cases[] = {
        {"TERM", 15}, {"SIGTERM", 15}, {"15", 15},   {"sigterm", -1},    {"66", -1},
        {"65", 65},   {"SIG", 0},      {"", -1},     {nullptr, -1},      {"BUS", 7},
        {"EMT", 7},   {"SIGSYS", 29},  {"USR2", 12}, {"SIGSIGTERM", -1}, {"TERM ", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.sig, sigNameToSig_(c.text)) << (c.text ? c.text : "null");

    EXPECT_STREQ("UNKNOWN", sigIndexName_(32));
    EXPECT_STREQ("UNKNOWN", sigIndexName_(-1));
    EXPECT_STREQ("VTALRM", sigIndexName_(25));
    EXPECT_STREQ("", sigIndexName_(0));
    // The list is the names joined, each followed by one space, running from HUP to USR2.
    const std::string list = sigNameList_();
    EXPECT_EQ(0u, list.find("HUP INT QUIT "));
    EXPECT_EQ(list.size() - strlen("USR1 USR2 "), list.rfind("USR1 USR2 "));
}

// Written from the signal handler, so they are volatile sig_atomic_t.
volatile sig_atomic_t usr1Seen = 0;
volatile sig_atomic_t usr2BlockedInHandler = 0;

// Reads the mask while the handler runs, to prove that setSigHandlerMask_ blocks SIGUSR2 during
// delivery.
void onUsr1(int) {
    usr1Seen = usr1Seen + 1;
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    usr2BlockedInHandler = sigismember(&now, SIGUSR2);
}

TEST(SignalHandlers, InstallReturnsThePreviousAndBlocksWhileRunning) {
    sigHandler_t old = setSigHandler_(SIGUSR1, onUsr1);
    ASSERT_NE(SIG_ERR, old);
    EXPECT_EQ(onUsr1, setSigHandlerMask_(SIGUSR1, onUsr1, SIGUSR2));
    // raise does not return until the handler has run, so the flags can be checked right after it.
    raise(SIGUSR1);
    EXPECT_EQ(1, usr1Seen);
    EXPECT_EQ(1, usr2BlockedInHandler);
    EXPECT_EQ(onUsr1, setSigHandler_(SIGUSR1, old));
    // SIGKILL cannot be caught, so installing a handler for it fails with SIG_ERR.
    EXPECT_EQ(SIG_ERR, setSigHandler_(SIGKILL, onUsr1));

    sigset_t set, old2, now;
    // blockAllSignals_ saves the previous mask in old2, which is restored below. SIGTRAP and
    // SIGBUS stay deliverable.
    ASSERT_EQ(0, blockAllSignals_(&set, &old2));
    sigprocmask(SIG_BLOCK, nullptr, &now);
    EXPECT_EQ(1, sigismember(&now, SIGTERM));
    EXPECT_EQ(0, sigismember(&now, SIGTRAP));
    EXPECT_EQ(0, sigismember(&now, SIGBUS));
    sigprocmask(SIG_SETMASK, &old2, nullptr);
}

TEST(Shims, TicksPathsAndProbes) {
    EXPECT_GT(getClockTicks_(), 0);
    EXPECT_EQ(getClockTicks_(), getClockTicks_());
    char path[] = "a\\b\\c";
    // Backslashes are rewritten in place, and the same pointer is returned.
    EXPECT_EQ(path, toSlashPath_(path));
    EXPECT_STREQ("a/b/c", path);
    EXPECT_EQ(0, processExists_(getpid()));
    // A pid that does not exist gives -1 and leaves ESRCH in errno.
    EXPECT_EQ(-1, processExists_(0x7ffffff0));
    EXPECT_EQ(ESRCH, errno);
}

// ---- Boot time ---------------------------------------------------------------------------------

constexpr time_t kNow = 1700000000;
time_t fixedNow() {
    return kNow;
}

class BootTime : public testing::Test {
  protected:
    void SetUp() override { old_ = setClockSource_(fixedNow); }
    void TearDown() override { setClockSource_(old_); }
    clockSource_t old_ = nullptr;
};

// For example, "3 days, 4:05" gives 3*86400 + 4*3600 + 5*60 = 273900 s, so boot is kNow - 273900.
// Seconds-only uptimes count as 0. An hour of 24 or more, a minute of 60 or more, or a missing
// time after the days fails with -1.
TEST_F(BootTime, UptimeLineShapes) {
    struct Case {
        const char *line;
        int result;
        time_t ago;
    } cases[] = {
        {"10:15:01 up 3 days, 4:05, 2 users, load average: 0.1", 0, 3 * 86400 + 4 * 3600 + 5 * 60},
        {"10:15:01 up 17 min, 1 user, load", 0, 17 * 60},
        {"10:15:01 up 2 hrs, 3 users, load", 0, 2 * 3600},
        {"10:15:01 up 1 day, 12 min, 0 users", 0, 86400 + 12 * 60},
        {"10:15:01 up 4:05, 2 users, load", 0, 4 * 3600 + 5 * 60},
        {"10:15:01 up 9 secs, 1 user, load", 0, 0},
        {"10:15:01 up 24:05, 2 users, load", -1, 0},
        {"10:15:01 up 4:60, 2 users, load", -1, 0},
        {"10:15:01 up 61 min, 1 user, load", -1, 0},
        {"10:15:01 up x days, 4:05, 2 users", -1, 0},
        {"10:15:01 up 3 days", -1, 0},
        {"", -1, 0},
    };
    for (const auto &c : cases) {
        time_t boot = 0;
        EXPECT_EQ(c.result, parseUptimeLine_(c.line, kNow, &boot)) << c.line;
        if (c.result == 0) {
            EXPECT_EQ(kNow - c.ago, boot) << c.line;
        }
    }
}

// Runs getBootTimeFrom_ with LC_ALL and IFS as given (null: unset): the command must see
// LC_ALL=C, and both must come back afterwards.
void expectEnvironmentRestored(const char *lcAll, const char *ifs) {
    auto set = [](const char *name, const char *value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    set("LC_ALL", lcAll);
    set("IFS", ifs);
    // The command prints an uptime line only when LC_ALL is C, so success proves the variable was
    // set for it.
    const char *cmds[] = {"[ \"$LC_ALL\" = C ] && echo '1 up 7 min, 1 user, x'", nullptr};
    time_t boot = 0;
    const std::string where = std::string(lcAll ? lcAll : "unset") + "/" + (ifs ? ifs : "unset");
    EXPECT_EQ(0, getBootTimeFrom_(cmds, &boot)) << where;
    EXPECT_EQ(kNow - 7 * 60, boot) << where;
    // An LC_ALL that was unset comes back as an empty string.
    EXPECT_STREQ(lcAll ? lcAll : "", getenv("LC_ALL")) << where;
    if (ifs)
        EXPECT_STREQ(ifs, getenv("IFS")) << where;
    else
        EXPECT_EQ(nullptr, getenv("IFS")) << where;
    unsetenv("LC_ALL");
    unsetenv("IFS");
}

TEST_F(BootTime, EnvironmentIsRestoredOnEveryPath) {
    expectEnvironmentRestored("en_US.UTF-8", " \t");
    expectEnvironmentRestored(nullptr, nullptr);
    expectEnvironmentRestored("POSIX", nullptr);

    // A command that gives too few words makes way for the next; an out-of-range answer ends it.
    setenv("LC_ALL", "keep", 1);
    // Output with too few words passes to the next command. An out-of-range uptime ends the search
    // with -1 without trying the rest. No output at all also gives -1.
    const char *fallback[] = {"echo too few", "echo '1 up 2 hrs, 1 user, x'", nullptr};
    time_t boot = 0;
    EXPECT_EQ(0, getBootTimeFrom_(fallback, &boot));
    EXPECT_EQ(kNow - 2 * 3600, boot);
    const char *stops[] = {"echo '1 up 99 hrs, 1 user, x'", "echo '1 up 2 hrs, 1 user, x'",
                           nullptr};
    EXPECT_EQ(-1, getBootTimeFrom_(stops, &boot));
    const char *none[] = {"true", nullptr};
    EXPECT_EQ(-1, getBootTimeFrom_(none, &boot));
    EXPECT_STREQ("keep", getenv("LC_ALL"));
    unsetenv("LC_ALL");

    // The real command answers on most hosts; either way the environment is put back.
    int rc = getBootTime(&boot);
    if (rc == 0) {
        EXPECT_LE(boot, kNow);
    }
    EXPECT_STREQ("", getenv("LC_ALL"));
    unsetenv("LC_ALL");
}

}  // namespace
