// Stand-in load-information daemon: serves every host of its hosts file on the host's own
// loopback address (or port), answers the base library's ldm requests from the file, and obeys
// fault settings given on the command line or in a control file. See README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/core/qm_conf.h"
#include "base/ldm/ldm_xdr.h"
#include "base/net/qm_header.h"
#include "base/net/qm_xdr.h"
#include "platform/ldm/ldm_model.h"

using namespace standin;

namespace {

// Reply codes placed in the reqCode field of an answer's header. kLdmDown is ORed into a host's
// first status word in load replies once that host has been shut down by request.
constexpr int kReplyOk = 1;
constexpr int kWrongMaster = 2;
constexpr int kBadArgs = 6;
constexpr unsigned kLdmDown = 0x10000;

// Set only by the signal handlers installed in main and read by the main loop, hence volatile
// sig_atomic_t.
volatile sig_atomic_t hupSeen = 0;
volatile sig_atomic_t stopSeen = 0;

// Settings from the command line. The faults can be replaced by the control file and are put back
// to their command-line values when that file disappears.
struct Options {
    std::string hostsFile;
    std::string controlFile;
    int port = 0;
    Faults faults;
    std::string pidFile;                  // -P: our own pid
    std::vector<std::string> master;      // -m: the master's daemon and its arguments (after --)
    std::string masterPidFile;            // -M: the daemon's pid while it runs
};

// State shared by every handler. The cluster is replaced whole on each successful hosts load, but
// downHosts and droppedHosts are never cleared, so they survive reloads of the hosts file.
Options opts;
Cluster cluster;
// LDM_SHUTDOWN adds the receiving endpoint's host here, and loadInfo marks such hosts down.
// LDM_REMOVE_HOST adds its string argument to droppedHosts, and chosen() then skips that host
// without regard to case.
std::set<std::string> downHosts;     // shut down by request 53
std::set<std::string> droppedHosts;  // removed by request 54

// One address and port the daemon answers on, with the host it stands for.
struct Endpoint {
    std::string host;
    sockaddr_in addr{};
    // -1 means not open. tcp stays -1 while the refuseTcp fault is set.
    int udp = -1;
    int tcp = -1;
};
std::map<std::string, Endpoint> endpoints;  // "addr:port"

// An accepted TCP connection. host is copied from the endpoint when the connection is accepted,
// and in buffers received bytes until a whole request is present.
struct Conn {
    int fd;
    std::string host;
    std::string in;
};
// Indexed by position in main's poll loop, so entries are only appended there or erased after a
// pass.
std::vector<Conn> conns;

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Prints one line and flushes, so a log read through a pipe or file sees each line at once.
void say(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

// A file's inode and mtime, {0, 0} when it is missing: the inode tells apart
// files replaced by a rename within one tick of the file system's clock.
using FileStamp = std::pair<ino_t, long>;
// The mtime is folded into nanoseconds. main compares these pairs on every pass to notice a
// changed, replaced, created or deleted file.
FileStamp stampOf(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_ino, st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec};
}

// ---- Sockets ---------------------------------------------------------------------------------

int bound(int type, const sockaddr_in &addr) {
    // Any failure closes the socket and returns -1. SO_REUSEADDR lets a restarted daemon bind
    // again at once. Only stream sockets listen, with a backlog of 64.
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && listen(fd, 64) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Does nothing when a listener is already open or refuseTcp is set. A failed bind leaves tcp at
// -1.
void openTcp(Endpoint &e) {
    if (e.tcp < 0 && !opts.faults.refuseTcp) e.tcp = bound(SOCK_STREAM, e.addr);
}

// Safe to call repeatedly: it always leaves tcp at -1.
void closeTcp(Endpoint &e) {
    if (e.tcp >= 0) close(e.tcp);
    e.tcp = -1;
}

// Opens the endpoints of the hosts now in the file and closes those of hosts no longer there.
bool syncEndpoints() {
    // want() keeps the first host that claims a key, so later duplicates in the file do not rename
    // an endpoint.
    std::map<std::string, std::string> wanted;  // key -> host
    auto want = [&](const std::string &addr, int port, const std::string &host) {
        std::string key = addr + ":" + std::to_string(port);
        if (!wanted.count(key)) wanted[key] = host;
    };
    const Host *local = nullptr;
    for (const Host &h : cluster.hosts) {
        want(h.addr, h.port ? h.port : opts.port, h.name);
        if (h.name == cluster.local || (cluster.local.empty() && h.addr == "127.0.0.1" && !local))
            local = &h;
    }
    if (local) want("127.0.0.1", local->port ? local->port : opts.port, local->name);
    // Endpoints that are still wanted keep their open sockets and only take the possibly new host
    // name. The rest are closed and erased.
    for (auto it = endpoints.begin(); it != endpoints.end();) {
        if (wanted.count(it->first)) {
            it->second.host = wanted[it->first];
            ++it;
            continue;
        }
        close(it->second.udp);
        closeTcp(it->second);
        it = endpoints.erase(it);
    }
    bool ok = true;
    // For new keys, the port is parsed after the last colon and the address before it. A failure
    // is reported and marks the result false, but the loop goes on, so the other hosts are still
    // served.
    for (const auto &[key, host] : wanted) {
        if (endpoints.count(key)) continue;
        Endpoint e;
        e.host = host;
        e.addr.sin_family = AF_INET;
        size_t colon = key.rfind(':');
        e.addr.sin_port = htons(static_cast<uint16_t>(atoi(key.c_str() + colon + 1)));
        if (inet_pton(AF_INET, key.substr(0, colon).c_str(), &e.addr.sin_addr) != 1) {
            say("error: bad address %s of host %s", key.c_str(), host.c_str());
            ok = false;
            continue;
        }
        e.udp = bound(SOCK_DGRAM, e.addr);
        openTcp(e);
        // A missing TCP listener counts as a failure only while refuseTcp is off.
        if (e.udp < 0 || (e.tcp < 0 && !opts.faults.refuseTcp)) {
            say("error: cannot bind %s for host %s: %s", key.c_str(), host.c_str(),
                strerror(errno));
            if (e.udp >= 0) close(e.udp);
            closeTcp(e);
            ok = false;
            continue;
        }
        endpoints[key] = e;
    }
    return ok;
}

// ---- Settings --------------------------------------------------------------------------------

bool loadHosts() {
    // The file is parsed into a temporary, so a failed read keeps the previous cluster and
    // endpoints in force. A true result also requires every endpoint to open; main exits only when
    // the first load fails.
    Cluster c;
    std::string error;
    if (!readHostsFile(opts.hostsFile, &c, &error)) {
        say("hosts not loaded: %s", error.c_str());
        return false;
    }
    cluster = c;
    bool ok = syncEndpoints();
    say("hosts loaded: %zu hosts, master %s", cluster.hosts.size(), cluster.masterName().c_str());
    return ok;
}

// The faults are built from defaults rather than the command-line values, so an existing control
// file replaces every command-line fault. Lines read "key=value"; blank and '#' lines are skipped,
// and other lines that do not parse are reported and ignored.
void loadControl() {
    if (opts.controlFile.empty()) return;
    std::ifstream in(opts.controlFile);
    Faults f;
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#') continue;
        if (eq == std::string::npos || !f.set(line.substr(0, eq), line.substr(eq + 1)))
            say("error: control setting \"%s\" not understood", line.c_str());
    }
    opts.faults = f;
    // TCP listeners are closed or reopened at once so that a changed refuseTcp takes effect
    // without waiting for a hosts reload.
    for (auto &[key, e] : endpoints) {
        if (f.refuseTcp)
            closeTcp(e);
        else
            openTcp(e);
    }
    say("control loaded");
}

// ---- Answers ---------------------------------------------------------------------------------

bool isMaster(const std::string &host) {
    // While the nonMaster fault is set, no host counts as master, so every master-only request
    // gets a wrong-master reply.
    return host == cluster.masterName() && opts.faults.nonMaster.empty();
}

// The master this host names in a wrong-master reply or a reply to 5.
masterInfo masterOf(const std::string &asking) {
    std::string name = cluster.masterName();
    if (!opts.faults.nonMaster.empty() && asking == cluster.masterName())
        name = opts.faults.nonMaster;
    masterInfo m{};
    snprintf(m.hostName, sizeof m.hostName, "%s", name.c_str());
    const Host *h = cluster.find(name);
    in_addr a{};
    inet_pton(AF_INET, h ? h->addr.c_str() : "127.0.0.1", &a);
    m.addr = a.s_addr;
    m.port = htons(static_cast<uint16_t>(h && h->port ? h->port : opts.port));
    return m;
}

struct Reply {
    std::vector<char> bytes;
    // Set when the request is dropped, undecodable or unencodable; the caller then sends nothing.
    bool none = false;  // nothing to send
};

template <class T>
Reply encode(int code, qmHeader &req, T *body, qmXdrCoder_t<T> coder) {
    Reply r;
    // Start from the largest reply so far, so a large cluster is not encoded again and again.
    static size_t hint = 65536;
    for (size_t size = hint;; size *= 2) {
        r.bytes.assign(size, 0);
        XDR x;
        xdrmem_create(&x, r.bytes.data(), static_cast<u_int>(size), XDR_ENCODE);
        qmHeader h{};
        initQmHeader_(&h);
        h.reqCode = static_cast<int16_t>(code);
        // The badSeq fault answers with the request's sequence number plus one, wrapping to 0
        // after 65535 through the 16-bit cast.
        h.seqNo = static_cast<uint16_t>(opts.faults.badSeq ? req.seqNo + 1 : req.seqNo);
        bool ok = body ? encodeQmMsg_<T>(&x, body, &h, coder, 0, nullptr)
                       : encodeQmMsg_(&x, &h, 0, nullptr);
        u_int used = xdr_getpos(&x);
        xdr_destroy(&x);
        if (ok) {
            hint = std::max(hint, size);
            r.bytes.resize(used);
            return r;
        }
        // Doubling from 65536 reaches 256 MiB exactly, so that is the last size tried before
        // giving up.
        if (size >= (256u << 20)) {
            say("error: reply to %d cannot be encoded", req.reqCode);
            r.none = true;
            return r;
        }
    }
}

// A header-only reply. The int type only instantiates the template, since the body is null.
Reply bare(int code, qmHeader &req) {
    return encode<int>(code, req, nullptr, nullptr);
}

// Host names compare as the resolver gives them back: without regard to case.
bool listed(const std::vector<std::string> &names, const std::string &name) {
    for (const std::string &n : names)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    return false;
}

// Uses the same case-blind comparison as listed(), applied to hosts removed by request.
bool dropped(const std::string &host) {
    for (const std::string &d : droppedHosts)
        if (strcasecmp(d.c_str(), host.c_str()) == 0) return true;
    return false;
}

// The hosts a decision request asks about: the listed ones (prefs after the first) or every
// host the daemon reports.
std::vector<const Host *> chosen(const decisionReq &req) {
    // With ofWhat 1 the request lists hosts in prefs from index 1 on; prefs[0] is skipped. A host
    // is kept when its name or the cluster's name is listed, so naming the cluster selects every
    // host. The output follows hosts-file order, not request order, and dropped hosts are always
    // left out.
    std::vector<const Host *> out;
    std::vector<std::string> wanted;
    for (int i = 1; req.ofWhat == 1 && i < req.numPrefs; ++i) wanted.push_back(req.prefs[i]);
    // A requirement of the form "...:server" asks for server hosts only.
    std::string resReq = req.resReq;
    // E.g. "select[mem>1]:server" keeps only hosts whose server value is non-zero.
    bool serversOnly = resReq.size() >= 7 && resReq.compare(resReq.size() - 7, 7, ":server") == 0;
    for (const Host &h : cluster.hosts) {
        if (dropped(h.name) || (serversOnly && h.server == 0)) continue;
        if (req.ofWhat == 1 && !listed(wanted, h.name) && !listed(wanted, cluster.name)) continue;
        out.push_back(&h);
    }
    return out;
}

// An exact, case-sensitive match; -1 when the name is absent.
int indexOf(const std::vector<std::string> &names, const std::string &name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    return -1;
}

std::vector<std::string> resourceNames() {
    std::vector<std::string> out;
    for (const Resource &r : cluster.resources) out.push_back(r.name);
    return out;
}

// Tables of a host-information or cluster reply; the pointers point into `store`.
void fillTables(clusterTables *t, std::vector<std::string> &types, std::vector<std::string> &models,
                std::vector<std::string> &res, std::vector<char *> &resPtrs) {
    types = cluster.types();
    models = cluster.modelNames();
    res = resourceNames();
    t->nRes = static_cast<int>(res.size());
    t->nTypes = static_cast<int>(types.size());
    t->nModels = static_cast<int>(models.size());
    resPtrs.clear();
    // resPtrs is filled only after res has stopped changing, so the data() pointers it keeps stay
    // valid.
    for (std::string &r : res) resPtrs.push_back(r.data());
    t->resNames = resPtrs.data();
    for (size_t i = 0; i < types.size() && i < QM_MAXTYPES; ++i) t->hostTypes[i] = types[i].data();
    for (size_t i = 0; i < models.size() && i < QM_MAXMODELS; ++i) {
        t->hostModels[i] = models[i].data();
        t->cpuFactor[i] = cluster.factor(models[i]);
    }
}

// The per-host arrays are sized before the loop and never resized, so the pointers stored into
// each shortHInfo stay valid until encode returns.
Reply hostInfo(qmHeader &req, const decisionReq &dreq) {
    auto chosenHosts = chosen(dreq);
    auto t = std::make_unique<hostInfoReply>();
    std::vector<std::string> types, models, res;
    std::vector<char *> resPtrs;
    fillTables(&t->tables, types, models, res, resPtrs);
    int nIndex = static_cast<int>(cluster.indices.size());
    t->nHost = static_cast<int>(chosenHosts.size());
    t->nIndex = nIndex;
    std::vector<shortHInfo> hosts(chosenHosts.size());
    int words = hostSetWords(nIndex, t->tables.nRes);
    // Each host gets nIndex thresholds of 1e30 followed by one trailing 0.
    std::vector<std::vector<float>> thresholds(hosts.size(), std::vector<float>(nIndex + 1, 0));
    std::vector<std::vector<int>> sets(hosts.size(), std::vector<int>(words, 0));
    std::vector<std::vector<int>> sets2(hosts.size(), std::vector<int>(words, 0));
    for (size_t i = 0; i < hosts.size(); ++i) {
        const Host &h = *chosenHosts[i];
        shortHInfo &s = hosts[i];
        snprintf(s.hostName, sizeof s.hostName, "%s", h.name.c_str());
        // An index given in the file wins; otherwise the position of the name in the table built
        // by fillTables is used, or -1 when absent.
        s.hostType = h.typeIndex >= 0 ? h.typeIndex : indexOf(types, h.type);
        s.hostModel = h.modelIndex >= 0 ? h.modelIndex : indexOf(models, h.model);
        s.maxMem = h.mem;
        s.maxCpus = h.cpus;
        snprintf(s.hostText, sizeof s.hostText, "%s", h.text.c_str());
        for (int k = 0; k < nIndex; ++k) thresholds[i][k] = 1e30f;
        s.loadThresholds = thresholds[i].data();
        // Server value 1 gives 0x1 and 2 gives 0x8, and 0x4 is added for every host when the
        // cluster has any shared resources.
        s.flags = (h.server == 1 ? 0x1 : 0) | (h.server == 2 ? 0x8 : 0) |
                  (cluster.shared.empty() ? 0 : 0x4);
        s.nDisks = h.disks;
        s.maxSwap = h.swap;
        s.maxTmp = h.tmp;
        for (const std::string &r : h.res) {
            int k = indexOf(res, r);
            if (k < 0) continue;
            // Resource k sets bit k%32 of word k/32, so resource 40 sets bit 8 of word 1. Only the
            // first 32 resources are also mirrored into resBits.
            sets[i][k / 32] |= 1 << (k % 32);
            if (k < 32) s.resBits |= 1 << k;
        }
        s.nSets = words;
        s.resBitSet = sets[i].data();
        s.resBitSet2 = sets2[i].data();
        s.attrA = 2;
        s.attrB = h.cores;
        auto *sin = reinterpret_cast<sockaddr_in *>(&s.addr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, h.addr.c_str(), &sin->sin_addr);
        s.attrC = h.procs;
        s.attrD = h.cores;
        s.attrE = h.threads;
    }
    t->hosts = hosts.data();
    return encode(kReplyOk, req, t.get(), xdr_hostInfoReply);
}

Reply loadInfo(qmHeader &req, const decisionReq &dreq) {
    auto chosenHosts = chosen(dreq);
    // A positive numHosts keeps only the first numHosts chosen hosts in file order.
    if (dreq.numHosts > 0 && static_cast<int>(chosenHosts.size()) > dreq.numHosts)
        chosenHosts.resize(dreq.numHosts);
    int nIndex = static_cast<int>(cluster.indices.size());
    loadReply r{};
    r.nHosts = static_cast<int>(chosenHosts.size());
    r.nIndex = nIndex;
    std::vector<char *> names;
    // The index names are followed by a null entry.
    for (std::string &n : cluster.indices) names.push_back(n.data());
    names.push_back(nullptr);
    r.indicies = names.data();
    std::vector<hostLoad> loads(chosenHosts.size());
    std::vector<std::vector<int>> status(loads.size(), std::vector<int>(loadStatusWords(nIndex)));
    std::vector<std::vector<float>> li(loads.size(), std::vector<float>(nIndex + 1, 0));
    for (size_t i = 0; i < loads.size(); ++i) {
        const Host &h = *chosenHosts[i];
        snprintf(loads[i].hostName, sizeof loads[i].hostName, "%s", h.name.c_str());
        // Only the first status word is set: the file's status, with kLdmDown added for hosts shut
        // down by request. Load values missing from the file stay 0.
        status[i][0] = static_cast<int>(h.status | (downHosts.count(h.name) ? kLdmDown : 0));
        for (int k = 0; k < nIndex && k < static_cast<int>(h.load.size()); ++k)
            li[i][k] = h.load[k];
        loads[i].status = status[i].data();
        loads[i].li = li[i].data();
    }
    r.loadMatrix = loads.data();
    // Set to 1 when the cluster has any shared resources.
    r.flags = cluster.shared.empty() ? 0 : 1;
    return encode(kReplyOk, req, &r, xdr_loadReply);
}

// Resource items are ordered as load indices (valueType 1), then configured resources (valueType
// 3, with their flags), then the built-in static attributes that no configured resource already
// names.
Reply info(qmHeader &req) {
    auto q = std::make_unique<qmInfo>();
    std::vector<resItem> items;
    // The load indices first, then the resources with their flag words.
    for (const std::string &n : cluster.indices) {
        resItem it{};
        snprintf(it.name, sizeof it.name, "%s", n.c_str());
        snprintf(it.des, sizeof it.des, "load index %s", n.c_str());
        it.valueType = 1;
        items.push_back(it);
    }
    for (const Resource &r : cluster.resources) {
        resItem it{};
        snprintf(it.name, sizeof it.name, "%s", r.name.c_str());
        snprintf(it.des, sizeof it.des, "%s", r.desc.c_str());
        it.valueType = 3;
        it.flags = r.flags;
        items.push_back(it);
    }
    // A real ldm's table also names the static host attributes; without them
    // the kernel daemon's requirement language knows no ncpus or maxmem.
    for (const StaticResource &b : kStaticResources) {
        bool configured = false;
        for (const Resource &r : cluster.resources) configured = configured || r.name == b.name;
        if (configured) continue;
        resItem it{};
        snprintf(it.name, sizeof it.name, "%s", b.name);
        snprintf(it.des, sizeof it.des, "%s", b.desc);
        it.valueType = b.valueType;
        it.orderType = b.orderType;
        it.flags = 0x105;  // built in, global, not consumable
        items.push_back(it);
    }
    q->nRes = static_cast<int>(items.size());
    q->resTable = items.data();
    auto types = cluster.types();
    auto models = cluster.modelNames();
    q->nTypes = static_cast<int>(types.size());
    for (size_t i = 0; i < types.size(); ++i)
        snprintf(q->hostTypes[i], QM_NAMESIZE, "%s", types[i].c_str());
    q->nModels = static_cast<int>(models.size());
    for (size_t i = 0; i < models.size(); ++i) {
        snprintf(q->hostModels[i], QM_NAMESIZE, "%s", models[i].c_str());
        q->cpuFactor[i] = cluster.factor(models[i]);
        q->modelRefs[i] = 1;
        // When several models share a name, the last one's arch is the one kept.
        for (const Model &m : cluster.models)
            if (m.name == models[i]) snprintf(q->hostArchs[i], QM_ARCHSIZE, "%s", m.arch.c_str());
    }
    q->numIndx = static_cast<int>(cluster.indices.size());
    q->numUsrIndx = q->numIndx;
    return encode(kReplyOk, req, q.get(), xdr_qmInfo);
}

// Answers for a single cluster. The admin name is copied into a local, so adminPtr, like the other
// locals, stays valid until encode returns.
Reply clusterInfoAnswer(qmHeader &req) {
    auto r = std::make_unique<clusterInfoReply>();
    std::vector<std::string> types, models, res;
    std::vector<char *> resPtrs;
    fillTables(&r->tables, types, models, res, resPtrs);
    r->numClusters = 1;
    shortCInfo c{};
    snprintf(c.clusterName, sizeof c.clusterName, "%s", cluster.name.c_str());
    snprintf(c.masterName, sizeof c.masterName, "%s", cluster.masterName().c_str());
    snprintf(c.managerName, sizeof c.managerName, "%s", cluster.admin.c_str());
    c.cInts[0] = 1;  // status
    // A mask with one bit per table entry, so 3 resources give 7; with 32 or more entries it
    // becomes -1, every bit set.
    c.cInts[4] = res.size() >= 32 ? -1 : (1 << res.size()) - 1;
    c.cInts[5] = types.size() >= 32 ? -1 : (1 << types.size()) - 1;
    c.cInts[6] = models.size() >= 32 ? -1 : (1 << models.size()) - 1;
    // Counts every host in the file, dropped ones included.
    c.cInts[7] = static_cast<int>(cluster.hosts.size());
    // Full bit sets of the three tables.
    auto fullSet = [](qmBitSet *set, std::vector<int> &words, size_t n) {
        // bitSetWords words with the first n bits set; e.g. n = 35 sets all of word 0 and bits 0–2
        // of word 1.
        words.assign(static_cast<size_t>(bitSetWords(static_cast<int>(n))), 0);
        for (size_t i = 0; i < n; ++i) words[i / 32] |= 1 << (i % 32);
        set->n = static_cast<int>(n);
        set->words = words.data();
    };
    std::vector<int> resWords, typeWords, modelWords;
    fullSet(&c.resSet, resWords, res.size());
    fullSet(&c.typeSet, typeWords, types.size());
    fullSet(&c.modelSet, modelWords, models.size());
    std::string admin = cluster.admin;
    char *adminPtr = admin.data();
    int adminId = 0;
    c.nAdmins = 1;
    c.admins = &adminPtr;
    c.adminIds = &adminId;
    r->clusters = &c;
    return encode(kReplyOk, req, r.get(), xdr_clusterInfoReply);
}

Reply sharedInfo(qmHeader &req, const resourceInfoReq &rreq) {
    // Empty names in the request are ignored, and no names at all means every resource. A null
    // host name becomes " ", which matches every instance; otherwise only instances listing that
    // host, in any case, are kept.
    std::vector<std::string> wanted;
    for (int i = 0; i < rreq.numResources; ++i)
        if (rreq.resourceNames[i][0]) wanted.push_back(rreq.resourceNames[i]);
    std::string host = rreq.hostName ? rreq.hostName : " ";
    // Group the instances by resource, in file order.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Shared *>> byName;
    for (const Shared &s : cluster.shared) {
        if (!wanted.empty() && !listed(wanted, s.name)) continue;
        if (host != " " && !listed(s.hosts, host)) continue;
        if (!byName.count(s.name)) order.push_back(s.name);
        byName[s.name].push_back(&s);
    }
    std::vector<sharedResource> out(order.size());
    std::vector<std::vector<resourceInstance>> instances(order.size());
    std::vector<std::string> store;
    store.reserve(4096);
    std::vector<std::vector<char *>> hostPtrs;
    // There are never more instances than entries in cluster.shared, so this reserve means
    // emplace_back never reallocates and the hostNames pointers taken earlier stay valid.
    hostPtrs.reserve(cluster.shared.size());
    for (size_t i = 0; i < order.size(); ++i) {
        out[i].resourceName = const_cast<char *>(order[i].c_str());
        for (const Shared *s : byName[order[i]]) {
            resourceInstance ri{};
            ri.value = const_cast<char *>(s->value.c_str());
            hostPtrs.emplace_back();
            for (const std::string &h : s->hosts)
                hostPtrs.back().push_back(const_cast<char *>(h.c_str()));
            ri.nHosts = static_cast<int>(s->hosts.size());
            ri.hostNames = hostPtrs.back().data();
            instances[i].push_back(ri);
        }
        out[i].nInstances = static_cast<int>(instances[i].size());
        out[i].instances = instances[i].data();
    }
    resourceInfoReply r{};
    r.numResources = static_cast<int>(out.size());
    r.resources = out.data();
    // When nothing matches, the answer is the bare code 25 and no body is encoded.
    if (r.numResources == 0) return bare(25, req);  // no shared resources
    return encode(kReplyOk, req, &r, xdr_resourceInfoReply);
}

// Hands out numHosts slots, or 1 when numHosts is not positive, round-robin over the chosen hosts,
// and merges repeats into one entry per host. Hosts a and b with numHosts 5 give a:3 and b:2. An
// empty choice answers code 5.
Reply placement(qmHeader &req, const decisionReq &dreq) {
    auto hosts = chosen(dreq);
    int want = dreq.numHosts > 0 ? dreq.numHosts : 1;
    if (hosts.empty()) return bare(5, req);  // no host is eligible
    std::vector<placeEntry> entries;
    for (int i = 0; i < want; ++i) {
        const Host *h = hosts[static_cast<size_t>(i) % hosts.size()];
        if (!entries.empty() && entries.back().hostName == h->name) {
            entries.back().count++;
            continue;
        }
        bool merged = false;
        for (placeEntry &e : entries)
            if (h->name == e.hostName) merged = (e.count++, true);
        if (merged) continue;
        placeEntry e{};
        snprintf(e.hostName, sizeof e.hostName, "%s", h->name.c_str());
        e.count = 1;
        entries.push_back(e);
    }
    placeReply r{static_cast<int>(entries.size()), entries.data()};
    return encode(kReplyOk, req, &r, xdr_placeReply);
}

// Decodes a request body with its coder; false when it does not decode.
template <class T>
bool decodeBody(XDR *x, T *record, qmHeader *h, qmXdrCoder_t<T> coder) {
    return coder(x, record, h);
}

template <class T>
void release(T *record, qmHeader *h, qmXdrCoder_t<T> coder) {
    xdrFreeRecord_(coder, record, h);
}

// E.g. "svc(500)".
std::string authUser(const qmtAuth &a) {
    return std::string(a.userName) + "(" + std::to_string(a.uid) + ")";
}

// Requests that only the master answers; the others name the master instead.
bool masterOnly(int code, bool tcp) {
    // Every request arriving over TCP is master-only, along with these four UDP codes.
    return tcp || code == LDM_GET_CPUF || code == LDM_STRING_REQ || code == LDM_GET_CLUSLIST ||
           code == LDM_GET_CONF;
}

Reply answer(const std::string &host, qmHeader &h, XDR *x, bool tcp) {
    int code = h.reqCode;
    // A forced reply code from the faults takes precedence over everything else, including the
    // master check and body decoding.
    auto it = opts.faults.reply.find(code);
    if (it != opts.faults.reply.end()) return bare(it->second, h);
    if (masterOnly(code, tcp) && !isMaster(host)) {
        masterInfo m = masterOf(host);
        return encode(kWrongMaster, h, &m, xdr_masterInfo);
    }
    switch (code) {
        case LDM_GET_CLUSNAME: {
            char name[QM_NAMESIZE];
            snprintf(name, sizeof name, "%s", cluster.name.c_str());
            stringLen s{name, QM_NAMESIZE};
            // The unary + turns the captureless lambda into a function pointer so the coder
            // template argument can be deduced. The lambda adapts xdr_stringLen by ignoring the
            // header.
            return encode(
                kReplyOk, h, &s,
                +[](XDR *xd, stringLen *r, qmHeader *) { return xdr_stringLen(xd, r); });
        }
        case LDM_GET_MASTINFO: {
            masterInfo m = masterOf(host);
            return encode(kReplyOk, h, &m, xdr_masterInfo);
        }
        case LDM_GET_CLUSLIST: {
            std::string name = cluster.name;
            char *p = name.data();
            clusterList l{1, &p};
            return encode(kReplyOk, h, &l, xdr_clusterList);
        }
        case LDM_GET_CLUSINFO: {
            clusterInfoReq r{};
            if (!decodeBody(x, &r, &h, xdr_clusterInfoReq)) return bare(kBadArgs, h);
            bool known = true;
            // Every listed cluster must be ours; an empty list counts as known.
            for (int i = 0; i < r.listSize; ++i) known = known && r.clusters[i] == cluster.name;
            release(&r, &h, xdr_clusterInfoReq);
            return known ? clusterInfoAnswer(h) : bare(kBadArgs, h);
        }
        case LDM_GET_INFO:
            return info(h);
        case LDM_GET_HOSTINFO:
        case LDM_LOAD_REQ:
        case LDM_PLACEMENT: {
            decisionReq r{};
            if (!decodeBody(x, &r, &h, xdr_decisionReq)) return bare(kBadArgs, h);
            say("  ofWhat=%d options=%d numHosts=%d resReq=\"%s\" numPrefs=%d", r.ofWhat, r.options,
                r.numHosts, r.resReq, r.numPrefs);
            for (int i = 0; i < r.numPrefs; ++i) say("  pref %s", r.prefs[i]);
            // These three codes share one decisionReq decode, which is released only after the
            // chosen answer is built.
            Reply out = code == LDM_GET_HOSTINFO ? hostInfo(h, r)
                        : code == LDM_LOAD_REQ   ? loadInfo(h, r)
                                                 : placement(h, r);
            release(&r, &h, xdr_decisionReq);
            return out;
        }
        case LDM_GET_RESOUINFO: {
            resourceInfoReq r{};
            if (!decodeBody(x, &r, &h, xdr_resourceInfoReq)) return bare(kBadArgs, h);
            Reply out = sharedInfo(h, r);
            release(&r, &h, xdr_resourceInfoReq);
            return out;
        }
        case LDM_JOB_XFER: {
            auto r = std::make_unique<jobXfer>();
            if (!decodeBody(x, r.get(), &h, xdr_jobXfer)) return bare(kBadArgs, h);
            for (int i = 0; i < r->numHosts; ++i)
                say("  moved to %s count %d", r->entries[i].hostName, r->entries[i].count);
            release(r.get(), &h, xdr_jobXfer);
            return bare(kReplyOk, h);
        }
        case LDM_GET_CPUF: {
            char model[QM_NAMESIZE];
            stringLen s{model, QM_NAMESIZE};
            if (!xdr_stringLen(x, &s)) return bare(kBadArgs, h);
            // A model that is not in the cluster's model table is answered with code 12.
            if (indexOf(cluster.modelNames(), model) < 0) return bare(12, h);  // unknown model
            float f = cluster.factor(model);
            return encode(kReplyOk, h, &f, xdr_floatWrap);
        }
        case LDM_STRING_REQ: {
            char text[QM_MAXRESREQ + 1];
            stringLen s{text, sizeof text};
            if (!xdr_stringLen(x, &s)) return bare(kBadArgs, h);
            say("  string (%zu) \"%s\"", strlen(text), text);
            return bare(kReplyOk, h);
        }
        case LDM_GET_CONF: {
            auto r = std::make_unique<qmtConfFile>();
            if (!decodeBody(x, r.get(), &h, xdr_qmtConfFile)) return bare(kBadArgs, h);
            say("  conf file \"%s\"", r->confName);
            release(r.get(), &h, xdr_qmtConfFile);
            auto out = std::make_unique<qmtConfFile>();
            snprintf(out->confName, sizeof out->confName, "%s", "tav.conf");
            // The text is copied into a local so out->text stays valid through encode. The name is
            // always "tav.conf", and empty text is sent as a null pointer.
            std::string text = cluster.confText;
            out->length = static_cast<int>(text.size());
            out->text = text.empty() ? nullptr : text.data();
            out->count = 0;
            return encode(kReplyOk, h, out.get(), xdr_qmtConfFile);
        }
        case LDM_AUTO_SHUTDOWN:
            return bare(kReplyOk, h);
        case LDM_DEBUGREQ: {
            debugReq d{};
            if (!xdr_debugReq(x, &d, &h)) return bare(kBadArgs, h);
            say("  debug opCode=%d level=%d logClass=%d options=%d logFile=\"%s\"", d.opCode,
                d.level, d.logClass, d.options, d.logFileName);
            return bare(kReplyOk, h);
        }
        case LDM_LOCK_UNLOCK: {
            ldmLock l{};
            if (!xdr_ldmLock(x, &l, &h)) return bare(kBadArgs, h);
            say("  lock lockOn=%d duration=%ld uid=%d user=%s", l.lockOn, l.duration, l.uid,
                l.userName);
            return bare(kReplyOk, h);
        }
        case LDM_LOCAL_INT: {
            int v = 0;
            if (!xdr_int(x, &v)) return bare(kBadArgs, h);
            say("  int %d", v);
            return bare(kReplyOk, h);
        }
        case LDM_REBOOT:
        case LDM_SHUTDOWN:
        case LDM_REMOVE_HOST:
        case LDM_HOST_INT:
        case LDM_CONTROL_5:
        case LDM_HOST_STRINGS:
        // Each of these control requests starts with an authentication record. LDM_REMOVE_HOST
        // carries one string and LDM_HOST_STRINGS two, LDM_HOST_INT an int and LDM_LIVE_RECONFIG a
        // parameter list; any decoding failure answers kBadArgs.
        case LDM_LIVE_RECONFIG: {
            qmtAuth a{};
            if (!xdr_qmtAuth(x, &a, &h)) return bare(kBadArgs, h);
            std::string detail;
            bool ok = true;
            if (code == LDM_REMOVE_HOST || code == LDM_HOST_STRINGS) {
                char *s1 = nullptr, *s2 = nullptr;
                ok = xdr_var_string(x, &s1) && (code == LDM_REMOVE_HOST || xdr_var_string(x, &s2));
                if (ok)
                    detail =
                        std::string(" \"") + s1 + "\"" + (s2 ? std::string(" \"") + s2 + "\"" : "");
                if (ok && code == LDM_REMOVE_HOST) droppedHosts.insert(s1);
                free(s1);
                free(s2);
            } else if (code == LDM_HOST_INT) {
                int v = 0;
                ok = xdr_int(x, &v);
                detail = " " + std::to_string(v);
            } else if (code == LDM_LIVE_RECONFIG) {
                ldmParamList l{};
                ok = xdr_ldmParamList(x, &l, &h);
                for (int i = 0; ok && i < l.count; ++i)
                    detail += std::string(" \"") + l.params[i] + "\"";
                if (ok) xdrFreeRecord_(xdr_ldmParamList, &l, &h);
            }
            free(a.cred);
            if (!ok) return bare(kBadArgs, h);
            // Shutdown marks the host that received the request, not a host named in it.
            if (code == LDM_SHUTDOWN) downHosts.insert(host);
            say("  control by %s kind=%d%s", authUser(a).c_str(), a.kind, detail.c_str());
            return bare(kReplyOk, h);
        }
        default:
            // An unknown code is answered with 7.
            return bare(7, h);  // protocol error
    }
}

// Decodes one request of `len` bytes and builds its answer; none for a datagram that is not a
// request of ours or one the faults drop.
Reply handle(const std::string &host, char *data, size_t len, bool tcp, const char *from) {
    XDR x;
    xdrmem_create(&x, data, static_cast<u_int>(len), XDR_DECODE);
    qmHeader h{};
    Reply r;
    if (!xdr_qmHeader(&x, &h)) {
        say("error: bad header from %s", from);
        r.none = true;
    } else {
        say("request host=%s code=%d seq=%u via=%s from=%s", host.c_str(), h.reqCode, h.seqNo,
            tcp ? "tcp" : "udp", from);
        // A dropped request gets no reply and no delay.
        if (opts.faults.drops(h.reqCode, host)) {
            say("  dropped");
            r.none = true;
        } else {
            r = answer(host, h, &x, tcp);
        }
    }
    xdr_destroy(&x);
    // The delay runs on the single loop thread, so it also holds back every other endpoint and
    // connection for that time.
    if (!r.none && opts.faults.delayMs > 0)
        usleep(static_cast<useconds_t>(opts.faults.delayMs) * 1000);
    return r;
}

std::string addrText(const sockaddr_in &a) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// Reads one datagram of up to 64 KiB and sends any reply back to the sender's address from the
// same socket.
void onDatagram(Endpoint &e) {
    std::vector<char> buf(65536);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n =
        recvfrom(e.udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n <= 0) return;
    Reply r = handle(e.host, buf.data(), static_cast<size_t>(n), false, addrText(from).c_str());
    if (r.none) return;
    if (r.bytes.size() > 8192)
        say("error: reply of %zu bytes is too large for a datagram", r.bytes.size());
    sendto(e.udp, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
}

bool writeAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return rather than a SIGPIPE. Partial
        // sends are resumed and EINTR is retried; any other error or a zero return gives false.
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads what the connection has; answers each complete request. False when it is closed.
bool onConn(Conn &c) {
    char buf[65536];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    c.in.append(buf, static_cast<size_t>(n));
    // Only the fixed-size header is decoded at first, to learn the body length. A request with
    // length 100 is complete once hsize + 100 bytes are buffered, and any extra bytes stay in c.in
    // for the next request.
    size_t hsize = static_cast<size_t>(qmHeaderSize_());
    while (c.in.size() >= hsize) {
        XDR x;
        xdrmem_create(&x, c.in.data(), static_cast<u_int>(hsize), XDR_DECODE);
        qmHeader h{};
        bool ok = xdr_qmHeader(&x, &h);
        xdr_destroy(&x);
        // An undecodable header or a body over 64 MiB closes the connection, as does a failed
        // write of a reply.
        if (!ok || h.length > (64u << 20)) return false;
        if (c.in.size() < hsize + h.length) break;
        std::string msg = c.in.substr(0, hsize + h.length);
        c.in.erase(0, hsize + h.length);
        Reply r = handle(c.host, msg.data(), msg.size(), true, "tcp");
        if (!r.none && !writeAll(c.fd, r.bytes.data(), r.bytes.size())) return false;
    }
    return true;
}

void usage() {
    fprintf(stderr,
            "usage: ldm -f hostsfile -p port [-c controlfile] [-S] [-P pidfile]\n"
            "           [--key=value ...] [-m program [-M pidfile] -- args ...]\n"
            "fault keys: nonmaster drop drophost delay badseq reply refusetcp\n");
}

// Written to a .tmp file and then renamed, so a reader never sees a partly written pid file.
void writePid(const std::string &path, pid_t pid) {
    if (path.empty()) return;
    std::string tmp = path + ".tmp";
    std::ofstream(tmp) << pid << '\n';
    rename(tmp.c_str(), path.c_str());
}

// The master's daemon, started as the platform starts it (STARTED_BY_LDM) and
// started again whenever it ends: after 1 s, the wait doubling (up to 60 s)
// while it keeps ending within 10 s of its start.
class Supervisor {
  public:
    // Called once per loop pass. next_ starts at 0, so the first call starts the daemon at once. A
    // run shorter than 10 s grows the wait 1, 2, 4, 8 … up to 60 s; a run of 10 s or more resets
    // it to 1.
    void poll(time_t now) {
        if (opts.master.empty()) return;
        if (pid_ > 0) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child still runs.
            if (waitpid(pid_, &status, WNOHANG) != pid_) return;
            pid_ = -1;
            unlink(opts.masterPidFile.c_str());
            bool brief = now - started_ < kStableSeconds;
            delay_ = !brief ? 1 : restarts_ == 0 ? 1 : std::min(delay_ * 2, kMaxDelay);
            restarts_ = brief ? restarts_ + 1 : 0;
            next_ = now + delay_;
            say("%s ended (%s %d); starting it again in %d s", opts.master[0].c_str(),
                WIFSIGNALED(status) ? "signal" : "status",
                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), delay_);
        }
        if (now >= next_) start(now);
    }

    // Ends the daemon first, as the platform does when it stops.
    void stop() {
        // Sends SIGTERM, waits up to 300 × 0.1 s = 30 s, then sends SIGKILL and waits without
        // limit, so no child is left behind.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < kStopWaitTenths; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(100000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        unlink(opts.masterPidFile.c_str());
    }

  private:
    static constexpr int kStableSeconds = 10;
    static constexpr int kMaxDelay = 60;
    static constexpr int kStopWaitTenths = 300;

    void start(time_t now) {
        pid_t pid = fork();
        // A failed fork is retried on the next poll after at least 1 s.
        if (pid < 0) {
            say("cannot start %s: %s", opts.master[0].c_str(), strerror(errno));
            next_ = now + 1;
            return;
        }
        if (pid == 0) {
            setenv("STARTED_BY_LDM", "1", 1);
            sigset_t none;
            // The child drops the parent's signal mask, and SIGPIPE goes back to its default
            // because main ignores it and ignored dispositions survive exec.
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            std::vector<char *> argv;
            for (std::string &a : opts.master) argv.push_back(a.data());
            argv.push_back(nullptr);
            // execv does not search PATH, so -m needs a path. Exit status 127 reports a failed
            // exec, which the next poll sees as an ordinary end.
            execv(argv[0], argv.data());
            _exit(127);
        }
        pid_ = pid;
        started_ = now;
        writePid(opts.masterPidFile, pid);
        say("started %s pid %d", opts.master[0].c_str(), static_cast<int>(pid));
    }

    pid_t pid_ = -1;
    time_t started_ = 0, next_ = 0;
    int delay_ = 1, restarts_ = 0;
};

}  // namespace

// Parses the options, loads the hosts file and control file, then runs one poll loop over every
// endpoint and connection until SIGTERM or SIGINT. -m names the program, its arguments follow
// "--", and "--key=value" sets a fault.
int main(int argc, char **argv) {
    bool strict = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-f" && i + 1 < argc) {
            opts.hostsFile = argv[++i];
        } else if (a == "-p" && i + 1 < argc) {
            opts.port = atoi(argv[++i]);
        } else if (a == "-c" && i + 1 < argc) {
            opts.controlFile = argv[++i];
        } else if (a == "-S") {
            strict = true;
        } else if (a == "-h") {
            usage();
            return 0;
        } else if (a == "-P" && i + 1 < argc) {
            opts.pidFile = argv[++i];
        } else if (a == "-m" && i + 1 < argc) {
            opts.master.push_back(argv[++i]);
        } else if (a == "-M" && i + 1 < argc) {
            opts.masterPidFile = argv[++i];
        } else if (a == "--" && !opts.master.empty()) {
            for (++i; i < argc; ++i) opts.master.push_back(argv[i]);
        } else if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            size_t eq = a.find('=');
            if (!opts.faults.set(a.substr(2, eq - 2), a.substr(eq + 1))) {
                usage();
                return 2;
            }
        } else {
            usage();
            return 2;
        }
    }
    if (opts.hostsFile.empty() || opts.port <= 0 || opts.port > 65535) {
        usage();
        return 2;
    }
    setGenParam_("QMT_STRICT_CHECKING", strict ? "y" : "n", nullptr);
    struct sigaction sa {};
    // The handlers only set flags. No SA_RESTART is given, so a signal interrupts poll with EINTR
    // and the loop reacts at once.
    sa.sa_handler = [](int) { hupSeen = 1; };
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = [](int) { stopSeen = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The first hosts load must fully succeed; later reloads that fail leave the daemon running.
    if (!loadHosts()) return 1;
    // The command-line faults are saved before any control file is read, so deleting the control
    // file restores them.
    Faults commandLine = opts.faults;
    if (!opts.controlFile.empty() && stampOf(opts.controlFile).first) loadControl();
    FileStamp hostsTime = stampOf(opts.hostsFile), controlTime = stampOf(opts.controlFile);
    say("ldm ready on port %d", opts.port);
    writePid(opts.pidFile, getpid());
    Supervisor master;

    while (!stopSeen) {
        master.poll(time(nullptr));
        std::vector<pollfd> fds;
        // what parallels fds entry by entry. Connections are keyed by their index in conns.
        std::vector<std::pair<int, std::string>> what;  // kind (0 udp, 1 listen, 2 conn), key
        for (auto &[key, e] : endpoints) {
            fds.push_back({e.udp, POLLIN, 0});
            what.emplace_back(0, key);
            if (e.tcp >= 0) {
                fds.push_back({e.tcp, POLLIN, 0});
                what.emplace_back(1, key);
            }
        }
        for (size_t i = 0; i < conns.size(); ++i) {
            fds.push_back({conns[i].fd, POLLIN, 0});
            what.emplace_back(2, std::to_string(i));
        }
        // The 100 ms timeout makes the supervisor and the file checks run even when no traffic
        // arrives.
        int n = poll(fds.data(), fds.size(), 100);
        if (n < 0 && errno != EINTR) break;
        std::vector<int> closed;
        for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto &[kind, key] = what[i];
            if (kind == 0 && endpoints.count(key)) {
                onDatagram(endpoints[key]);
            } else if (kind == 1 && endpoints.count(key)) {
                int fd = accept4(endpoints[key].tcp, nullptr, nullptr, SOCK_CLOEXEC);
                // Newly accepted connections are appended after those polled in this pass, so the
                // indices recorded in what stay valid.
                if (fd >= 0) conns.push_back({fd, endpoints[key].host, {}});
            } else if (kind == 2) {
                size_t k = static_cast<size_t>(atoi(key.c_str()));
                if (!onConn(conns[k])) closed.push_back(static_cast<int>(k));
            }
        }
        // Closed connections are erased from the highest index down, so erasing one does not shift
        // the others still to be erased.
        for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
            close(conns[static_cast<size_t>(*it)].fd);
            conns.erase(conns.begin() + *it);
        }
        FileStamp ht = stampOf(opts.hostsFile), ct = stampOf(opts.controlFile);
        // The hosts file is reloaded on SIGHUP or when its inode or mtime changes, including when
        // it is deleted or appears.
        if (hupSeen || ht != hostsTime) {
            hupSeen = 0;
            hostsTime = ht;
            loadHosts();
        }
        if (ct != controlTime) {
            controlTime = ct;
            // A control file that disappears (inode 0) brings back the command-line faults.
            if (ct.first)
                loadControl();
            else
                opts.faults = commandLine;
        }
    }
    // The master's daemon is stopped first, then every socket is closed and our pid file is
    // removed.
    master.stop();
    for (Conn &c : conns) close(c.fd);
    for (auto &[key, e] : endpoints) {
        close(e.udp);
        closeTcp(e);
    }
    if (!opts.pidFile.empty()) unlink(opts.pidFile.c_str());
    say("ldm stopped");
    return 0;
}
