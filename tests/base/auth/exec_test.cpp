// Running external programs: output collection and its limits, the abort rule, the child's
// identity, descriptors and environment, the refusals, and the ysub, yexec and ygroup runners.
#include "base/auth/exec.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "tests/base/auth/auth_test_support.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/subprocess.h"

namespace {

// Gives an empty name when the real uid has no passwd entry.
std::string ownName() {
    struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

// Runs "/bin/sh -c script" as user through getEData; the result, with the output in *text.
int runShell(const std::string &user, const std::string &script, std::string *text,
             int *err = nullptr) {
    // getEData takes a char* argv, so the literals are copied into mutable strings that stay alive
    // for the call.
    std::string sh = "/bin/sh", c = "-c", body = script;
    char *argv[] = {sh.data(), c.data(), body.data(), nullptr};
    // len starts at -1 so the checks below can tell whether getEData wrote it.
    progOutput out{-1, nullptr};
    // qmerrno is cleared so that *err reports only this call's error.
    qmerrno = 0;
    int rc = getEData(&out, argv, user.c_str(), 0);
    if (err) *err = qmerrno;
    if (text) *text = out.data ? std::string(out.data, static_cast<size_t>(out.len)) : "";
    // Invariants of every result: returned data is NUL-terminated at len, and no data means len is
    // 0.
    if (out.data) {
        EXPECT_EQ('\0', out.data[out.len]);
    }
    if (!out.data) {
        EXPECT_EQ(0, out.len);
    }
    free(out.data);
    return rc;
}

// No child of this process is left unreaped.
void expectNoChildren() {
    // errno is cleared so the ECHILD seen afterwards comes from this waitpid.
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

// The abort rule: with QMB_SUB_ABORT_VALUE set, an exit status equal to it, or a death by signal,
// gives -1 and discards the output. Without it, the output is kept whatever the exit. For example,
// "printf out; exit 3" with value "3" gives -1 and length 0, but with the value unset gives 0 and
// length 3.
TEST(GetEData, CollectsOutputAndAppliesTheAbortRule) {
    struct Case {
        const char *script;
        const char *abortValue;  // QMB_SUB_ABORT_VALUE, null for unset
        int rc;
        size_t len;
    } cases[] = {
        {"printf abc", nullptr, 0, 3},
        {"true", nullptr, 0, 0},
        {"head -c 8192 /dev/zero | tr '\\0' x", nullptr, 0, 8192},
        {"head -c 20000 /dev/zero | tr '\\0' y", nullptr, 0, 20000},
        {"printf out; exit 3", "3", -1, 0},
        {"printf out; exit 0", "3", 0, 3},
        {"printf out; exit 3", nullptr, 0, 3},
        {"printf out; kill -9 $$", "7", -1, 0},
        {"printf out; kill -9 $$", nullptr, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        if (c.abortValue)
            setenv("QMB_SUB_ABORT_VALUE", c.abortValue, 1);
        else
            unsetenv("QMB_SUB_ABORT_VALUE");
        std::string text;
        EXPECT_EQ(c.rc, runShell(ownName(), c.script, &text));
        EXPECT_EQ(c.len, text.size());
        // Only the 8192-byte case is compared byte for byte; the others check length.
        if (c.len == 8192) {
            EXPECT_EQ(std::string(8192, 'x'), text);
        }
    }
    unsetenv("QMB_SUB_ABORT_VALUE");
    expectNoChildren();
}

TEST(GetEData, BoundsTheWaitAndTheOutputAndReapsTheChild) {
    // Both setters return the previous limit, which is restored at the end. The limits are set low
    // so that a 30-second sleep times out and 5000 bytes of output exceed the bound.
    int oldTime = setExecTimeLimit_(300);
    int oldSize = setExecOutputLimit_(1000);
    struct Case {
        const char *script;
        int err;
    } cases[] = {
        {"exec sleep 30", QME_TIME_OUT},
        {"printf early; exec >&-; exec sleep 30", QME_TIME_OUT},
        {"head -c 5000 /dev/zero", QME_NO_MEM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        int err = 0;
        std::string text;
        EXPECT_EQ(-1, runShell(ownName(), c.script, &text, &err));
        EXPECT_EQ(c.err, err);
        EXPECT_EQ("", text);
    }
    setExecTimeLimit_(oldTime);
    setExecOutputLimit_(oldSize);
    // The child must be reaped after a time-out or an overflow too.
    expectNoChildren();
}

TEST(GetEData, RefusesBeforeRunning) {
    ScratchDir dir;
    std::string marker = dir.file("ran");
    std::string script = "touch " + marker;
    // With CORP as a user domain, "CORP\\root" maps to uid 0, which is refused with
    // QME_ROOT_DENIED before anything runs.
    Param domains(genParams_, QMT_USER_DOMAIN, "CORP");

    // A name that maps to uid 0 without being the caller's own.
    int err = 0;
    EXPECT_EQ(-1, runShell("CORP\\root", script, nullptr, &err));
    EXPECT_EQ(QME_ROOT_DENIED, err);
    EXPECT_EQ(-1, runShell("zz_no_such_user_zz", script, nullptr, &err));
    EXPECT_EQ(QME_BAD_USER, err);

    // A bare name would be searched on PATH: refused while root.
    std::string bare = "sh", c = "-c";
    char *argv[] = {bare.data(), c.data(), script.data(), nullptr};
    progOutput out{};
    qmerrno = 0;
    int rc = getEData(&out, argv, ownName().c_str(), 0);
    // As root a bare "sh" is refused. Otherwise it runs, and its marker is removed so that the
    // check below holds on both paths.
    if (getuid() == 0) {
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(QME_BAD_ARGS, qmerrno);
    } else {
        EXPECT_EQ(0, rc);
        unlink(marker.c_str());
    }
    EXPECT_NE(0, access(marker.c_str(), F_OK));

    // The user switch knows its three modes only.
    EXPECT_EQ(-1, qmtSetXUid(0, getuid(), getuid(), 0, setgid));
    EXPECT_EQ(0, qmtSetXUid(0, getuid(), getuid(), 0, setuid));
    EXPECT_EQ(0, qmtSetXUid(0, getuid(), geteuid(), 0, setreuid));
}

// A child whose switch to another account fails never runs the program: the caller here is not
// root (it becomes nobody first when it is), so the switch to daemon's account must fail.
TEST(GetEData, FailedSwitchMeansNoExec) {
    ScratchDir dir;
    // Mode 0777 lets the child, possibly running as nobody, create the marker if the program ever
    // ran.
    chmod(dir.path().c_str(), 0777);
    std::string marker = dir.file("ran");
    struct passwd *nobody = getpwnam("nobody");
    if (!nobody || !getpwnam("daemon")) GTEST_SKIP() << "needs the accounts nobody and daemon";
    // Looked up again because the getpwnam("daemon") call may reuse the static record the first
    // call returned.
    nobody = getpwnam("nobody");
    uid_t nobodyUid = nobody->pw_uid;
    gid_t nobodyGid = nobody->pw_gid;
    EXPECT_EQ(0, runChecksInChild([&] {
                  if (getuid() == 0) {
                      // Group and supplementary groups are dropped before the uid, since after
                      // setuid the process could no longer change them.
                      ASSERT_EQ(0, setgid(nobodyGid));
                      ASSERT_EQ(0, setgroups(0, nullptr));
                      ASSERT_EQ(0, setuid(nobodyUid));
                  }
                  std::string text;
                  // getEData still returns 0, but with no output: the program never ran.
                  EXPECT_EQ(0, runShell("daemon", "touch " + marker + "; echo ran", &text));
                  EXPECT_EQ("", text);
              }));
    EXPECT_NE(0, access(marker.c_str(), F_OK));
}

TEST(GetEData, ChildBecomesTheAccountWithCleanDescriptorsAndEnvironment) {
    if (getuid() != 0) GTEST_SKIP() << "switching to another account needs root";
    struct passwd *pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "needs the account nobody";
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    // What the account's groups should be, from the group database.
    int n = 64;
    std::vector<gid_t> groups(64);
    ASSERT_GE(getgrouplist("nobody", gid, groups.data(), &n), 0);
    groups.resize(static_cast<size_t>(n));
    // Sorted to match the sort -n the script applies to `id -G`.
    std::sort(groups.begin(), groups.end());
    std::string expectGroups;
    for (gid_t g : groups) expectGroups += std::to_string(g) + " ";

    // Descriptor 57 lacks close-on-exec, so the child must close it itself for the script to print
    // "closed".
    int leaked = dup2(2, 57);  // open without close-on-exec, as an inherited descriptor would be
    ASSERT_EQ(57, leaked);
    setenv("ZZ_CALLER_SECRET", "x", 1);
    // Expected after the run: ZZ_CALLER_SECRET is gone, QMT_YAUTH_CLIENT keeps "user", and USER
    // and HOME come from the account.
    setenv("QMT_YAUTH_CLIENT", "user", 1);
    std::string text;
    int rc = runShell("nobody",
                      "echo $(id -u) $(id -g) $(id -ru) $(id -rg);"
                      "id -G | tr ' ' '\\n' | sort -n | tr '\\n' ' '; echo;"
                      "if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi;"
                      "echo ${ZZ_CALLER_SECRET:-unset} ${QMT_YAUTH_CLIENT:-unset} $USER $HOME",
                      &text);
    close(57);
    unsetenv("ZZ_CALLER_SECRET");
    unsetenv("QMT_YAUTH_CLIENT");
    EXPECT_EQ(0, rc);
    // For uid 65534 and gid 65534 the first line is "65534 65534 65534 65534": effective and real
    // ids both match the account.
    std::string ids = std::to_string(uid) + " " + std::to_string(gid) + " ";
    EXPECT_EQ(ids + ids.substr(0, ids.size() - 1) + "\n" + expectGroups +
                  "\nclosed\nunset user nobody " + pw->pw_dir + "\n",
              text);
}

TEST(Runners, YsubYexecAndYgroup) {
    ScratchDir dir;
    chmod(dir.path().c_str(), 0777);
    // The fake ysub prints its arguments, so the output shows what runYsub passed: nothing for a
    // null directory, "-r" for a given one.
    dir.write("ysub", "#!/bin/sh\nprintf 'args=%s' \"$*\"\n", 0755);
    // ygroup prints "$1+$2", so "a b+c" shows the first argument arrived whole, space included.
    dir.write("ygroup", "#!/bin/sh\nprintf '%s+%s' \"$1\" \"$2\"\n", 0755);
    std::string got = dir.file("got");
    // yexec writes its arguments, a colon, then its stdin into got. "-r:hello" therefore shows
    // that 7 and 5 are not passed as arguments and that "hello" arrives on stdin.
    dir.write("yexec", "#!/bin/sh\nprintf '%s:' \"$*\" > " + got + "; cat >> " + got + "\n", 0755);
    Param serverDir(genParams_, QMT_SERVERDIR, dir.path().c_str());

    progOutput out{};
    EXPECT_EQ(0, runYsub(&out, nullptr));
    EXPECT_STREQ("args=", out.data);
    free(out.data);
    EXPECT_EQ(0, runYsub(&out, dir.path().c_str()));
    EXPECT_STREQ("args=-r", out.data);
    free(out.data);
    EXPECT_EQ(-1, runMYsub_(&out, nullptr));  // no mysub in the directory
    EXPECT_EQ(QME_YSUB_FILE, qmerrno);
    if (getuid() == 0) {
        // As root, the empty directory leaves a bare name, and runYsub refuses it with -2.
        EXPECT_EQ(-2, runYsub(&out, ""));
    }  // a bare name is not run as root
    std::string longDir(5000, 'd');
    // A 5000-byte directory cannot form a program path and fails with QME_YSUB_FILE.
    EXPECT_EQ(-1, runYsub(&out, longDir.c_str()));
    EXPECT_EQ(QME_YSUB_FILE, qmerrno);

    char *text = runYgroup("a b", "c", nullptr);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("a b+c", text);
    free(text);
    if (getuid() == 0) {
        // With QMB_MANAGERID set to 0 while root, runYgroup returns null.
        setenv("QMB_MANAGERID", "0", 1);
        EXPECT_EQ(nullptr, runYgroup("a", "b", nullptr));
        unsetenv("QMB_MANAGERID");
    }
    {
        Param missing(genParams_, QMT_SERVERDIR, "/nonexistent");
        char *err = nullptr;
        EXPECT_EQ(nullptr, runYgroup("a", "b", &err));
        ASSERT_NE(nullptr, err);
        EXPECT_STREQ("Checking file /nonexistent/ygroup, No such file or directory", err);
        free(err);
    }

    // yexec runs only as the configured account, never as one the environment names.
    setenv("QMTUSER", "nobody", 1);
    // No yexec account is configured yet, so QMTUSER alone must not let it run; the absent got
    // file proves nothing was executed.
    EXPECT_EQ(-1, runYexec("-x", 7, 5, "hello", nullptr));
    unsetenv("QMTUSER");
    EXPECT_NE(0, access(got.c_str(), F_OK));
    // As root the runner gets an account other than root's; otherwise it is the caller's own,
    // since switching needs root.
    Param account(sudoParams_, QMT_YEXEC_USER, getuid() == 0 ? "nobody" : ownName().c_str());
    EXPECT_EQ(0, runYexec("-r", 7, 5, "hello", dir.path().c_str()));
    EXPECT_EQ("-r:hello", readFile(got));
    expectNoChildren();
}

}  // namespace
