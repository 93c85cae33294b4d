// Administration requests to the controller program over its port: the
// rights of each request in its order of checks, the security exchange that
// proves a connection's user, enable, disable, freeze and unfreeze with their
// audit lines, updates refused by each parameter a running service must keep,
// and resizing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tavsc/main/controller_admin.h"

namespace {

tsc_auth_t *admin() {
    static char user[] = "Admin", password[] = "secret";
    static tsc_auth_t auth{user, password, nullptr};
    return &auth;
}

// A body no decoder takes: a string said to be far longer than the message.
const std::string kBadBody = intBody(1 << 20);

// Rights come first for create, remove, update, config and instance control;
// enable, disable, freeze and unfreeze decode first. Without a completed
// security exchange no request that changes anything passes.
TEST(TscAdmin, RequestsCheckRightsAndDecodeInTheirOrder) {
    AdminController c;
    ASSERT_TRUE(c.running()) << readFile(c.out());
    struct Case {
        int opcode;
        std::string body;
        int status;
    } cases[] = {
        {0, kBadBody, 15},
        {2, kBadBody, 3},
        {4, kBadBody, 3},
        {6, kBadBody, 15},
        {22, kBadBody, 15},
        {28, kBadBody, 3},
        {30, kBadBody, 3},
        {32, kBadBody, 15},
        {18, kBadBody, 15},
        {24, kBadBody, 15},
        {2, stringBody("web"), 15},
        {4, stringBody("web"), 15},
        {28, stringBody("web"), 15},
        {30, stringBody("web"), 15},
        {14, "", 0},  // nothing to release
    };
    int fd = connectToController(c.port);
    ASSERT_GE(fd, 0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.opcode);
        EXPECT_EQ(k.status, rawStatus(fd, k.opcode, k.body));
    }
    close(fd);
    EXPECT_EQ("STARTED 1:RUN 2:RUN", c.describe("web"));
}

// The user of a connection counts only once its exchange has completed; a
// half-done exchange on a descriptor that a later connection reuses counts
// for neither.
TEST(TscAdmin, OnlyACompletedSecurityExchangeProvesTheUser) {
    AdminController c;
    ASSERT_TRUE(c.running()) << readFile(c.out());
    ASSERT_TRUE(c.loadPlugin());
    const std::string web = stringBody("web");
    int fd = connectToController(c.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(SEC_AUTH_CONTINUE, exchangeTokens(fd, 1));
    EXPECT_EQ(15, rawStatus(fd, 2, web));  // the exchange has not finished
    close(fd);
    fd = connectToController(c.port);  // the controller likely reuses the descriptor
    ASSERT_GE(fd, 0);
    EXPECT_EQ(15, rawStatus(fd, 2, web));
    EXPECT_NE(SEC_AUTH_CONTINUE, exchangeTokens(fd, 0));
    EXPECT_EQ(0, rawStatus(fd, 2, web));
    c.roleType = 2;  // a user without the cluster administrator role
    EXPECT_EQ(14, rawStatus(fd, 2, web));
    EXPECT_EQ(0, rawStatus(fd, 14, ""));
    c.roleType = 1;
    EXPECT_EQ(15, rawStatus(fd, 2, web));
    close(fd);
    sec_unloaddefault();
}

// Each changing request as an administrator, a user without the role and a
// user whose roles the kernel will not tell; audit lines name the user and
// escape what the request brought.
TEST(TscAdmin, EnableDisableFreezeAndUnfreezeAnswerAndAudit) {
    AdminController c;
    ASSERT_TRUE(c.running()) << readFile(c.out());
    for (int role : {2, -1}) {
        c.roleType = role;
        EXPECT_EQ(-1, tsc_enableService("web", admin()));
        EXPECT_EQ(14, tscerrno);
        EXPECT_EQ(-1, tsc_disableService("web", admin()));
        EXPECT_EQ(14, tscerrno);
    }
    c.roleType = 1;
    using Call = int (*)(const char *, tsc_auth_t *);
    struct Case {
        Call call;
        const char *service;
        int status;
        const char *state;  // of web afterwards
    } cases[] = {
        {tsc_enableService, "web", 0, "STARTED"},    {tsc_enableService, "no\nsuch", 6, "STARTED"},
        {tsc_unfreezeService, "web", 54, "STARTED"}, {tsc_freezeService, "idle", 53, "STARTED"},
        {tsc_freezeService, "web", 0, "FROZEN"},     {tsc_freezeService, "web", 0, "FROZEN"},
        {tsc_unfreezeService, "web", 0, "STARTED"},  {tsc_disableService, "idle", 0, "STARTED"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.service);
        EXPECT_EQ(k.status == 0 ? 0 : -1, k.call(k.service, admin()));
        if (k.status != 0) {
            EXPECT_EQ(k.status, tscerrno);
        }
        EXPECT_EQ(k.state, c.describe("web").substr(0, strlen(k.state)));
    }
    // A freeze or unfreeze that cannot be stored with the allocation is undone.
    c.containers.setMetadataStatus = 3;
    EXPECT_EQ(-1, tsc_freezeService("web", admin()));
    EXPECT_EQ(55, tscerrno);
    EXPECT_EQ("STARTED 1:RUN 2:RUN", c.describe("web"));
    c.containers.setMetadataStatus = 0;
    ASSERT_EQ(0, tsc_freezeService("web", admin()));
    c.containers.setMetadataStatus = 3;
    EXPECT_EQ(-1, tsc_unfreezeService("web", admin()));
    EXPECT_EQ(55, tscerrno);
    EXPECT_EQ("FROZEN 1:RUN 2:RUN", c.describe("web"));
    c.containers.setMetadataStatus = 0;
    EXPECT_EQ(0, tsc_unfreezeService("web", admin()));

    const std::string audit = c.auditLog();
    for (const char *line :
         {"Admin SERVICE web started", "Admin SERVICE no\\x0asuch start_failed DETAIL:",
          "Admin SERVICE web un-freeze_failed DETAIL:", "Admin SERVICE web freezed",
          "Admin SERVICE web un-freezed", "Admin SERVICE idle stopped",
          "Admin SERVICE idle freeze_failed DETAIL:"})
        EXPECT_NE(std::string::npos, audit.find(line)) << line << "\n" << audit;
    EXPECT_EQ(std::string::npos, audit.find("no\nsuch"));
    EXPECT_TRUE(waitForText(c.out(), "service <no\\x0asuch> does not exist"));
}

// An update of a running service is refused at the first parameter that must
// not change, leaving file and service as they were; MinInstances and
// MaxInstances may change.
TEST(TscAdmin, UpdatesOfARunningServiceKeepTheFixedParameters) {
    AdminController c;
    ASSERT_TRUE(c.running()) << readFile(c.out());
    const std::string file = c.dir.file("tsc/conf/services/web.xml");
    const std::string before = readFile(file);
    const std::string container = "</ContainerDescription>";
    struct Case {
        std::string from, to, logged;
    } cases[] = {
        {"<MaxInstancesPerHost>3", "<MaxInstancesPerHost>4",
         "MaxInstancesPerHost is conflicted, old value <3>, new value <4>"},
        {"<MaxInstancesPerSlot>1", "<MaxInstancesPerSlot>2", "MaxInstancesPerSlot is conflicted"},
        {"<NeedCredential>FALSE", "<NeedCredential>TRUE",
         "NeedCredential is conflicted, old value <FALSE>, new value <TRUE>"},
        {"<Priority>7", "<Priority>8", "Priority is conflicted, old value <7>, new value <8>"},
        {"<ConsumerID>/apps", "<ConsumerID>/other",
         "ConsumerID is conflicted, old value </apps>, new value </other>"},
        {"mem &gt; 100", "mem &gt; 200", "ResourceRequirement is conflicted"},
        {container,
         container + "<ContainerDescription>" + kAllHosts +
             "<ContainerSpecification><Command>/bin/x</Command>"
             "</ContainerSpecification>" +
             container,
         "the number of ActivityDescription is conflicted, old value <1>, new value <2>"},
        {">all<", ">X86_64<", "the ActivitySpecification with Attribute <all> is not found"},
        {"/bin/sleep 60", "/bin/sleep 61",
         "in ActivitySpecification all, Command is conflicted, old value </bin/sleep 60>"},
        {"<WorkingDirectory>/srv", "<WorkingDirectory>/tmp", "WorkingDirectory is conflicted"},
        {"/bin/jc", "/bin/jc2", "JobController is conflicted"},
        {"<Umask>", "<RunAsOSUser>nobody</RunAsOSUser><Umask>", "ExecutionUser is conflicted"},
        {"<Umask>022", "<Umask>077", "Umask is conflicted, old value <022>, new value <077>"},
        {">1024<", ">2048<", "in ActivitySpecification all, Rlimit is conflicted"},
        {"PT1M", "PT2M", "ControlWaitPeriod is conflicted, old value <60>, new value <120>"},
        {"<EnvironmentVariable name=\"FLAG\">1</EnvironmentVariable>", "",
         "the number of EnvironmentVariable is conflicted, old value <2>, new value <1>"},
        {"name=\"FLAG\">1<", "name=\"FLAG\">2<", "the EnvironmentVariable FLAG=1 is not found"},
        {"<MaxRestarts>5", "<MaxRestarts>6", "MaxRestarts is conflicted"},
        {"<ExitValue>9</ExitValue>", "", "the number of ExitValue is conflicted"},
        {"<ExitValue>9<", "<ExitValue>11<", "ExitValue <9> is not found"},
        {"PT1H", "PT2H", "HeartbeatInterval is conflicted"},
        {"<MaxMissedHeartbeats>3", "<MaxMissedHeartbeats>4", "MaxMissedHeartbeats is conflicted"},
        {"PT90S", "PT100S", "HostFailoverInterval is conflicted"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.logged);
        const std::string xml = replaced(kWebXml, k.from, k.to);
        ASSERT_NE(xml, kWebXml);
        EXPECT_EQ(-1, tsc_updateService(xml.c_str(), admin()));
        EXPECT_EQ(35, tscerrno);
        EXPECT_TRUE(waitForText(c.out(), k.logged));
    }
    EXPECT_EQ(before, readFile(file));
    EXPECT_EQ("STARTED 1:RUN 2:RUN", c.describe("web"));

    // Unknown service, and a text that is no definition.
    EXPECT_EQ(-1, tsc_updateService(replaced(kWebXml, "\"web\"", "\"other\"").c_str(), admin()));
    EXPECT_EQ(6, tscerrno);
    EXPECT_EQ(-1, tsc_updateService("<nothing/>", admin()));
    EXPECT_NE(0, tscerrno);

    const std::string wider = replaced(replaced(kWebXml, "<MaxInstances>2", "<MaxInstances>3"),
                                       "<MinInstances>1", "<MinInstances>2");
    EXPECT_EQ(0, tsc_updateService(wider.c_str(), admin())) << tscerrno;
    EXPECT_NE(std::string::npos, readFile(file).find("MaxInstances>3<"));
    EXPECT_EQ(std::string::npos, readFile(file + ".bak").find("Max"));
    EXPECT_EQ("STARTED 1:RUN 2:RUN", c.describe("web"));
}

// Create writes a new file beside those of the same name; a name already
// loaded is refused without a file.
TEST(TscAdmin, CreateChoosesAFreeFileNameAndRefusesALoadedName) {
    AdminController c;
    ASSERT_TRUE(c.running()) << readFile(c.out());
    c.dir.write("tsc/conf/services/extra.xml.keep", "");
    c.dir.write("tsc/conf/services/extra0.xml", "not a definition");
    rename(c.dir.file("tsc/conf/services/extra.xml.keep").c_str(),
           c.dir.file("tsc/conf/services/extra.xml").c_str());
    const std::string extra = replaced(kIdleXml, "\"idle\"", "\"extra\"");
    EXPECT_EQ(0, tsc_createService(extra.c_str(), admin())) << tscerrno;
    EXPECT_NE(std::string::npos,
              readFile(c.dir.file("tsc/conf/services/extra1.xml")).find("\"extra\""));
    EXPECT_EQ("DEFINED", c.describe("extra"));
    EXPECT_EQ(-1, tsc_createService(kIdleXml.c_str(), admin()));
    EXPECT_EQ(5, tscerrno);
    EXPECT_EQ("", readFile(c.dir.file("tsc/conf/services/idle0.xml")));
    EXPECT_EQ(0, tsc_removeService("extra", admin()));
    EXPECT_EQ("", readFile(c.dir.file("tsc/conf/services/extra1.xml")));
    EXPECT_EQ(-1, tsc_removeService("extra", admin()));
    EXPECT_EQ(6, tscerrno);
}

// Resizing: a size that needs instances nobody chose answers 101 and applies
// nothing; one that frees a whole slot stops the chosen instance; a size
// above the count applies at once, and the file keeps the new maximum.
TEST(TscAdmin, ConfigChoosesWholeSlotsOrAppliesNothing) {
    AdminController c;
    ASSERT_TRUE(c.running()) << readFile(c.out());
    const std::string file = c.dir.file("tsc/conf/services/web.xml");
    auto config = [](const char *name, int instances, std::vector<std::string> seqnos) {
        std::vector<char *> list;
        for (std::string &s : seqnos) list.push_back(s.data());
        tsc_config_service_req req{const_cast<char *>(name), instances,
                                   static_cast<int>(list.size()), list.data()};
        return tsc_configService(&req, admin()) == 0 ? 0 : tscerrno;
    };
    EXPECT_EQ(6, config("none", 1, {}));
    EXPECT_EQ(101, config("web", 1, {}));
    EXPECT_NE(std::string::npos, readFile(file).find("MaxInstances>2<"));
    EXPECT_EQ("STARTED 1:RUN 2:RUN", c.describe("web"));
    EXPECT_EQ(0, config("web", 1, {"2"}));
    EXPECT_NE(std::string::npos, readFile(file).find("MaxInstances>1<"));
    EXPECT_EQ("STARTED 1:RUN", c.describe("web"));
    EXPECT_EQ(0, config("idle", 5, {}));
    EXPECT_NE(std::string::npos,
              readFile(c.dir.file("tsc/conf/services/idle.xml")).find("MaxInstances>5<"));
}

// Queries need no rights, and a service asking for a credential keeps every
// entry of its own environment in the reply.
TEST(TscAdmin, QueriesShowTheServicesOwnEnvironmentWhole) {
    AdminController c;
    ASSERT_TRUE(c.running()) << readFile(c.out());
    tsc_service_info_reply reply{};
    ASSERT_EQ(0, tsc_queryService("idle", &reply)) << tscerrno;
    ASSERT_EQ(1, reply.numServices);
    zor_container_spec_t *spec = reply.services[0].context.activities[0]->containerSpec;
    ASSERT_EQ(2, spec->envCount);
    EXPECT_STREQ("FLAG=1", spec->env[1]);
    tsc_clear_service_info_reply(&reply);
    EXPECT_EQ(-1, tsc_queryService("none", &reply));
    EXPECT_EQ(6, tscerrno);
}

}  // namespace

namespace {

// Without a security plug-in no connection can prove a user: queries work,
// changes are answered 15 and the security requests 4.
TEST(TscAdmin, WithoutASecurityPlugInQueriesWorkAndChangesAreRefused) {
    AdminController c(false);
    ASSERT_TRUE(c.running()) << readFile(c.out());
    EXPECT_EQ("STARTED 1:RUN 2:RUN", c.describe("web"));
    int fd = connectToController(c.port);
    ASSERT_GE(fd, 0);
    zor_lendata_t token{0, nullptr};
    EXPECT_EQ(4, rawStatus(fd, 12, kernelBody(xdr_zor_lendata, &token)));
    EXPECT_EQ(4, rawStatus(fd, 14, ""));
    for (int opcode : {2, 4, 28, 30})
        EXPECT_EQ(15, rawStatus(fd, opcode, stringBody("web"))) << opcode;
    close(fd);
    EXPECT_EQ("STARTED 1:RUN 2:RUN", c.describe("web"));
}

}  // namespace
