// The base log writer and the log classes. The log is once per process: every case that opens it
// runs in a forked child, with syslog captured through the writer's seam.
#include "base/core/qm_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/subprocess.h"

namespace {

namespace fs = std::filesystem;

// What reached syslog in this process.
struct Syslog {
    std::string ident;
    int mask = 0;
    std::vector<std::pair<int, std::string>> sent;
};
Syslog captured;

const qmSyslogOps kCapture = {
    [](const char *ident, int, int) { captured.ident = ident; },
    [](int mask) {
        int old = captured.mask;
        captured.mask = mask;
        return old;
    },
    [](int priority, const char *text) { captured.sent.emplace_back(priority, text); },
    [] {},
};

mode_t modeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Runs body in a child with the syslog capture installed and the host called "loghost".
int inChild(const std::function<void()> &body) {
    return runChecksInChild([&] {
        setenv("VIRTUAL_HOSTNAME", "loghost", 1);
        setSyslogOps_(&kCapture);
        body();
    });
}

bool sentHas(const std::string &part) {
    for (const auto &s : captured.sent)
        if (s.second.find(part) != std::string::npos) return true;
    return false;
}

// A file is made with mode 0644 whatever the umask, lines below the mask are dropped, and a file
// removed between two lines is made again.
TEST(LogFile, CreatedFilteredAndRecreated) {
    ScratchDir s;
    const std::string file = s.file("ldm.log.loghost");
    EXPECT_EQ(inChild([&] {
                  umask(077);
                  qm_logopen("/usr/sbin/ldm", s.path().c_str(), 0, "LOG_INFO");
                  EXPECT_EQ(getLogState_(), QM_LOG_FILE);
                  EXPECT_EQ(modeOf(file), 0644u);
                  qm_log(LOG_INFO, "first %d", 1);
                  qm_log(LOG_DEBUG, "dropped");
                  std::string text = readFile(file);
                  EXPECT_NE(text.find(" 6 1.2.4 first 1\n"), std::string::npos) << text;
                  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;

                  ASSERT_EQ(unlink(file.c_str()), 0);
                  errno = ENOENT;
                  qm_log(LOG_ERR, "again: %m");
                  EXPECT_EQ(modeOf(file), 0644u);
                  EXPECT_NE(readFile(file).find(" 3 1.2.4 again: No such file or directory"),
                            std::string::npos);
                  EXPECT_TRUE(captured.sent.empty());
              }),
              0);
}

// A log file that is a symbolic link or has a second hard link is never written: lines go to
// syslog, whether the link was there at open time or appears between two lines.
TEST(LogFile, LinksSendLinesToSyslog) {
    enum Kind { kSymlink, kHardLink, kSymlinkLater };
    for (Kind kind : {kSymlink, kHardLink, kSymlinkLater}) {
        ScratchDir s;
        const std::string file = s.file("ldm.log.loghost"), target = s.file("target");
        std::ofstream(target) << "keep\n";
        if (kind == kSymlink) {
            ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
        } else if (kind == kHardLink) {
            ASSERT_EQ(link(target.c_str(), file.c_str()), 0);
        }
        EXPECT_EQ(inChild([&] {
                      qm_logopen("ldm", s.path().c_str(), 0, "LOG_WARNING");
                      if (kind == kSymlinkLater) {
                          EXPECT_EQ(getLogState_(), QM_LOG_FILE);
                          ASSERT_EQ(unlink(file.c_str()), 0);
                          ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
                      } else {
                          EXPECT_EQ(getLogState_(), QM_LOG_SYSLOG);
                          EXPECT_EQ(captured.ident, "ldm");
                      }
                      qm_log(LOG_ERR, "to syslog");
                      EXPECT_EQ(getLogState_(), QM_LOG_SYSLOG);
                      ASSERT_EQ(captured.sent.size(), 1u);
                      EXPECT_EQ(captured.sent[0],
                                std::make_pair(LOG_ERR, std::string("to syslog")));
                      EXPECT_EQ(captured.mask, 0x1f);
                  }),
                  0)
            << kind;
        EXPECT_EQ(readFile(target), "keep\n") << kind;
    }
}

// Once the file can be had again, lines go back to it.
TEST(LogFile, BackToTheFileWhenItReturns) {
    ScratchDir s;
    const std::string file = s.file("ldm.log.loghost"), target = s.file("target");
    EXPECT_EQ(inChild([&] {
                  qm_logopen("ldm", s.path().c_str(), 0, "LOG_WARNING");
                  ASSERT_EQ(unlink(file.c_str()), 0);
                  ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
                  qm_log(LOG_ERR, "one");
                  ASSERT_EQ(unlink(file.c_str()), 0);
                  qm_log(LOG_ERR, "two");
                  EXPECT_EQ(getLogState_(), QM_LOG_FILE);
                  EXPECT_TRUE(sentHas("one"));
                  EXPECT_NE(readFile(file).find("two"), std::string::npos);
                  EXPECT_FALSE(fs::exists(target));
              }),
              0);
}

// In a directory every user may write, another user's file is not written (the log goes to the
// temporary directory instead); our own is.
TEST(LogFile, SharedDirectoryOnlyOwnFiles) {
    for (uid_t owner : {static_cast<uid_t>(1), geteuid()}) {
        ScratchDir s;
        fs::create_directories(s.file("shared"));
        fs::create_directories(s.file("tmp"));
        ASSERT_EQ(chmod(s.file("shared").c_str(), 01777), 0);
        const std::string file = s.file("shared/ldm.log.loghost");
        std::ofstream(file) << "";
        ASSERT_EQ(chown(file.c_str(), owner, 0), 0);
        const bool own = owner == geteuid();
        EXPECT_EQ(inChild([&] {
                      unsetenv("TAV_CONFDIR");
                      unsetenv("QMT_ENVDIR");
                      qmTmpDir_ = strdup(s.file("tmp").c_str());
                      qm_logopen("ldm", s.file("shared").c_str(), 0, "LOG_WARNING");
                      qm_log(LOG_ERR, "line");
                      EXPECT_EQ(getLogState_(), QM_LOG_FILE);
                      EXPECT_EQ(readFile(file).empty(), !own);
                      EXPECT_EQ(fs::exists(s.file("tmp/ldm.log.loghost")), !own);
                      // A file handed to another user after the open is not written either.
                      if (!own) return;
                      ASSERT_EQ(chown(file.c_str(), 1, 0), 0);
                      qm_log(LOG_ERR, "later");
                      EXPECT_EQ(readFile(file).find("later"), std::string::npos);
                      EXPECT_TRUE(sentHas("later"));
                  }),
                  0)
            << owner;
    }
}

// A log directory that cannot be looked into sends the log to the temporary directory.
TEST(LogFile, UnusableDirectoryFallsBackToTemporary) {
    ScratchDir s;
    std::ofstream(s.file("notadir")) << "";
    fs::create_directories(s.file("tmp"));
    EXPECT_EQ(inChild([&] {
                  qmTmpDir_ = strdup(s.file("tmp").c_str());
                  qm_logopen("ldm", s.file("notadir").c_str(), 0, "LOG_WARNING");
                  EXPECT_EQ(getLogState_(), QM_LOG_FILE);
                  qm_log(LOG_ERR, "in tmp");
                  EXPECT_NE(readFile(s.file("tmp/ldm.log.loghost")).find("in tmp"),
                            std::string::npos);
              }),
              0);
}

// Of a run of identical syslog messages the 1st, 12th and 23rd are sent; a different one is sent
// at once. Levels above LOG_DEBUG reach syslog as LOG_DEBUG, and a file with their own number.
TEST(Syslog, RepeatsThinnedAndLevelsCapped) {
    EXPECT_EQ(inChild([] {
                  qm_logopen("ldm", nullptr, 0, "LOG_DEBUG2");
                  for (int i = 0; i < 25; i++) qm_log(LOG_ERR, "same %s", "text");
                  EXPECT_EQ(captured.sent.size(), 3u);
                  qm_log(LOG_ERR, "other");
                  qm_log(9, "deep");
                  qm_log(10, "too deep");
                  ASSERT_EQ(captured.sent.size(), 5u);
                  EXPECT_EQ(captured.sent[4], std::make_pair(LOG_DEBUG, std::string("deep")));
                  // Control characters of a message cannot start a line of their own.
                  qm_log(LOG_ERR, "peer %s", "x\nforged");
                  EXPECT_EQ(captured.sent.back().second, "peer x\\x0aforged");
              }),
              0);
    ScratchDir s;
    EXPECT_EQ(inChild([&] {
                  qm_logopen("ldm", s.path().c_str(), 0, "LOG_DEBUG2");
                  qm_log(9, "deep");
                  EXPECT_NE(readFile(s.file("ldm.log.loghost")).find(" 9 1.2.4 deep"),
                            std::string::npos);
              }),
              0);
}

// Standard error takes every line the mask allows; the mask text of an unknown or unsupported
// name goes to the log at LOG_ERR when it is a file.
TEST(LogOpen, StderrAndMaskTexts) {
    ScratchDir s;
    EXPECT_EQ(inChild([&] {
                  qm_logopen("ldm", s.path().c_str(), 0, "LOG_TRACE");
                  qm_log(LOG_DEBUG, "debug line");
                  std::string text = readFile(s.file("ldm.log.loghost"));
                  EXPECT_NE(text.find(" 3 1.2.4 Ldm not supported the log mask setting of "
                                      "LOG_TRACE."),
                            std::string::npos)
                      << text;
                  EXPECT_NE(text.find("debug line"), std::string::npos);
                  EXPECT_TRUE(isLogLevelOn_(LOG_DEBUG));
                  EXPECT_FALSE(isLogLevelOn_(8));
              }),
              0);
    EXPECT_EQ(inChild([&] {
                  testing::internal::CaptureStderr();
                  qm_logopen("ldm", s.path().c_str(), 1, "BOGUS");
                  qm_log(LOG_WARNING, "warned");
                  qm_log(LOG_NOTICE, "dropped");
                  std::string text = testing::internal::GetCapturedStderr();
                  EXPECT_NE(text.find(" 4 1.2.4 warned\n"), std::string::npos) << text;
                  EXPECT_EQ(text.find("dropped"), std::string::npos);
                  EXPECT_EQ(text.find("Invalid"), std::string::npos);
              }),
              0);
}

TEST(ParseLogMask, Table) {
    struct Case {
        const char *name;
        int mask;
        const char *text;  // start of the text, null for none
    } cases[] = {
        {"LOG_EMERG", 0x1, nullptr},
        {"LOG_ALERT", 0x3, nullptr},
        {"LOG_CRIT", 0x7, nullptr},
        {"LOG_ERR", 0xf, nullptr},
        {"LOG_WARNING", 0x1f, nullptr},
        {"LOG_NOTICE", 0x3f, nullptr},
        {"LOG_INFO", 0x7f, nullptr},
        {"LOG_DEBUG", 0xff, nullptr},
        {"LOG_DEBUG1", 0x1ff, nullptr},
        {"LOG_DEBUG2", 0x3ff, nullptr},
        {"LOG_DEBUG3", 0x7ff, nullptr},
        {nullptr, 0x1f, nullptr},
        {"LOG_TRACE", 0xff,
         "Ldm not supported the log mask setting of LOG_TRACE. The log mask "
         "has now been automatically set to LOG_DEBUG."},
        {"log_info", 0x1f,
         "Invalid log mask log_info defined in the tav.conf file, system will "
         "default to LOG_WARNING. To change the log mask, modify the "
         "TAV_LOG_MASK setting in the tav.conf file."},
    };
    for (const Case &c : cases) {
        const char *text = "unset";
        EXPECT_EQ(parseLogMask_(&text, c.name), c.mask) << (c.name ? c.name : "null");
        if (c.text) {
            EXPECT_STREQ(text, c.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
    }
    EXPECT_EQ(inChild([] {
                  tavEnabled = 0;
                  const char *text = nullptr;
                  parseLogMask_(&text, "X");
                  EXPECT_STREQ(text,
                               "Invalid log mask X defined in the qmt.conf file, system will "
                               "default to LOG_WARNING. To change the log mask, modify the "
                               "QMT_LOG_MASK setting in the qmt.conf file.");
              }),
              0);
}

TEST(SetLogClass, NamesBitsAndPositions) {
    struct Case {
        const char *names, *timing;
        int mask, timingLevel;
        std::vector<int> positions;
    } cases[] = {
        {"LC_TRACE LC2_COMM NOT_A_CLASS", nullptr, 0xc, 0, {3, 4}},
        {"LC_KXM", "3", 0x4000, 3, {16}},
        {"LC2_MEMORY", "x", 0x4000, 0, {17}},
        {"LC2_USER1 LC_USER1 lc_trace", " 12", 0, 12, {39}},
        {"LC_XDRVERSION LC2_PERFTIME", nullptr, static_cast<int>(0x80000000u), 0, {35, 56}},
        {nullptr, nullptr, 0, 0, {}},
    };
    for (const Case &c : cases) {
        std::memset(logclassArray, '1', sizeof logclassArray);
        EXPECT_EQ(setLogClass_(c.names, c.timing), c.mask) << (c.names ? c.names : "null");
        EXPECT_EQ(logclass, c.mask);
        EXPECT_EQ(timinglevel, c.timingLevel);
        std::vector<int> set;
        for (int i = 0; i < LOG_CLASS_POSITIONS; i++)
            if (logclassArray[i] == '1') set.push_back(i);
        EXPECT_EQ(set, c.positions) << (c.names ? c.names : "null");
    }
    setLogClass_(nullptr, nullptr);
}

// The owner of new log files: the configured user, else the owner of tav.conf (TAV on), else that
// of qmt.conf, else none.
TEST(LogFileOwner, ConfiguredUserElseConfigurationFiles) {
    ScratchDir s;
    fs::create_directories(s.file("tav"));
    fs::create_directories(s.file("qmt"));
    std::ofstream(s.file("tav/tav.conf")) << "";
    std::ofstream(s.file("qmt/qmt.conf")) << "";
    ASSERT_EQ(chown(s.file("tav/tav.conf").c_str(), 2, 3), 0);
    ASSERT_EQ(chown(s.file("qmt/qmt.conf").c_str(), 4, 5), 0);
    struct Case {
        const char *tavOwner, *qmtOwner, *enableTav, *domains;
        bool tavConf, qmtConf;
        int rc;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"daemon", "bin", nullptr, nullptr, true, true, 0, 1, 1},
        {nullptr, "bin", nullptr, nullptr, true, true, 0, 2, 2},
        {"CORP\\daemon", nullptr, nullptr, "CORP", true, true, 0, 1, 1},
        {"no-such-user-here", nullptr, nullptr, nullptr, true, true, 0, 2, 3},
        {nullptr, nullptr, nullptr, nullptr, false, true, 0, 4, 5},
        {nullptr, nullptr, "N", nullptr, true, true, 0, 4, 5},
        {nullptr, nullptr, nullptr, nullptr, false, false, -1, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(
            inChild([&] {
                genParams_[TAV_LOGFILE_OWNER].value = c.tavOwner ? strdup(c.tavOwner) : nullptr;
                genParams_[QMT_LOGFILE_OWNER].value = c.qmtOwner ? strdup(c.qmtOwner) : nullptr;
                genParams_[QMT_ENABLE_TAV].value = c.enableTav ? strdup(c.enableTav) : nullptr;
                genParams_[QMT_USER_DOMAIN].value = c.domains ? strdup(c.domains) : nullptr;
                setenv("TAV_CONFDIR", s.file(c.tavConf ? "tav" : "none").c_str(), 1);
                setenv("QMT_ENVDIR", s.file(c.qmtConf ? "qmt" : "none").c_str(), 1);
                uid_t uid = 0;
                gid_t gid = 0;
                EXPECT_EQ(logFileOwner_(&uid, &gid), c.rc);
                if (c.rc == 0) {
                    EXPECT_EQ(uid, c.uid);
                    EXPECT_EQ(gid, c.gid);
                }
            }),
            0)
            << (c.tavOwner ? c.tavOwner : "-") << " " << (c.qmtOwner ? c.qmtOwner : "-");
    }
}

// As root, a file the log makes is handed to the log owner.
TEST(LogFileOwner, NewFilesGetTheOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ScratchDir s;
    EXPECT_EQ(inChild([&] {
                  genParams_[TAV_LOGFILE_OWNER].value = strdup("daemon");
                  qm_logopen("ldm", s.path().c_str(), 0, "LOG_WARNING");
                  struct stat st;
                  ASSERT_EQ(stat(s.file("ldm.log.loghost").c_str(), &st), 0);
                  EXPECT_EQ(st.st_uid, 1u);
                  // The owner's file is still written after the change of owner.
                  qm_log(LOG_ERR, "owned");
                  EXPECT_NE(readFile(s.file("ldm.log.loghost")).find("owned"), std::string::npos);
              }),
              0);
}

TEST(JoinArgs, BlanksAndBound) {
    char a[] = "prog", b[] = "-x", c[] = "value";
    char *argv[] = {a, b, c, nullptr};
    EXPECT_STREQ(joinArgs_(3, argv), "prog -x value");
    EXPECT_STREQ(joinArgs_(5, argv), "prog -x value");
    std::string longArg(200, 'y');
    char *longArgv[] = {a, longArg.data()};
    EXPECT_EQ(strlen(joinArgs_(2, longArgv)), 127u);
}

}  // namespace
