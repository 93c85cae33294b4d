/*
 * Tests debug helpers that rewrite a heap string through a char** (log level names, timing levels,
 * log class names), three pattern matchers, reading a word from a terminal with echo off, and
 * small stream, environment and delimiter utilities. afterReplace seeds every rewrite with "old",
 * so a case that leaves the text alone shows up as "old". The terminal tests fork children,
 * because readNoEcho_ works on standard input. The child's terminal comes from a pseudo-terminal,
 * or from /dev/null for the failure case.
 */
#include "base/core/debug_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/qm_error.h"

namespace {

// Calls fn(&text) on a text that starts as "old"; what it holds afterwards.
template <class Fn>
std::string afterReplace(Fn fn) {
    // The text is heap-allocated because the helpers may free it and store a new string in its
    // place.
    char *text = strdup("old");
    fn(&text);
    std::string out = text;
    free(text);
    return out;
}

TEST(DebugTexts, LevelsTimingAndClassMasks) {
    struct Case {
        int value;
        const char *level, *timing;
    } cases[] = {
        {0, "LOG_DEBUG", "old"}, {1, "LOG_DEBUG1", "1"}, {3, "LOG_DEBUG3", "3"}, {4, "old", "4"},
        {5, "old", "5"},         {6, "old", "old"},      {-1, "old", "old"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.level, afterReplace([&](char **t) { logLevelName_(c.value, t); })) << c.value;
        EXPECT_EQ(c.timing, afterReplace([&](char **t) { timingLevelText_(c.value, t); }))
            << c.value;
    }
    struct Mask {
        int mask;
        const char *text;
    } masks[] = {
        {0x4004, "LC_TRACE LC_KXM LC_MEMORY "},
        {0, ""},
        {-1, "old"},
        {0x2000000, ""},
        {0x10000000, "LC_DLOG LC_ADVRSV "},
        {0x4000000 | 0x1, "LC_SCHED LC_M_LOG LC_RESREQ "},
        {0x1000000 | 0x400000, "LC_MPI LC_JGRP "},
    };
    for (const auto &m : masks)
        EXPECT_EQ(m.text, afterReplace([&](char **t) { logClassText_(m.mask, t); })) << m.mask;
    // Every class at once still fits.
    std::string all = afterReplace([](char **t) { logClassText_(0x7fffffff, t); });
    // With every bit set, the names start with LC_SCHED and end with LC_RESREQ, so they are
    // written in a fixed order, not in bit order.
    EXPECT_EQ(0u, all.find("LC_SCHED LC_EXEC "));
    EXPECT_EQ(all.size() - strlen("LC_RESREQ "), all.rfind("LC_RESREQ "));
}

TEST(PatternMatch, WildcardsAndHostPatterns) {
    struct Case {
        const char *pattern, *text;
        int wildcard, host, noBrackets;
    } cases[] = {
        {"h*st*", "host1", 1, 1, 1},
        {"h*st*", "hxst", 1, 1, 1},
        {"h*t", "hos", 0, 1, 0},
        {"hostA", "hostA[2]", 0, 1, 1},
        {"hostA", "hostA/x", 0, 1, 0},
        {"hostA", "hostAB", 0, 0, 0},
        {"hostA", "host", 0, 0, 0},
        {"hostA[1-4]", "hostA", 0, 1, 1},
        {"*", "", 1, 1, 0},
        {"", "", 1, 1, 0},
        {"a*b*c*d*e*f*g*h*i*j", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, 1,
         0},
        {"**a", "xa", 1, 1, 1},
        {"a?", "a?", 1, 1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.wildcard, wildcardMatch_(c.pattern, c.text)) << c.pattern << " " << c.text;
        EXPECT_EQ(c.host, hostPatternMatch_(c.pattern, c.text)) << c.pattern << " " << c.text;
        EXPECT_EQ(c.noBrackets, wildcardMatchNoBrackets_(c.pattern, c.text))
            << c.pattern << " " << c.text;
    }
    // A null pattern or text makes the matcher return 0, and the no-bracket matcher rejects a
    // pattern with an unclosed '['.
    EXPECT_EQ(0, wildcardMatch_(nullptr, "a"));
    EXPECT_EQ(0, hostPatternMatch_("a", nullptr));
    EXPECT_EQ(0, wildcardMatchNoBrackets_("[x", "[x"));
}

// readNoEcho_ wants a terminal: a child takes a pseudo-terminal as standard input, and the
// parent types a password into it. The child reports the word it read and whether echo came
// back afterwards.
TEST(ReadNoEcho, ReadsOneWordWithEchoOffAndRestoresIt) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    // ptsname returns shared static storage, so the name is copied before anything else can
    // overwrite it.
    const std::string slaveName = ptsname(master);
    int report[2];
    ASSERT_EQ(0, pipe(report));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int slave = open(slaveName.c_str(), O_RDWR);
        // Exit code 2 tells the parent the child could not take the terminal as standard input.
        if (slave < 0 || dup2(slave, STDIN_FILENO) < 0) _exit(2);
        // Six bytes hold a word of at most five characters plus its NUL, so the long typed word is
        // cut short.
        char small[6];
        int rc = readNoEcho_(small, sizeof small);
        char second[32];
        int rc2 = readNoEcho_(second, sizeof second);
        struct termios after {};
        tcgetattr(STDIN_FILENO, &after);
        std::string out = std::to_string(rc) + " " + small + " " + std::to_string(rc2) + " " +
                          second + " " + ((after.c_lflag & ECHO) ? "echo" : "noecho");
        // The child uses _exit, so it skips atexit handlers and buffered output shared with the
        // test process.
        _exit(write(report[1], out.data(), out.size()) < 0 ? 3 : 0);
    }
    // The parent closes its copy of the write end, so the read below returns end-of-file if the
    // child dies without writing.
    close(report[1]);
    // Type only once the child has turned echo off (the two ends share their settings).
    for (int i = 0; i < 5000; i++) {
        struct termios t {};
        if (tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO)) break;
        usleep(1000);
    }
    const char typed[] = "  secret-word-long\nnext\n";
    ASSERT_EQ(static_cast<ssize_t>(strlen(typed)), write(master, typed, strlen(typed)));
    char buf[128] = {};
    ssize_t n = read(report[0], buf, sizeof buf - 1);
    int status = 0;
    waitpid(pid, &status, 0);
    close(report[0]);
    ASSERT_GT(n, 0);
    // Both reads return 0. The first skips the leading spaces and keeps only "secre". The rest of
    // that line does not reach the second read, which gets "next", and echo is on again at the
    // end.
    EXPECT_STREQ("0 secre 0 next echo", buf);
    // Nothing that was typed came back on the terminal.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char echoed[128];
    ssize_t e = read(master, echoed, sizeof echoed);
    EXPECT_TRUE(e <= 0 ||
                std::string(echoed, static_cast<size_t>(e)).find("secret") == std::string::npos);
    close(master);
}

TEST(ReadNoEcho, FailsWithoutATerminal) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        char buf[8];
        // /dev/null is not a terminal, so readNoEcho_ must return -1; exit code 0 reports that it
        // did.
        _exit(readNoEcho_(buf, sizeof buf) == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(SmallUtilities, StreamsEnvironmentAndDelimiters) {
    FILE *fp = tmpfile();
    qmerrno = 0;
    // A successful close sets the caller's pointer to null. A second call on that null pointer
    // still returns 0 but sets qmerrno to QME_NULL_FILE.
    EXPECT_EQ(0, closeStream_(&fp));
    EXPECT_EQ(nullptr, fp);
    EXPECT_EQ(0, qmerrno);
    EXPECT_EQ(0, closeStream_(&fp));
    EXPECT_EQ(QME_NULL_FILE, qmerrno);

    setenv("DYN_DBG_LOGCLASS", "LC_TRACE", 1);
    unsetenv("DYN_DBG_LOGDIR");
    unsetenv("DYN_DBG_LOGFILENAME");
    // Each debug variable that is set is reset to the empty string, while one that is unset stays
    // unset.
    EXPECT_EQ(0, clearDynDebugEnv_());
    EXPECT_STREQ("", getenv("DYN_DBG_LOGCLASS"));
    EXPECT_EQ(nullptr, getenv("DYN_DBG_LOGDIR"));  // not set, so not created
    setenv("DYN_DBG_LOGFILENAME", "f", 1);
    EXPECT_EQ(0, clearDynDebugEnv_());
    EXPECT_STREQ("", getenv("DYN_DBG_LOGFILENAME"));
    unsetenv("DYN_DBG_LOGCLASS");
    unsetenv("DYN_DBG_LOGFILENAME");

    // The result is a new heap string without the delimiter characters. Input made only of
    // delimiters, or null input, gives nullptr rather than an empty string.
    char *s = stripDelimiters_("a,b;c", ",;");
    EXPECT_STREQ("abc", s);
    free(s);
    EXPECT_EQ(nullptr, stripDelimiters_(",;", ",;"));
    EXPECT_EQ(nullptr, stripDelimiters_(nullptr, ","));
}

}  // namespace
