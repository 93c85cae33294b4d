// User identity: the domain helpers, the default entries and their buffers, the checks of the
// id plug-in file, the plug-in binding, and the plain, retried and cached passwd lookups.
// The id table, the retry setting and the user cache are once per process: those tests run in
// forked children.
#include "base/auth/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/clock.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "tests/support/subprocess.h"
#include "tests/support/base_log_capture.h"

namespace {

// Assumed to have no passwd entry on the test host.
const char kNoSuchUser[] = "zz_no_such_user_zz";

// Sets one parameter of genParams_ for the life of the object (null unsets it).
class Param {
  public:
    // Saves the current value and installs a strdup copy, or null; the destructor frees the copy
    // and puts the saved pointer back.
    Param(int index, const char *value) : index_(index), old_(genParams_[index].value) {
        genParams_[index].value = value ? strdup(value) : nullptr;
    }
    ~Param() {
        free(genParams_[index_].value);
        genParams_[index_].value = old_;
    }
    Param(const Param &) = delete;
    Param &operator=(const Param &) = delete;

  private:
    int index_;
    char *old_;
};

// Runs body in a forked child; the child fails on any failed expectation.
int inChild(const std::function<void()> &body) {
    // The child's result is 1 when any expectation failed inside it, so the parent sees the
    // child's failures.
    return runInChild([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}

// The clock that setClockSource_ installs in the cache tests: time moves only when a test advances
// fakeNow.
time_t fakeNow = 1000000;
time_t fakeClock() {
    return fakeNow;
}

// ---- Domains --------------------------------------------------------------------------------

TEST(Domains, StripAndDomainTests) {
    // The part before the backslash is 200 bytes, more than the 79 searched for a domain, so the
    // name comes back unstripped.
    const std::string longName = std::string(200, 'x') + "\\a";
    struct Case {
        const char *list;  // QMT_USER_DOMAIN, null for unset
        const char *name;
        const char *stripped;
        int isDomainOfName;
    } cases[] = {
        {"CORP:lab", "corp\\alice", "alice", 1},
        {"CORP:lab", "LAB\\bob", "bob", 1},
        {"CORP:lab", "other\\alice", "other\\alice", 0},
        {"CORP:lab", "alice", "alice", 0},
        {"CORP:lab", "corp\\", "", 1},
        // A leading backslash is skipped when the domain is sought.
        {"CORP:lab", "\\corp\\alice", "corp\\alice", 1},
        {"CORP:lab", "\\alice", "\\alice", 0},
        {" CORP  ::\tlab ", "lab\\carol", "carol", 1},
        {"CORP:lab", "cor\\alice", "cor\\alice", 0},
        {nullptr, "corp\\alice", "corp\\alice", 0},
        {"", "corp\\alice", "corp\\alice", 0},
        // A domain part longer than the 79 bytes searched.
        {"CORP", longName.c_str(), nullptr, 0},
    };
    for (const Case &c : cases) {
        Param domains(QMT_USER_DOMAIN, c.list);
        std::string name = c.name;
        // The returned pointer points into the argument. The cases with no expected result check
        // that the very same pointer comes back, not merely equal text.
        const char *stripped = stripDomainName_(name.c_str());
        if (c.stripped) {
            EXPECT_STREQ(stripped, c.stripped) << c.name;
        } else {
            EXPECT_EQ(stripped, name.c_str()) << c.name;
        }
        EXPECT_EQ(isDomainOfName(c.name), c.isDomainOfName) << c.name;
    }
    // The domain list splits on spaces as well as colons. isUserDomain compares case-insensitively
    // but needs the whole name, so "co" fails.
    Param domains(QMT_USER_DOMAIN, "CORP lab");
    EXPECT_EQ(isUserDomain("coRP"), 1);
    EXPECT_EQ(isUserDomain("co"), 0);
    EXPECT_EQ(isUserDomain(""), 0);
    EXPECT_EQ(isUserDomain(nullptr), 0);
    EXPECT_EQ(stripDomainName_(static_cast<const char *>(nullptr)), nullptr);
}

// ---- Default entries ------------------------------------------------------------------------

struct BufferCase {
    const char *what;
    const char *list;  // QMT_USER_DOMAIN
    const char *name;
    int len;
    int rc;
    const char *result;
};

TEST(DefaultEntries, OsUserNameAndBuffers) {
    // The length counts the terminating NUL: "alice" needs 6, and at 5 the call fails with
    // QME_BAD_ARGS and leaves an empty string.
    const BufferCase cases[] = {
        {"plain name, exact buffer", "CORP", "alice", 6, 0, "alice"},
        {"plain name, one short", "CORP", "alice", 5, QME_BAD_ARGS, ""},
        {"configured domain stripped", "CORP:lab", "corp\\alice", 6, 0, "alice"},
        {"stripped name one short", "CORP:lab", "corp\\alice", 5, QME_BAD_ARGS, ""},
        {"other domain kept whole", "CORP:lab", "other\\alice", 12, 0, "other\\alice"},
        {"other domain one short", "CORP:lab", "other\\alice", 11, QME_BAD_ARGS, ""},
        {"domain without a list", nullptr, "corp\\alice", 64, QME_BAD_USER, ""},
        {"zero length", "CORP", "alice", 0, QME_BAD_ARGS, nullptr},
    };
    for (const BufferCase &c : cases) {
        Param domains(QMT_USER_DOMAIN, c.list);
        char buf[64];
        // Filling with '#' makes a missing terminator or partial write visible in the string
        // check.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(defGetOSUserName(c.name, buf, c.len), c.rc) << c.what;
        // The zero-length case has no result to check, since nothing can be written into a buffer
        // of length 0.
        if (c.result) {
            EXPECT_STREQ(buf, c.result) << c.what;
        }
    }
}

TEST(DefaultEntries, ClusterNameOfAnOsName) {
    char buf[16];
    // Same length rule: "alice" needs 6 bytes, and on failure the buffer holds "".
    EXPECT_EQ(defGetQMTUserByName("alice", buf, 6), 0);
    EXPECT_STREQ(buf, "alice");
    EXPECT_EQ(defGetQMTUserByName("alice", buf, 5), QME_BAD_ARGS);
    EXPECT_STREQ(buf, "");
}

// uid 0 is "root" on every system; with the execute-domain mode on and QMT_EXECUTE_DOMAIN a
// configured domain, the name carries it.
TEST(DefaultEntries, ClusterNameOfAUid) {
    struct Case {
        const char *what;
        int mode;
        const char *executeDomain;
        int len;
        int rc;
        const char *result;
    } cases[] = {
        {"mode off: no prefix", 0, "CORP", 5, 0, "root"},
        {"mode off: one short", 0, "CORP", 4, QME_BAD_ARGS, ""},
        {"mode on: prefixed", 1, "corp", 10, 0, "corp\\root"},
        {"mode on: one short", 1, "corp", 9, QME_BAD_ARGS, ""},
        {"mode on, domain not configured", 1, "OTHER", 5, 0, "root"},
        {"mode on, no domain set", 1, nullptr, 5, 0, "root"},
    };
    Param domains(QMT_USER_DOMAIN, "CORP:lab");
    for (const Case &c : cases) {
        // Returns the previous mode, which is restored after each case.
        int previous = setExecuteDomainMode(c.mode);
        if (c.executeDomain)
            setenv("QMT_EXECUTE_DOMAIN", c.executeDomain, 1);
        else
            unsetenv("QMT_EXECUTE_DOMAIN");
        char buf[32];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(defGetQMTUser(0, buf, c.len), c.rc) << c.what;
        EXPECT_STREQ(buf, c.result) << c.what;
        setExecuteDomainMode(previous);
    }
    unsetenv("QMT_EXECUTE_DOMAIN");

    char buf[32];
    // A uid without an account gives QME_BAD_USER.
    EXPECT_EQ(defGetQMTUser(static_cast<uid_t>(3999999999u), buf, sizeof buf), QME_BAD_USER);
    // Each call returns the mode in force before it. The loop restored mode 0, so setting 0
    // returns 0. Mode 2 is rejected with QME_BAD_ARGS. Then setting 1 returns 0, and setting 0
    // returns 1.
    EXPECT_EQ(setExecuteDomainMode(0), 0);
    EXPECT_EQ(setExecuteDomainMode(2), QME_BAD_ARGS);
    EXPECT_EQ(setExecuteDomainMode(1), 0);
    EXPECT_EQ(setExecuteDomainMode(0), 1);
}

TEST(DefaultEntries, TraceSaysWhichDomainWasUsed) {
    EXPECT_EQ(
        inChild([] {
            Param domains(QMT_USER_DOMAIN, "CORP");
            setenv("QMT_EXECUTE_DOMAIN", "CORP", 1);  // no effect while the mode is off
            logclass = 0x4;
            LogCapture log("identity_test");
            char buf[32];
            EXPECT_EQ(defGetQMTUser(0, buf, sizeof buf), 0);
            std::string text = log.text();
            EXPECT_NE(text.find("defGetQMTUser QMT_EXECUTE_DOMAIN=not defined"), std::string::npos)
                << text;
            EXPECT_NE(text.find("defGetQMTUser (unix) qmtUserName is root"), std::string::npos)
                << text;
        }),
        0);
}

// A cluster name that maps to root gives uid 0 here; programs run as a user refuse that uid.
TEST(DefaultEntries, OsUidThroughTheDomain) {
    Param domains(QMT_USER_DOMAIN, "CORP");
    struct Case {
        const char *name;
        int rc;
        int uid;
    } cases[] = {{"root", 0, 0},
                 {"CORP\\root", 0, 0},
                 {kNoSuchUser, QME_BAD_USER, -1},
                 {"OTHER\\root", QME_BAD_USER, -1}};
    for (const Case &c : cases) {
        // uid is preset so that the check proves it is overwritten: with 0 on success and with -1
        // on failure.
        int uid = 12345;
        EXPECT_EQ(defGetOSUid(c.name, &uid), c.rc) << c.name;
        EXPECT_EQ(uid, c.uid) << c.name;
    }
}

// ---- The id plug-in file --------------------------------------------------------------------

enum class LibFile { None, Missing, RootFile, Symlink, NotRoot, GroupWritable, OtherWritable };

struct LibCase {
    const char *what;
    LibFile file;
    bool needsRoot;
    int rc;
    const char *warning;  // null when none is expected
};

// Makes QMT_SERVERDIR/libtavid.so as the case asks inside dir.
void makeLibFile(const std::string &dir, LibFile file) {
    // Each case leaves dir holding at most libtavid.so and, for the symlink, real.so; both are
    // unlinked after each case.
    std::string path = dir + "/libtavid.so";
    auto regular = [&](mode_t mode, uid_t owner) {
        std::ofstream(path) << "not a library";
        chmod(path.c_str(), mode);
        if (chown(path.c_str(), owner, 0) != 0) ADD_FAILURE() << "chown";
    };
    switch (file) {
        case LibFile::None:
        case LibFile::Missing:
            break;
        case LibFile::RootFile:
            regular(0644, 0);
            break;
        case LibFile::Symlink:
            std::ofstream(dir + "/real.so") << "x";
            if (symlink((dir + "/real.so").c_str(), path.c_str()) != 0) ADD_FAILURE() << "symlink";
            break;
        case LibFile::NotRoot:
            // The library's owner must not be root: when the test runs as root, an explicit
            // non-root uid is used.
            regular(0644, getuid() == 0 ? 65534 : getuid());
            break;
        case LibFile::GroupWritable:
            regular(0664, 0);
            break;
        case LibFile::OtherWritable:
            regular(0646, 0);
            break;
    }
}

TEST(IdLibrary, FileChecksDecideDefaultsOrFailure) {
    const LibCase cases[] = {
        {"no server directory", LibFile::None, false, 0, nullptr},
        {"no library file", LibFile::Missing, false, 0, nullptr},
        {"root's file that does not load", LibFile::RootFile, true, 0, nullptr},
        {"symbolic link", LibFile::Symlink, false, -1, "must not be a symbolic link"},
        {"not owned by root", LibFile::NotRoot, false, -1, "must be owned by root"},
        {"group-writable", LibFile::GroupWritable, true, -1,
         "must not be writable by group or other"},
        {"other-writable", LibFile::OtherWritable, true, -1,
         "must not be writable by group or other"},
    };
    for (const LibCase &c : cases) {
        // Cases that need a root-owned file are skipped when not running as root, since chown to
        // uid 0 would fail.
        if (c.needsRoot && geteuid() != 0) continue;  // the file cannot be given to root
        char tmpl[] = "/tmp/idlibXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        std::string dir = tmpl;
        makeLibFile(dir, c.file);
        // A child process is used because the id table is set up once per process. Each case must
        // begin with a fresh table.
        int rc = inChild([&] {
            Param serverDir(QMT_SERVERDIR, c.file == LibFile::None ? nullptr : dir.c_str());
            LogCapture log("identity_test");
            char buf[64];
            int first = callGetQMTUser_(buf, sizeof buf);
            int firstErr = qmerrno;
            int uid = 7;
            int second = callGetOSUid_("root", &uid);
            struct passwd *pw = getpwqmtuser_("root");
            std::string text = log.text();
            // When the file checks pass, or there is nothing to load, the default entries answer:
            // root maps to uid 0. When a check fails, every entry and even the cached lookup fail
            // with QME_INTERNAL.
            if (c.rc == 0) {
                EXPECT_EQ(first, 0);
                EXPECT_EQ(second, 0);
                EXPECT_EQ(uid, 0);
                EXPECT_NE(pw, nullptr);
            } else {
                EXPECT_EQ(first, -1);
                EXPECT_EQ(firstErr, QME_INTERNAL);
                EXPECT_EQ(second, -1);
                EXPECT_EQ(pw, nullptr);
                EXPECT_EQ(qmerrno, QME_INTERNAL);
                EXPECT_EQ(getpwqmtuserEnh("root"), nullptr);
            }
            if (c.warning) {
                EXPECT_NE(text.find(std::string("initIdLib: Library ") + dir + "/libtavid.so " +
                                    c.warning),
                          std::string::npos)
                    << text;
            }
        });
        EXPECT_EQ(rc, 0) << c.what;
        unlink((dir + "/libtavid.so").c_str());
        unlink((dir + "/real.so").c_str());
        rmdir(dir.c_str());
    }
}

// ---- Binding a loaded plug-in ---------------------------------------------------------------

int closedHandle = 0;
const char *missingSymbol = nullptr;

int pluginUser(char *buf, int len) {
    snprintf(buf, len, "plugin-user");
    return 0;
}
int pluginByName(const char *, char *, int) {
    return 61;  // a code of the plug-in's own choosing
}
int pluginByUid(uid_t, char *, int) {
    return 0;
}
int pluginOsName(const char *, char *buf, int len) {
    snprintf(buf, len, "root");
    return 0;
}
int pluginOsUid(const char *, int *uid) {
    *uid = 4242;
    return 0;
}

// Any path opens to handle 5, which closeFake should later see if binding fails.
int openFake(const char *) {
    return 5;
}
// Resolves the five entry names to the local plug-ins, except the one named by missingSymbol,
// which resolves to null.
void *symFake(int, const char *symbol) {
    if (missingSymbol && strcmp(symbol, missingSymbol) == 0) return nullptr;
    if (strcmp(symbol, "getQMTUser_") == 0) return reinterpret_cast<void *>(pluginUser);
    if (strcmp(symbol, "getQMTUserByName_") == 0) return reinterpret_cast<void *>(pluginByName);
    if (strcmp(symbol, "getQMTUserByUid_") == 0) return reinterpret_cast<void *>(pluginByUid);
    if (strcmp(symbol, "getOSUserName_") == 0) return reinterpret_cast<void *>(pluginOsName);
    if (strcmp(symbol, "getOSUid_") == 0) return reinterpret_cast<void *>(pluginOsUid);
    return nullptr;
}
void closeFake(int handle) {
    closedHandle = handle;
}

TEST(IdLibrary, PluginEntriesAreBoundOrTheTableFails) {
    char tmpl[] = "/tmp/idlibXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Three runs: all symbols present, then getOSUid_ absent, then getQMTUser_ absent.
    for (const char *missing : {static_cast<const char *>(nullptr), "getOSUid_", "getQMTUser_"}) {
        int rc = inChild([&] {
            Param serverDir(QMT_SERVERDIR, dir.c_str());
            missingSymbol = missing;
            idLibLoader fake{openFake, symFake, closeFake};
            // The fake loader is installed before the first call, since that call builds the table
            // through it.
            setIdLibLoader_(&fake);
            LogCapture log("identity_test");
            char buf[64] = "";
            int uid = 0;
            if (!missing) {
                EXPECT_EQ(callGetQMTUser_(buf, sizeof buf), 0);
                EXPECT_STREQ(buf, "plugin-user");
                EXPECT_EQ(callGetOSUid_("anyone", &uid), 0);
                EXPECT_EQ(uid, 4242);
                // A nonzero plug-in code comes back as -1, with the code itself left in qmerrno.
                EXPECT_EQ(callGetQMTUserByName_("x", buf, sizeof buf), -1);
                EXPECT_EQ(qmerrno, 61);
                EXPECT_EQ(closedHandle, 0);
            } else {
                EXPECT_EQ(callGetQMTUser_(buf, sizeof buf), -1);
                EXPECT_EQ(qmerrno, QME_INTERNAL);
                EXPECT_EQ(callGetQMTUserByUid_(0, buf, sizeof buf), -1);
                // One absent symbol fails every entry, not only the absent one, and the opened
                // handle 5 is closed.
                EXPECT_EQ(closedHandle, 5);
                std::string text = log.text();
                EXPECT_NE(text.find(std::string("initIdLib: Error loading symbol ") + missing +
                                    " from library " + dir + "/libtavid.so"),
                          std::string::npos)
                    << text;
            }
        });
        EXPECT_EQ(rc, 0) << (missing ? missing : "all symbols");
    }
    rmdir(dir.c_str());
}

// ---- Passwd lookups -------------------------------------------------------------------------

TEST(Lookups, PlainLookupMapsThenFinds) {
    EXPECT_EQ(inChild([] {
                  Param domains(QMT_USER_DOMAIN, "CORP");
                  // nPERF_Getpwqmtuser counts getpwqmtuser_ calls, failures included: three calls
                  // add 3.
                  uint32_t before = nPERF_Getpwqmtuser;
                  struct passwd *pw = getpwqmtuser_("CORP\\root");
                  ASSERT_NE(pw, nullptr);
                  EXPECT_EQ(pw->pw_uid, 0u);
                  EXPECT_EQ(getpwqmtuser_(kNoSuchUser), nullptr);
                  EXPECT_EQ(qmerrno, QME_BAD_USER);
                  // Too long for an OS name of 40 bytes: it cannot be mapped.
                  EXPECT_EQ(getpwqmtuser_(std::string(40, 'u').c_str()), nullptr);
                  EXPECT_EQ(qmerrno, QME_INTERNAL);
                  EXPECT_EQ(nPERF_Getpwqmtuser - before, 3u);
                  // The plain form counts nothing.
                  EXPECT_NE(getpwqmtuserPlain_("root"), nullptr);
                  EXPECT_EQ(getpwqmtuserPlain_(kNoSuchUser), nullptr);
                  EXPECT_EQ(qmerrno, QME_BAD_USER);
                  EXPECT_EQ(nPERF_Getpwqmtuser - before, 3u);
              }),
              0);
}

// Each setting in its own child, all children at once: the retries pause a second each.
TEST(Lookups, RetriesFollowTheSetting) {
    struct Case {
        const char *setting;  // QMT_GETPWNAM_RETRY, null for unset
        const char *name;
        uint32_t lookups;
    } cases[] = {
        {"0", kNoSuchUser, 1},     {"2", kNoSuchUser, 3},   {"-1", kNoSuchUser, 4},
        {nullptr, kNoSuchUser, 4}, {"two", kNoSuchUser, 4}, {"5", "root", 1},
    };
    std::vector<pid_t> children;
    for (const Case &c : cases) {
        // All children are forked before any is awaited, so their one-second pauses overlap and
        // the whole test waits about as long as the slowest case.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Param retry(QMT_GETPWNAM_RETRY, c.setting);
            struct passwd *pw = my_getpwnamRetry(c.name, "test");
            bool found = strcmp(c.name, "root") == 0;
            // _exit leaves without the test framework's exit handlers; the result travels only in
            // the exit status.
            _exit((pw != nullptr) == found && nPERF_Getpwqmtuser == c.lookups ? 0 : 1);
        }
        children.push_back(pid);
    }
    // children[i] was forked for cases[i], so the failure message names the right case.
    for (size_t i = 0; i < children.size(); i++) {
        int status = 0;
        waitpid(children[i], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (cases[i].setting ? cases[i].setting : "unset") << " " << cases[i].name;
    }
}

// ---- The user cache -------------------------------------------------------------------------

// Lookups made by one cached call: 1 when served from the cache, 2 when it looked up.
uint32_t lookupsOf(const std::function<void()> &call) {
    // The counter difference is what the call cost: 1 means the cache answered, 2 means the system
    // database was consulted too.
    uint32_t before = nPERF_Getpwqmtuser;
    call();
    return nPERF_Getpwqmtuser - before;
}

TEST(UserCache, PositiveAnswersLastADayNegativeOnesAMinute) {
    EXPECT_EQ(inChild([] {
                  setClockSource_(fakeClock);
                  struct passwd *pw = nullptr;
                  EXPECT_EQ(lookupsOf([&] { pw = getpwqmtuserEnh("root"); }), 2u);
                  ASSERT_NE(pw, nullptr);
                  struct passwd *systemRecord = pw;

                  // One second short of a day (86400 seconds): the positive entry is still valid.
                  // One more second expires it, and the next call looks up again.
                  fakeNow += 86399;
                  EXPECT_EQ(lookupsOf([&] { pw = getpwqmtuserEnh("root"); }), 1u);
                  ASSERT_NE(pw, nullptr);
                  // The cache hands out its own copy. It keeps name, uid and gid, but pw_dir comes
                  // back empty.
                  EXPECT_NE(pw, systemRecord);  // the cached copy
                  EXPECT_STREQ(pw->pw_name, "root");
                  EXPECT_EQ(pw->pw_uid, 0u);
                  EXPECT_EQ(pw->pw_gid, 0u);
                  EXPECT_STREQ(pw->pw_dir, "");
                  fakeNow += 1;
                  EXPECT_EQ(lookupsOf([&] { pw = getpwqmtuserEnh("root"); }), 2u);
                  EXPECT_NE(pw, nullptr);

                  EXPECT_EQ(lookupsOf([&] { pw = getpwqmtuserEnh(kNoSuchUser); }), 2u);
                  EXPECT_EQ(pw, nullptr);
                  EXPECT_EQ(qmerrno, QME_BAD_USER);
                  qmerrno = 0;
                  // Negative answers last 60 seconds: at 59 the cache still answers, at 60 it
                  // looks up again.
                  fakeNow += 59;
                  EXPECT_EQ(lookupsOf([&] { pw = getpwqmtuserEnh(kNoSuchUser); }), 1u);
                  EXPECT_EQ(pw, nullptr);
                  EXPECT_EQ(qmerrno, 0);  // an answer from the cache sets nothing
                  fakeNow += 1;
                  EXPECT_EQ(lookupsOf([&] { pw = getpwqmtuserEnh(kNoSuchUser); }), 2u);
              }),
              0);
}

TEST(UserCache, EntryUpdatesAndTheWholeTable) {
    EXPECT_EQ(inChild([] {
                  setClockSource_(fakeClock);
                  EXPECT_EQ(updateUserCacheEntry(nullptr, nullptr), QME_BAD_ARGS);
                  auto *entry = static_cast<userCacheEntry *>(calloc(1, sizeof(userCacheEntry)));
                  struct passwd pw {};
                  pw.pw_name = const_cast<char *>("someone");
                  pw.pw_uid = 77;
                  pw.pw_gid = 88;
                  // The entry stores a deep copy: its pw_name is a different pointer with the same
                  // text, and the stamp is the fake clock's now.
                  EXPECT_EQ(updateUserCacheEntry(entry, &pw), 0);
                  ASSERT_NE(entry->pw, nullptr);
                  EXPECT_NE(entry->pw->pw_name, pw.pw_name);
                  EXPECT_STREQ(entry->pw->pw_name, "someone");
                  EXPECT_EQ(entry->pw->pw_gid, 88u);
                  EXPECT_EQ(entry->stamp, fakeNow);
                  fakeNow += 5;
                  // A null passwd empties the entry but still restamps it, here 5 seconds later.
                  EXPECT_EQ(updateUserCacheEntry(entry, nullptr), 0);
                  EXPECT_EQ(entry->pw, nullptr);
                  EXPECT_EQ(entry->stamp, fakeNow);
                  freeUserCacheEntry(entry);
                  freeUserCacheEntry(nullptr);

                  // Filled from the passwd database, built twice: root comes from the cache.
                  EXPECT_EQ(initUserTable(), 0);
                  EXPECT_EQ(initUserTable(), 0);
                  struct passwd *cached = nullptr;
                  EXPECT_EQ(lookupsOf([&] { cached = getpwqmtuserEnh("root"); }), 1u);
                  ASSERT_NE(cached, nullptr);
                  EXPECT_EQ(cached->pw_uid, 0u);
              }),
              0);
}

}  // namespace
