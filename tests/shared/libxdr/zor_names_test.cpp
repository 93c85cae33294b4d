/*
 * Checks the zor_names lookups in five groups: fixed tables that turn numbers into names with a
 * fallback text outside their range, rlimit names back to numbers, host status bit masks joined
 * into one text, host name comparison and port parsing, and signal numbers to and from a portable
 * index and names. Each test fills a table of inputs and expected outputs and loops over it,
 * printing the input, so a failing row names itself.
 */
#include "shared/libxdr/zor_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <string>

// The boundary rows fix each table's extent: rlimit has rows 0 to 7, so 8 falls back like -1 does,
// and the same holds for container state at 7 and start failure at 22.
TEST(NameTables, NumbersToNamesAndBack) {
    struct Case {
        const char *got;
        const char *want;
    } cases[] = {
        {zor_rlimit_name(0), "ZOR_RLIMIT_CPU"},
        {zor_rlimit_name(7), "ZOR_RLIMIT_AS"},
        {zor_rlimit_name(8), "unknown limit"},
        {zor_rlimit_name(-1), "unknown limit"},
        {zor_containerstate_name(0), "NULL"},
        {zor_containerstate_name(6), "ZOMBIE"},
        {zor_containerstate_name(7), "unknown state"},
        {zor_containerstate_name(-1), "unknown state"},
        {zor_hoststate_name(3), "REMOVED"},
        {zor_hoststate_name(4), "UNKNOWN"},
        {zor_hoststate_name(-1), "UNKNOWN"},
        {zor_startfailure_name(0), "None"},
        {zor_startfailure_name(8), "Terminated by SIGKILL"},
        {zor_startfailure_name(11), "Rxm doesn't synchronize with zorkd"},
        {zor_startfailure_name(21), "Failed to set container priority"},
        {zor_startfailure_name(22), "UNKNOWN REASON"},
        {zor_startfailure_name(-1), "UNKNOWN REASON"},
    };
    for (const Case &c : cases) EXPECT_STREQ(c.want, c.got);

    // All eight rlimit names map back to their index. Matching is case-sensitive, and both the
    // fallback text and null give -1, so the fallback is never read as a row.
    for (int i = 0; i < 8; i++) EXPECT_EQ(i, zor_rlimit_byname(zor_rlimit_name(i)));
    EXPECT_EQ(6, zor_rlimit_byname("ZOR_RLIMIT_NOFILE"));
    EXPECT_EQ(-1, zor_rlimit_byname("zor_rlimit_nofile"));
    EXPECT_EQ(-1, zor_rlimit_byname("unknown limit"));
    EXPECT_EQ(-1, zor_rlimit_byname(nullptr));
}

// Each set bit that has a row adds that row's text as stored, trailing space included. Texts are
// joined by "; " in table order, not bit order. Bits without a row are dropped, so a mask holding
// only such bits gives "None", as 0 does.
TEST(NameTables, HostStatusListsSetBitsInTableOrder) {
    struct Case {
        unsigned mask;
        std::string want;
    } cases[] = {
        {0, "None"},
        {8, "None"},  // no row for this bit
        {1 + 16, "Ldm is unavailable; Host is locked by cluster administrator"},
        {256, "Host is busy due to load and workload was not reclaimed "},
        // Bits 31 and 30 stand before 8192 in the table.
        {8192u | 0x80000000u | 0x40000000u,
         "Host is being removed from the cluster; Host is being restarted; "
         "Closed by scavenge agent due to CPU utilization above threshold"},
        {32768u | 8u,
         "Host is closed due to authentication failed. Check zorkd and rxm log for details"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, zor_hoststatus_str(c.mask)) << c.mask;

    // With every bit set, the text opens with the first two rows and stays under 800 characters.
    std::string all = zor_hoststatus_str(0xffffffffu);
    EXPECT_EQ(0u, all.find("Ldm is unavailable; Rxm is unavailable; "));
    EXPECT_LT(all.size(), 800u);
    // There are 17 parts, counted as one more than the number of "; " separators. Each search
    // resumes two characters on so that no separator is counted twice.
    EXPECT_EQ(17u, [&] {
        size_t n = 1;
        for (size_t p = all.find("; "); p != std::string::npos; p = all.find("; ", p + 2)) n++;
        return n;
    }());
}

// A bare name matches the same name with a domain in any case. A name that only shares a prefix
// with another does not match, and empty or null input gives 0.
TEST(HostNames, SameHostAndPorts) {
    struct Same {
        const char *a;
        const char *b;
        int want;
    } same[] = {
        {"a.b", "A", 1},
        {"node1", "NODE1.example.com", 1},
        {"node1.example.com", "node1.other.org", 0},  // compared over the shorter length
        {"node1", "node10", 0},
        {"ab", "a", 0},
        {"", "a", 0},
        {"a", "", 0},
        {nullptr, "a", 0},
        {"host", "host", 1},
    };
    for (const Same &c : same)
        EXPECT_EQ(c.want, zor_samehost(c.a, c.b))
            << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)");

    // Mode 0 gives the number after the first colon. Mode 1 gives that number plus 3: 7000 becomes
    // 7003, and with no colon the default 5 becomes 8. Mode 2 gives -1. A null address gives the
    // default. The text after the colon is read as a leading number, so "h:12:34" gives 12, while
    // "h:" and "[::1]" give 0.
    struct Port {
        const char *address;
        int mode;
        int dflt;
        int want;
    } ports[] = {
        {"h:7000", 1, 5, 7003}, {"h", 0, 5, 5},        {"h:7000", 2, 5, -1},
        {"h:7000", 0, 5, 7000}, {"h", 1, 5, 8},        {"[::1]", 0, 9, 0},
        {nullptr, 0, 9, 9},     {"h:12:34", 0, 1, 12}, {"h:", 0, 1, 0},
    };
    for (const Port &c : ports)
        EXPECT_EQ(c.want, zor_addrport(c.address, c.mode, c.dflt))
            << (c.address ? c.address : "(null)") << " mode " << c.mode;
    // Only the first 63 characters after the colon are read.
    std::string longPort = "h:" + std::string(62, '0') + "12";
    // 62 zeros followed by "12" makes 64 characters. The 63-character cut keeps the zeros and the
    // "1", which reads as 1.
    EXPECT_EQ(1, zor_addrport(longPort.c_str(), 0, 5));

    // A port text at the top of the int range (or beyond it) is a bad setting,
    // not a reason to overflow: the sum wraps as the unsigned sum would.
    EXPECT_EQ(INT_MIN + 2, zor_addrport("h:2147483647", 1, 5));
    // In mode 0 the top int value comes back unchanged. Only the mode 1 addition of 3 wraps.
    EXPECT_EQ(2147483647, zor_addrport("h:2147483647", 0, 5));
}

// Numbers with no row give 0, as 16 and 32 do. Values beyond the table, such as 40, pass through
// unchanged, and so do negatives.
TEST(Signals, PortableNumbering) {
    struct Case {
        int in;
        int want;
    };
    const Case toIndex[] = {
        {7, 7},                   // SIGEMT shares the number of SIGBUS and comes first
        {SIGBUS, 7},   {29, 22},  // SIGLOST shares SIGIO's number; SIGIO's row comes first
        {SIGSTOP, 16}, {SIGCHLD, 19}, {SIGUSR1, 31}, {SIGUSR2, 32},
        {SIGSYS, 12},  {0, 0},        {16, 0},  // no row holds it
        {32, 0},       {40, 40},                // real-time signals pass through
        {-3, -3},
    };
    for (const Case &c : toIndex) EXPECT_EQ(c.want, zor_sigtoindex(c.in)) << c.in;

    // Indices 33 to 64 and negatives pass through, while 65 and 0 give 0.
    const Case toSig[] = {
        {10, SIGBUS}, {7, 7},   {29, 29}, {16, SIGSTOP}, {28, SIGPWR},
        {0, 0},       {33, 33}, {64, 64}, {65, 0},       {-2, -2},
    };
    for (const Case &c : toSig) EXPECT_EQ(c.want, zor_indextosig(c.in)) << c.in;

    // Index 10 comes back as 7 and index 29 as 22. Their host numbers belong first to those other
    // rows, so these two are left out of the loop.
    for (int i = 1; i <= 32; i++) {
        if (i == 10 || i == 29) continue;  // the rows that share a number
        EXPECT_EQ(i, zor_sigtoindex(zor_indextosig(i))) << i;
    }
}

// Names match case-sensitively, with or without the SIG prefix, and decimal text is read as the
// number. Negative, overflowing, empty, null or unknown text gives -1.
TEST(Signals, ByNameAndName) {
    struct Case {
        const char *text;
        int want;
    } cases[] = {
        {"TERM", SIGTERM},      {"SIGTERM", SIGTERM}, {"15", 15},     {"term", -1},
        {"SIGEMT", 7},          {"LOST", 29},         {"", -1},       {nullptr, -1},
        {"99999999999999", -1}, {"-9", -1},           {"SIGFOO", -1}, {"0", 0},
        {"WINCH", SIGWINCH},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, zor_signal_byname(c.text)) << (c.text ? c.text : "(null)");

    // zor_signal_name gives an empty string for 0 and "UNKNOWN" outside 1 to 32.
    EXPECT_STREQ("", zor_signal_name(0));
    EXPECT_STREQ("SIGHUP", zor_signal_name(1));
    EXPECT_STREQ("SIGEMT", zor_signal_name(7));
    EXPECT_STREQ("SIGUSR2", zor_signal_name(32));
    EXPECT_STREQ("UNKNOWN", zor_signal_name(33));
    EXPECT_STREQ("UNKNOWN", zor_signal_name(-1));
}
