// Instance control over the controller's port: each kind of request 18 with
// its errors, removing an instance for good, and restarts and holds whose
// kills go to the kernel in one chunk and are paired with their instances.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tavsc/main/controller_admin.h"

namespace {

struct Location {
    tsc_service_instance_location loc;
    int kind;
};

std::string locationBody(int kind, const char *host, const char *service, const char *seqno,
                         int flags) {
    Location l{
        {const_cast<char *>(host), const_cast<char *>(service), const_cast<char *>(seqno), flags},
        kind};
    return kernelBody<Location>(
        +[](XDR *x, Location *r, zor_msghdr *h) {
            return xdr_tsc_service_instance_location(x, &r->loc, &r->kind, h);
        },
        &l);
}

std::string containerEvent(const char *id, int state, int reason) {
    zor_containerstatechg_t chg{const_cast<char *>(id), state, nullptr, nullptr, 0, reason};
    return kernelMessage(ZOR_CONTAINER_STATE_CHG, kernelBody(xdr_containerstatechg, &chg));
}

bool waitDescribed(AdminController &c, const std::string &service, const std::string &want) {
    for (int i = 0; i < 1000; i++) {
        if (c.describe(service) == want) return true;
        usleep(10000);
    }
    return false;
}

TEST(TscInstanceControl, EachKindAnswersItsErrorsAndRemovesForGood) {
    AdminController c;
    ASSERT_TRUE(c.running()) << readFile(c.out());
    ASSERT_TRUE(c.loadPlugin());
    int fd = connectToController(c.port);
    ASSERT_GE(fd, 0);
    ASSERT_NE(SEC_AUTH_CONTINUE, exchangeTokens(fd, 0));
    struct Case {
        int kind;
        const char *host, *service, *seqno;
        int flags, status;
    } cases[] = {
        {5, "", "", "", 0, 3},       {3, "", "web", "9", 0, 24},   {3, "", "none", "1", 0, 6},
        {3, "", "web", "", 0, 1},    {1, "h9", "web", "", 0, 25},  {1, "h1", "none", "", 0, 6},
        {1, "h1", "", "", 0, 1},     {0, "h9", "", "", 0, 25},     {0, "", "", "", 0, 1},
        {4, "h1", "web", "", 0, 30}, {4, "h1", "idle", "", 0, 29}, {4, "h1", "none", "", 0, 6},
        {2, "", "none", "", 0, 6},   {2, "", "idle", "", 0, 0},    {3, "", "web", "1", 4, 0},
        {3, "", "web", "2", 4, 35},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(cat(k.kind, " ", k.host, " ", k.service, " ", k.seqno, " ", k.flags));
        EXPECT_EQ(k.status,
                  rawStatus(fd, 18, locationBody(k.kind, k.host, k.service, k.seqno, k.flags)));
    }
    close(fd);
    sec_unloaddefault();
    // Instance 1 is gone for good with the slot it held.
    EXPECT_EQ("STARTED 2:RUN", c.describe("web"));
    EXPECT_NE(std::string::npos,
              readFile(c.dir.file("tsc/conf/services/web.xml")).find("MaxInstances>1<"));
    std::vector<ReleaseRecord> releases = c.containers.releases();
    ASSERT_EQ(1u, releases.size());
    EXPECT_EQ(4, releases[0].flags);
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"h1", 1}}), releases[0].hosts);
    EXPECT_EQ((std::vector<std::string>{"k1"}), c.containers.signals());
}

// A restart whose container is already gone forgets the container at once; a
// hold is stored with the allocation and takes effect when the container
// ends; only running instances can be held.
TEST(TscInstanceControl, RestartAndHoldArePairedWithTheirChunkResults) {
    AdminController c;
    ASSERT_TRUE(c.running()) << readFile(c.out());
    char user[] = "Admin", password[] = "secret";
    tsc_auth_t auth{user, password, nullptr};
    c.containers.signalStatus = [](const std::string &id) { return id == "k1" ? 6 : 0; };
    c.containers.startStatus = [](const StartRecord &) { return 0; };
    auto control = [&](int kind, std::vector<std::string> seqnos) {
        std::vector<tsc_service_instance_location> locs(seqnos.size());
        std::vector<tsc_service_instance_location *> ptrs;
        char web[] = "web", empty[] = "";
        for (size_t i = 0; i < seqnos.size(); i++) {
            locs[i] = {empty, web, seqnos[i].data(), 0};
            ptrs.push_back(&locs[i]);
        }
        tsc_service_instance_control_req req{0, static_cast<int>(ptrs.size()), kind, ptrs.data()};
        return tsc_controlInstance2(&req, &auth) == 0 ? 0 : tscerrno;
    };
    const int chunksBefore = c.containers.chunks();
    EXPECT_EQ(0, control(TSC_ACTION_RESTART, {"1", "1"}));
    EXPECT_TRUE(waitForText(c.out(), "cannot terminate container <k1> for seqno <1>"));
    EXPECT_EQ(chunksBefore + 1, c.containers.chunks());
    EXPECT_EQ(0, control(TSC_ACTION_KILL, {"2"}));
    EXPECT_EQ(chunksBefore + 2, c.containers.chunks());
    EXPECT_NE(std::string::npos, c.containers.metadata()["alloc1"].find(" 1 2 h1"))
        << c.containers.metadata()["alloc1"];
    c.kernel.push(containerEvent("k2", 4, 0));
    EXPECT_TRUE(waitDescribed(c, "web", "STARTED 1:START 2:HOLD") ||
                waitDescribed(c, "web", "STARTED 1:NULL 2:HOLD"))
        << c.describe("web") << readFile(c.out());
    // Held already: skipped. Not running: refused, still answered 0.
    EXPECT_EQ(0, control(TSC_ACTION_KILL, {"2"}));
    EXPECT_EQ(0, control(TSC_ACTION_KILL, {"1"}));
    EXPECT_TRUE(waitForText(c.out(),
                            "Fail to hold service instance seqno <1>: only service "
                            "instance with RUN status can be hold"));
    EXPECT_EQ((std::vector<std::string>{"k1", "k2"}), c.containers.signals());
    free(auth.credential);

    // A kind the controller does not know, which the library would not send;
    // the library's calls have loaded the plug-in.
    int fd = connectToController(c.port);
    ASSERT_GE(fd, 0);
    ASSERT_NE(SEC_AUTH_CONTINUE, exchangeTokens(fd, 0));
    tsc_service_instance_control_req bad{0, 0, 7, nullptr};
    EXPECT_EQ(3, rawStatus(fd, 24, kernelBody(xdr_tsc_service_instance_control_req, &bad)));
    close(fd);
}

}  // namespace
