// Restart without loss on the real daemon. A workload on the client library
// registers clients, asks for, changes and frees allocations, starts and
// signals containers on four stand-in rxms and sets metadata, keeping a model
// of what the daemon acknowledged. A harness kills the daemon with SIGKILL at
// random moments (the seed is printed), starts it again on the same clock
// (under libfaketime when it is installed, fast enough that hourly container
// snapshots fall in the run) and compares: every acknowledged allocation is
// there with its value (or that of a request in flight) and at least the
// hosts its grants named, no host holds more slots than it has, no id comes
// twice, containers and metadata are there, and a signal reaches the rxm at
// most once more than it was sent.
//
// ZOR_KILL_LOOP_KILLS and ZOR_KILL_LOOP_SEED run the same harness longer or
// again by hand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_release.h"
#include "shared/libzor/zor_calls.h"
#include "shared/rt/zor_error.h"
#include "tests/shared/log_capture.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_conf.h"

namespace {

constexpr int kHosts = 4;
constexpr int kSlots = 4;
constexpr long kFakeSpeed = 60;
constexpr time_t kFakeEpoch = 1893456000;  // 2030-01-01
const char kNoText[] = "(none)";
const char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

std::string thisHost() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

std::string hostName(int n) {
    return n == 1 ? thisHost() : "host" + std::string(1, static_cast<char>('A' + n - 1));
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Slots the grant notices named, per allocation and host.
std::mutex grantsMutex;
std::map<std::string, std::map<std::string, int>> grantsSeen;

int onGrant(zor_allocreply_t *reply) {
    std::lock_guard<std::mutex> lock(grantsMutex);
    auto &hosts = grantsSeen[reply->allocId ? reply->allocId : ""];
    for (int i = 0; i < reply->count; i++) hosts[reply->hosts[i].host] += reply->hosts[i].slots;
    return 0;
}

std::map<std::string, int> grantsOf(const std::string &id) {
    std::lock_guard<std::mutex> lock(grantsMutex);
    auto it = grantsSeen.find(id);
    return it == grantsSeen.end() ? std::map<std::string, int>{} : it->second;
}

zorCallbacks callbacks{onGrant, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// What one registration gave back.
struct Registered {
    std::set<std::string> containers;                         // ids in the registration replies
    std::map<std::string, int> max;                           // allocation id -> max
    std::map<std::string, std::string> client;                // allocation id -> client
    std::map<std::string, std::map<std::string, int>> hosts;  // allocation id -> host -> slots
};

// One client of the workload on its own connection.
struct Client {
    Client(int port, const std::string &clientName, Registered *out)
        : name(clientName), conn(nullptr, zor_close) {
        auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
        conf->masterList = strdup("127.0.0.1");
        conf->port = port;
        conf->connTimeout = 5;
        conf->readTimeout = 20;
        conn.reset(zor_open2(conf));
        if (!conn) return;
        zor_registerreq_t req{};
        req.name = const_cast<char *>(name.c_str());
        req.description = const_cast<char *>("kill loop");
        req.callbacks = &callbacks;
        req.flags = ZOR_REGISTER_TIMEOUT_VALID;
        req.timeout = 600;
        zor_allocation_info_reply_t allocs{};
        zor_container_info_reply_t containers{};
        registered = zor_register(conn.get(), &req, &allocs, &containers) == 0;
        for (int i = 0; registered && out && i < allocs.count; i++) {
            const zor_allocation_t &a = allocs.allocations[i];
            out->max[a.allocId] = a.request ? a.request->max : -1;
            out->client[a.allocId] = name;
            auto &h = out->hosts[a.allocId];
            for (int k = 0; k < a.count; k++) h[a.host[k].host] += a.host[k].slots;
        }
        for (int i = 0; registered && out && i < containers.count; i++)
            out->containers.insert(containers.containers[i].id);
        zor_free_allocation_info_reply(&allocs);
        zor_free_container_info_reply(&containers);
    }
    // 0 with the id, or the error.
    int alloc(const std::string &consumer, int max, std::string *id) {
        zor_allocreq_t req{};
        req.name = const_cast<char *>("job");
        req.consumer = const_cast<char *>(consumer.c_str());
        req.resourceGroup = const_cast<char *>("G1");
        req.resreq = const_cast<char *>("");
        req.max = max;
        char *out = nullptr;
        const int rc = zor_allocreq(conn.get(), &req, &out) == 0 ? 0 : zor_errno;
        *id = out ? out : "";
        free(out);
        return rc;
    }
    int change(const std::string &id, int max) {
        zor_reallocreq_t req{};
        req.allocId = const_cast<char *>(id.c_str());
        req.max = max;
        return zor_reallocreq(conn.get(), &req) == 0 ? 0 : zor_errno;
    }
    int freeAlloc(const std::string &id) {
        char *text = const_cast<char *>(id.c_str());
        return zor_allocfree(conn.get(), &text) == 0 ? 0 : zor_errno;
    }
    int start(const std::string &allocId, const std::string &host, std::string *id) {
        zor_container_start_req_t req{};
        req.allocId = const_cast<char *>(allocId.c_str());
        req.host = const_cast<char *>(host.c_str());
        req.name = const_cast<char *>("c");
        req.spec = zor_create_containerSpec();
        req.spec->command = strdup("sleep 1000");
        char *out = nullptr;
        const int rc = zor_startcontainer(conn.get(), &req, &out) == 0 ? 0 : zor_errno;
        zor_free_containerSpec(req.spec);
        *id = out ? out : "";
        free(out);
        return rc;
    }
    int signal(const std::string &id) {
        zor_container_signal_req_t req{const_cast<char *>(id.c_str()), zor_sigtoindex(SIGTERM), 0};
        return zor_signalcontainer(conn.get(), &req) == 0 ? 0 : zor_errno;
    }
    // Container id -> allocation id.
    bool containers(std::map<std::string, std::string> *out) {
        zor_container_info_reply_t list{};
        if (zor_containerinfo(conn.get(), &list) != 0) return false;
        for (int i = 0; i < list.count; i++)
            (*out)[list.containers[i].id] =
                list.containers[i].allocId ? list.containers[i].allocId : "";
        zor_free_container_info_reply(&list);
        return true;
    }
    int setMeta(const std::string &id, const std::string &text) {
        zor_metadata_info_t e{const_cast<char *>(id.c_str()), const_cast<char *>(text.c_str())};
        zor_metadata_req_t req{0, 1, &e};
        return zor_setmetadata(conn.get(), &req) == 0 ? 0 : zor_errno;
    }
    bool getMeta(const std::vector<std::string> &ids, std::map<std::string, std::string> *out) {
        std::vector<zor_metadata_info_t> entries;
        for (const std::string &id : ids)
            entries.push_back({const_cast<char *>(id.c_str()), const_cast<char *>("")});
        zor_metadata_req_t req{0, static_cast<int>(entries.size()), entries.data()};
        zor_metadata_reply_t reply{};
        if (zor_getmetadata(conn.get(), &req, &reply) != 0) return false;
        for (int i = 0; i < reply.count; i++)
            (*out)[reply.entries[i].key] = reply.entries[i].value ? reply.entries[i].value : "";
        zor_free_metadata_reply(&reply);
        return true;
    }

    std::string name;
    std::unique_ptr<zorConn, decltype(&zor_close)> conn;
    bool registered = false;
};

struct AllocModel {
    std::string client;
    std::set<int> max;  // acceptable values: the acknowledged one and one in flight
    bool freeing = false;
    bool home = false;  // holds the containers; never freed
};

struct ContainerModel {
    std::string allocId;
    bool signalled = false;
    int signalledInRound = 0;
    bool held = false;  // started while the rxms held back their acknowledgements
};

class KillLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(grantsMutex);
            grantsSeen.clear();
        }
        std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc)
            << sharedTreeConf({"a", "b"});
        std::ofstream(cluster.path("ResourceGroups.xml"), std::ios::trunc) << kOneGroupConf;
        cluster.setConf("TAV_LOG_MASK", getenv("ZOR_KILL_LOOP_DEBUG") ? "LOG_DEBUG" : "LOG_INFO");
        cluster.setConf("TAV_RXM_PORT", std::to_string(E2eCluster::freePort()));
        cluster.setConf("TAV_ENABLE_FSYNC", "N");
        std::string hosts = "cluster c1\nadmin ops\n";
        for (int n = 1; n <= kHosts; n++)
            hosts += "host " + hostName(n) + " " + E2eCluster::loopbackAddr(n) +
                     " cpus=" + std::to_string(kSlots) + "\n";
        ASSERT_NE(cluster.startLdm(hosts), nullptr);
        for (int n = 1; n <= kHosts; n++) {
            std::ofstream(cluster.path("rxm." + hostName(n) + ".settings")) << "fake_exec=1\n";
            rxms.push_back(&cluster.startRxm(hostName(n), n));
        }
        fake = kFakeEpoch;
    }

    // Starts the daemon where the clock of the last one stopped.
    void startDaemon() {
        std::vector<std::string> env = {"QMT_API_RECVTIMEOUT=1"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        struct stat st;
        if (stat(kFaketime, &st) == 0) {
            const char *asan = getenv("ASAN_OPTIONS");
            env.push_back(std::string("LD_PRELOAD=") + kFaketime);
            env.push_back("FAKETIME=@" + fakeText(fake) + " x" + std::to_string(kFakeSpeed));
            env.push_back("DONT_FAKE_MONOTONIC=1");
            env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          ":verify_asan_link_order=0");
        }
        startedAt = std::chrono::steady_clock::now();
        startedFake = fake;
        zorkd = cluster.startZorkd({"-2"}, env);
        ASSERT_NE(zorkd, nullptr);
    }

    static std::string fakeText(time_t t) {
        char buf[64];
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        return buf;
    }

    // The rxms answer starts and signals after a delay, or at once.
    void setHeld(bool held) {
        for (int n = 1; n <= kHosts; n++)
            std::ofstream(cluster.path("rxm." + hostName(n) + ".settings"), std::ios::trunc)
                << "fake_exec=1\n"
                << (held ? "delay_ms=700\n" : "");
    }

    void killDaemon() {
        kill(zorkd->pid, SIGKILL);
        ASSERT_TRUE(cluster.waitExit(*zorkd, 30s));
        const auto real = std::chrono::steady_clock::now() - startedAt;
        fake = startedFake +
               std::chrono::duration_cast<std::chrono::seconds>(real).count() * kFakeSpeed + 2;
    }

    std::string log() const { return zorkd ? cluster.output(*zorkd) : ""; }

    E2eCluster cluster;
    std::vector<std::string> extraEnv;
    std::vector<E2eCluster::Process *> rxms;
    E2eCluster::Process *zorkd = nullptr;
    time_t fake = 0, startedFake = 0;
    std::chrono::steady_clock::time_point startedAt;
};

int envInt(const char *name, int fallback) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

TEST_F(KillLoop, AcknowledgedStateSurvivesKills) {
    const int kills = envInt("ZOR_KILL_LOOP_KILLS", 12);
    const unsigned seed = static_cast<unsigned>(
        envInt("ZOR_KILL_LOOP_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
    std::printf("kill loop seed %u, %d kills\n", seed, kills);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    const std::vector<std::string> names = {"alpha", "beta"};
    int heldRounds = 0, heldContainers = 0;
    std::map<std::string, AllocModel> allocs;
    std::map<std::string, ContainerModel> containers;
    std::map<std::string, std::string> meta;              // acknowledged texts
    std::map<std::string, std::set<std::string>> metaOk;  // acceptable texts per id
    std::string createInFlight;                           // the client of a create cut off
    int lastId = 0;

    ASSERT_NO_FATAL_FAILURE(startDaemon());
    int rounds = 0;  // restarts so far
    for (int round = 0; round <= kills; round++) {
        rounds = round;
        SCOPED_TRACE("round " + std::to_string(round));
        // Register again and compare with the model. Grants made after the
        // registration are not in its reply: compare those made before.
        std::map<std::string, std::map<std::string, int>> granted;
        {
            std::lock_guard<std::mutex> lock(grantsMutex);
            granted = grantsSeen;
        }
        std::map<std::string, std::unique_ptr<Client>> clients;
        Registered got;
        for (const std::string &n : names) {
            clients[n] = std::make_unique<Client>(cluster.kdPort(), n, &got);
            ASSERT_TRUE(clients[n]->registered) << zor_errno << log();
        }
        std::map<std::string, int> perHost;
        for (const auto &[id, hosts] : got.hosts)
            for (const auto &[h, n] : hosts) perHost[h] += n;
        for (const auto &[h, n] : perHost) EXPECT_LE(n, kSlots) << "host " << h << " twice";
        for (auto it = allocs.begin(); it != allocs.end();) {
            const std::string &id = it->first;
            AllocModel &m = it->second;
            if (!got.max.count(id)) {
                EXPECT_TRUE(m.freeing) << "allocation " << id << " lost";
                meta.erase(id);
                metaOk.erase(id);
                it = allocs.erase(it);
                continue;
            }
            EXPECT_TRUE(m.max.count(got.max[id])) << "allocation " << id << " max " << got.max[id];
            for (const auto &[h, n] : granted[id])
                EXPECT_GE(got.hosts[id][h], n) << "allocation " << id << " lost host " << h;
            m.max = {got.max[id]};
            m.freeing = false;
            ++it;
        }
        // Only a create cut off by the kill may have left one the model lacks.
        int adopted = 0;
        for (const auto &[id, max] : got.max) {
            if (allocs.count(id)) continue;
            EXPECT_EQ(got.client[id], createInFlight) << "allocation " << id << " unknown";
            EXPECT_GT(std::stoi(id), lastId) << "id " << id << " reused";
            lastId = std::max(lastId, std::stoi(id));
            allocs[id] = AllocModel{got.client[id], {max}, false, false};
            adopted++;
        }
        EXPECT_LE(adopted, 1);
        createInFlight.clear();
        // Containers of the allocations still there.
        std::map<std::string, std::string> seen;
        for (auto &[n, c] : clients) ASSERT_TRUE(c->containers(&seen)) << log();
        for (const auto &[id, c] : containers) {
            if (!c.signalled && allocs.count(c.allocId)) {
                EXPECT_TRUE(seen.count(id)) << "container " << id << " lost";
                // Its start may not have been acknowledged: it stays with its client.
                EXPECT_TRUE(got.containers.count(id))
                    << "container " << id << " left out of the registration"
                    << (c.held ? " (acknowledgement held)" : "");
            }
        }
        for (const auto &[id, allocId] : seen) {
            if (containers.count(id)) {
                EXPECT_EQ(allocId, containers[id].allocId);
            }
        }
        // Metadata of the allocations still there.
        for (auto &[n, c] : clients) {
            std::vector<std::string> ids;
            for (const auto &[id, m] : allocs)
                if (m.client == n && metaOk.count(id)) ids.push_back(id);
            if (ids.empty()) continue;
            std::map<std::string, std::string> texts;
            ASSERT_TRUE(c->getMeta(ids, &texts)) << log();
            for (const std::string &id : ids) {
                const std::string now = texts.count(id) ? texts[id] : kNoText;
                EXPECT_TRUE(metaOk[id].count(now)) << "metadata of " << id << " is " << now;
                if (now == kNoText) {
                    meta.erase(id);
                    metaOk.erase(id);
                } else {
                    meta[id] = now;
                    metaOk[id] = {now};
                }
            }
        }
        // A kill leaves whole files: none is found damaged or missing.
        for (const char *damage : {", kept as ", "its previous copy", "missing although"}) {
            EXPECT_EQ(log().find(damage), std::string::npos) << damage;
        }
        if (HasFailure()) {
            ADD_FAILURE() << "allocation file:\n"
                          << readFile(cluster.path("work/zorkd/allocation/status")) << log();
            break;
        }
        if (round == kills) break;

        // In a third of the rounds the rxms hold back their answers, so the
        // kill may fall between a start and its acknowledgement.
        const bool hold = round % 3 == 1;
        setHeld(hold);
        if (hold) heldRounds++;
        // Work until the killer strikes; a call that fails while the daemon
        // still answers was refused, and changed nothing.
        std::thread killer([pid = zorkd->pid, delay = pick(100, 1500)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            kill(pid, SIGKILL);
        });
        const int port = cluster.kdPort();
        auto gone = [port] {
            KernelClient probe(port);
            KernelClient::Reply reply;
            return !(probe.request(106) && probe.read(&reply, 2s));
        };
        for (bool up = true; up;) {
            Client &c = *clients[names[static_cast<size_t>(pick(0, 1))]];
            std::vector<std::string> mine;
            std::string home;
            for (const auto &[id, m] : allocs)
                if (m.client == c.name) {
                    mine.push_back(id);
                    if (m.home) home = id;
                }
            const int op = home.empty() || mine.empty() ? 0 : pick(0, 9);
            if (op <= 1) {
                std::string id;
                const int max = pick(1, 3);
                if (c.alloc("/a", max, &id) == 0) {
                    EXPECT_GT(std::stoi(id), lastId) << "id " << id << " reused";
                    lastId = std::max(lastId, std::stoi(id));
                    allocs[id] = AllocModel{c.name, {max}, false, home.empty()};
                } else if (gone()) {
                    createInFlight = c.name;
                    up = false;
                }
                continue;
            }
            const std::string id =
                mine[static_cast<size_t>(pick(0, static_cast<int>(mine.size()) - 1))];
            AllocModel &m = allocs[id];
            if (op <= 3) {
                // A max below the slots held would stop at them: only raise it.
                const int max = pick(*m.max.rbegin(), 4);
                m.max.insert(max);
                if (c.change(id, max) == 0)
                    m.max = {max};
                else
                    up = !gone();
            } else if (op == 4 && !m.home) {
                m.freeing = true;
                if (c.freeAlloc(id) == 0) {
                    allocs.erase(id);
                    meta.erase(id);
                    metaOk.erase(id);
                } else
                    up = !gone();
            } else if (op <= 6) {
                const std::string text = "m" + std::to_string(pick(0, 1 << 20));
                if (!meta.count(id)) metaOk[id].insert(kNoText);
                metaOk[id].insert(text);
                if (c.setMeta(id, text) == 0) {
                    meta[id] = text;
                    metaOk[id] = {text};
                } else {
                    up = !gone();
                }
            } else if (op <= 8) {
                const auto hosts = grantsOf(home);
                if (hosts.empty()) continue;
                std::string cid;
                if (c.start(home, hosts.begin()->first, &cid) == 0) {
                    containers[cid] = ContainerModel{home, false, 0, hold};
                    if (hold) heldContainers++;
                } else
                    up = !gone();
            } else {
                for (auto &[cid, cm] : containers) {
                    if (cm.signalled || !allocs.count(cm.allocId) ||
                        allocs[cm.allocId].client != c.name)
                        continue;
                    cm.signalled = true;
                    cm.signalledInRound = round;
                    if (c.signal(cid) != 0) up = !gone();
                    break;
                }
            }
        }
        killer.join();
        ASSERT_NO_FATAL_FAILURE(killDaemon());
        clients.clear();
        setHeld(false);
        ASSERT_NO_FATAL_FAILURE(startDaemon());
    }
    // A signal reaches its rxm once, and once more after each restart that
    // found it still pending (the daemon may have been killed before it heard
    // the acknowledgement): never twice from one daemon.
    std::string rxmLogs;
    for (int n = 1; n <= kHosts; n++)
        rxmLogs += readFile(cluster.path("rxm." + hostName(n) + ".log"));
    for (const auto &[id, c] : containers) {
        if (!c.signalled) continue;
        EXPECT_LE(count(rxmLogs, "request 16 id " + id + " "),
                  static_cast<size_t>(1 + rounds - c.signalledInRound))
            << id;
    }
    EXPECT_EQ(log().find(" check: "), std::string::npos) << log();
    const int violations =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    std::printf(
        "kill loop report: seed %u, %d kills, %zu containers (%d started while %d rounds held "
        "their acknowledgements), %d violations\n",
        seed, rounds, containers.size(), heldContainers, heldRounds, violations);
}

// What a quiet cluster shows: the allocation dump (113) and the containers
// (18) as sets of lines, and each client's metadata.
std::set<std::string> quietState(Client &c, const std::vector<Client *> &all,
                                 const std::vector<std::string> &ids) {
    std::set<std::string> out;
    char *dump = zor_getalloc(c.conn.get());
    std::string text = dump ? dump : "";
    zor_free(dump);
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        out.insert("113 " + text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    std::map<std::string, std::string> containers;
    c.containers(&containers);
    for (const auto &[id, allocId] : containers) out.insert("18 " + id + " " + allocId);
    for (Client *each : all) {
        std::map<std::string, std::string> texts;
        each->getMeta(ids, &texts);
        for (const auto &[id, t] : texts) out.insert("213 " + each->name + " " + id + " " + t);
    }
    return out;
}

TEST_F(KillLoop, AQuietClusterLooksTheSameAfterAKill) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // A client name far longer than any key used to be cut at.
    const std::string longName =
        "service-controller-of-the-production-cluster-in-the-north-" + std::string(40, 'x');
    std::vector<std::string> ids;
    auto a = std::make_unique<Client>(cluster.kdPort(), "alpha", nullptr);
    auto b = std::make_unique<Client>(cluster.kdPort(), longName, nullptr);
    ASSERT_TRUE(a->registered && b->registered) << log();
    std::string id;
    ASSERT_EQ(a->alloc("/a", 3, &id), 0);
    ids.push_back(id);
    ASSERT_EQ(b->alloc("/a", 2, &id), 0);
    ids.push_back(id);
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] {
            int n = 0;
            for (const std::string &i : ids)
                for (const auto &[h, k] : grantsOf(i)) n += k;
            return n == 5;
        },
        30s))
        << log();
    ASSERT_EQ(a->setMeta(ids[0], "alpha's"), 0);
    ASSERT_EQ(b->setMeta(ids[1], "{\"instances\":2}"), 0);
    std::string cid;
    ASSERT_EQ(a->start(ids[0], grantsOf(ids[0]).begin()->first, &cid), 0) << log();
    const std::set<std::string> before = quietState(*a, {a.get(), b.get()}, ids);
    EXPECT_TRUE(before.count("213 " + longName + " " + ids[1] + " {\"instances\":2}"));

    ASSERT_NO_FATAL_FAILURE(killDaemon());
    // The clients come back on new connections, as a restarted controller would.
    a.reset();
    b.reset();
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    a = std::make_unique<Client>(cluster.kdPort(), "alpha", nullptr);
    b = std::make_unique<Client>(cluster.kdPort(), longName, nullptr);
    ASSERT_TRUE(a->registered && b->registered) << log();
    std::set<std::string> after;
    EXPECT_TRUE(E2eCluster::waitFor(
        [&] {
            after = quietState(*a, {a.get(), b.get()}, ids);
            return after == before;
        },
        30s));
    EXPECT_EQ(after, before);
}

// The metadata requests: each client sees its own text per allocation, the
// last one set; texts for allocations that do not exist are dropped with
// success; a get answers the found entries latest-requested first, and one
// without entries closes the connection.
TEST_F(KillLoop, MetadataRequests) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    Client a(cluster.kdPort(), "alpha", nullptr);
    Client b(cluster.kdPort(), "beta", nullptr);
    ASSERT_TRUE(a.registered && b.registered) << log();
    std::string id1, id2, id3;
    ASSERT_EQ(a.alloc("/a", 1, &id1), 0);
    ASSERT_EQ(a.alloc("/a", 1, &id2), 0);
    ASSERT_EQ(a.alloc("/a", 1, &id3), 0);
    EXPECT_EQ(a.setMeta(id1, "first"), 0);
    EXPECT_EQ(a.setMeta(id1, "second"), 0);
    EXPECT_EQ(b.setMeta(id1, "beta's"), 0);
    EXPECT_EQ(a.setMeta(id3, "third"), 0);
    EXPECT_EQ(a.setMeta("999999", "nowhere"), 0);

    std::string unknown = "999999";
    std::vector<zor_metadata_info_t> asked;
    for (std::string *id : {&id1, &id2, &id3, &unknown})
        asked.push_back({const_cast<char *>(id->c_str()), const_cast<char *>("")});
    zor_metadata_req_t req{0, static_cast<int>(asked.size()), asked.data()};
    zor_metadata_reply_t reply{};
    ASSERT_EQ(zor_getmetadata(a.conn.get(), &req, &reply), 0);
    ASSERT_EQ(reply.count, 2);
    EXPECT_EQ(std::string(reply.entries[0].key), id3);
    EXPECT_EQ(std::string(reply.entries[0].value), "third");
    EXPECT_EQ(std::string(reply.entries[1].key), id1);
    EXPECT_EQ(std::string(reply.entries[1].value), "second");
    zor_free_metadata_reply(&reply);
    std::map<std::string, std::string> texts;
    ASSERT_TRUE(b.getMeta({id1, id3}, &texts));
    EXPECT_EQ(texts, (std::map<std::string, std::string>{{id1, "beta's"}}));

    KernelClient raw(cluster.kdPort());
    ASSERT_TRUE(raw.request(ZOR_GET_METADATA_REQ, std::string(8, '\0')));
    EXPECT_TRUE(raw.closedByPeer());
}

// The daemon killed inside a turn's commit: after the journal's write and
// before its sync, or with the last record torn (the fault seam
// ZORKD_FAULT_JOURNAL kills it once the trigger file exists). The request
// whose change was being committed gets no reply; after the restart all that
// was acknowledged is there, the cut-off allocation is there whole or not at
// all, and no host is granted twice.
TEST_F(KillLoop, AKillInsideTheCommitLosesNothingAcknowledged) {
    for (const std::string mode : {"sync", "torn"}) {
        SCOPED_TRACE(mode);
        const std::string trigger = cluster.path("fault." + mode);
        extraEnv = {"ZORKD_FAULT_JOURNAL=" + mode + ":" + trigger};
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        auto a = std::make_unique<Client>(cluster.kdPort(), "alpha" + mode, nullptr);
        ASSERT_TRUE(a->registered) << log();
        std::vector<std::string> ids(2);
        ASSERT_EQ(a->alloc("/a", 3, &ids[0]), 0);
        ASSERT_EQ(a->alloc("/a", 2, &ids[1]), 0);
        ASSERT_TRUE(E2eCluster::waitFor(
            [&] {
                int n = 0;
                for (const std::string &i : ids)
                    for (const auto &[h, k] : grantsOf(i)) n += k;
                return n == 5;
            },
            30s))
            << log();
        ASSERT_EQ(a->setMeta(ids[0], "kept"), 0);
        const std::set<std::string> before = quietState(*a, {a.get()}, ids);

        std::ofstream(trigger) << "now\n";
        std::string cut;
        EXPECT_NE(a->alloc("/a", 1, &cut), 0) << "a reply left before its change was synced";
        ASSERT_NO_FATAL_FAILURE(killDaemon());
        unlink(trigger.c_str());
        extraEnv.clear();
        a.reset();
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        Registered got;
        a = std::make_unique<Client>(cluster.kdPort(), "alpha" + mode, &got);
        ASSERT_TRUE(a->registered) << log();
        std::map<std::string, int> perHost;
        for (const auto &[id, hosts] : got.hosts)
            for (const auto &[h, n] : hosts) perHost[h] += n;
        for (const auto &[h, n] : perHost) EXPECT_LE(n, kSlots) << "host " << h << " twice";
        // Written but not synced, the cut-off allocation may be there whole;
        // torn, its turn is dropped and the daemon looks as it did.
        std::set<std::string> after;
        const bool torn = mode == "torn";
        auto kept = [&] {
            if (torn) return after == before;
            for (const std::string &line : before)
                if ((line.find("allocid") != std::string::npos || line.rfind("213", 0) == 0) &&
                    !after.count(line))
                    return false;
            return true;
        };
        EXPECT_TRUE(E2eCluster::waitFor(
            [&] {
                after = quietState(*a, {a.get()}, ids);
                return kept();
            },
            30s))
            << log();
        for (const std::string &line : before) {
            if (line.find("allocid") != std::string::npos || line.rfind("213", 0) == 0) {
                EXPECT_TRUE(after.count(line)) << line;
            }
        }
        if (torn) {
            EXPECT_EQ(after, before);
            EXPECT_NE(log().find("torn record"), std::string::npos) << log();
        }
        a.reset();
        ASSERT_NO_FATAL_FAILURE(killDaemon());
    }
}

// Seeded workloads of creates, changes, frees and metadata, then a kill when
// the daemon is quiet: what it shows after the restart is what it showed
// before, so no changing place went unrecorded. One consumer within what the
// hosts hold, and two sharing consumers that want more than that, so that
// allocations wait and the pass moves slots between them.
TEST_F(KillLoop, ARandomWorkloadRecoversAsItWas) {
    struct Case {
        const char *name;
        std::vector<std::string> consumers;
        int cap;         // slots asked for at most
        int mix[10];     // 0 create, 2 change, 3 free, 4 metadata
    };
    const Case cases[] = {
        {"one consumer", {"/a"}, kHosts * kSlots, {0, 0, 0, 0, 2, 2, 3, 3, 4, 4}},
        {"two sharing", {"/a", "/b"}, kHosts * kSlots + 8, {0, 0, 0, 0, 0, 2, 3, 4, 4, 4}},
    };
    const unsigned seed = static_cast<unsigned>(
        envInt("ZOR_KILL_LOOP_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
    std::printf("workload seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = c.consumers.size() > 1 ? "2" : "1";
        auto a = std::make_unique<Client>(cluster.kdPort(), "alpha" + tag, nullptr);
        auto b = std::make_unique<Client>(cluster.kdPort(), "beta" + tag, nullptr);
        ASSERT_TRUE(a->registered && b->registered) << log();
        std::map<std::string, std::pair<Client *, int>> held;  // id -> client, max
        auto total = [&] {
            int n = 0;
            for (const auto &[id, h] : held) n += h.second;
            return n;
        };
        for (int op = 0; op < 60; op++) {
            Client *cl = pick(0, 1) ? a.get() : b.get();
            const int what = held.empty() ? 0 : c.mix[pick(0, 9)];
            if (what == 0 && total() < c.cap) {
                std::string id;
                const int max = pick(1, std::min(3, c.cap - total()));
                const std::string &consumer =
                    c.consumers[static_cast<size_t>(pick(0, static_cast<int>(c.consumers.size()) - 1))];
                ASSERT_EQ(cl->alloc(consumer, max, &id), 0) << log();
                held[id] = {cl, max};
                continue;
            }
            if (held.empty()) continue;
            auto it = held.begin();
            std::advance(it, pick(0, static_cast<int>(held.size()) - 1));
            const std::string id = it->first;
            Client *owner = it->second.first;
            if (what == 2 && total() < c.cap) {
                const int max = it->second.second + 1;
                ASSERT_EQ(owner->change(id, max), 0) << log();
                it->second.second = max;
            } else if (what == 3) {
                ASSERT_EQ(owner->freeAlloc(id), 0) << log();
                held.erase(it);
            } else {
                ASSERT_EQ(owner->setMeta(id, "m" + std::to_string(pick(0, 999))), 0) << log();
            }
        }
        std::vector<std::string> ids;
        for (const auto &[id, h] : held) ids.push_back(id);
        // Quiet: the same picture five times in a row.
        std::set<std::string> before = quietState(*a, {a.get(), b.get()}, ids);
        for (int same = 0, i = 0; same < 5 && i < 100; i++) {
            std::this_thread::sleep_for(300ms);
            std::set<std::string> now = quietState(*a, {a.get(), b.get()}, ids);
            same = now == before ? same + 1 : 0;
            before = now;
        }
        ASSERT_NO_FATAL_FAILURE(killDaemon());
        a.reset();
        b.reset();
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        a = std::make_unique<Client>(cluster.kdPort(), "alpha" + tag, nullptr);
        b = std::make_unique<Client>(cluster.kdPort(), "beta" + tag, nullptr);
        ASSERT_TRUE(a->registered && b->registered) << log();
        std::set<std::string> after;
        EXPECT_TRUE(E2eCluster::waitFor(
            [&] {
                after = quietState(*a, {a.get(), b.get()}, ids);
                return after == before;
            },
            30s));
        EXPECT_EQ(after, before);
    }
}

}  // namespace
