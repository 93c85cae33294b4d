// Handcrafted status and event files read by the real daemon at start: one
// table of damaged, older and edge-case files, each with the lines the
// daemon must log and what a client then finds. Under the sanitizer build
// a read past a record or a count beyond its text shows here.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/libxdr/zor_release.h"
#include "shared/libzor/zor_calls.h"
#include "shared/rt/zor_error.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_conf.h"
#include "tests/support/loopback_listener.h"

namespace {

std::string thisHost() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// What client "alpha" finds after the start.
struct Found {
    std::map<std::string, std::map<std::string, int>> hosts;  // allocation -> host -> slots
    std::map<std::string, std::string> consumer;              // allocation -> consumer
    std::map<std::string, int> containers;                    // container -> state, all clients
    std::map<std::string, std::string> metadata;              // allocation -> text
};

// Opens a connection, registers as "alpha" and collects what the daemon reports: allocations from
// the registration reply, containers from that reply and from the full container list, then
// metadata for metaIds. If the open or the registration fails it returns an empty Found, so checks
// see no allocations and no containers.
Found asAlpha(int port, const std::vector<std::string> &metaIds) {
    Found f;
    auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
    conf->masterList = strdup("127.0.0.1");
    conf->port = port;
    conf->connTimeout = 5;
    conf->readTimeout = 20;
    // The zor_close deleter closes the connection on every return path, including the early ones.
    std::unique_ptr<zorConn, decltype(&zor_close)> conn(zor_open2(conf), zor_close);
    if (!conn) return f;
    zor_registerreq_t req{};
    req.name = const_cast<char *>("alpha");
    req.description = const_cast<char *>("files");
    zor_allocation_info_reply_t allocs{};
    zor_container_info_reply_t containers{};
    if (zor_register(conn.get(), &req, &allocs, &containers) != 0) return f;
    // Slots are summed per host, so a host listed twice in one allocation counts once with both
    // amounts: entries hostB 1 and hostB 2 give hostB 3.
    for (int i = 0; i < allocs.count; i++) {
        const zor_allocation_t &a = allocs.allocations[i];
        auto &h = f.hosts[a.allocId];
        for (int k = 0; k < a.count; k++) h[a.host[k].host] += a.host[k].slots;
        // A reply without a request or a consumer is recorded as the empty consumer rather than
        // skipped.
        f.consumer[a.allocId] = a.request && a.request->consumer ? a.request->consumer : "";
    }
    for (int i = 0; i < containers.count; i++)
        f.containers[containers.containers[i].id] = containers.containers[i].state;
    // The reply strings were already copied into std::string, so the replies can be freed before
    // the next call.
    zor_free_allocation_info_reply(&allocs);
    zor_free_container_info_reply(&containers);
    // Finished containers are linked to no client after a restart: the
    // whole list shows them.
    zor_container_info_reply_t all{};
    // Containers from the full list overwrite those from the registration reply under the same id.
    if (zor_containerinfo(conn.get(), &all) == 0)
        for (int i = 0; i < all.count; i++)
            f.containers[all.containers[i].id] = all.containers[i].state;
    zor_free_container_info_reply(&all);
    // Each requested entry carries an empty value; only the keys matter for a get.
    if (!metaIds.empty()) {
        std::vector<zor_metadata_info_t> entries;
        for (const std::string &id : metaIds)
            entries.push_back({const_cast<char *>(id.c_str()), const_cast<char *>("")});
        zor_metadata_req_t mreq{0, static_cast<int>(entries.size()), entries.data()};
        zor_metadata_reply_t reply{};
        // Reply entries are stored by key, so if one key came twice the later value would win in
        // f.metadata.
        if (zor_getmetadata(conn.get(), &mreq, &reply) == 0)
            for (int i = 0; i < reply.count; i++)
                f.metadata[reply.entries[i].key] = reply.entries[i].value;
        zor_free_metadata_reply(&reply);
    }
    return f;
}

// Builds the first line of a status or event file: header(100, "9") gives "#2 100 9\n", and with
// no extra text "#2 100\n".
std::string header(time_t t, const std::string &extra = "") {
    return "#2 " + std::to_string(t) + (extra.empty() ? "" : " " + extra) + "\n";
}

// An allocation record of client alpha on consumer /T1/a in group G1.
std::string allocRecord(const std::string &id, const std::string &hosts,
                        const std::string &counters, const std::string &client = "alpha",
                        const std::string &consumer = "/a") {
    // Writes 17 fields: id, "job", client, consumer, "G1", an empty field, 0 4 0 0, the hosts
    // text, two empty fields, the counters text and three empty fields. The first 13 of these make
    // up the older layout tested below.
    return " \"" + id + "\" \"job\" \"" + client + "\" \"" + consumer +
           "\" \"G1\" \"\" 0 4 0 0 \"" + hosts + "\" \"\" \"\" \"" + counters +
           "\" \"\" \"\" \"\"\n";
}

// A RUN container of alpha on hostB.
std::string containerRecord(const std::string &id, int signals = 0) {
    // The signal count is the only variable number, so a case can put an oversized value there.
    return " \"" + id +
           "\" 2 0 \"c\" \"\" \"hostB\" \"alpha\" \"true\" \"\" \"\" \"/tmp\" \"\" 1 0 41 41 0 0 "
           "42 42 0 0 " +
           std::to_string(signals) + " 0 18 0 0\n";
}

// One startup scenario: the files to write, every log line that must appear (each waited for in
// turn), the metadata ids to query and an optional check, which may be null.
struct Case {
    const char *what;
    std::map<std::string, std::string> files;  // path under work/zorkd -> content
    std::vector<std::string> logged;
    std::vector<std::string> metaIds;
    std::function<void(const Found &, const std::string &dir)> check;
    std::string groups = kOneGroupConf;         // ResourceGroups.xml
    std::string trees = sharedTreeConf({"a"});  // ConsumerTrees.xml
};

class RecoveryFiles : public ::testing::Test {
  protected:
    // Each case gets a new E2eCluster, so one case's files and daemon never reach the next. The
    // order matters: configuration, listeners and ldm first, then the files, and only then zorkd,
    // so that the daemon reads them at start.
    void run(const Case &c) {
        E2eCluster cluster;
        std::ofstream(cluster.path("ConsumerTrees.xml")) << c.trees;
        std::ofstream(cluster.path("ResourceGroups.xml")) << c.groups;
        cluster.setConf("TAV_LOG_MASK", "LOG_DEBUG");
        const int rxmPort = E2eCluster::freePort();
        cluster.setConf("TAV_RXM_PORT", std::to_string(rxmPort));
        // Both listeners stay open on the rxm port of the two loopback addresses for the whole
        // case, so the daemon finds something listening where each host's rxm should be.
        LoopbackListener rxm1(E2eCluster::loopbackAddr(1), rxmPort);
        LoopbackListener rxm2(E2eCluster::loopbackAddr(2), rxmPort);
        // Two hosts of 4 cpus each: this host on loopback address 1 and hostB on address 2.
        ASSERT_NE(cluster.startLdm("cluster c1\nadmin ops\nhost " + thisHost() + " " +
                                   E2eCluster::loopbackAddr(1) + " cpus=4\nhost hostB " +
                                   E2eCluster::loopbackAddr(2) + " cpus=4\n"),
                  nullptr);
        const std::string dir = cluster.path("work/zorkd");
        for (const auto &[rel, content] : c.files) {
            std::filesystem::create_directories(
                std::filesystem::path(dir + "/" + rel).parent_path());
            // The content is written exactly as given, since the cases depend on each byte, such
            // as a missing closing quote or an oversized count.
            std::ofstream(dir + "/" + rel, std::ios::binary) << content;
        }
        E2eCluster::Process *zorkd = cluster.startZorkd({"-2"}, {"QMT_API_RECVTIMEOUT=1"});
        ASSERT_NE(zorkd, nullptr);
        // Waiting for this line first means the later log checks and the client query run only
        // after the daemon announced itself as master.
        ASSERT_TRUE(cluster.waitOutput(*zorkd, "qmtinit: master "));
        // Each expected line gets its own 20-second wait, and a missing one reports the whole
        // daemon output.
        for (const std::string &text : c.logged)
            EXPECT_TRUE(cluster.waitOutput(*zorkd, text, 20s)) << "not logged: " << text << "\n"
                                                               << cluster.output(*zorkd);
        const Found found = asAlpha(cluster.kdPort(), c.metaIds);
        if (c.check) c.check(found, dir);
        // No case may trigger a line containing " check: ", whatever its own expectations.
        EXPECT_EQ(cluster.output(*zorkd).find(" check: "), std::string::npos);
        // HasFailure covers the whole test, so after one case fails every later case also appends
        // its daemon output.
        if (HasFailure()) ADD_FAILURE() << cluster.output(*zorkd);
    }
};

// rfind with position 0 is a prefix test: any file in dir named "status.bad." plus anything
// counts.
bool asideKept(const std::string &dir) {
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("status.bad.", 0) == 0) return true;
    return false;
}

TEST_F(RecoveryFiles, DamagedOlderAndEdgeFiles) {
    // Every header time is relative to one reading of the clock, so the status and event files of
    // a case compare as the cases intend.
    const time_t now = time(nullptr);
    // Without a logon the channel has no user: the record names none.
    const std::string clients = header(now) + " \"alpha\" 1 1 -1 0 \"d\" \"\"\n";
    // A 5000-character host name, far longer than any name the configuration holds.
    const std::string longHost(5000, 'h');
    const std::vector<Case> cases = {
        {"a bad header keeps the file aside",
         {{"client/status", clients},
          {"allocation/status", "garbage\n" + allocRecord("3", "", "")}},
         {"(allocation status file) has no valid header, kept as"},
         {},
         [](const Found &f, const std::string &dir) {
             // The header is bad, so the whole allocation file is put aside and record "3" is
             // never read.
             EXPECT_TRUE(f.hosts.empty());
             EXPECT_TRUE(asideKept(dir + "/allocation"));
         }},
        {"a truncated record is skipped, the next one read",
         {{"client/status", clients},
          {"allocation/status", header(now, "9") + " \"4\" \"job\" \"alpha\" \"/a\" 0\n" +
                                    allocRecord("5", "2 0 0 hostB G1 /T1/a ", "4 0 0 0 0 ")}},
         {"failed to read allocation record at line 2"},
         {},
         [](const Found &f, const std::string &) {
             // The truncated record is dropped, but reading goes on with record 5 and its 2 slots
             // on hostB.
             EXPECT_EQ(f.hosts.count("4"), 0u);
             ASSERT_EQ(f.hosts.count("5"), 1u);
             EXPECT_EQ(f.hosts.at("5").at("hostB"), 2);
         }},
        {"the 13-field older layout",
         {{"client/status", clients},
          {"allocation/status",
           header(now, "9") +
               " \"6\" \"job\" \"alpha\" \"/a\" \"G1\" \"\" 0 4 0 0 \"3 0 0 hostB G1 /T1/a \" \"\" "
               "\"\"\n"}},
         {"recovering allocation 6, with client alpha"},
         {},
         [](const Found &f, const std::string &) {
             // The 13-field record is still recovered, with its 3 slots on hostB.
             ASSERT_EQ(f.hosts.count("6"), 1u);
             EXPECT_EQ(f.hosts.at("6").at("hostB"), 3);
         }},
        {"an allocation whose client is gone",
         {{"client/status", clients},
          {"allocation/status",
           header(now, "9") + allocRecord("7", "1 0 0 hostB G1 /T1/a ", "4 0 0 0 0 ", "ghost")}},
         {"client ghost does not exist for allocation 7, ignored"},
         {},
         [](const Found &f, const std::string &) { EXPECT_TRUE(f.hosts.empty()); }},
        {"an allocation whose consumer is gone goes to LOST_AND_FOUND",
         {{"client/status", clients},
          {"allocation/status", header(now, "9") + allocRecord("8", "1 0 0 hostB G1 /T1/zz ",
                                                               "4 0 0 0 0 ", "alpha", "/zz")}},
         {"consumer /zz does not exist for allocation 8 recovery, try to link this allocation to "
          "lost and found consumer.",
          "unknown consumer /T1/zz, recover workload only."},
         {},
         [](const Found &f, const std::string &) {
             // An unknown consumer keeps its slots under a renamed consumer: /zz becomes
             // /zz_LOST_AND_FOUND.
             ASSERT_EQ(f.consumer.count("8"), 1u);
             EXPECT_EQ(f.consumer.at("8"), "/zz_LOST_AND_FOUND");
             EXPECT_EQ(f.hosts.at("8").at("hostB"), 1);
         }},
        {"recalled above free and euse of a shared host are cut",
         {{"client/status", clients},
          {"allocation/status",
           header(now, "9") + allocRecord("9", "1 3 2 hostB G1 /T1/a ", "4 0 0 2 0 ")}},
         {"set current recalled value 3 to be host count free 1",
          "set current transfer value 2 to be recalled 1",
          "non exclusive host hostB has euse value 2, clear it."},
         {},
         nullptr},
        {"a host name over any limit",
         {{"client/status", clients},
          {"allocation/status",
           header(now, "9") + allocRecord("10", "1 0 0 " + longHost + " G1 /T1/a ", "4 0 0 0 0 ")}},
         {"create an account in lost and found resource group."},
         {},
         nullptr},
        {"a count beyond its text",
         {{"client/status", clients},
          {"container/status",
           header(now, "20") + containerRecord("11", 99999999) + containerRecord("12")}},
         {"failed to read container record at line 2"},
         {},
         [](const Found &f, const std::string &) {
             // Container 11 must be absent and container 12 present.
             EXPECT_EQ(f.containers.count("11"), 0u);
             EXPECT_EQ(f.containers.count("12"), 1u);
         }},
        {"a duplicate metadata key keeps the first",
         {{"client/status", clients},
          {"allocation/status",
           header(now, "9") + allocRecord("13", "1 0 0 hostB G1 /T1/a ", "4 0 0 0 0 ")},
          {"metadata/status",
           header(now) + " \"alpha\" \"13\" \"first\"\n" + " \"alpha\" \"13\" \"second\"\n"}},
         {"failed to recover meta data record at line 3"},
         {"13"},
         [](const Found &f, const std::string &) {
             ASSERT_EQ(f.metadata.count("13"), 1u);
             // The first text for the key is kept.
             EXPECT_EQ(f.metadata.at("13"), "first");
         }},
        {"client state 3",
         {{"client/status", clients + " \"zed\" 3 1 -1 0 \"d\" \"u\"\n"}},
         {"unknown client state 3 for client zed"},
         {},
         nullptr},
        {"an event file older than the status file is removed unread",
         {{"client/status", clients},
          {"container/status", header(now, "20") + containerRecord("14")},
          {"container/event",
           header(now - 100) + "4 2 " + std::to_string(now - 50) + " \"14\" 0 0\n"}},
         {"is earlier than create time of status file", "ignore event file and remove it"},
         {},
         [](const Found &f, const std::string &dir) {
             ASSERT_EQ(f.containers.count("14"), 1u);
             // Because the event was dropped, container 14 is not in state 4.
             EXPECT_NE(f.containers.at("14"), 4);
             // The stale event file is deleted, not left for a later start.
             EXPECT_FALSE(std::filesystem::exists(dir + "/container/event"));
         }},
        {"an event file of the status file's second is replayed",
         {{"client/status", clients},
          {"container/status", header(now, "20") + containerRecord("15")},
          {"container/event", header(now) + "4 2 " + std::to_string(now) + " \"15\" 0 0\n"}},
         {},
         {},
         [](const Found &f, const std::string &) {
             ASSERT_EQ(f.containers.count("15"), 1u);
             EXPECT_EQ(f.containers.at("15"), 4);
         }},
        {"consumer files: status.tmp is not one, an old one decays",
         {{"consumer/status.tmp", ""},
          {"consumer/T1.status", header(now - 1800) + " \"/T1/a\" 100.0000 0 0 0 0 \"\"\n"}},
         {"file status.tmp under", "is not a consumer status file, ignore it",
          "count=2 decayfactor=0.794328"},
         {},
         nullptr},
    };
    // An ASSERT inside run returns only from run, so the remaining cases still run, each labelled
    // by its description.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
    }
}

// What the configuration took away since the files were written: a host
// from its group, a group, a consumer's leaf status; and lending records
// read back from a consumer file.
TEST_F(RecoveryFiles, ConfigurationChangedUnderTheFiles) {
    // Same client file as the first test: only alpha exists.
    const time_t now = time(nullptr);
    const std::string clients = header(now) + " \"alpha\" 1 1 -1 0 \"d\" \"\"\n";
    // A record of allocation `id` in `group` with consumer list `accounts`.
    auto record = [](const std::string &id, const std::string &consumer, const std::string &group,
                     const std::string &hosts, const std::string &accounts) {
        // Same 17-field layout as allocRecord, but the group and the consumer account list vary
        // and the counters are fixed at "4 0 0 0 0 ".
        return " \"" + id + "\" \"job\" \"alpha\" \"" + consumer + "\" \"" + group +
               "\" \"\" 0 4 0 0 \"" + hosts + "\" \"\" \"" + accounts + "\" \"4 0 0 0 0 \" \"\" " +
               "\"\" \"\"\n";
    };
    // A G1 that holds only this host, so hostB from the records is no longer in it.
    const std::string onlyThisHost =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ResourceGroupConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
        "  <Version>1.2</Version>\n"
        "  <ResourceGroup ResourceGroupName=\"G1\"><ResourceList><ResourceEntry ResourceID=\"" +
        thisHost() + "\"/></ResourceList></ResourceGroup>\n</ResourceGroupConfiguration>\n";
    // a has become the parent of b.
    const std::string nested =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<DistributionPolicyConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
        "  <Version>1.2</Version>\n"
        "  <ConsumerHierarchy><Consumer ConsumerName=\"a\"><Consumer ConsumerName=\"b\"/>"
        "</Consumer></ConsumerHierarchy>\n"
        "  <DistributionTree DistributionTreeName=\"T1\">\n"
        "    <ResourceGroupName>G1</ResourceGroupName>\n"
        "    <Consumer ConsumerName=\"a\"><DistributionPolicies><SharingPolicy><Shares>1"
        "</Shares></SharingPolicy></DistributionPolicies><Consumer ConsumerName=\"b\">"
        "<DistributionPolicies><SharingPolicy><Shares>1</Shares></SharingPolicy>"
        "</DistributionPolicies></Consumer></Consumer>\n"
        "  </DistributionTree>\n"
        "</DistributionPolicyConfiguration>\n";
    const std::vector<Case> cases = {
        {"a host that left its group goes to a LOST_AND_FOUND account",
         {{"client/status", clients},
          {"allocation/status",
           header(now, "20") + record("16", "/a", "G1", "1 0 0 hostB G1 /T1/a ", "")}},
         {"host hostB does not exist in resource group G1 create an account in lost and found "
          "resource group."},
         {},
         [](const Found &f, const std::string &) {
             // A host gone from its group still keeps its 1 slot in the recovered allocation.
             ASSERT_EQ(f.hosts.count("16"), 1u);
             EXPECT_EQ(f.hosts.at("16").at("hostB"), 1);
         },
         onlyThisHost},
        {"an allocation whose group is gone goes to the LOST_AND_FOUND group",
         {{"client/status", clients},
          {"allocation/status",
           header(now, "20") + record("17", "/a", "G9", "1 0 0 hostB G1 /T1/a ", "")}},
         {"resourcegroup G9 does not exist for allocation 17, try link the allocation to lost and "
          "found resource group"},
         {},
         [](const Found &f, const std::string &) {
             // With group G9 missing, the allocation keeps both its slot and its consumer /a.
             ASSERT_EQ(f.hosts.count("17"), 1u);
             EXPECT_EQ(f.hosts.at("17").at("hostB"), 1);
             EXPECT_EQ(f.consumer.at("17"), "/a");
         }},
        {"a consumer that is no longer a leaf keeps only the workload",
         {{"client/status", clients},
          {"allocation/status",
           header(now, "20") +
               record("18", "/a", "G1", "1 0 0 hostB G1 /T1/a ", "1*0*0*0*/T1/a ")}},
         {"consumer /T1/a is no longer a leaf node in policy tree T1, recover workload only.",
          "consumer /T1/a is no longer a leaf node in policy tree T1, ignore the accounting "
          "record of this consumer."},
         {},
         [](const Found &f, const std::string &) {
             ASSERT_EQ(f.hosts.count("18"), 1u);
             EXPECT_EQ(f.hosts.at("18").at("hostB"), 1);
             EXPECT_EQ(f.consumer.at("18"), "/a_LOST_AND_FOUND");
         },
         kOneGroupConf,
         nested},
        // Passes may take the lent slots back at once; the recovery is what counts.
        {"lending records come back; bad words, gone borrowers and counters past the cluster's "
         "slots are skipped",
         {{"client/status", clients},
          {"allocation/status",
           header(now, "20") + record("19", "/b", "G1", "2 0 0 hostB G1 /T1/b ", "0*0*2*0*/T1/b ")},
          {"consumer/T1.status",
           header(now) + " \"/T1/a\" 0 0 0 0 0 \"2*0*/T1/b x*y 5*0*/T1/zz 0*0*/T1/c\"\n" +
               " \"/T1/c\" 0 0 0 0 0 \"2147483647*2147483647*/T1/b\"\n" +
               " \"/T1/b\" 0 0 2147483647 0 0 \"\"\n"}},
         {"recovering previously recorded active lending configuration does not exist anymore. "
          "From /T1/a to /T1/b with 2 slots.",
          "recovering consumer /T1/a, in lent records x*y, unknown format, ignored",
          // Summed up the tree, such counts overflowed.
          "recovering consumer /T1/c, lent records 2147483647*2147483647*/T1/b exceed the "
          "40000 slots the cluster can hold, ignored",
          "counters exceed the 40000 slots the cluster can hold: own_reclaimed 0 share_reclaimed "
          "2147483647 share_be_reclaimed 0 borrow_reclaimed 0, ignore this line."},
         {},
         [](const Found &f, const std::string &) {
             // Whatever lending lines are skipped, allocation 19 still holds its 2 slots on hostB.
             ASSERT_EQ(f.hosts.count("19"), 1u);
             EXPECT_EQ(f.hosts.at("19").at("hostB"), 2);
         },
         kOneGroupConf,
         sharedTreeConf({"a", "b", "c"})},
    };
    // Same loop as the first test: every case runs even if an earlier one failed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
    }
}

}  // namespace
