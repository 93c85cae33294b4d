// External authentication against the stand-in yauth: the kinds of getAuth and the credential
// it collects, the server child's request lines and verdicts, its replacement after it died,
// the refused requests, and the administrator lookup. The server child and the administrator
// cache are once per process: those tests run in forked children.
#include "base/auth/yauth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/core/qm_log.h"
#include "tests/base/auth/auth_test_support.h"
#include "tests/base/conf/conf_test_support.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/subprocess.h"

namespace {

// The stand-in copied into a directory of its own, readable by every account, with its setting
// file and a log directory every account may write.
class StandIn {
  public:
    // Mode 0755 lets another account, such as the server child running as nobody, reach and run
    // the copy; chmod after mkdir sets 0777 regardless of the umask.
    explicit StandIn(const std::string &setting) {
        chmod(dir_.path().c_str(), 0755);
        std::filesystem::copy_file(YAUTH_STANDIN, dir_.file("yauth"));
        chmod(dir_.file("yauth").c_str(), 0755);
        mkdir(dir_.file("logs").c_str(), 0777);
        chmod(dir_.file("logs").c_str(), 0777);
        dir_.write("yauth.setting", setting + "\nlog " + requests() + "\n", 0644);
    }
    const std::string &dir() const { return dir_.path(); }
    std::string requests() const { return dir_.file("logs/requests"); }

  private:
    ScratchDir dir_;
};

sockaddr_storage ipv4(const char *addr, int port) {
    sockaddr_storage ss{};
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    // The port is stored in network byte order, and the address text is parsed into sin_addr.
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &in->sin_addr);
    return ss;
}

// The struct starts zeroed and strncpy copies at most size-1 characters, so userName stays
// terminated; cred points at the caller's string and is not to be freed.
qmtAuth block(int uid, const char *user, const char *cred) {
    qmtAuth a{};
    a.uid = uid;
    a.gid = 20;
    strncpy(a.userName, user, sizeof a.userName - 1);
    a.credLen = static_cast<int>(strlen(cred));
    a.cred = const_cast<char *>(cred);
    return a;
}

TEST(GetAuth, KindFollowsQmtAuthAndYauthOutputIsTheCredential) {
    struct Case {
        const char *method;
        const char *setting;
        int rc;
        int err;
        int kind;
        const char *cred;  // null: none
    } cases[] = {
        {nullptr, "", 0, 0, QM_AUTH_PLAIN, nullptr},
        {"ident", "", 0, 0, QM_AUTH_IDENT, nullptr},
        {"kerberos", "", 0, 0, QM_AUTH_PLAIN, nullptr},
        {"yauth", "output abc", 0, 0, QM_AUTH_YAUTH, "abc"},
        {"yauth", "", 0, 0, QM_AUTH_YAUTH, "default"},
        {"yauth", "silent", -1, QME_EAUTH, QM_AUTH_YAUTH, nullptr},
        {"yauth", "exit-after 0", -1, QME_EAUTH, QM_AUTH_YAUTH, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method ? c.method : "unset") + " / " + c.setting);
        StandIn standIn(c.setting);
        Param serverDir(genParams_, QMT_SERVERDIR, standIn.dir().c_str());
        Param method(genParams_, QMT_AUTH, c.method);
        qmtAuth auth{};
        // qmerrno is cleared so a value left by an earlier case cannot satisfy the check.
        qmerrno = 0;
        EXPECT_EQ(c.rc, getAuth(&auth, "hostA"));
        if (c.rc < 0) {
            EXPECT_EQ(c.err, qmerrno);
        }
        EXPECT_EQ(c.kind, auth.kind);
        EXPECT_EQ(static_cast<int>(getuid()), auth.uid);
        EXPECT_EQ(static_cast<int>(getgid()), auth.gid);
        EXPECT_NE('\0', auth.userName[0]);
        std::string expect = !c.cred ? ""
                             : strcmp(c.cred, "default") == 0
                                 ? "yauth-" + std::to_string(getuid()) + "-hostA"
                                 : c.cred;
        ASSERT_EQ(static_cast<int>(expect.size()), auth.credLen);
        if (c.cred) {
            ASSERT_NE(nullptr, auth.cred);
            EXPECT_EQ(expect, std::string(auth.cred, static_cast<size_t>(auth.credLen)));
            // The credential carries a NUL right after its credLen bytes.
            EXPECT_EQ('\0', auth.cred[auth.credLen]);
        } else {
            EXPECT_EQ(nullptr, auth.cred);
        }
        // When there is no credential, cred is null, and free does nothing.
        free(auth.cred);
    }
}

TEST(GetAuth, PathCutShortIsNotRun) {
    // A 5000-character directory makes the program path too long, and getAuth fails without
    // running anything.
    std::string longDir(5000, 'd');
    Param serverDir(genParams_, QMT_SERVERDIR, longDir.c_str());
    Param method(genParams_, QMT_AUTH, "yauth");
    qmtAuth auth{};
    EXPECT_EQ(-1, getAuth(&auth, "hostA"));
    EXPECT_EQ(QME_EAUTH, qmerrno);
    EXPECT_EQ(nullptr, auth.cred);
}

// Runs body in a child with the stand-in as QMT_SERVERDIR's yauth, QMT_AUTH "yauth" and the
// server child running as nobody (as the caller itself when not root).
template <class F>
int inServerChild(const StandIn &standIn, F body) {
    return runChecksInChild([&] {
        Param serverDir(genParams_, QMT_SERVERDIR, standIn.dir().c_str());
        Param method(genParams_, QMT_AUTH, "yauth");
        // Only root can run the child as another account; otherwise the caller's own name is used.
        const char *account = getuid() == 0 ? "nobody" : getpwuid(getuid())->pw_name;
        Param user(sudoParams_, QMT_YAUTH_USER, account);
        body();
    });
}

TEST(VerifyYauth, RequestLinesAndVerdicts) {
    StandIn standIn("");
    EXPECT_EQ(0, inServerChild(standIn, [&] {
                  Param domains(genParams_, QMT_USER_DOMAIN, "CORP");
                  setYauthClientEnv_("user");
                  setYauthServerEnv_("ldm");
                  setYauthAuxDataEnv_(nullptr);
                  unsetenv("QMT_YAUTH_AUX_STATUS");
                  LogCapture log;
                  sockaddr_storage from = ipv4("10.1.2.3", 4321);
                  // The expected request line shows "john|smith": the domain prefix is gone and
                  // the space became '|'.
                  qmtAuth good = block(1001, "CORP\\john smith", "yauth-1001-hostA");
                  EXPECT_EQ(0, verifyYauth(&good, &from));
                  qmtAuth bad = block(1001, "alice", "yauth-1002-hostA");
                  EXPECT_EQ(-1, verifyYauth(&bad, &from));
                  // A peer address that has no text leaves the field empty.
                  sockaddr_storage unix{};
                  unix.ss_family = AF_UNIX;
                  qmtAuth empty = block(7, "bob", "");
                  EXPECT_EQ(-1, verifyYauth(&empty, &unix));
                  // All three requests went through the single server child that was started.
                  EXPECT_EQ(1, log.count("yauth server created with FD"));
              }));
    EXPECT_EQ(
        "1001 20 john|smith 10.1.2.3 4321 16 user ldm  NULL\n"
        "1001 20 alice 10.1.2.3 4321 16 user ldm  NULL\n"
        "7 20 bob  -1 0 user ldm  NULL\n",
        readFile(standIn.requests()));
}

TEST(VerifyYauth, DeadChildIsReplaced) {
    StandIn standIn("exit-after 1");
    EXPECT_EQ(0, inServerChild(standIn, [&] {
                  LogCapture log;
                  sockaddr_storage from = ipv4("127.0.0.1", 1);
                  qmtAuth good = block(5, "carol", "yauth-5-x");
                  EXPECT_EQ(0, verifyYauth(&good, &from));
                  // The stand-in closes its output before it logs that it ends.
                  for (int i = 0;
                       i < 20000 && readFile(standIn.requests()).find("exit") == std::string::npos;
                       ++i)
                      usleep(1000);
                  EXPECT_EQ(0, verifyYauth(&good, &from));
                  // A second server child was started, and one "areValidPipes" message shows that
                  // the dead one was detected.
                  EXPECT_EQ(2, log.count("yauth server created with FD"));
                  EXPECT_EQ(1, log.count("areValidPipes"));
              }));
}

TEST(VerifyYauth, RefusedWithoutAChild) {
    StandIn standIn("");
    EXPECT_EQ(0, inServerChild(standIn, [&] {
                  sockaddr_storage from = ipv4("127.0.0.1", 1);
                  LogCapture log;
                  // A newline in the user name would start a second request line, so it is
                  // refused.
                  qmtAuth newline = block(5, "eve\n1 1 root", "yauth-5-x");
                  EXPECT_EQ(-1, verifyYauth(&newline, &from));
                  // Aux data of 300 characters and aux data containing a tab are both refused.
                  std::string big(300, 'a');
                  setYauthAuxDataEnv_(big.c_str());
                  qmtAuth good = block(5, "carol", "yauth-5-x");
                  EXPECT_EQ(-1, verifyYauth(&good, &from));
                  setYauthAuxDataEnv_("tab\there");
                  EXPECT_EQ(-1, verifyYauth(&good, &from));
                  unsetenv("QMT_YAUTH_AUX_DATA");
                  {
                      // With a method other than yauth, verification is refused.
                      Param method(genParams_, QMT_AUTH, "ident");
                      EXPECT_EQ(-1, verifyYauth(&good, &from));
                  }
                  {
                      // No account to run as: the ldm cannot name an administrator.
                      Param user(sudoParams_, QMT_YAUTH_USER, nullptr);
                      EXPECT_EQ(-1, verifyYauth(&good, &from));
                  }
                  EXPECT_EQ(0, log.count("yauth server created"));
              }));
    EXPECT_FALSE(std::filesystem::exists(standIn.requests()));
}

// Counts every call into the fake source, to show when the result is served from the cache.
int sourceCalls = 0;
char admin0[] = "zz_no_such_user_zz";
char admin1[] = "nobody";
// The first name is not expected to resolve to an account, so lookup has to move on to "nobody".
char *adminList[] = {admin0, admin1};
const char *fakeClusterName() {
    ++sourceCalls;
    return "c1";
}
int fakeAdmins(const char *, int *n, char ***admins, const char **manager) {
    ++sourceCalls;
    *n = 2;
    *admins = adminList;
    *manager = "root";
    return 0;
}
// No administrators are returned, which makes the lookup fall back to the manager name.
int noAdmins(const char *, int *n, char ***admins, const char **manager) {
    *n = 0;
    *admins = nullptr;
    *manager = "daemon";
    return 0;
}

TEST(GetQMTAdmin, FirstResolvableAdministratorIsKept) {
    EXPECT_EQ(0, runChecksInChild([] {
                  qmtAdminSource fake{fakeClusterName, fakeAdmins};
                  setQmtAdminSource_(&fake);
                  char *name = getQMTAdmin();
                  ASSERT_NE(nullptr, name);
                  EXPECT_STREQ("nobody", name);
                  // Two calls: one for the cluster name and one for the administrator list.
                  EXPECT_EQ(2, sourceCalls);
                  EXPECT_STREQ("nobody", getQMTAdmin());
                  // The second lookup returns the kept name without calling the source again.
                  EXPECT_EQ(2, sourceCalls);
              }));
    EXPECT_EQ(0, runChecksInChild([] {
                  qmtAdminSource manager{fakeClusterName, noAdmins};
                  setQmtAdminSource_(&manager);
                  char *name = getQMTAdmin();
                  ASSERT_NE(nullptr, name);
                  // With an empty list, the manager name is returned.
                  EXPECT_STREQ("daemon", name);
              }));
    EXPECT_EQ(0, runChecksInChild([] {
                  setQmtAdminSource_(nullptr);
                  // With no source set, there is no administrator to return.
                  EXPECT_EQ(nullptr, getQMTAdmin());
              }));
}

}  // namespace
