/*
 * Support for end-to-end allocation tests against a running zorkd. AllocCluster writes a
 * two-consumer policy tree and a one-group resource file, opens a listener on the rxm port for
 * each loopback host, starts the ldm and then zorkd, and can wait for scheduling passes or grants.
 * AllocClient holds a registered connection and sends allocation, reallocation, release and free
 * requests; each call returns 0 or the library's zor_errno. onGrant is the callback that records
 * every grant into a process-wide list under a mutex, and grantsOf, granted and total read that
 * list back per allocation.
 */
#include "tests/support/e2e_alloc.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "shared/rt/zor_error.h"
#include "tests/support/e2e_conf.h"

namespace {

std::string thisHost() {
    char buf[256] = {};
    // The buffer is zeroed and gethostname is given one byte less, so the name stays terminated
    // even if truncated.
    gethostname(buf, sizeof buf - 1);
    return buf;
}

std::string valueText(const zor_value_t &v) {
    switch (v.type) {
        case ZOR_VALUE_INT:
            return std::to_string(v.value.i);
        case ZOR_VALUE_FLOAT:
            return std::to_string(v.value.f);
        case ZOR_VALUE_STRING:
            return v.value.str ? v.value.str : "";
        default:
            return "?";
    }
}

// Grants arrive through the client callback, which may run on another thread than the test, so the
// list is guarded.
std::mutex grantsMutex;
std::vector<Grant> grantsSeen;

// The trees: T1 shares all hosts between its two leaves a and b with the
// tree's distribution `policy`; its group G1 holds every host.
std::string trees(const std::string &policy) {
    std::string param;
    // An empty policy leaves out the DistributeBy parameter, so the tree uses its default
    // distribution.
    if (!policy.empty())
        param = "<PolicyParameter ParameterName=\"DistributeBy\">" + policy + "</PolicyParameter>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<DistributionPolicyConfiguration "
           "xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
           "  <Version>1.2</Version>\n"
           "  <ConsumerHierarchy><Consumer ConsumerName=\"a\"/><Consumer "
           "ConsumerName=\"b\"/></ConsumerHierarchy>\n"
           "  <DistributionTree DistributionTreeName=\"T1\">\n"
           "    <ResourceGroupName>G1</ResourceGroupName>" +
           param +
           "\n"
           "    <Consumer ConsumerName=\"a\"><DistributionPolicies><SharingPolicy><Shares>1</"
           "Shares></SharingPolicy></DistributionPolicies></Consumer>\n"
           "    <Consumer ConsumerName=\"b\"><DistributionPolicies><SharingPolicy><Shares>1</"
           "Shares></SharingPolicy></DistributionPolicies></Consumer>\n"
           "  </DistributionTree>\n"
           "</DistributionPolicyConfiguration>\n";
}

}  // namespace

int onGrant(zor_allocreply_t *reply) {
    Grant g{reply->client ? reply->client : "", reply->allocId ? reply->allocId : "", {}, {}, {}};
    for (int i = 0; i < reply->count; i++) {
        // hosts sums slots per host while listed keeps each entry in order; entries A:2 then A:1
        // give hosts {A:3} and two listed pairs.
        g.hosts[reply->hosts[i].host] += reply->hosts[i].slots;
        g.listed.emplace_back(reply->hosts[i].host, reply->hosts[i].slots);
        std::map<std::string, std::string> attrs;
        // attrs has one map per listed host, at the same index; without host attributes every map
        // is empty.
        if (reply->hostattrs)
            for (int k = 0; k < reply->hostattrs[i].count; k++) {
                const zor_attribute_t &at = reply->hostattrs[i].attributes[k];
                attrs[at.name ? at.name : ""] = valueText(at.value);
            }
        g.attrs.push_back(std::move(attrs));
    }
    std::lock_guard<std::mutex> lock(grantsMutex);
    grantsSeen.push_back(std::move(g));
    return 0;
}

std::vector<Grant> grantsOf(const std::string &allocId) {
    std::lock_guard<std::mutex> lock(grantsMutex);
    std::vector<Grant> out;
    for (const Grant &g : grantsSeen)
        if (g.allocId == allocId) out.push_back(g);
    return out;
}

void clearGrants() {
    std::lock_guard<std::mutex> lock(grantsMutex);
    grantsSeen.clear();
}

std::map<std::string, int> granted(const std::string &id) {
    std::map<std::string, int> out;
    for (const Grant &g : grantsOf(id))
        for (const auto &[h, n] : g.hosts) out[h] += n;
    return out;
}

int total(const std::map<std::string, int> &hosts) {
    int n = 0;
    for (const auto &[h, s] : hosts) n += s;
    return n;
}

zor_host_t hostSlots(const std::string &host, int slots) {
    // The returned host points into `host`, which must outlive any request that uses it.
    return zor_host_t{const_cast<char *>(host.c_str()), slots};
}

AllocClient::AllocClient(int port, const std::string &name, zorCallbacks *callbacks)
    : conn(nullptr, zor_close) {
    // In the body: `recovered` is only initialised after `conn`.
    conn = openRegistered(port, name, callbacks, 10, &recovered);
    registered = conn != nullptr;
}

std::string AllocClient::alloc(const std::string &consumer, int min, int max, int tile) {
    zor_allocreq_t req{};
    req.name = strdup("job");
    req.consumer = const_cast<char *>(consumer.c_str());
    req.resourceGroup = const_cast<char *>("G1");
    req.resreq = const_cast<char *>("");
    req.min = min;
    req.max = max;
    req.multiple = tile;
    char *id = nullptr;
    const int rc = zor_allocreq(conn.get(), &req, &id);
    // Only the name was copied; the other strings point at caller or literal storage, which the
    // call does not take over.
    free(req.name);
    // error keeps 0 or zor_errno from this request; on failure the returned id is empty.
    error = rc == 0 ? 0 : zor_errno;
    std::string out = id ? id : "";
    free(id);
    return out;
}

int AllocClient::change(const std::string &id, int min, int max) {
    zor_reallocreq_t req{};
    req.allocId = const_cast<char *>(id.c_str());
    req.min = min;
    req.max = max;
    return zor_reallocreq(conn.get(), &req) == 0 ? 0 : zor_errno;
}

int AllocClient::release(const std::string &id, std::vector<zor_host_t> hosts, int flags) {
    zor_releasereq_t req{};
    req.allocId = const_cast<char *>(id.c_str());
    req.count = static_cast<int>(hosts.size());
    // hosts was taken by value, so data() stays valid for the whole call.
    req.hosts = hosts.data();
    req.flags = flags;
    return zor_releasereq(conn.get(), &req) == 0 ? 0 : zor_errno;
}

int AllocClient::freeAlloc(const std::string &id) {
    char *text = const_cast<char *>(id.c_str());
    return zor_allocfree(conn.get(), &text) == 0 ? 0 : zor_errno;
}

void AllocCluster::start(const std::string &policy) {
    // Each temporary stream is flushed and closed at the end of its statement, so the files are
    // complete before the ldm and zorkd start.
    std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc) << trees(policy);
    std::ofstream(cluster.path("ResourceGroups.xml"), std::ios::trunc) << kOneGroupConf;
    cluster.setConf("TAV_LOG_MASK", "LOG_DEBUG");
    // Every host's rxm port accepts, so the start-up probe finds the hosts OK.
    const int rxmPort = E2eCluster::freePort();
    cluster.setConf("TAV_RXM_PORT", std::to_string(rxmPort));
    rxms.clear();
    // Each listener is bound to its own loopback address on the shared port.
    rxms.push_back(std::make_unique<LoopbackListener>("127.0.0.1", rxmPort));
    for (int n = 2; n <= 4; n++)
        rxms.push_back(std::make_unique<LoopbackListener>(E2eCluster::loopbackAddr(n), rxmPort));
    std::string hosts = "cluster c1\nadmin ops\nhost " + thisHost() + " 127.0.0.1 cpus=4\n";
    for (int n = 2; n <= 4; n++)
        hosts += "host host" + std::string(1, static_cast<char>('A' + n - 1)) + " " +
                 E2eCluster::loopbackAddr(n) + " cpus=4\n";
    ASSERT_NE(cluster.startLdm(hosts), nullptr);
    restart();
}

void AllocCluster::restart() {
    // QMT_API_RECVTIMEOUT=1 is set in zorkd's environment for this run.
    zorkd = cluster.startZorkd({"-2"}, {"QMT_API_RECVTIMEOUT=1"});
    ASSERT_NE(zorkd, nullptr);
    // The daemon counts as started only once this line appears in its output; on timeout the log
    // is printed with the failure.
    ASSERT_TRUE(cluster.waitOutput(*zorkd, "qmtinit: master ")) << log();
}

bool AllocCluster::waitPasses(int n) {
    auto passes = [&] {
        const std::string out = log();
        int count = 0;
        for (size_t at = out.find("scheduleforest: Entering"); at != std::string::npos;
             at = out.find("scheduleforest: Entering", at + 1))
            count++;
        return count;
    };
    // The target counts from passes already logged, so only new passes satisfy the wait.
    const int target = passes() + n;
    return E2eCluster::waitFor([&] { return passes() >= target; }, 20s);
}

bool AllocCluster::waitGranted(const std::string &id, int slots) {
    // Counts all slots granted to the id over every reply, and gives up after 20 seconds.
    return E2eCluster::waitFor([&] { return total(granted(id)) >= slots; }, 20s);
}
