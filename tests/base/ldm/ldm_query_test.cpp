// The ldm query calls against the stand-in ldm; each client runs in a forked child.
#include "base/ldm/ldm_query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/qm_error.h"
#include "base/ldm/ldm_query_internal.h"
#include "tests/support/ldm_client.h"

namespace {

// Host-file lines shared by every test here; the tests read them back: index names tlu and scode,
// the resources fs and gpu, the model fast with factor 2.5 and architecture x86_64v3, and two
// instances of lic (10 on hostA,hostB and 4 on hostC) beside disk on hostB.
const std::string kExtra =
    "index tlu scode\n"
    "resource fs 6 shared file system\n"
    "resource gpu 2\n"
    "model fast 2.5 x86_64v3\n"
    "shared lic 10 hostA,hostB\n"
    "shared lic 4 hostC\n"
    "shared disk 100 hostB\n";

// Per-test host lines go after kExtra, so they can refer to the model and resources it declares.
std::string hosts(const std::string &more = "") {
    return LdmClientWorld::hostsFile(kExtra + more);
}

// Returns the log text from the first match of needle up to the next newline, or "" when needle is
// absent; with no newline after the match, find gives npos and substr takes the rest of the log.
std::string line(const std::string &log, const std::string &needle) {
    size_t at = log.find(needle);
    if (at == std::string::npos) return "";
    return log.substr(at, log.find('\n', at) - at);
}

// Linear search by name that returns nullptr on no match, so callers that dereference the result
// must know the host is in the reply.
const hostInfo *find(const hostInfo *hosts, int n, const char *name) {
    for (int i = 0; i < n; ++i)
        if (strcmp(hosts[i].hostName, name) == 0) return &hosts[i];
    return nullptr;
}

TEST(LdmQuery, HostInformation) {
    // hostD fills every field the host line can set; the other three hosts come from the base
    // file, which gives the count of 4 below.
    LdmClientWorld w(
        hosts("host hostD 127.0.1.4 model=fast mem=70000 procs=2 cores=8 threads=16 "
              "res=gpu,fs text=rack7\n"));
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        int n = 0;
        // No resource requirement and no host list, options 32; the log check after the run shows
        // the null requirement sent as a single blank.
        hostInfo *h = qm_gethostinfo(nullptr, &n, nullptr, 0, 32);
        ASSERT_NE(h, nullptr) << qmerrno;
        ASSERT_EQ(n, 4);
        const hostInfo *d = find(h, n, "hostD");
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->hostType, "X86_64");
        EXPECT_STREQ(d->hostModel, "fast");
        EXPECT_FLOAT_EQ(d->cpuFactor, 2.5f);
        EXPECT_EQ(d->maxMem, 70000);  // beyond the record's 16 bits
        EXPECT_STREQ(d->addrText, "127.0.1.4");
        EXPECT_EQ(d->attrC, 2);
        EXPECT_EQ(d->attrD, 8);
        EXPECT_EQ(d->attrE, 16);
        EXPECT_STREQ(d->hostText, "rack7");
        // 13 counts the user indices tlu and scode from kExtra together with the built-in ones.
        EXPECT_EQ(d->numIndx, 13);
        ASSERT_EQ(d->nRes, 2);
        // fs comes before gpu although the host line lists gpu first.
        EXPECT_STREQ(d->resources[0], "fs");
        EXPECT_STREQ(d->resources[1], "gpu");
        EXPECT_EQ(d->isServer, 1);
        EXPECT_EQ(find(h, n, "hostC")->isServer, 2);
        // hostB sets no model, so it reports x86_64 with factor 1.0 rather than the fast model's
        // 2.5.
        EXPECT_STREQ(find(h, n, "hostB")->hostModel, "x86_64");
        EXPECT_FLOAT_EQ(find(h, n, "hostB")->cpuFactor, 1.0f);

        // One listed host; the own host first among the prefs.
        char name[] = "hostC";
        char *list[] = {name};
        h = qm_gethostinfo(nullptr, &n, list, 1, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(n, 1);
        EXPECT_STREQ(h[0].hostName, "hostC");
        // These lookups go by host or model name and read from the same data as the host records
        // above.
        EXPECT_STREQ(qm_gethosttype("hostD"), "X86_64");
        EXPECT_STREQ(qm_hostModel_("hostD"), "fast");
        EXPECT_FLOAT_EQ(*qm_hostFactor_("hostD"), 2.5f);
        EXPECT_FLOAT_EQ(*qm_modelFactor_("fast"), 2.5f);
        // An unknown model yields a null factor pointer and sets qmerrno instead of giving a
        // default.
        EXPECT_EQ(qm_modelFactor_("nosuch"), nullptr);
        EXPECT_EQ(qmerrno, QME_UNKNOWN_MODEL);
    }),
              0);
    std::string log = w.cluster().ldmLog();
    EXPECT_NE(log.find("ofWhat=0 options=32 numHosts=0 resReq=\" \" numPrefs=1"),
              std::string::npos);
    // The listed host reaches the ldm in lower case, hostc, after the own host hostA.
    EXPECT_NE(log.find("  pref hostA\n  pref hostc\n"), std::string::npos);
}

// A type or model index past the reply's own tables reads as "unknown" with factor 1.0.
TEST(LdmQuery, IndicesPastTheTablesReadUnknown) {
    // Each host puts only one of its two indices out of range, so the other field still reads
    // X86_64 or x86_64 and shows which side fell back.
    LdmClientWorld w(
        hosts("host t1 127.0.1.5 typeindex=1\n"
              "host t2 127.0.1.6 typeindex=127\n"
              "host m1 127.0.1.7 modelindex=2\n"
              "host m2 127.0.1.8 modelindex=1026\n"
              "host m3 127.0.1.9 modelindex=900\n"));
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        int n = 0;
        hostInfo *h = qm_gethostinfo(nullptr, &n, nullptr, 0, 0);
        ASSERT_NE(h, nullptr) << qmerrno;
        struct Case {
            const char *host, *type, *model;
            float factor;
        } cases[] = {{"t1", "unknown", "x86_64", 1.0f}, {"t2", "unknown", "x86_64", 1.0f},
                     {"m1", "X86_64", "unknown", 1.0f}, {"m2", "X86_64", "unknown", 1.0f},
                     {"m3", "X86_64", "unknown", 1.0f}, {"hostA", "X86_64", "x86_64", 1.0f}};
        // hostA is the control row: indices within the tables give the real names and factor.
        for (const Case &c : cases) {
            const hostInfo *x = find(h, n, c.host);
            ASSERT_NE(x, nullptr) << c.host;
            EXPECT_STREQ(x->hostType, c.type) << c.host;
            EXPECT_STREQ(x->hostModel, c.model) << c.host;
            EXPECT_FLOAT_EQ(x->cpuFactor, c.factor) << c.host;
        }
    }),
              0);
}

TEST(LdmQuery, HostInformationArguments) {
    LdmClientWorld w(hosts());
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        // A 512-character requirement is refused with QME_BAD_ARGS; one character less is accepted
        // and sent whole, as the resReq log check shows.
        std::string longReq(512, 'r');
        EXPECT_EQ(qm_gethostinfo(longReq.c_str(), nullptr, nullptr, 0, 0), nullptr);
        EXPECT_EQ(qmerrno, QME_BAD_ARGS);
        longReq.pop_back();
        EXPECT_NE(qm_gethostinfo(longReq.c_str(), nullptr, nullptr, 0, 0), nullptr);
        char bad[] = "nosuch.invalid";
        char *list[] = {bad};
        // A name that does not resolve fails with QME_BAD_HOST.
        EXPECT_EQ(qm_gethostinfo(nullptr, nullptr, list, 1, 0), nullptr);
        EXPECT_EQ(qmerrno, QME_BAD_HOST);
        // A count of 1 with a null list is rejected as bad arguments.
        EXPECT_EQ(qm_gethostinfo(nullptr, nullptr, nullptr, 1, 0), nullptr);
        EXPECT_EQ(qmerrno, QME_BAD_ARGS);
    }),
              0);
    // Four calls, one request: only the 511-character call reached the ldm.
    EXPECT_EQ(w.cluster().ldmRequests("", LDM_GET_HOSTINFO), 1);
    EXPECT_NE(w.cluster().ldmLog().find("resReq=\"" + std::string(511, 'r') + "\""),
              std::string::npos);
}

// Every allocation through the query's allocator hook fails, which drives the reply conversion
// into its out-of-memory path.
void *failingCalloc(size_t, size_t) {
    return nullptr;
}

// A conversion that runs out of memory keeps the previous result valid.
TEST(LdmQuery, FailedConversionKeepsThePreviousHosts) {
    LdmClientWorld w(hosts());
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        int n = 0;
        hostInfo *h = qm_gethostinfo(nullptr, &n, nullptr, 0, 0);
        ASSERT_NE(h, nullptr);
        // The hook is swapped only around the one call and set back to calloc straight after it,
        // so later calls in this child allocate normally.
        ldmQueryCalloc_ = failingCalloc;
        EXPECT_EQ(qm_gethostinfo(nullptr, nullptr, nullptr, 0, 0), nullptr);
        EXPECT_EQ(qmerrno, QME_NO_MEM);
        ldmQueryCalloc_ = calloc;
        // h still points at the first call's hosts after the failed second call.
        EXPECT_STREQ(h[0].hostName, "hostA");
        EXPECT_STREQ(h[0].hostType, "X86_64");
    }),
              0);
}

TEST(LdmQuery, ClusterInformation) {
    LdmClientWorld w(hosts());
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        // Fetching the name asks the ldm for the cluster list; that is the one LDM_GET_CLUSLIST
        // request counted at the end.
        char *name = qm_getclustername();
        ASSERT_NE(name, nullptr);
        char *list[] = {name};
        int n = 0;
        clusterInfo *c = qm_clusterinfo(nullptr, &n, list, 1, 0);
        ASSERT_NE(c, nullptr) << qmerrno;
        ASSERT_EQ(n, 1);
        EXPECT_STREQ(c->clusterName, "c1");
        EXPECT_STREQ(c->masterName, "hostB");
        ASSERT_EQ(c->nAdmins, 1);
        EXPECT_STREQ(c->admins[0], "ops");
        ASSERT_EQ(c->nRes, 2);
        EXPECT_STREQ(c->resources[1], "gpu");
        char other[] = "c2";
        char *bad[] = {other};
        // c2 is not among the known clusters, so this fails with QME_BAD_CLUSTER.
        EXPECT_EQ(qm_clusterinfo(nullptr, &n, bad, 1, 0), nullptr);
        EXPECT_EQ(qmerrno, QME_BAD_CLUSTER);
        // A count of 1 with a null list is rejected as bad arguments.
        EXPECT_EQ(qm_clusterinfo(nullptr, &n, nullptr, 1, 0), nullptr);
        EXPECT_EQ(qmerrno, QME_BAD_ARGS);
    }),
              0);
    // The unknown cluster was refused before anything was sent; the list was asked once.
    EXPECT_EQ(w.cluster().ldmRequests("hostB", LDM_GET_CLUSINFO), 1);
    EXPECT_EQ(w.cluster().ldmRequests("hostB", LDM_GET_CLUSLIST), 1);
}

TEST(LdmQuery, LoadOfHosts) {
    LdmClientWorld w(hosts());
    ASSERT_TRUE(w.up());
    // A reference, so the client lambda can read the ldm log and request counts while it runs.
    E2eCluster &c = w.cluster();
    EXPECT_EQ(w.client([&] {
        int n = 0;
        char **names = nullptr;
        // n of 0 asks for every host; the log shows it sent as numHosts=99999 and options 33
        // arriving as 32. The returned names array lists the load index names, terminated by
        // nullptr after scode at 12.
        hostLoad *l = qm_loadinfo("-:server", &n, 33, nullptr, nullptr, 0, &names);
        ASSERT_NE(l, nullptr) << qmerrno;
        EXPECT_EQ(n, 3);
        ASSERT_NE(names, nullptr);
        EXPECT_STREQ(names[3], "ut");
        EXPECT_STREQ(names[12], "scode");
        EXPECT_EQ(names[13], nullptr);
        EXPECT_STREQ(l[1].hostName, "hostB");
        EXPECT_FLOAT_EQ(l[1].li[3], 0.25f);
        EXPECT_TRUE(c.ldmLog().find("ofWhat=0 options=32 numHosts=99999") != std::string::npos);
        EXPECT_EQ(c.ldmRequests("hostB", LDM_LOAD_REQ), 1);

        // Exactly the own host: the local ldm over UDP.
        char me[] = "hostA";
        char *list[] = {me};
        n = 1;
        names = nullptr;
        // n=1 with a list naming only the own host sends code 2 to hostA.
        l = qm_loadinfo(nullptr, &n, 0, nullptr, list, 1, &names);
        ASSERT_NE(l, nullptr) << qmerrno;
        EXPECT_EQ(n, 1);
        EXPECT_FLOAT_EQ(l[0].li[0], 0.5f);
        EXPECT_NE(c.ldmLog().find("host=hostA code=2 "), std::string::npos);
        // line() keeps the via=udp check on the same log line as the hostA request.
        EXPECT_NE(line(c.ldmLog(), "host=hostA code=2 ").find("via=udp"), std::string::npos);

        // An index filter joins the requirement.
        char a[] = "a", b[] = "b";
        // A non-null, nullptr-terminated names array on input acts as an index filter: "r" goes
        // out as "r filter[a:b:]", each name followed by a colon.
        char *filter[] = {a, b, nullptr};
        names = filter;
        n = 0;
        EXPECT_NE(qm_loadinfo("r", &n, 0, nullptr, nullptr, 0, &names), nullptr);
        EXPECT_NE(c.ldmLog().find("resReq=\"r filter[a:b:]\""), std::string::npos);

        // More hosts wanted than listed, with bit 0: refused.
        n = 2;
        names = nullptr;
        // Options 1 with n=2 and only one listed host fails with QME_NO_HOSTS.
        EXPECT_EQ(qm_loadinfo(nullptr, &n, 1, nullptr, list, 1, &names), nullptr);
        EXPECT_EQ(qmerrno, QME_NO_HOSTS);
        // A null names pointer is rejected with QME_BAD_ARGS.
        EXPECT_EQ(qm_loadinfo(nullptr, &n, 0, nullptr, nullptr, 0, nullptr), nullptr);
        EXPECT_EQ(qmerrno, QME_BAD_ARGS);
        n = -1;
        // A negative n is rejected before any request.
        EXPECT_EQ(qm_loadSimple_(nullptr, &n, 0, nullptr), nullptr);
        EXPECT_EQ(qmerrno, QME_BAD_ARGS);
    }),
              0);
}

TEST(LdmQuery, SharedResources) {
    LdmClientWorld w(hosts());
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        int n = 0;
        // No names and no host: every shared resource, lic then disk; lic carries both of its
        // instances.
        sharedResource *r = qm_sharedresourceinfo(nullptr, &n, nullptr, 0);
        ASSERT_NE(r, nullptr) << qmerrno;
        ASSERT_EQ(n, 2);
        EXPECT_STREQ(r[0].resourceName, "lic");
        ASSERT_EQ(r[0].nInstances, 2);
        EXPECT_STREQ(r[0].instances[0].value, "10");
        ASSERT_EQ(r[0].instances[0].nHosts, 2);
        EXPECT_STREQ(r[0].instances[0].hostNames[1], "hostB");

        // Names of 38 and 39 characters: the 39-character one is refused as a bad resource name.
        std::string n38(38, 'x'), n39(39, 'x');
        char lic[] = "lic";
        char *names[] = {lic, n39.data()};
        n = 2;
        EXPECT_EQ(qm_sharedresourceinfo(names, &n, nullptr, 0), nullptr);
        EXPECT_EQ(qmerrno, QME_BAD_RES_NAME);
        // n comes back as 1, which here is both the index of the refused name and the number of
        // names before it.
        EXPECT_EQ(n, 1);
        names[1] = n38.data();
        n = 2;
        // Restricted to hostC, lic returns only its instance of 4; the unknown 38-character name
        // adds no entry, leaving n at 1.
        r = qm_sharedresourceinfo(names, &n, "hostC", 0);
        ASSERT_NE(r, nullptr) << qmerrno;
        ASSERT_EQ(n, 1);
        EXPECT_STREQ(r[0].instances[0].value, "4");
        n = -1;
        // A negative count is rejected as bad arguments.
        EXPECT_EQ(qm_sharedresourceinfo(nullptr, &n, nullptr, 0), nullptr);
        EXPECT_EQ(qmerrno, QME_BAD_ARGS);
    }),
              0);
}

TEST(LdmQuery, TablesPlacementAndTransfer) {
    LdmClientWorld w(hosts());
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        qmInfo *info = qm_info();
        ASSERT_NE(info, nullptr) << qmerrno;
        // The resource table starts with the built-in entries, so fs from kExtra sits at index 13.
        ASSERT_EQ(info->nRes, 15 + 12);  // and the static built-in ones
        EXPECT_STREQ(info->resTable[0].name, "r15s");
        EXPECT_STREQ(info->resTable[13].name, "fs");
        EXPECT_EQ(info->numIndx, 13);
        EXPECT_STREQ(info->hostModels[0], "fast");
        EXPECT_STREQ(info->hostArchs[0], "x86_64v3");
        // The result is nullptr-terminated; here fs is its only entry.
        resItem **flagged = qm_resItemsFlagged_(info);
        ASSERT_NE(flagged, nullptr);
        ASSERT_NE(flagged[0], nullptr);
        EXPECT_STREQ(flagged[0]->name, "fs");
        EXPECT_EQ(flagged[1], nullptr);

        char b[] = "hostB", c[] = "hostC";
        char *list[] = {b, c};
        int n = 3;
        // n is in and out: three slots placed over two listed hosts come back as hostB, hostB,
        // hostC.
        char **placed = qm_placeAmongHosts_(nullptr, &n, 0, nullptr, list, 2);
        ASSERT_NE(placed, nullptr) << qmerrno;
        ASSERT_EQ(n, 3);
        EXPECT_STREQ(placed[0], "hostB");
        EXPECT_STREQ(placed[1], "hostB");
        EXPECT_STREQ(placed[2], "hostC");
        n = 1;
        placed = qm_placeByReq_(nullptr, &n, 0, nullptr);
        ASSERT_NE(placed, nullptr);
        EXPECT_EQ(n, 1);
        // n is 1 here; a null host list is rejected as bad arguments.
        EXPECT_EQ(qm_placeAmongHosts_(nullptr, &n, 0, nullptr, nullptr, 0), nullptr);
        EXPECT_EQ(qmerrno, QME_BAD_ARGS);

        // The negative count is set to 0 in place and logged for hostc as count 0.
        placeEntry moved[2] = {{"hostB", 2}, {"hostC", -4}};
        EXPECT_EQ(qm_jobXferNotice_("r", moved, 2), 0) << qmerrno;
        EXPECT_EQ(moved[1].count, 0);
        // An empty move list is rejected with -1 and QME_BAD_ARGS.
        EXPECT_EQ(qm_jobXferNotice_("r", moved, 0), -1);
        EXPECT_EQ(qmerrno, QME_BAD_ARGS);
        // Releases the buffers the query calls above kept.
        freeInfoBufs_();
    }),
              0);
    EXPECT_NE(w.cluster().ldmLog().find("moved to hostc count 0"), std::string::npos);
}

}  // namespace
