// The configuration environment. initenv_ reads once per process, so every case that calls it
// runs in a forked child with an environment cleared of the configuration keys.
#include "base/core/qm_conf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/core/qm_error.h"
#include "base/ldm/ldm_conf.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/subprocess.h"

namespace {

namespace fs = std::filesystem;

// Searches genParams_ and then sudoParams_, each ended by an entry with a null name. An unknown
// name fails the test and returns null, which show prints as unset.
const char *param(const char *name) {
    for (confParam *p = genParams_; p->name; p++)
        if (strcmp(p->name, name) == 0) return p->value;
    for (confParam *p = sudoParams_; p->name; p++)
        if (strcmp(p->name, name) == 0) return p->value;
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
}

std::string show(const char *value) {
    // Quoting the value keeps an empty value apart from an unset one in failure messages.
    return value ? "\"" + std::string(value) + "\"" : "unset";
}

// Runs body in a child whose environment holds none of the configuration's variables; the child
// fails on any failed expectation.
int inChild(const std::function<void()> &body) {
    // Every key of both tables and the four folder variables are removed first, so nothing from
    // the runner's environment reaches the read. A nonzero result means an expectation failed in
    // the child.
    return runChecksInChild([&] {
        for (confParam *t : {genParams_, sudoParams_})
            for (confParam *p = t; p->name; p++) unsetenv(p->name);
        for (const char *v : {"QMT_ENVDIR", "TAV_ENVDIR", "TMPDIR", "TAV_WORKDIR"}) unsetenv(v);
        body();
    });
}

// A key may follow leading blanks, and the '=' must come right after it. A bare value has no
// blanks. A double-quoted value collapses runs of blanks to one and may be followed only by
// blanks. A value of 4092 characters (a 4094-character line) parses, while one more gives
// QME_BAD_ENV. Each failure returns -1 and sets qmerrno.
TEST(ParseConfLine, SyntaxTable) {
    struct Case {
        std::string line;
        int err;  // 0: parses
        const char *key, *value;
    } cases[] = {
        {"KEY=value", 0, "KEY", "value"},
        {"  KEY=value", 0, "KEY", "value"},
        {"KEY=", 0, "KEY", ""},
        {"KEY=\"\"", 0, "KEY", ""},
        {"KEY=a=b", 0, "KEY", "a=b"},
        {"KEY=\"a  b\"", 0, "KEY", "a b"},
        {"KEY=\"a b\"   ", 0, "KEY", "a b"},
        {"KEY =value", QME_CONF_SYNTAX, nullptr, nullptr},
        {"KEY= value", QME_CONF_SYNTAX, nullptr, nullptr},
        {"KEY=a b", QME_CONF_SYNTAX, nullptr, nullptr},
        {"KEY=\"a b", QME_CONF_SYNTAX, nullptr, nullptr},
        {"KEY=\"a\" b", QME_CONF_SYNTAX, nullptr, nullptr},
        {"=value", QME_CONF_SYNTAX, nullptr, nullptr},
        {"KEY", QME_CONF_SYNTAX, nullptr, nullptr},
        {"K=" + std::string(4092, 'x'), 0, "K", nullptr},
        {"K=" + std::string(4093, 'x'), QME_BAD_ENV, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        char *key = nullptr, *value = nullptr;
        // qmerrno is cleared first, so the expected 0 for a good line proves it was not set.
        qmerrno = 0;
        int rc = parseConfLine_(c.line.c_str(), &key, &value);
        SCOPED_TRACE(c.line.substr(0, 40));
        EXPECT_EQ(rc, c.err ? -1 : 0);
        EXPECT_EQ(qmerrno, c.err);
        if (c.err) continue;
        EXPECT_STREQ(key, c.key);
        // The long row has no expected value, so only its length is compared: the line minus "K=".
        if (c.value)
            EXPECT_STREQ(value, c.value);
        else
            EXPECT_EQ(strlen(value), c.line.size() - 2);
    }
}

// Every good line is applied, the last of a key wins, and the first bad line is the one
// reported, counted in physical lines.
TEST(ReadConfFile, GoodLinesApplyFirstBadLineReported) {
    ScratchDir s;
    std::string path = s.write("qmt.conf",
                               "# comment\n"
                               "\n"
                               "A=1 \\\n"
                               "\n"
                               "B=first\n"
                               "A =bad\n"
                               "B=second\n"
                               "C=\"x\" y\n"
                               "UNKNOWN=1\n"
                               "SKIP_ME=1\n"
                               "D=\"last  line\"");
    confParam table[] = {{"A", nullptr}, {"B", nullptr}, {"SKIP_ME", nullptr}, {nullptr, nullptr}};
    confParam app[] = {{"B", nullptr}, {"D", nullptr}, {nullptr, nullptr}};
    // The fourth argument is the prefix of keys that are passed over.
    EXPECT_EQ(readConfFile_(table, app, path.c_str(), "SKIP_"), -1);
    EXPECT_EQ(qmerrno, QME_CONF_SYNTAX);
    EXPECT_EQ(errLineNum_, 6);
    EXPECT_STREQ(table[0].value, "1");
    EXPECT_STREQ(table[1].value, "second");
    EXPECT_EQ(table[2].value, nullptr);
    EXPECT_STREQ(app[0].value, "second");
    EXPECT_STREQ(app[1].value, "last line");
    // The values are heap copies, which the caller frees.
    for (confParam *t : {table, app})
        for (confParam *p = t; p->name; p++) free(p->value);

    // A file that cannot be found is reported as QME_NO_QMT_CONF.
    EXPECT_EQ(readConfFile_(table, app, s.file("missing").c_str(), nullptr), -1);
    EXPECT_EQ(qmerrno, QME_NO_QMT_CONF);
}

// The sudoers files are trusted only when root owns them and no one else may read them.
TEST(ReadConfFile, SudoersOwnerAndMode) {
    ScratchDir s;
    // The scratch folder becomes the sudoers folder until it is reset to null at the end.
    setSudoersDir_(s.path().c_str());
    struct Case {
        mode_t mode;
        uid_t owner;
        int err;
    } cases[] = {{0600, 0, 0},
                 {0400, 0, 0},
                 {0640, 0, QME_SUDOERS_ROOT},
                 {0604, 0, QME_SUDOERS_ROOT},
                 {0600, 1, QME_SUDOERS_ROOT}};
    // Modes 0600 and 0400 with root as owner are accepted. Any group or other bit, or an owner
    // other than root, gives QME_SUDOERS_ROOT and leaves the table untouched. The ASSERT on chown
    // stops the test unless the process may give files to other owners, as root can.
    for (const Case &c : cases) {
        std::string path = s.write("qmt.sudoers", "QMT_YAUTH_USER=y\n", c.mode);
        ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
        confParam table[] = {{"QMT_YAUTH_USER", nullptr}, {nullptr, nullptr}};
        qmerrno = 0;
        EXPECT_EQ(readConfFile_(table, nullptr, path.c_str(), nullptr), c.err ? -1 : 0);
        EXPECT_EQ(qmerrno, c.err) << std::oct << c.mode << " uid " << c.owner;
        EXPECT_EQ(table[0].value != nullptr, c.err == 0);
        free(table[0].value);
        unlink(path.c_str());
    }
    confParam table[] = {{"QMT_YAUTH_USER", nullptr}, {nullptr, nullptr}};
    // The last row's file was unlinked, so opening it fails with QME_SUDOERS_OPEN.
    EXPECT_EQ(readConfFile_(table, nullptr, s.file("qmt.sudoers").c_str(), nullptr), -1);
    EXPECT_EQ(qmerrno, QME_SUDOERS_OPEN);
    // The same file under another name is an ordinary configuration file.
    std::string other = s.write("other.sudoers", "QMT_YAUTH_USER=y\n", 0666);
    EXPECT_EQ(readConfFile_(table, nullptr, other.c_str(), nullptr), 0);
    free(table[0].value);
    setSudoersDir_(nullptr);
}

// When the second entry has a value, the first is given a copy of it. When only the first has one,
// the second is given a copy. Two nulls stay null. Each side ends with its own copy, which is why
// both are freed.
TEST(SyncParamPair, SecondWinsElseFirstIsCopied) {
    char a1[] = "a", b1[] = "b";
    struct Case {
        const char *a, *b, *wantA, *wantB;
    } cases[] = {{a1, b1, "b", "b"},
                 {a1, nullptr, "a", "a"},
                 {nullptr, b1, "b", "b"},
                 {nullptr, nullptr, nullptr, nullptr}};
    for (const Case &c : cases) {
        // strdup gives values the call may replace and that the case frees.
        confParam a{"A", c.a ? strdup(c.a) : nullptr}, b{"B", c.b ? strdup(c.b) : nullptr};
        EXPECT_EQ(syncParamPair_(&a, &b), 0);
        EXPECT_EQ(show(a.value), show(c.wantA));
        EXPECT_EQ(show(b.value), show(c.wantB));
        free(a.value);
        free(b.value);
    }
    confParam a{"A", nullptr};
    // A null entry is refused with -1.
    EXPECT_EQ(syncParamPair_(&a, nullptr), -1);
}

TEST(OptionWordsMask, WordsInAnyCase) {
    // Words are matched in any case and separated by one or more blanks. Unknown words add
    // nothing, and the known words are ORed together.
    EXPECT_EQ(optionWordsMask_("short_pidlist  HOST_RUSAGE nothing Task_MemLimit"),
              0x1 | 0x8000 | 0x400);
    // Empty and null texts both give an empty mask.
    EXPECT_EQ(optionWordsMask_(""), 0);
    EXPECT_EQ(optionWordsMask_(nullptr), 0);
}

// One initenv_ per child: qmt.conf in the QMT_ENVDIR folder, tav.conf in TAV_ENVDIR, the sudoers
// files in the scratch folder; values are then checked in genParams_ and sudoParams_.
struct InitCase {
    // Printed when a case fails.
    const char *name;
    std::string qmt;  // "-": no qmt.conf
    std::string tav;  // "-": no tav.conf
    std::vector<std::pair<const char *, const char *>> env;
    int flags;  // kDaemon, kNoFetch
    // rc is the expected return value of initenv_, and err the expected qmerrno.
    int rc, err;
    std::vector<std::pair<const char *, const char *>> want;  // key, value (null: unset)
};

// Bits of InitCase::flags: kDaemon calls setTavDaemon_, and kNoFetch switches off the fetch from
// the ldm.
constexpr int kDaemon = 1, kNoFetch = 2;
// The smallest qmt.conf that reads, naming both folders. kTavDirs does the same for tav.conf.
const std::string kDirs = "QMT_CONFDIR=/c\nQMT_SERVERDIR=/s\n";
const std::string kTavDirs = "TAV_CONFDIR=/tc\nTAV_SERVERDIR=/ts\n";

TEST(Initenv, FilesEnvironmentAndPairs) {
    // Walked through: the environment beats the files even with an empty value, and an empty
    // TAV_RSH also empties QMT_RSH. With TAV on, TAV values win in both keys, and empty or unset
    // TAV keys take the QMT ones. QMT_ENABLE_TAV=N skips tav.conf and the TAV variables and copies
    // the QMT folders into TAV keys, while "no" keeps TAV on. A wanted fetch with no ldm fails
    // with QME_SERVER_HOSTS, or QME_MASTER_LIST for a TAV daemon, unless kNoFetch is set.
    const InitCase cases[] = {
        {"no qmt.conf anywhere", "-", kTavDirs, {}, 0, -1, QME_NO_QMT_CONF, {}},
        {"qmt.conf without the server folder",
         "QMT_CONFDIR=/c\n",
         kTavDirs,
         {},
         0,
         -1,
         QME_BAD_ENV,
         {}},
        {"TAV daemon without TAV_SERVERDIR",
         kDirs,
         "TAV_CONFDIR=/tc\n",
         {},
         kDaemon,
         -1,
         QME_BAD_TAV_ENV,
         {}},
        {"bad line in qmt.conf", kDirs + "X Y\n", kTavDirs, {}, 0, -1, QME_CONF_SYNTAX, {}},
        {"bad line in tav.conf",
         kDirs,
         kTavDirs + "TAV_RSH=a b\n",
         {},
         0,
         -1,
         QME_TAV_CONF_SYNTAX,
         {}},
        {"TAV on and no tav.conf", kDirs, "-", {}, 0, -1, QME_NO_TAV_CONF, {}},
        {"last line wins, environment wins even empty",
         kDirs + "QMT_RSH=one\nQMT_RSH=two\n",
         kTavDirs + "TAV_RSH=file\nTAV_LOGDIR=/tavlogs\n",
         {{"TAV_RSH", ""}, {"QMT_AUTH", "ident"}},
         0,
         0,
         0,
         {{"TAV_RSH", ""}, {"QMT_RSH", ""}, {"QMT_AUTH", "ident"}, {"TAV_LOGDIR", "/tavlogs"}}},
        {"TAV on: TAV values win, empty TAV keys take the QMT ones",
         kDirs + "QMT_LDM_PORT=1\nQMT_LOGDIR=/q\nQMT_LOG_MASK=LOG_INFO\nQMT_MASTER_LIST=m1\n",
         kTavDirs + "TAV_LDM_PORT=2\nTAV_LOG_MASK=\n",
         {},
         0,
         0,
         0,
         {{"QMT_LDM_PORT", "2"},
          {"TAV_LDM_PORT", "2"},
          {"TAV_LOGDIR", "/q"},
          {"TAV_LOG_MASK", "LOG_INFO"},
          {"TAV_MASTER_LIST", "m1"},
          {"QMT_MASTER_LIST", "m1"}}},
        {"TAV off: tav.conf and TAV variables unread, QMT values win",
         kDirs + "QMT_ENABLE_TAV=N\nQMT_LDM_PORT=1\n",
         kTavDirs + "TAV_LDM_PORT=2\n",
         {{"TAV_RSH", "env"}, {"TAV_CONFDIR", "/envtav"}},
         0,
         0,
         0,
         {{"TAV_LDM_PORT", "1"},
          {"QMT_LDM_PORT", "1"},
          {"TAV_RSH", nullptr},
          {"TAV_SERVERDIR", "/s"},
          {"TAV_QMT_CONFDIR", "/c"},
          {"TAV_CONFDIR", nullptr}}},
        {"QMT_ENABLE_TAV=no keeps TAV on; TAV keys of qmt.conf dropped but the kept few",
         kDirs + "QMT_ENABLE_TAV=no\nTAV_RSH=q\nTAV_PREDEFINED_RESOURCES=r\n",
         kTavDirs,
         {},
         0,
         0,
         0,
         {{"TAV_RSH", nullptr}, {"TAV_PREDEFINED_RESOURCES", "r"}, {"TAV_CONFDIR", "/tc"}}},
        {"defaults",
         kDirs + "QMT_KRB_SERVICE=k\n",
         kTavDirs,
         {},
         0,
         0,
         0,
         {{"QMT_KRB_SERVICE", "k"}, {"QMT_KRB_SRVTAB_FILE", "/etc/krb-srvtab"}}},
        {"fetch from the master wanted but no ldm answers",
         kDirs + "QMT_GET_CONF=ldm\nQMT_SERVER_HOSTS=h1\n",
         kTavDirs,
         {},
         0,
         -1,
         QME_SERVER_HOSTS,
         {}},
        {"TAV daemon asks the master",
         kDirs + "QMT_SERVER_HOSTS=h\n",
         kTavDirs + "TAV_GET_CONF=LDM\n",
         {},
         kDaemon,
         -1,
         QME_MASTER_LIST,
         {}},
        {"TAV daemon with the fetch switched off",
         kDirs + "QMT_SERVER_HOSTS=h\n",
         kTavDirs + "TAV_GET_CONF=LDM\n",
         {},
         kDaemon | kNoFetch,
         0,
         0,
         {{"TAV_GET_CONF", "LDM"}}},
    };
    for (const InitCase &c : cases) {
        // A fresh scratch folder for each case keeps one case's files out of the next.
        ScratchDir s;
        // The files are written before the fork, so the child finds them.
        if (c.qmt != "-") s.write("q/qmt.conf", c.qmt);
        if (c.tav != "-") s.write("t/tav.conf", c.tav);
        int rc = inChild([&] {
            setenv("QMT_ENVDIR", s.file("q").c_str(), 1);
            setenv("TAV_ENVDIR", s.file("t").c_str(), 1);
            for (const auto &[k, v] : c.env) setenv(k, v, 1);
            setSudoersDir_(s.path().c_str());
            // The daemon and fetch switches are set before initenv_, which reads them.
            if (c.flags & kDaemon) setTavDaemon_();
            if (c.flags & kNoFetch) setGetConfFromLdm_(0);
            // A fetch that no ldm answers is tried again without the ten-second waits.
            setLdmConfSleep_([](int) {});
            // The "none" folder holds no files.
            EXPECT_EQ(initenv_(nullptr, s.file("none").c_str()), c.rc);
            EXPECT_EQ(qmerrno, c.err);
            for (const auto &[k, v] : c.want) EXPECT_EQ(show(param(k)), show(v)) << k;
        });
        // A nonzero result means some expectation failed inside the child.
        EXPECT_EQ(rc, 0) << c.name;
    }
}

// In QMT_SERVER_HOSTS double quotes become blanks; the server list reaches the fetch only when
// asked for, and a fetch that is not wanted does not fail the read.
TEST(Initenv, ServerHostsQuotesBecomeBlanks) {
    ScratchDir s;
    s.write("q/qmt.conf", kDirs);
    s.write("q/tav.conf", kTavDirs);
    EXPECT_EQ(inChild([&] {
                  setenv("QMT_ENVDIR", s.file("q").c_str(), 1);
                  // The quotes become blanks: h1, blank, quote to blank, h2, quote to blank,
                  // giving "h1  h2 ".
                  setenv("QMT_SERVER_HOSTS", "h1 \"h2\"", 1);
                  EXPECT_EQ(initenv_(nullptr, s.file("q").c_str()), 0);
                  EXPECT_STREQ(param("QMT_SERVER_HOSTS"), "h1  h2 ");
              }),
              0);
}

// The kernel daemon's call: a TAV daemon without qmt.conf, its own two-key table, the fetch off.
TEST(Initenv, DaemonStyleCallWithoutQmtConf) {
    ScratchDir s;
    s.write("etc/tav.conf", kTavDirs + "TAV_WORKDIR=/work\nQMT_LDM_PORT=99\nTAV_GET_CONF=LDM\n");
    EXPECT_EQ(inChild([&] {
                  setenv("QMT_LDM_PORT", "7869", 1);
                  setGetConfFromLdm_(0);
                  setTavDaemon_();
                  // The caller's two-key table is filled in place of the usual tables.
                  confParam table[] = {
                      {"TAV_WORKDIR", nullptr}, {"QMT_LDM_PORT", nullptr}, {nullptr, nullptr}};
                  // No qmt.conf and no QMT_ENVDIR exist here, and the only tav.conf is in the
                  // folder passed as the second argument. The TAV values still reach genParams_ as
                  // well, as the TAV_CONFDIR check shows.
                  EXPECT_EQ(initenv_(table, s.file("etc").c_str()), 0);
                  EXPECT_EQ(qmerrno, 0);
                  EXPECT_STREQ(table[0].value, "/work");
                  EXPECT_STREQ(table[1].value, "7869");  // tav.conf holds no QMT key
                  EXPECT_STREQ(param("TAV_CONFDIR"), "/tc");
                  EXPECT_EQ(isTavDaemon_(), 1);
              }),
              0);
}

// Once read, the configuration stays: a second call reads nothing, and a failed first call is
// reported again instead of a success over half-set tables.
TEST(Initenv, OncePerProcessFailureRemembered) {
    ScratchDir s;
    std::string qmt = s.write("q/qmt.conf", kDirs + "QMT_RSH=first\n");
    s.write("q/tav.conf", kTavDirs);
    EXPECT_EQ(inChild([&] {
                  setenv("QMT_ENVDIR", s.file("q").c_str(), 1);
                  setenv("TAV_ENVDIR", s.file("q").c_str(), 1);
                  // The first call reads both files. The file is then rewritten, and the second
                  // call returns 0 while QMT_RSH keeps its first value.
                  EXPECT_EQ(initenv_(nullptr, nullptr), 0);
                  // The temporary stream truncates the file and is closed at the end of the
                  // statement.
                  std::ofstream(qmt) << kDirs << "QMT_RSH=second\n";
                  EXPECT_EQ(initenv_(nullptr, nullptr), 0);
                  EXPECT_STREQ(param("QMT_RSH"), "first");
                  // A later call with a table reads the files into it alone.
                  confParam app[] = {{"QMT_RSH", nullptr}, {nullptr, nullptr}};
                  EXPECT_EQ(initenv_(app, nullptr), 0);
                  EXPECT_STREQ(app[0].value, "second");
                  EXPECT_STREQ(param("QMT_RSH"), "first");
                  // A table that comes in with values is refused.
                  EXPECT_EQ(initenv_(app, nullptr), -1);
                  EXPECT_EQ(qmerrno, QME_BAD_ARGS);
              }),
              0);
    // The bad tav.conf is written in the parent, and a new child starts with no record of an
    // earlier read.
    s.write("q/tav.conf", kTavDirs + "bad line\n");
    EXPECT_EQ(inChild([&] {
                  setenv("QMT_ENVDIR", s.file("q").c_str(), 1);
                  setenv("TAV_ENVDIR", s.file("q").c_str(), 1);
                  // qmt.conf was read into the caller's table before tav.conf failed: nothing
                  // half-read is handed back.
                  confParam first[] = {{"QMT_RSH", nullptr}, {nullptr, nullptr}};
                  EXPECT_EQ(initenv_(first, nullptr), -1);
                  EXPECT_EQ(qmerrno, QME_TAV_CONF_SYNTAX);
                  EXPECT_EQ(first[0].value, nullptr);
                  // qmerrno is cleared so the check proves the remembered failure sets it again.
                  qmerrno = 0;
                  EXPECT_EQ(initenv_(nullptr, nullptr), -1);
                  EXPECT_EQ(qmerrno, QME_TAV_CONF_SYNTAX);
                  confParam app[] = {{"QMT_RSH", nullptr}, {nullptr, nullptr}};
                  EXPECT_EQ(initenv_(app, nullptr), -1);
                  EXPECT_EQ(qmerrno, QME_TAV_CONF_SYNTAX);
              }),
              0);
}

// The sudoers files: tav.sudoers gives no QMT_ key and qmt.sudoers no TAV_ key; the startup users
// merge; a file open to others is refused without failing initenv_.
TEST(Initenv, SudoersFiles) {
    // Each case gives the mode of qmt.sudoers and the values then expected.
    struct Case {
        mode_t qmtMode;
        const char *tavUsers, *qmtUsers, *yauth;
    } cases[] = {
        {0600, "t1 q1", "q1", "y"},
        {0640, "t1", nullptr, nullptr},
    };
    // With 0600, TAV_STARTUP_USERS merges t1 and q1. QMT_STARTUP_USERS comes only from
    // qmt.sudoers, so fromtav is dropped, and TAV_STARTUP_PATH there is dropped too. With 0640,
    // qmt.sudoers is refused, so only t1 remains and initenv_ still returns 0.
    for (const Case &c : cases) {
        ScratchDir s;
        s.write("q/qmt.conf", kDirs);
        s.write("q/tav.conf", kTavDirs);
        s.write("tav.sudoers", "TAV_STARTUP_USERS=t1\nQMT_STARTUP_USERS=fromtav\n", 0600);
        s.write("qmt.sudoers", "QMT_STARTUP_USERS=q1\nTAV_STARTUP_PATH=/p\nQMT_YAUTH_USER=y\n",
                c.qmtMode);
        EXPECT_EQ(inChild([&] {
                      setenv("QMT_ENVDIR", s.file("q").c_str(), 1);
                      setenv("TAV_ENVDIR", s.file("q").c_str(), 1);
                      setSudoersDir_(s.path().c_str());
                      EXPECT_EQ(initenv_(nullptr, nullptr), 0);
                      EXPECT_EQ(show(param("TAV_STARTUP_USERS")), show(c.tavUsers));
                      EXPECT_EQ(show(param("QMT_STARTUP_USERS")), show(c.qmtUsers));
                      EXPECT_EQ(show(param("QMT_YAUTH_USER")), show(c.yauth));
                      EXPECT_EQ(param("TAV_STARTUP_PATH"), nullptr);
                  }),
                  0)
            << std::oct << c.qmtMode;
    }
}

// The temporary directory: QMT_TMPDIR when it is a directory, else TMPDIR, else /tmp.
TEST(Initenv, TemporaryDirectory) {
    ScratchDir s;
    // Only qtmp and envtmp exist as folders; the nothere names do not.
    fs::create_directories(s.file("qtmp"));
    fs::create_directories(s.file("envtmp"));
    struct Case {
        std::string qmtTmp, envTmp, want;
    } cases[] = {
        {s.file("qtmp"), s.file("envtmp"), s.file("qtmp")},
        {s.file("nothere"), s.file("envtmp"), s.file("envtmp")},
        {s.file("nothere"), s.file("nothere2"), "/tmp"},
    };
    for (const Case &c : cases) {
        // qmt.conf is rewritten before each child, naming that case's QMT_TMPDIR.
        s.write("q/qmt.conf", kDirs + "QMT_TMPDIR=" + c.qmtTmp + "\n");
        s.write("q/tav.conf", kTavDirs);
        EXPECT_EQ(inChild([&] {
                      setenv("QMT_ENVDIR", s.file("q").c_str(), 1);
                      setenv("TAV_ENVDIR", s.file("q").c_str(), 1);
                      // TMPDIR is set after inChild has cleared it, so each case sees only its own
                      // value.
                      setenv("TMPDIR", c.envTmp.c_str(), 1);
                      EXPECT_EQ(initenv_(nullptr, nullptr), 0);
                      EXPECT_STREQ(qmTmpDir_, c.want.c_str());
                  }),
                  0)
            << c.want;
    }
}

// The non-privileged-ports answer and the ldm port are kept once known.
TEST(ConfQueries, PortsKeptOnceKnown) {
    EXPECT_EQ(inChild([] {
                  // Once answered, the non-privileged-ports setting is kept: clearing the value
                  // afterwards still gives 1.
                  genParams_[QMT_NON_PRIVILEGED_PORTS].value = strdup("y");
                  EXPECT_EQ(nonPrivilegedPorts(), 1);
                  free(genParams_[QMT_NON_PRIVILEGED_PORTS].value);
                  genParams_[QMT_NON_PRIVILEGED_PORTS].value = nullptr;
                  EXPECT_EQ(nonPrivilegedPorts(), 1);

                  // With no port configured the answer is 0, and it is not kept, as the next line
                  // shows.
                  EXPECT_EQ(ldmPortNet_(), 0);
                  genParams_[QMT_LDM_PORT].value = strdup("7869");
                  // The port comes back in network byte order, and the value is copied into
                  // TAV_LDM_PORT.
                  EXPECT_EQ(ldmPortNet_(), htons(7869));
                  EXPECT_STREQ(genParams_[TAV_LDM_PORT].value, "7869");
                  // setTavLdmPort_ replaces the kept port. 70000 does not fit in 16 bits and gives
                  // 0, while 6000 is taken.
                  setTavLdmPort_("70000");
                  EXPECT_EQ(ldmPortNet_(), 0);
                  setTavLdmPort_("6000");
                  EXPECT_EQ(ldmPortNet_(), htons(6000));
              }),
              0);
}

}  // namespace
