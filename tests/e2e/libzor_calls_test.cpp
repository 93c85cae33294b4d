// Every allocation, container, host, query and administration call of the
// kernel client library against the real kernel daemon: a stand-in ldm
// serving three hosts on their own loopback addresses, a stand-in rxm per
// host, and the stand-in security plug-in. Each call has a success and, where
// the daemon checks rights or ids, a refusal; logon has its bad password,
// credential round trip and renewal.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shared/libzor/zor_calls.h"
#include "shared/libzor/zor_internal.h"
#include "shared/rt/zor_error.h"
#include "tests/shared/log_capture.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_conf.h"
#include "tests/support/e2e_logon.h"
#include "tests/support/text.h"

namespace {

// Fills a zeroed 256-byte buffer but lets gethostname write at most 255 bytes, so the name stays
// NUL-terminated even when it is cut short. The result names this host in the ldm host list and is
// compared against the master name the daemon reports.
std::string thisHost() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// Returns the name of the real user running the test, or "root" when the user has no passwd entry.
// consumerTrees puts this name in as the execution user of "apps".
std::string osUser() {
    const passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "root";
}

// A password-file line of the stand-in plug-in.
std::string passwdLine(const std::string &user, const std::string &salt,
                       const std::string &password) {
    // Hashes "salt:password" with SHA-256 and writes the 32-byte digest as 64 lowercase hex
    // digits. For eve, salt s3 and password eve-pw, the hashed text is "s3:eve-pw" and the line
    // returned is "eve:s3:<hex>\n".
    unsigned char d[SHA256_DIGEST_LENGTH];
    std::string salted = salt + ":" + password;
    SHA256(reinterpret_cast<const unsigned char *>(salted.data()), salted.size(), d);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Each byte becomes two hex digits, high nibble first; a byte 0xa7 gives "a" and then "7".
    for (unsigned char b : d) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return user + ":" + salt + ":" + hex + "\n";
}

// Consumer "apps" whose user is bob and whose work runs as this process's
// user, and "spare"; the tree gives apps the hosts of group G1 (all hosts).
std::string consumerTrees() {
    // Built on each call because it splices in osUser(). Both consumers sit in tree T1 over group
    // G1 with one share each, so "apps" can be given slots on every host of that group.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<DistributionPolicyConfiguration "
           "xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
           "  <Version>1.2</Version>\n"
           "  <ClusterAdmin>Admin</ClusterAdmin>\n"
           "  <ConsumerHierarchy>\n"
           "    <Consumer ConsumerName=\"apps\"><ConsumerProperties><User>bob</User>"
           "<ExecutionUser>" +
           osUser() +
           "</ExecutionUser></ConsumerProperties></Consumer>\n"
           "    <Consumer ConsumerName=\"spare\"/>\n"
           "  </ConsumerHierarchy>\n"
           "  <DistributionTree DistributionTreeName=\"T1\">\n"
           "    <ResourceGroupName>G1</ResourceGroupName>\n"
           "    <Consumer ConsumerName=\"apps\"><DistributionPolicies><SharingPolicy><Shares>1"
           "</Shares></SharingPolicy></DistributionPolicies></Consumer>\n"
           "    <Consumer ConsumerName=\"spare\"><DistributionPolicies><SharingPolicy><Shares>1"
           "</Shares></SharingPolicy></DistributionPolicies></Consumer>\n"
           "  </DistributionTree>\n"
           "</DistributionPolicyConfiguration>\n";
}

// What the callbacks of this process's registered connections saw.
struct Seen {
    // One mutex guards all three containers. The callbacks add to them on the library's side while
    // the test reads them through the accessors below.
    std::mutex mutex;
    std::map<std::string, std::map<std::string, int>> granted;  // allocation -> host -> slots
    std::map<std::string, std::vector<int>> states;             // container -> states in order
    std::vector<std::string> lines;                             // every callback, in order
    // Called at the start of each test and before each daemon restart, so later checks see only
    // what arrived after that point.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        granted.clear();
        states.clear();
        lines.clear();
    }
    void add(const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    // Returns a copy. operator[] inserts an empty map for an id not seen yet, so an unknown id
    // reads as no hosts and a total of 0.
    std::map<std::string, int> hostsOf(const std::string &id) {
        std::lock_guard<std::mutex> lock(mutex);
        return granted[id];
    }
    // Also a copy, in arrival order; waitState looks only at its last element.
    std::vector<int> statesOf(const std::string &id) {
        std::lock_guard<std::mutex> lock(mutex);
        return states[id];
    }
};
// Global because the callbacks are lambdas without captures, so this is the only way they can
// reach the record. It outlives every test, which is why SetUp clears it.
Seen seen;

// Every callback records a line and returns 0. Allocation grants and container states also go into
// their keyed maps, under the same lock as the line, so the map and the line list stay in step.
zorCallbacks recording() {
    zorCallbacks cb{};
    // Adds the slots of each granted host to what is already recorded. Two replies that each grant
    // hostb 1 slot leave hostb at 2. A null allocation id is filed under "".
    cb.allocReply = [](zor_allocreply_t *r) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        for (int i = 0; i < r->count; i++)
            seen.granted[r->allocId ? r->allocId : ""][r->hosts[i].host] += r->hosts[i].slots;
        seen.lines.push_back(cat("alloc ", r->allocId ? r->allocId : ""));
        return 0;
    };
    // Appends each state in the order it arrives, so one container's history reads in order, such
    // as 2 and then 4 for RUN and then FINISH.
    cb.containerStateChg = [](zor_containerstatechg_t *c) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.states[c->containerId ? c->containerId : ""].push_back(c->state);
        seen.lines.push_back(
            cat("container ", c->containerId ? c->containerId : "", " ", c->state));
        return 0;
    };
    cb.hostStateChange = [](zor_hoststatechange_t *h) {
        seen.add(cat("host ", h->host ? h->host : "", " ", h->state));
        return 0;
    };
    cb.reclaim = [](zor_reclaim_t *) {
        seen.add("reclaim");
        return 0;
    };
    cb.connectionLost = [](char *) {
        seen.add("lost");
        return 0;
    };
    cb.recoverDone = [](char *) {
        seen.add("recovered");
        return 0;
    };
    // The line starts with "failed", which is what the restart waits in the tests look for with a
    // prefix match.
    cb.recoverFailed = [](char *, int code) {
        seen.add(cat("failed ", code));
        return 0;
    };
    return cb;
}
// One callback table shared by every registration. registerAs passes its address to the library,
// so it is a global that lives as long as any connection.
zorCallbacks kCallbacks = recording();

// 0 for a call that succeeded (a count counts as success), else its zor_errno.
int code(int rc) {
    // Turns a return value into 0 or an error code. zor_locate returning 3 gives 0; any negative
    // return gives zor_errno, which runTable sets to -7 beforehand.
    return rc < 0 ? zor_errno : 0;
}

using ConnPtr = std::unique_ptr<zorConn, decltype(&zor_close)>;

// A connection of the library to the daemon, logged on as `user` when given.
struct Session {
    // Closes the connection with zor_close when the Session is destroyed. The "gone" session in
    // AllocationContainerAndHostCalls uses this to disconnect a registered client at the end of
    // its block.
    ConnPtr conn{nullptr, zor_close};
    int logon = -1;  // zor_logon's error, 0 when logged on
    Session(int port, const std::string &user = "", const std::string &password = "") {
        // calloc leaves every field of the configuration zero or null except the master address,
        // port and two timeouts set below. The configuration is passed to zor_open2 and is not
        // freed here.
        auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
        // The daemon is reached on the IPv4 loopback address at the port the cluster reports.
        conf->masterList = strdup("127.0.0.1");
        conf->port = port;
        conf->connTimeout = 10;
        conf->readTimeout = 30;
        conn.reset(zor_open2(conf));
        // Logs on only when a user name is given. `Session anonymous(port())` therefore stays with
        // logon == -1, which the "caller not logged on" row relies on.
        if (conn && !user.empty())
            logon = code(zor_logon(conn.get(), user.c_str(), password.c_str(), nullptr));
    }
    zorConn *get() const { return conn.get(); }
    // Registers with the recording callbacks; 0 or the error.
    int registerAs(const std::string &name) {
        // Registers this connection under `name` with the shared recording callbacks. The
        // allocation and container lists returned at registration are freed straight away, because
        // the tests follow grants and states through the callbacks instead.
        zor_registerreq_t req{};
        req.name = const_cast<char *>(name.c_str());
        req.description = const_cast<char *>("library calls");
        req.callbacks = &kCallbacks;
        zor_allocation_info_reply_t allocs{};
        zor_container_info_reply_t containers{};
        int rc = code(zor_register(get(), &req, &allocs, &containers));
        zor_free_allocation_info_reply(&allocs);
        zor_free_container_info_reply(&containers);
        return rc;
    }
    // Asks for min..max slots of group G1 for `consumer`; 0 with the new
    // id in *id, or the error.
    int allocate(const char *consumer, int min, int max, std::string *id) {
        // Asks for between min and max slots in resource group G1 with an empty resource
        // requirement.
        zor_allocreq_t req{};
        req.consumer = const_cast<char *>(consumer);
        req.resourceGroup = const_cast<char *>("G1");
        req.resreq = const_cast<char *>("");
        req.min = min;
        req.max = max;
        char *out = nullptr;
        int rc = code(zor_allocreq(get(), &req, &out));
        free(req.name);  // the empty name given in place of none
        // The id is written only when the library returned one. A refused call therefore leaves
        // *id as it was, which is how `refused` stays empty in AllocationContainerAndHostCalls.
        if (out) *id = out;
        free(out);
        return rc;
    }
    // Starts `command` on `host` for the allocation; 0 with the new id in
    // *id, or the error (118 when queued in a chunk).
    int start(const std::string &alloc, const std::string &host, const char *command,
              std::string *id) {
        // The container spec comes from the library and is freed with the library's own free call
        // after the start request, whether or not the request succeeded.
        zor_container_spec_t *spec = zor_create_containerSpec();
        spec->command = strdup(command);
        zor_container_start_req_t req{};
        req.allocId = const_cast<char *>(alloc.c_str());
        req.host = const_cast<char *>(host.c_str());
        // Every container started through this helper gets the name "1".
        req.name = const_cast<char *>("1");
        req.spec = spec;
        char *out = nullptr;
        int rc = code(zor_startcontainer(get(), &req, &out));
        zor_free_containerSpec(spec);
        if (out) *id = out;
        free(out);
        return rc;
    }
};

// Adds a user to the daemon's users, who then logs on with `password`; 0 or the error.
int addUser(Session &admin, const char *name, std::string password) {
    // `password` is a by-value copy, so its buffer stays writable and alive until zor_useradd
    // returns.
    zor_user_t u{const_cast<char *>(name), password.data(), nullptr, nullptr, nullptr};
    return code(zor_useradd(admin.get(), &u));
}

// One call of a table: what it is, the call (0 or its error), the code expected.
struct Call {
    const char *what;
    std::function<int()> call;
    int expected;
};

// Runs the rows in order and keeps going after a row fails, because EXPECT_EQ does not stop the
// test. Later rows often depend on earlier ones, such as a removal following the add it undoes.
void runTable(const std::vector<Call> &calls) {
    for (const Call &c : calls) {
        // Puts the row's label in the report of any failure inside that row.
        SCOPED_TRACE(c.what);
        // Resets zor_errno before each call, so a code left over from the previous row cannot
        // match the expected value by chance. A call that fails without setting zor_errno reports
        // -7.
        zor_errno = -7;
        EXPECT_EQ(c.call(), c.expected);
    }
}

// Each test gets a fresh cluster: an ldm serving three hosts, one rxm per host, and zorkd, all
// started in SetUp.
class LibzorCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        // `seen` is global and outlives tests, so callbacks from an earlier test must not carry
        // over.
        seen.clear();
        // The library finds the plug-in, its parameter and the hosts file here.
        setenv("TAV_ENVDIR", cluster.dir().c_str(), 1);
        // The password file is the shared kPasswd contents plus a line that lets eve log on with
        // eve-pw and salt s3.
        std::string passwd =
            cluster.writePrivate("passwd", kPasswd + passwdLine("eve", "s3", "eve-pw"));
        std::string key = cluster.writePrivate("tav.key", kKey);
        // Points the security plug-in at the cluster directory, with a parameter string naming the
        // password file and the key file.
        cluster.useSecPlugin("sec_tav_default",
                             cat(cluster.dir(), ",passwd=", passwd, " key=", key, " users=no"));
        // Links the authorization plug-in library into the cluster directory, where the daemon's
        // configuration lives.
        std::filesystem::create_symlink(std::string(ZOR_BINARY_DIR) + "/lib/rbac_tav_default.so",
                                        cluster.path("rbac_tav_default.so"));
        // Truncates the file, so each test starts from the two-consumer tree whatever an earlier
        // run left behind.
        std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc) << consumerTrees();
        std::ofstream(cluster.path("ResourceGroups.xml"), std::ios::trunc) << kOneGroupConf;
        cluster.setConf("TAV_LOG_MASK", "LOG_DEBUG");
        // This host and two more, two slots each, each with its rxm.
        hosts = {thisHost(), "hostb", "hostc"};
        // Builds the ldm's text, one line per host. For i = 0 this gives "host <thisHost>
        // <loopbackAddr(1)> cpus=2", so the cluster has 6 slots across the three hosts.
        std::string ldm = "cluster c1\nadmin ops\n";
        for (size_t i = 0; i < hosts.size(); i++)
            ldm += cat("host ", hosts[i], " ", E2eCluster::loopbackAddr(static_cast<int>(i) + 1),
                       " cpus=2\n");
        ASSERT_NE(cluster.startLdm(ldm), nullptr);
        // rxms[i] belongs to hosts[i]. The restart tests depend on this when they look up a host's
        // rxm by the host's index.
        for (size_t i = 0; i < hosts.size(); i++)
            rxms.push_back(&cluster.startRxm(hosts[i], static_cast<int>(i) + 1));
        zorkd = cluster.startZorkd({"-2"}, {"TAV_ENVDIR=" + cluster.dir()});
        ASSERT_NE(zorkd, nullptr);
        // Waits for zorkd to print "qmtinit: master " before any test connects.
        ASSERT_TRUE(cluster.waitOutput(*zorkd, "qmtinit: master ")) << log();
    }
    // Removes the variable SetUp set, so it does not leak into later tests in the same process.
    void TearDown() override { unsetenv("TAV_ENVDIR"); }

    // Diagnostic text attached to failed assertions; it is empty until zorkd has started.
    std::string log() const { return zorkd ? cluster.output(*zorkd) : ""; }
    int port() const { return cluster.kdPort(); }
    // Adds up the slots granted to `id` over all hosts; {hostb: 2, hostc: 1} gives 3.
    int total(const std::string &id) {
        int n = 0;
        for (const auto &[h, s] : seen.hostsOf(id)) n += s;
        return n;
    }
    // Uses >= because grants add up over several replies. Polls for up to 30 seconds.
    bool waitGranted(const std::string &id, int slots) {
        return E2eCluster::waitFor([&] { return total(id) >= slots; }, 30s);
    }
    // Checks only the latest recorded state, so a container that has already moved past `state`
    // never matches. Polls for up to 30 seconds.
    bool waitState(const std::string &id, int state) {
        return E2eCluster::waitFor(
            [&] {
                std::vector<int> s = seen.statesOf(id);
                return !s.empty() && s.back() == state;
            },
            30s);
    }

    E2eCluster cluster;
    E2eCluster::Process *zorkd = nullptr;
    std::vector<std::string> hosts;
    std::vector<E2eCluster::Process *> rxms;  // by host
};

// ---------------------------------------------------------------------------
// Logon

TEST_F(LibzorCalls, LogonRefusalCredentialRoundTripAndRenewal) {
    // Logon is tried in the constructor. A wrong password leaves the session with logon code 43.
    Session wrong(port(), "Admin", "not-the-password");
    EXPECT_EQ(wrong.logon, 43);
    // A connection that is not logged on yet, for the logon call that exports a credential.
    Session admin(port());
    char *cred = nullptr;
    // zor_logon2 logs on and also returns a credential string in `cred`, asked for with the value
    // 3600.
    ASSERT_EQ(zor_logon2(admin.get(), "Admin", "secret", &cred, 3600), 0) << zor_errno;
    ASSERT_NE(cred, nullptr);
    // The credential starts with "tav1:" and then the user name; rfind with position 0 tests for
    // that prefix.
    EXPECT_EQ(std::string(cred).rfind("tav1:Admin:", 0), 0u) << cred;

    // The exported credential logs another connection on, without a password,
    // with the rights of its user.
    Session again(port());
    // zor_logon takes the credential by address. A copy is handed over, and whatever `next` holds
    // afterwards is freed at the end.
    char *next = strdup(cred);
    ASSERT_EQ(zor_logon(again.get(), nullptr, nullptr, &next), 0) << zor_errno;
    ASSERT_NE(next, nullptr);
    // A non-administrator gets 74 for a client removal in the later tables. The 40 here shows the
    // credential carried Admin's rights, even though this session was never given a password.
    EXPECT_EQ(code(zor_clientremove(again.get(), "nosuch")), 40);  // not 74

    // Renewal gives a new credential of the same user, which logs on too.
    char *renewed = nullptr;
    // Renewal runs on the session that logged on by credential, and returns a fresh string of the
    // same form.
    ASSERT_EQ(zor_renewcred(again.get(), &renewed), 0) << zor_errno;
    ASSERT_NE(renewed, nullptr);
    EXPECT_EQ(std::string(renewed).rfind("tav1:Admin:", 0), 0u);
    Session third(port());
    ASSERT_EQ(zor_logon(third.get(), nullptr, nullptr, &renewed), 0) << zor_errno;
    EXPECT_EQ(code(zor_logoff(third.get())), 0);
    free(renewed);
    free(next);
    free(cred);

    // A credential that was tampered with is refused.
    Session forged(port());
    // A credential that has the right prefix and a user name but was never issued by the daemon;
    // logging on with it gives 43, as a wrong password does.
    std::string bad = std::string("tav1:eve:") + "9999999999:1:1:00";
    char *badCred = strdup(bad.c_str());
    EXPECT_EQ(code(zor_logon(forged.get(), nullptr, nullptr, &badCred)), 43);
    free(badCred);
}

// ---------------------------------------------------------------------------
// Allocation, container and host calls

TEST_F(LibzorCalls, AllocationContainerAndHostCalls) {
    Session admin(port(), "Admin", "secret");
    ASSERT_EQ(admin.logon, 0) << log();
    // Users the daemon adds log on with the passwords it keeps.
    for (const char *name : {"bob", "eve"}) ASSERT_EQ(addUser(admin, name, cat(name, "-pw")), 0);
    Session bob(port(), "bob", "bob-pw"), eve(port(), "eve", "eve-pw");
    ASSERT_EQ(bob.logon, 0);
    ASSERT_EQ(eve.logon, 0);
    // Only registered connections get callbacks, so all three register before any allocation is
    // made.
    ASSERT_EQ(admin.registerAs("calls-admin"), 0);
    ASSERT_EQ(bob.registerAs("calls-bob"), 0);
    ASSERT_EQ(eve.registerAs("calls-eve"), 0);

    std::string adminAlloc, bobAlloc, refused;
    // Admin asks for 1 to 3 slots and bob for 1, both on /apps. eve has no role on /apps, and
    // /nosuch does not exist; both of those leave `refused` untouched.
    runTable({
        {"allocation by a cluster administrator",
         [&] { return admin.allocate("/apps", 1, 3, &adminAlloc); }, 0},
        {"allocation by a consumer user", [&] { return bob.allocate("/apps", 1, 1, &bobAlloc); },
         0},
        {"allocation by a user without a role on the consumer",
         [&] { return eve.allocate("/apps", 1, 1, &refused); }, 44},
        {"allocation for an unknown consumer",
         [&] { return admin.allocate("/nosuch", 1, 1, &refused); }, 30},
    });
    ASSERT_FALSE(adminAlloc.empty());
    // With 6 slots in the cluster and only these two requests, the administrator's maximum of 3
    // can be met in full.
    ASSERT_TRUE(waitGranted(adminAlloc, 3)) << log();
    ASSERT_TRUE(waitGranted(bobAlloc, 1)) << log();
    EXPECT_TRUE(refused.empty());

    // The allocation query: an administrator sees every allocation, anyone
    // else only those of clients logged on under its own user name.
    auto allocIds = [](Session &s) {
        zor_allocation_t *list = nullptr;
        int n = zor_getconsumeralloc(s.get(), "/", &list);
        std::set<std::string> ids;
        for (int i = 0; i < n; i++) ids.insert(list[i].allocId);
        zor_allocation_info_reply_t owned{n > 0 ? n : 0, list};
        zor_free_allocation_info_reply(&owned);
        return ids;
    };
    using Ids = std::set<std::string>;
    EXPECT_EQ(allocIds(admin), (Ids{adminAlloc, bobAlloc}));
    EXPECT_EQ(allocIds(bob), Ids{bobAlloc});
    EXPECT_EQ(allocIds(eve), Ids{});

    // std::map keeps keys in order, so `first` is the alphabetically first host that holds
    // administrator slots.
    std::map<std::string, int> held = seen.hostsOf(adminAlloc);
    const std::string first = held.begin()->first;
    std::string other;  // a host the administrator's allocation does not hold
    // Keeps the last configured host with no administrator slots. If the allocation spans all
    // three hosts, `other` stays empty and the row below uses "hostz".
    for (const std::string &h : hosts)
        if (!held.count(h)) other = h;

    auto change = [](Session &s, const std::string &id, int min, int max) {
        zor_reallocreq_t req{};
        req.allocId = const_cast<char *>(id.c_str());
        req.min = min;
        req.max = max;
        return code(zor_reallocreq(s.get(), &req));
    };
    // Releases one slot on one host. `flags` is passed through as given; the row with flags 2 is
    // the one the table expects to also block the host.
    auto release = [](Session &s, const std::string &id, const std::string &host, int flags) {
        zor_host_t h{const_cast<char *>(host.c_str()), 1};
        zor_releasereq_t req{};
        req.allocId = const_cast<char *>(id.c_str());
        req.count = 1;
        req.hosts = &h;
        req.flags = flags;
        return code(zor_releasereq(s.get(), &req));
    };
    // The host list must end with a null pointer.
    auto whitelist = [](Session &s, const std::string &id, const std::string &host) {
        char *list[] = {const_cast<char *>(host.c_str()), nullptr};
        return code(zor_whitelist(s.get(), id.c_str(), list));
    };
    // Order matters. The release with flags 2 comes before the block list removals, so the last
    // row finds `first` blocked, while the "not blocked" row uses a different host and gets 82.
    runTable({
        {"reallocation", [&] { return change(admin, adminAlloc, 1, 3); }, 0},
        {"reallocation of another client's allocation",
         [&] { return change(eve, adminAlloc, 1, 3); }, 4},
        {"release that also blocks the host", [&] { return release(admin, adminAlloc, first, 2); },
         0},
        {"release of an unknown allocation", [&] { return release(admin, "999999", first, 0); }, 4},
        {"block list removal by a user without rights",
         [&] { return whitelist(eve, adminAlloc, first); }, 44},
        {"block list removal of a host not blocked",
         [&] { return whitelist(admin, adminAlloc, other.empty() ? "hostz" : other); }, 82},
        {"block list removal", [&] { return whitelist(admin, adminAlloc, first); }, 0},
    });

    // Containers: started on a host the allocation holds, through that
    // host's rxm, and signalled to their end.
    ASSERT_TRUE(waitGranted(bobAlloc, 1));
    // bob asked for exactly one slot, so the first host of his grant is where it lies.
    const std::string bobHost = seen.hostsOf(bobAlloc).begin()->first;
    // Picks the first configured host that is not bob's. With three hosts one always differs, so
    // "hostz" is only a fallback.
    const std::string notHeld = [&] {
        for (const std::string &h : hosts)
            if (h != bobHost) return h;
        return std::string("hostz");
    }();
    std::string container, noContainer;
    // A start on a host outside the grant gives 20, and eve starting into bob's allocation gives
    // 4; neither writes noContainer.
    runTable({
        {"start on a granted host",
         [&] { return bob.start(bobAlloc, bobHost, "sleep 300", &container); }, 0},
        {"start on a host the allocation does not hold",
         [&] { return bob.start(bobAlloc, notHeld, "sleep 300", &noContainer); }, 20},
        {"start for another client's allocation",
         [&] { return eve.start(bobAlloc, bobHost, "sleep 300", &noContainer); }, 4},
    });
    ASSERT_FALSE(container.empty());
    EXPECT_TRUE(noContainer.empty());
    ASSERT_TRUE(waitState(container, 2)) << log();  // RUN

    // bob's connection lists only his one running container, the one started in the first row
    // above, on his granted host.
    zor_container_info_reply_t list{};
    ASSERT_EQ(code(zor_containerinfo(bob.get(), &list)), 0);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(std::string(list.containers[0].id), container);
    EXPECT_EQ(std::string(list.containers[0].host), bobHost);
    zor_free_container_info_reply(&list);

    // Builds the request from the container id, the signal and 0.
    auto signal = [](Session &s, const std::string &id, int sig) {
        zor_container_signal_req_t req{const_cast<char *>(id.c_str()), sig, 0};
        return code(zor_signalcontainer(s.get(), &req));
    };
    // The KILL row comes last, so the earlier refusals are tried against a container that is still
    // running.
    runTable({
        {"signal of an unknown container", [&] { return signal(bob, "999999", SIGTERM); }, 6},
        {"signal of another client's container", [&] { return signal(eve, container, SIGTERM); },
         44},
        {"signal", [&] { return signal(bob, container, SIGKILL); }, 0},
    });
    ASSERT_TRUE(waitState(container, 4)) << log();  // FINISH

    // The same calls batched: a start in one chunk, then its signal beside
    // one for a container that does not exist in another.
    ASSERT_EQ(zor_enablechunk(bob.get()), 0);
    // Opens a batch, runs `queue`, whose calls are only queued, and closes it with zor_endchunk.
    // The results come back as (status, container id) pairs; a null id becomes "".
    auto chunk = [&](const std::function<void()> &queue) {
        std::vector<std::pair<int, std::string>> out;
        EXPECT_EQ(zor_startchunk(bob.get()), 0);
        queue();
        zor_chunkresult **results = nullptr;
        int count = 0;
        EXPECT_EQ(zor_endchunk(bob.get(), &results, &count), 0) << zor_errno;
        for (int i = 0; i < count; i++)
            out.emplace_back(results[i]->status,
                             results[i]->containerId ? results[i]->containerId : "");
        zor_freechunkresults(results, count);
        return out;
    };
    std::string ignored;
    // Inside a batch the helper returns 118 and leaves `ignored` untouched. The new container's id
    // comes only from the batch result.
    auto started =
        chunk([&] { EXPECT_EQ(bob.start(bobAlloc, bobHost, "sleep 300", &ignored), 118); });
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].first, 0);
    const std::string batched = started[0].second;
    ASSERT_FALSE(batched.empty());
    ASSERT_TRUE(waitState(batched, 2)) << log();
    // Two queued signals give two results in queue order. The unknown id gets status 6, the same
    // code the unbatched signal gave it, and neither result carries an id.
    auto signalled = chunk([&] {
        EXPECT_EQ(signal(bob, batched, SIGKILL), 118);
        EXPECT_EQ(signal(bob, "999999", SIGKILL), 118);
    });
    EXPECT_EQ(signalled, (std::vector<std::pair<int, std::string>>{{0, ""}, {6, ""}}));
    ASSERT_TRUE(waitState(batched, 4)) << log();

    // Host queries.
    auto hostInfo = [](Session &s, const char *resreq, int *count) {
        zor_hostinforeq_t req{const_cast<char *>(resreq), 0, nullptr};
        zor_hostinfo_t *list = nullptr;
        char **names = nullptr;
        int n = zor_gethostinfo(s.get(), &req, &list, &names);
        int rc = code(n);
        if (n >= 0) {
            *count = n;
            zor_free_hostattrs(names, list, n);
        }
        return rc;
    };
    // -1 until the successful row stores a count, so the check after the table fails if that row
    // never ran.
    int hostCount = -1;
    runTable({
        {"host information", [&] { return hostInfo(eve, "", &hostCount); }, 0},
        {"host information with a requirement that does not parse",
         [&] { return hostInfo(eve, "select(((", &hostCount); }, 38},
        {"host summary",
         [&] {
             zor_hostsummary_t s{};
             int rc = code(zor_hostsummary(eve.get(), &s));
             // The summary totals the three hosts the ldm serves.
             EXPECT_EQ(s.total, 3);
             zor_free_hostsummary(&s);
             return rc;
         },
         0},
        {"master list",
         [&] {
             zor_masterlist_t m{};
             int rc = code(zor_masterlist(eve.get(), &m));
             // The master is the host zorkd runs on, which is this machine.
             EXPECT_EQ(std::string(m.master ? m.master : ""), thisHost());
             zor_free_masterlist(&m);
             return rc;
         },
         0},
        {"host types",
         [&] {
             zor_hosttypes_t t{};
             int rc = code(zor_hosttype(eve.get(), &t));
             zor_free_hosttypes(&t);
             return rc;
         },
         0},
    });
    EXPECT_EQ(hostCount, 3);

    // Host control: closed and opened again by an administrator only.
    auto control = [](Session &s, const char *host, int op) {
        zor_controlhostreq_t req{const_cast<char *>(host), op, const_cast<char *>("maintenance")};
        return code(zor_controlhost(s.get(), &req));
    };
    runTable({
        {"host close by a user who is not an administrator",
         [&] { return control(eve, "hostc", 1); }, 74},
        {"host close", [&] { return control(admin, "hostc", 1); }, 0},
        {"host open", [&] { return control(admin, "hostc", 0); }, 0},
        {"control of an unknown host", [&] { return control(admin, "nosuchhost", 1); }, 18},
    });

    // Client, consumer and requirement queries.
    auto locate = [](Session &s, const char *name, int *count) {
        zor_clientinfo_t *clients = nullptr;
        int n = zor_locate(s.get(), name, &clients);
        if (n >= 0) *count = n;
        zor_free_clientinfos(&clients, n);
        return code(n);
    };
    // everyone is checked for at least 3 because calls-admin, calls-bob and calls-eve are all
    // registered.
    int located = -1, everyone = -1;
    std::string tree;
    runTable({
        {"locate one client", [&] { return locate(eve, "calls-bob", &located); }, 0},
        {"locate every client", [&] { return locate(eve, nullptr, &everyone); }, 0},
        {"consumer hierarchy",
         [&] {
             int which = 3;
             char *text = nullptr;
             // `which` is passed by address with the value 3, and the tree comes back as text the
             // caller frees.
             int rc = code(zor_getconsumertree(bob.get(), &which, &text));
             if (text) tree = text;
             free(text);
             return rc;
         },
         0},
        {"consumer path", [&] { return code(zor_verifyconsumerpath(bob.get(), "/apps", "G1")); },
         0},
        {"unknown consumer path",
         [&] { return code(zor_verifyconsumerpath(bob.get(), "/nosuch", nullptr)); }, 30},
        {"requirement", [&] { return code(zor_verifyresreq(bob.get(), "select(X86_64)")); }, 0},
        {"requirement that does not parse",
         [&] { return code(zor_verifyresreq(bob.get(), "select(((")); }, 38},
    });
    EXPECT_EQ(located, 1);
    EXPECT_GE(everyone, 3);
    EXPECT_NE(tree.find("apps"), std::string::npos) << tree;

    // Freeing: not another client's, then the owner's.
    auto freeAlloc = [](Session &s, const std::string &id) {
        char *text = const_cast<char *>(id.c_str());
        return code(zor_allocfree(s.get(), &text));
    };
    // Freeing the same allocation a second time gives 4, the code an unknown allocation gave in
    // the release rows.
    runTable({
        {"free of another client's allocation", [&] { return freeAlloc(eve, adminAlloc); }, 4},
        {"free", [&] { return freeAlloc(admin, adminAlloc); }, 0},
        {"free again", [&] { return freeAlloc(admin, adminAlloc); }, 4},
    });

    // Removing a client: refused while it is connected or to a user without
    // rights, done once it is gone.
    {
        // Registers "calls-gone" and then leaves the block. The Session closes its connection,
        // while the daemon still knows the client by name.
        Session gone(port(), "Admin", "secret");
        ASSERT_EQ(gone.registerAs("calls-gone"), 0);
    }
    // Reads the client list through the administrator's connection; -1 means no client by that
    // name is listed.
    auto stateOf = [&](const std::string &name) {
        int count = 0;
        zor_clientstat_t *list = zor_clientinfo(admin.get(), &count);
        int state = -1;
        for (int i = 0; i < count; i++)
            if (name == list[i].name) state = list[i].state;
        zor_free_clientinfo(list, count);
        return state;
    };
    // Waits until "calls-gone" shows state 2; the removal rows below run only from that point.
    ASSERT_TRUE(E2eCluster::waitFor([&] { return stateOf("calls-gone") == 2; }, 30s));
    runTable({
        {"removal of a connected client",
         [&] { return code(zor_clientremove(admin.get(), "calls-bob")); }, 24},
        {"removal by a user who is not an administrator",
         [&] { return code(zor_clientremove(eve.get(), "calls-gone")); }, 74},
        {"removal", [&] { return code(zor_clientremove(admin.get(), "calls-gone")); }, 0},
    });
    // After its removal, "calls-gone" is no longer listed at all.
    EXPECT_EQ(stateOf("calls-gone"), -1);
}

// ---------------------------------------------------------------------------
// Query and administration calls

TEST_F(LibzorCalls, QueryAndAdministrationCalls) {
    Session admin(port(), "Admin", "secret");
    ASSERT_EQ(admin.logon, 0) << log();
    ASSERT_EQ(addUser(admin, "eve", "eve-pw"), 0);
    Session eve(port(), "eve", "eve-pw");
    ASSERT_EQ(eve.logon, 0);
    ASSERT_EQ(admin.registerAs("queries-admin"), 0);

    // Header-only requests and text dumps.
    auto dump = [](char *text, std::string *out) {
        if (text) *out = text;
        free(text);
        return text ? 0 : zor_errno;
    };
    std::string treeText, allocText, statText;
    runTable({
        {"cluster name",
         [&] {
             zorname_t *name = zor_uname(eve.get());
             if (!name) return zor_errno;
             EXPECT_EQ(std::string(name->master), thisHost());
             zor_free_zorname(name);
             return 0;
         },
         0},
        {"tree dump", [&] { return dump(zor_gettreetext(eve.get()), &treeText); }, 0},
        {"allocation dump", [&] { return dump(zor_getalloc(eve.get()), &allocText); }, 0},
        {"memory status", [&] { return dump(zor_getstat(eve.get()), &statText); }, 0},
        {"client list",
         [&] {
             // Starts at -1, so the row reports zor_errno if the call never sets the count.
             int count = -1;
             zor_clientstat_t *list = zor_clientinfo(eve.get(), &count);
             EXPECT_GE(count, 1);
             zor_free_clientinfo(list, count);
             return count < 0 ? zor_errno : 0;
         },
         0},
        {"configuration",
         [&] {
             int count = 0;
             zor_stringpair_t *pairs = nullptr;
             int rc = code(zor_getconf(eve.get(), &count, &pairs));
             EXPECT_GT(count, 0);
             // The library returns one malloc'd array of name/value pairs; each string is freed,
             // then the array.
             for (int i = 0; i < count; i++) {
                 free(pairs[i].first);
                 free(pairs[i].second);
             }
             free(pairs);
             return rc;
         },
         0},
    });
    EXPECT_NE(treeText.find("T1"), std::string::npos) << treeText;

    // Consumers.
    auto props = [](const char *name, int *ext = nullptr) {
        zor_consumer_prop_t p{};
        p.name = const_cast<char *>(name);
        p.value2 = 1;
        p.ext = ext;
        return p;
    };
    int ext[4] = {0, 0, 0, 0};
    zor_consumer_prop_t c1 = props("c1"), c2 = props("c2", ext);
    // The rows build on each other. c1 is added, added again for 81, then changed; c2 is added and
    // changed; c1 is removed, and removed again for 30. The extended change under /apps gives 30
    // because c2 was added under /spare.
    runTable({
        {"consumer add by a user without rights",
         [&] { return code(zor_addconsumer(eve.get(), &c1, "/spare")); }, 44},
        {"consumer add", [&] { return code(zor_addconsumer(admin.get(), &c1, "/spare")); }, 0},
        {"consumer add of a name in use",
         [&] { return code(zor_addconsumer(admin.get(), &c1, "/spare")); }, 81},
        {"consumer change by a user without rights",
         [&] { return code(zor_setconsumer(eve.get(), &c1, "/spare/c1")); }, 44},
        {"consumer change", [&] { return code(zor_setconsumer(admin.get(), &c1, "/spare/c1")); },
         0},
        {"extended consumer add by a user without rights",
         [&] { return code(zor_addconsumerext(eve.get(), &c2, "/spare")); }, 44},
        {"extended consumer add",
         [&] { return code(zor_addconsumerext(admin.get(), &c2, "/spare")); }, 0},
        {"extended consumer change of a missing consumer",
         [&] { return code(zor_setconsumerext(admin.get(), &c2, "/apps/c2")); }, 30},
        {"extended consumer change",
         [&] { return code(zor_setconsumerext(admin.get(), &c2, "/spare/c2")); }, 0},
        {"consumer removal by a user without rights",
         [&] { return code(zor_delconsumer(eve.get(), "/spare/c1")); }, 44},
        {"consumer removal", [&] { return code(zor_delconsumer(admin.get(), "/spare/c1")); }, 0},
        {"removal of a missing consumer",
         [&] { return code(zor_delconsumer(admin.get(), "/spare/c1")); }, 30},
    });

    // Users and roles.
    std::string carolPw = "carol-pw";
    zor_user_t carol{const_cast<char *>("carol"), carolPw.data(), nullptr, nullptr, nullptr};
    // The same user as `carol`, differing only in the last field, which the change row sends.
    zor_user_t carolChanged{const_cast<char *>("carol"), carolPw.data(), nullptr, nullptr,
                            const_cast<char *>("changed")};
    // Frees each user and then the array. The count is kept only on success.
    auto users = [](Session &s, int *count) {
        zor_user_t *list = nullptr;
        int n = zor_userlist(s.get(), &list);
        for (int i = 0; i < n; i++) zor_free_user(&list[i]);
        free(list);
        if (n >= 0) *count = n;
        return code(n);
    };
    // Frees the roles only when some came back.
    auto rolesOf = [](Session &s, const char *user, int *count) {
        zor_role_t *roles = nullptr;
        int n = zor_getroles4user(s.get(), user, &roles);
        if (n > 0) zor_free_roles(&roles, n);
        if (n >= 0) *count = n;
        return code(n);
    };
    // Appends the names it gets. The /nosuch row fails, adds nothing, and so leaves spareUsers as
    // {"carol"} for the check below.
    auto usersOf = [](Session &s, int role, const char *path, std::vector<std::string> *out) {
        char **names = nullptr;
        int n = zor_getusers4role(s.get(), role, path, &names);
        for (int i = 0; i < n; i++) out->push_back(names[i]);
        if (n > 0) zor_free_strings(&names, n);
        return code(n);
    };
    int userCount = -1, carolRoles = -1;
    std::vector<std::string> spareUsers;
    // Carol is added and granted role 3 on /spare before the role and user queries run, and she is
    // revoked and removed afterwards, so each query sees exactly one grant.
    runTable({
        {"user add by a user who is not an administrator",
         [&] { return code(zor_useradd(eve.get(), &carol)); }, 74},
        {"user add", [&] { return code(zor_useradd(admin.get(), &carol)); }, 0},
        {"change of another user", [&] { return code(zor_usermodify(eve.get(), &carolChanged)); },
         44},
        {"user change", [&] { return code(zor_usermodify(admin.get(), &carolChanged)); }, 0},
        {"user list, which any user may read", [&] { return users(eve, &userCount); }, 0},
        {"role grant by a user without rights",
         [&] { return code(zor_addroleuser(eve.get(), 3, "/spare", 0, "carol")); }, 44},
        {"role grant", [&] { return code(zor_addroleuser(admin.get(), 3, "/spare", 0, "carol")); },
         0},
        {"roles of a user", [&] { return rolesOf(eve, "carol", &carolRoles); }, 0},
        {"users of a role", [&] { return usersOf(eve, 3, "/spare", &spareUsers); }, 0},
        {"users of a role on a missing consumer",
         [&] { return usersOf(eve, 3, "/nosuch", &spareUsers); }, 30},
        {"role revoke by a user without rights",
         [&] { return code(zor_delroleuser(eve.get(), 3, "/spare", 0, "carol")); }, 44},
        {"role revoke", [&] { return code(zor_delroleuser(admin.get(), 3, "/spare", 0, "carol")); },
         0},
        {"user removal by a user who is not an administrator",
         [&] { return code(zor_userdel(eve.get(), "carol")); }, 74},
        {"user removal", [&] { return code(zor_userdel(admin.get(), "carol")); }, 0},
    });
    EXPECT_GE(userCount, 2);
    EXPECT_EQ(carolRoles, 1);
    EXPECT_EQ(spareUsers, std::vector<std::string>{"carol"});

    // Authorization roles and permissions.
    char ops[] = "ops", none[] = "";
    zor_permission_t perm{1, const_cast<char *>("TAV_ResourcePlanControl"),
                          const_cast<char *>("/spare"), const_cast<char *>("")};
    // A role named "ops" with one permission, TAV_ResourcePlanControl on /spare.
    zor_rbac_role_t role{ops, const_cast<char *>("operators"), 1, &perm};
    // byRole names "ops" in its first field; `all` leaves both fields empty for the queries over
    // every role.
    zor_rbacreq_t byRole{ops, none}, all{none, none};
    char eveName[] = "eve";
    char *names[] = {eveName};
    zor_userlist_t eveList{1, names};
    // Wraps the returned array so the library's free call releases it, with a negative count
    // wrapped as 0. The count is kept only on success.
    auto permissions = [](Session &s, zor_rbacreq_t *req, int *count) {
        zor_permission_t *list = nullptr;
        int n = zor_getpermissions(s.get(), req, &list);
        zor_permissioninfo_reply_t owned{n > 0 ? n : 0, list};
        zor_free_permissioninfo_reply(&owned);
        if (n >= 0) *count = n;
        return code(n);
    };
    // `second` chooses between the two role-listing calls, which are expected to report the same
    // count.
    auto rbacRoles = [](Session &s, zor_rbacreq_t *req, bool second, int *count) {
        zor_rbac_role_t *list = nullptr;
        int n =
            second ? zor_getrbacroles2(s.get(), req, &list) : zor_getrbacroles(s.get(), req, &list);
        zor_rbacroleinfo_reply_t owned{n > 0 ? n : 0, list};
        zor_free_rbacroleinfo_reply(&owned);
        if (n >= 0) *count = n;
        return code(n);
    };
    auto roleUsers = [](Session &s, zor_rbacreq_t *req, std::vector<std::string> *out) {
        char **list = nullptr;
        int n = zor_getusers4rbacrole(s.get(), req, &list);
        for (int i = 0; i < n; i++) out->push_back(list[i]);
        zor_userlist_t owned{n > 0 ? n : 0, list};
        zor_free_userlist_t(&owned);
        return code(n);
    };
    int permCount = -1, roleCount = -1, roleCount2 = -1, granted = -1;
    std::vector<std::string> opsUsers;
    // Order matters. Adding again gives 112 only after the first add. Eve is assigned before the
    // queries and the permission check, and unassigned before the role is removed. Removing the
    // role a second time gives 113.
    runTable({
        {"authorization role add by a user who is not an administrator",
         [&] { return code(zor_addrbacrole(eve.get(), &role)); }, 74},
        {"authorization role add", [&] { return code(zor_addrbacrole(admin.get(), &role)); }, 0},
        {"authorization role add again", [&] { return code(zor_addrbacrole(admin.get(), &role)); },
         112},
        {"authorization role change", [&] { return code(zor_modifyrbacrole(admin.get(), &role)); },
         0},
        {"authorization role change by a user who is not an administrator",
         [&] { return code(zor_modifyrbacrole(eve.get(), &role)); }, 74},
        {"assignment by a user who is not an administrator",
         [&] { return code(zor_assignusers2rbacrole(eve.get(), &byRole, &eveList, 0)); }, 74},
        {"assignment",
         [&] { return code(zor_assignusers2rbacrole(admin.get(), &byRole, &eveList, 0)); }, 0},
        {"permissions of a role", [&] { return permissions(admin, &byRole, &permCount); }, 0},
        {"roles", [&] { return rbacRoles(admin, &all, false, &roleCount); }, 0},
        {"roles, second form", [&] { return rbacRoles(admin, &all, true, &roleCount2); }, 0},
        {"users of an authorization role", [&] { return roleUsers(admin, &byRole, &opsUsers); }, 0},
        {"permission check",
         [&] {
             // Passes eve's name in the request's first field and asks about
             // TAV_ResourcePlanControl on /spare; the count of 1 is checked below.
             zor_rbacreq_t who{eveName, none};
             int n =
                 zor_getpermissions4role(admin.get(), &who, "/spare", "TAV_ResourcePlanControl");
             if (n >= 0) granted = n;
             return code(n);
         },
         0},
        {"unassignment by a user who is not an administrator",
         [&] { return code(zor_unassignusers4rbacrole(eve.get(), &byRole, &eveList, 0)); }, 74},
        {"unassignment",
         [&] { return code(zor_unassignusers4rbacrole(admin.get(), &byRole, &eveList, 0)); }, 0},
        {"authorization role removal by a user who is not an administrator",
         [&] { return code(zor_delrbacrole(eve.get(), "ops")); }, 74},
        {"authorization role removal", [&] { return code(zor_delrbacrole(admin.get(), "ops")); },
         0},
        {"removal of a missing authorization role",
         [&] { return code(zor_delrbacrole(admin.get(), "ops")); }, 113},
    });
    EXPECT_EQ(permCount, 1);
    EXPECT_GE(roleCount, 1);
    EXPECT_EQ(roleCount2, roleCount);
    EXPECT_EQ(opsUsers, std::vector<std::string>{"eve"});
    EXPECT_EQ(granted, 1);

    // A consumer's hosts and allocations, and resource groups.
    std::string id;
    // Two slots for /apps, so the consumer-host and consumer-allocation queries below have a known
    // allocation to find.
    ASSERT_EQ(admin.allocate("/apps", 1, 2, &id), 0);
    ASSERT_TRUE(waitGranted(id, 2)) << log();
    // Adds the slots only of entries for "/apps"; an entry with two hosts of one slot each
    // contributes 2.
    auto consumerHosts = [](Session &s, const char *path, int *slots) {
        zor_consumerhost_t *entries = nullptr;
        int n = zor_getconsumerhosts(s.get(), path, &entries);
        for (int i = 0; i < n; i++)
            if (std::string(entries[i].consumer) == "/apps")
                for (int k = 0; k < entries[i].hostCount; k++) *slots += entries[i].hosts[k].slots;
        zor_free_consumerhosts(entries, n > 0 ? n : 0);
        return code(n);
    };
    auto consumerAllocs = [](Session &s, const char *path, int *count) {
        zor_allocation_t *list = nullptr;
        int n = zor_getconsumeralloc(s.get(), path, &list);
        zor_allocation_info_reply_t owned{n > 0 ? n : 0, list};
        zor_free_allocation_info_reply(&owned);
        if (n >= 0) *count = n;
        return code(n);
    };
    // A null name list asks for every resource group.
    auto groups = [](Session &s, const char *names, int *count) {
        zor_hostgroupinfo_t *infos = nullptr;
        int n = zor_gethostgroupinfo(s.get(), names, &infos);
        zor_free_hostgroupinfo_list(infos, n > 0 ? n : 0);
        if (n >= 0) *count = n;
        return code(n);
    };
    zor_hostgroupconf_t g2{};
    g2.name = const_cast<char *>("G2");
    g2.description = const_cast<char *>("second");
    // A copy of G2 with a requirement on the load index r1m. onLoadNew is the same requirement on
    // a new name, G3.
    zor_hostgroupconf_t onLoad = g2;
    onLoad.flags = ZOR_HOSTGROUP_RESREQ;
    onLoad.resreq = const_cast<char *>("select(r1m < 1)");
    zor_hostgroupconf_t onLoadNew = onLoad;
    onLoadNew.name = const_cast<char *>("G3");
    int appsSlots = 0, allocCount = -1, groupCount = -1, ignored = -1;
    // A connection with no logon, which the allocation query refuses with 45.
    Session anonymous(port());
    // G2 is added before the refused change, so the change targets a group that exists. The G3
    // removal giving 78 shows the refused add left no group behind.
    runTable({
        {"consumer hosts", [&] { return consumerHosts(eve, "/apps", &appsSlots); }, 0},
        {"consumer allocations", [&] { return consumerAllocs(admin, "/apps", &allocCount); }, 0},
        {"allocations for a caller not logged on",
         [&] { return consumerAllocs(anonymous, "/apps", &ignored); }, 45},
        {"resource group add by a user who is not an administrator",
         [&] { return code(zor_addhostgroup(eve.get(), &g2)); }, 74},
        {"resource group add", [&] { return code(zor_addhostgroup(admin.get(), &g2)); }, 0},
        // A requirement on a load index changes with the load: refused, and
        // neither the group changed nor a new one left behind.
        {"resource group change to a requirement on a load index",
         [&] { return code(zor_sethostgroup(admin.get(), &onLoad)); }, 94},
        {"resource group add with a requirement on a load index",
         [&] { return code(zor_addhostgroup(admin.get(), &onLoadNew)); }, 94},
        {"the refused group is not there",
         [&] { return code(zor_delhostgroup(admin.get(), "G3")); }, 78},
        {"resource groups", [&] { return groups(eve, nullptr, &groupCount); }, 0},
        {"resource group change by a user who is not an administrator",
         [&] { return code(zor_sethostgroup(eve.get(), &g2)); }, 74},
        {"resource group change", [&] { return code(zor_sethostgroup(admin.get(), &g2)); }, 0},
        {"resource group removal by a user who is not an administrator",
         [&] { return code(zor_delhostgroup(eve.get(), "G2")); }, 74},
        {"resource group removal", [&] { return code(zor_delhostgroup(admin.get(), "G2")); }, 0},
    });
    EXPECT_EQ(appsSlots, 2);
    EXPECT_EQ(allocCount, 1);
    // At least G1 from the configuration and G2, which is added in the table above.
    EXPECT_GE(groupCount, 2);

    // Settings: master list, debugging, time windows, plans, parameters.
    std::string host = thisHost();
    // A master list holding only this host, ended by a null pointer.
    char *masters[] = {host.data(), nullptr};
    zor_debugreq_t debugOff{};
    debugOff.type = ZOR_DEBUG_ZORKD_OFF;
    std::string planText =
        "<DistributionPolicyConfiguration><Version>1.2</Version>"
        "<DistributionTree DistributionTreeName=\"T1\"><Consumer ConsumerName=\"spare\"/>"
        "</DistributionTree></DistributionPolicyConfiguration>";
    std::string spare = "/spare";
    char paramName[] = "ShareReclaim", paramValue[] = "Disable";
    char *paramNames[] = {paramName}, *paramValues[] = {paramValue};
    // One parameter: ShareReclaim set to Disable.
    zor_policy_params_t params{1, paramNames, paramValues};
    std::string windows, plan;
    zor_activatehostreq_t activate{const_cast<char *>("hostc"), 0, 19, const_cast<char *>("")};
    zor_activatehostreq_t unknownHost{const_cast<char *>("nosuchhost"), 0, 19,
                                      const_cast<char *>("")};
    // Keeps and frees any text the call returned, and gives the call's code.
    auto text = [](int rc, char *t, std::string *out) {
        if (t) *out = t;
        free(t);
        return code(rc);
    };
    runTable({
        {"master list by a user who is not an administrator",
         [&] { return code(zor_setmasterlist(eve.get(), masters)); }, 74},
        {"master list", [&] { return code(zor_setmasterlist(admin.get(), masters)); }, 0},
        {"debugging by a user who is not an administrator",
         [&] { return code(zor_debug(eve.get(), &debugOff)); }, 74},
        {"debugging", [&] { return code(zor_debug(admin.get(), &debugOff)); }, 0},
        {"time windows",
         [&] {
             char *t = nullptr;
             int rc = zor_getpolicytw(eve.get(), "T1", &t);
             return text(rc, t, &windows);
         },
         0},
        {"time windows of a missing tree",
         [&] {
             char *t = nullptr;
             int rc = zor_getpolicytw(eve.get(), "nosuch", &t);
             return text(rc, t, &windows);
         },
         77},
        {"resource plan by a user without rights",
         [&] { return code(zor_setresplan(eve.get(), spare.data(), planText.c_str())); }, 44},
        {"resource plan",
         [&] { return code(zor_setresplan(admin.get(), spare.data(), planText.c_str())); }, 0},
        {"resource plan document",
         [&] {
             char *t = nullptr;
             // Asks for the plan with an empty path; the document returned is expected to name
             // tree T1.
             int rc = zor_getresplan(eve.get(), "", &t);
             return text(rc, t, &plan);
         },
         0},
        {"policy parameters by a user without rights",
         [&] { return code(zor_setpolicyparams(eve.get(), &params)); }, 44},
        {"policy parameters", [&] { return code(zor_setpolicyparams(admin.get(), &params)); }, 0},
        {"host activation by a user who is not an administrator",
         [&] { return code(zor_activatehost(eve.get(), &activate)); }, 74},
        {"host activation", [&] { return code(zor_activatehost(admin.get(), &activate)); }, 0},
        {"activation of an unknown host",
         [&] { return code(zor_activatehost(admin.get(), &unknownHost)); }, 18},
    });
    EXPECT_NE(plan.find("T1"), std::string::npos) << plan;
}

// Halt and reboot end the daemon; only an administrator may ask.
TEST_F(LibzorCalls, HaltAndReboot) {
    Session admin(port(), "Admin", "secret");
    ASSERT_EQ(admin.logon, 0) << log();
    ASSERT_EQ(addUser(admin, "eve", "eve-pw"), 0);
    Session eve(port(), "eve", "eve-pw");
    ASSERT_EQ(eve.logon, 0);
    // The reboot row comes last. The daemon goes away after it, so the two refusals must be tried
    // first.
    runTable({
        {"reboot by a user who is not an administrator",
         [&] { return code(zor_reboot(eve.get())); }, 74},
        {"halt by a user who is not an administrator", [&] { return code(zor_halt(eve.get())); },
         74},
        {"reboot", [&] { return code(zor_reboot(admin.get())); }, 0},
    });
    // The daemon comes back and serves a new logon, then halts for good.
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] {
            // Opens a fresh session on each try, because connections made before the reboot are
            // gone. The halt is sent from inside the wait only once a logon and a status read have
            // both succeeded.
            Session again(port(), "Admin", "secret");
            char *stat = again.logon == 0 ? zor_getstat(again.get()) : nullptr;
            if (!stat) return false;
            free(stat);
            EXPECT_EQ(code(zor_halt(again.get())), 0);
            return true;
        },
        60s))
        << log();
    // The halt is confirmed by the daemon's port no longer accepting connections.
    EXPECT_TRUE(E2eCluster::waitFor([&] { return !E2eCluster::listening(port()); }, 30s));
}

// ---------------------------------------------------------------------------
// Restart: the daemon killed and started again on its work directory

// Processes whose parent is `parent` and whose command line holds `arg`.
std::vector<pid_t> processesOf(pid_t parent, const std::string &arg) {
    // Lists every numeric entry of /proc and keeps the living children of `parent` whose command
    // line contains `arg`.
    std::vector<pid_t> out;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        pid_t pid = static_cast<pid_t>(atoi(name.c_str()));
        if (pid <= 0) continue;
        std::string stat = readFile("/proc/" + name + "/stat");
        // Searches from the end for ')' because the command name in parentheses may itself hold
        // spaces or ')'. The fields after it are the state and then the parent pid.
        size_t close = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        // Skips entries whose stat cannot be read or parsed, children of other parents, and
        // zombies, which have ended but are not yet reaped.
        if (close == std::string::npos ||
            sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent ||
            state == 'Z')
            continue;
        std::string cmd = readFile("/proc/" + name + "/cmdline");
        // cmdline separates arguments with NUL bytes. Turning them into spaces lets "sleep 3602"
        // match "sleep\0003602\0".
        for (char &ch : cmd)
            if (ch == '\0') ch = ' ';
        if (cmd.find(arg) != std::string::npos) out.push_back(pid);
    }
    return out;
}

TEST_F(LibzorCalls, DaemonKilledAndRestartedOnItsWorkDirectory) {
    Session client(port(), "Admin", "secret");
    ASSERT_EQ(client.logon, 0) << log();
    ASSERT_EQ(client.registerAs("restart-client"), 0);
    std::string id;
    // Three slots out of six, so the grant spans at least two hosts, which the next check
    // requires.
    ASSERT_EQ(client.allocate("/apps", 1, 3, &id), 0);
    ASSERT_TRUE(waitGranted(id, 3)) << log();
    std::map<std::string, int> held = seen.hostsOf(id);
    ASSERT_GE(held.size(), 2u);
    // Three containers over the allocation's hosts, each its own command.
    std::vector<std::string> containers, commands, where;
    for (int i = 0; i < 3; i++) {
        // i % 2 alternates between the two first-ordered hosts: containers 0 and 2 go to the
        // first, container 1 to the second.
        std::string host = std::next(held.begin(), i % 2)->first;
        where.push_back(host);
        // Gives "sleep 3600", "sleep 3601" and "sleep 3602", so processesOf can find each
        // container's process on its own.
        commands.push_back(cat("sleep 360", i));
        std::string container;
        ASSERT_EQ(client.start(id, host, commands.back().c_str(), &container), 0) << log();
        containers.push_back(container);
    }
    for (const std::string &c : containers) ASSERT_TRUE(waitState(c, 2)) << log();
    // The client's own record of the allocation, kept by the daemon.
    char state[] = "instances 1 2 3";
    // The record keeps the allocation id as its key and "instances 1 2 3" as its value, sent as
    // one entry.
    zor_metadata_info_t entry{id.data(), state};
    zor_metadata_req_t keep{0, 1, &entry};
    ASSERT_EQ(code(zor_setmetadata(client.get(), &keep)), 0);

    // Clears `seen`, kills zorkd, runs `meanwhile` while it is down, starts it again and waits up
    // to 60 seconds for the client's recovery callback, whether it succeeded or failed. A failed
    // ASSERT inside only returns from this lambda, which is why the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    auto restart = [&](const std::function<void()> &meanwhile) {
        seen.clear();
        kill(zorkd->pid, SIGKILL);
        ASSERT_TRUE(cluster.waitExit(*zorkd));
        meanwhile();
        zorkd = cluster.startZorkd({"-2"}, {"TAV_ENVDIR=" + cluster.dir()});
        ASSERT_NE(zorkd, nullptr);
        ASSERT_TRUE(E2eCluster::waitFor(
            [&] {
                for (const std::string &l : seen.all())
                    if (l == "recovered" || l.rfind("failed", 0) == 0) return true;
                return false;
            },
            60s))
            << log();
    };

    // Nothing changed: the client hears of the loss and the recovery only.
    ASSERT_NO_FATAL_FAILURE(restart([] {}));
    // With nothing changed while the daemon was down, the only callbacks are the loss and the
    // recovery: no grants and no container states.
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"lost", "recovered"})) << log();

    // A container killed while the daemon is down finishes once for the client.
    const size_t host =
        static_cast<size_t>(std::find(hosts.begin(), hosts.end(), where[2]) - hosts.begin());
    ASSERT_LT(host, hosts.size());
    ASSERT_NO_FATAL_FAILURE(restart([&] {
        // The rxm's child running "sleep 3602" is the container. Killing its process group ends it
        // while no daemon is there to hear of it.
        std::vector<pid_t> victims = processesOf(rxms[host]->pid, commands[2]);
        ASSERT_EQ(victims.size(), 1u);
        kill(-victims[0], SIGKILL);
    }));
    ASSERT_TRUE(waitState(containers[2], 4)) << log();
    // Once the daemon has taken the rxm's report of the end and a call has
    // come back after it, anything it told the client is in or past the queue.
    const std::string rxmLog = cluster.path("rxm." + hosts[host] + ".log");
    // Waits until the rxm log shows the container's state-4 update and, after it, the reply to
    // that update, which shows the daemon has taken the report.
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] {
            std::string text = readFile(rxmLog);
            size_t update = text.find(cat("status update ", containers[2], " state 4"));
            return update != std::string::npos &&
                   text.find(cat("status reply ", containers[2], " "), update) != std::string::npos;
        },
        30s))
        << readFile(rxmLog);
    // This call goes out and returns after that reply. The finished container is still listed
    // among the three.
    zor_container_info_reply_t list{};
    ASSERT_EQ(code(zor_containerinfo(client.get(), &list)), 0) << log();
    EXPECT_EQ(list.count, 3);
    zor_free_container_info_reply(&list);
    // Holds the connection's lock while reading the event queue, and waits until every queued
    // event has been handed to the callbacks.
    ASSERT_TRUE(E2eCluster::waitFor([&] {
        ZorConnLock lock(client.get());
        return client.get()->events->num == 0;
    }));
    std::vector<std::string> lines = seen.all();
    // Only FINISH lines count here; exactly one line for state 4 must appear.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), cat("container ", containers[2], " 4")), 1)
        << testing::PrintToString(lines);
    // `seen` was cleared before the kill, so the loss of the connection is the first thing
    // recorded.
    EXPECT_EQ(lines.front(), "lost");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "recovered"), lines.end());

    // Calls work afterwards, and the record came through both restarts.
    zor_metadata_info_t ask{id.data(), nullptr};
    zor_metadata_req_t get{0, 1, &ask};
    zor_metadata_reply_t kept{};
    ASSERT_EQ(code(zor_getmetadata(client.get(), &get, &kept)), 0);
    ASSERT_EQ(kept.count, 1);
    EXPECT_STREQ(kept.entries[0].value, state);
    zor_free_metadata_reply(&kept);
    // The library takes the id as char**, pointed at the string's buffer.
    char *text = id.data();
    EXPECT_EQ(code(zor_allocfree(client.get(), &text)), 0);
}

// The daemon killed while the rxm still holds back its acknowledgement of a
// start: after the restart the container stays with its client (never state
// 0, listed at registration), and freeing the allocation ends its process,
// the client hearing FINISH once.
TEST_F(LibzorCalls, AnUnacknowledgedStartStaysWithItsClient) {
    Session client(port(), "Admin", "secret");
    ASSERT_EQ(client.logon, 0) << log();
    ASSERT_EQ(client.registerAs("unacked-client"), 0);
    std::string id;
    ASSERT_EQ(client.allocate("/apps", 1, 1, &id), 0);
    ASSERT_TRUE(waitGranted(id, 1)) << log();
    // One slot was asked for, so the grant lies on exactly one host.
    const std::string host = seen.hostsOf(id).begin()->first;
    const size_t at =
        static_cast<size_t>(std::find(hosts.begin(), hosts.end(), host) - hosts.begin());
    ASSERT_LT(at, hosts.size());
    const std::string rxmLog = cluster.path("rxm." + host + ".log");
    const std::string settings = cluster.path("rxm." + host + ".settings");
    // Writes delay_ms=4000 into this host's rxm settings file, then waits until the rxm log shows
    // the settings were read, before the start that should be held back.
    std::ofstream(settings, std::ios::trunc) << "delay_ms=4000\n";
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] { return readFile(rxmLog).find("settings read from") != std::string::npos; }));
    // A command used by no other test, so processesOf finds exactly this container's process.
    const std::string command = "sleep 3617";
    std::string container;
    ASSERT_EQ(client.start(id, host, command.c_str(), &container), 0) << log();
    // The rxm has the request and sits on its answer: the daemon goes now.
    ASSERT_TRUE(E2eCluster::waitFor([&] {
        // The rxm has logged the request for this container. The daemon is killed before the state
        // update that would answer it appears.
        return readFile(rxmLog).find(cat("request 14 id ", container, " ")) != std::string::npos;
    }));
    kill(zorkd->pid, SIGKILL);
    ASSERT_TRUE(cluster.waitExit(*zorkd));
    // If the update is already in the log, the rxm answered before the kill and the situation
    // under test did not arise; the message says so.
    ASSERT_TRUE(readFile(rxmLog).find(cat("status update ", container)) == std::string::npos)
        << "the rxm answered before the kill";
    // Deletes the delay setting before zorkd starts again.
    std::filesystem::remove(settings);
    zorkd = cluster.startZorkd({"-2"}, {"TAV_ENVDIR=" + cluster.dir()});
    ASSERT_NE(zorkd, nullptr);
    // The restarted zorkd's output must mention the start whose acknowledgement it did not get.
    ASSERT_TRUE(cluster.waitOutput(*zorkd, "didn't receive acknowledge")) << log();
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] {
            for (const std::string &l : seen.all())
                if (l == "recovered" || l.rfind("failed", 0) == 0) return true;
            return false;
        },
        60s))
        << log();
    // The container comes back as RUN through the callbacks after recovery.
    ASSERT_TRUE(waitState(container, 2)) << log() << testing::PrintToString(seen.all());

    // The library's recovery registered again: a container missing from
    // that reply would have been reported gone (state 0). It is listed too.
    {
        // The container is still listed for this client, under the allocation it was started in.
        zor_container_info_reply_t listed{};
        ASSERT_EQ(code(zor_containerinfo(client.get(), &listed)), 0) << log();
        bool found = false;
        for (int i = 0; i < listed.count; i++)
            if (container == listed.containers[i].id) {
                found = true;
                EXPECT_EQ(id, listed.containers[i].allocId ? listed.containers[i].allocId : "");
            }
        EXPECT_TRUE(found) << log();
        zor_free_container_info_reply(&listed);
    }
    // The rxm still has exactly one process running the command, so the start survived the
    // restart.
    const std::vector<pid_t> running = processesOf(rxms[at]->pid, command);
    ASSERT_EQ(running.size(), 1u);

    char *text = id.data();
    ASSERT_EQ(code(zor_allocfree(client.get(), &text)), 0) << log();
    // Freeing the allocation has to end the container's process on the rxm, within 30 seconds.
    EXPECT_TRUE(
        E2eCluster::waitFor([&] { return processesOf(rxms[at]->pid, command).empty(); }, 30s))
        << log();
    ASSERT_TRUE(waitState(container, 4)) << log();
    // Waits until every queued event has been delivered, so the counts below are final.
    ASSERT_TRUE(E2eCluster::waitFor([&] {
        ZorConnLock lock(client.get());
        return client.get()->events->num == 0;
    }));
    const std::vector<int> states = seen.statesOf(container);
    // State 0 never appears in the container's history, and FINISH appears exactly once.
    EXPECT_EQ(std::count(states.begin(), states.end(), 0), 0) << testing::PrintToString(states);
    EXPECT_EQ(std::count(states.begin(), states.end(), 4), 1) << testing::PrintToString(states);
}

}  // namespace
