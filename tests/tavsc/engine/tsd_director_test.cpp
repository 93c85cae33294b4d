// The service director on the real plug-in stand-in and DNS server: which
// plug-ins tavsd_conf.xml loads and what it refuses, the order of the
// plug-ins, the worker's retry of a refused update, and what instances
// entering and leaving RUN publish. The director loads once per process, so
// each case runs in a forked child.
#include "tavsc/engine/tsd_director.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "shared/misc/zor_log.h"
#include "shared/rt/hash.h"
#include "shared/rt/list.h"
#include "tavsc/engine/tsc_context.h"
#include "tavsc/engine/tsc_machine.h"
#include "tests/shared/log_capture.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sd_dns_query.h"

namespace {

const std::string kLib = std::string(ZOR_BINARY_DIR) + "/lib";

// Runs `body` in a forked child; the child's failures fail the test.
void inChild(const std::function<void()> &body) {
    // The child flushes stdio by hand because _exit leaves without running atexit handlers or
    // static destructors. The exit code is 1 when any expectation inside the child failed, and the
    // empty pattern accepts any stderr.
    EXPECT_EXIT(
        {
            body();
            fflush(nullptr);
            _exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

class DirectorTest : public testing::Test {
  protected:
    void SetUp() override {
        // The "fast" style forks without re-running the test binary, so the child inherits this
        // fixture's scratch directory, ports and server pid as they are.
        GTEST_FLAG_SET(death_test_style, "fast");
        // Clears variables a caller's environment may hold. The case "no plug-in, the environment
        // names one" shows that TSD_PLUGIN_NAME alone can make the director load a plug-in.
        unsetenv("TSD_PLUGIN_NAME");
        unsetenv("TSD_PLUGIN_PARAM");
    }
    void TearDown() override {
        // server_ stays -1 unless startServer forked, so only tests that started the DNS server
        // kill it. Reaping it keeps a zombie from outliving the test.
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
    }
    // Each call overwrites the same file under the name the director reads, which the loop over
    // cases relies on.
    std::string conf(const std::string &body) {
        std::string path = dir_.path() + "/tavsd_conf.xml";
        std::ofstream(path) << body;
        return path;
    }
    // With an empty param the attribute is left out; for example plugin("tsd_dns", "p1") gives
    // <TSD_PLUGIN param="p1">tsd_dns</TSD_PLUGIN>.
    std::string plugin(const std::string &name, const std::string &param = "") {
        return "<TSD_PLUGIN" + (param.empty() ? "" : " param=\"" + param + "\"") + ">" + name +
               "</TSD_PLUGIN>";
    }
    // The "another root" case shows that a document with any other root element is refused with
    // TSD_ECONF.
    std::string doc(const std::string &children) {
        return "<?xml version=\"1.0\"?>\n<ServiceDirectorConfiguration>" + children +
               "</ServiceDirectorConfiguration>\n";
    }
    // A parameter file of the stand-in plug-in in the directory.
    void params(const std::string &name, const std::string &extra = "") {
        std::ofstream(dir_.path() + "/" + name)
            << "port=" << ctlPort_ << "\ndomain=test.cl\nlog=" << dir_.path() << "/" << name
            << ".log\n"
            << extra;
    }
    std::string log(const std::string &name) { return readFile(dir_.path() + "/" + name + ".log"); }
    // Starts the stand-in DNS server.
    void startServer() {
        // The server takes two ports: dnsPort_ for queries, chosen here, and ctlPort_ for plug-in
        // updates, which params has already written into the parameter files.
        dnsPort_ = E2eCluster::freePort();
        server_ = fork();
        if (server_ == 0) {
            std::string d = std::to_string(dnsPort_), c = std::to_string(ctlPort_);
            std::string bin = std::string(ZOR_BINARY_DIR) + "/bin/sd_dns";
            execl(bin.c_str(), "sd_dns", "-d", "test.cl", "-p", d.c_str(), "-c", c.c_str(), "-o",
                  (dir_.path() + "/sd_dns.log").c_str(), static_cast<char *>(nullptr));
            // This is reached only when execl fails; _exit keeps the child from returning into the
            // test framework.
            _exit(127);
        }
        // Waits until the control port accepts connections, so no plug-in update is sent before
        // the server listens.
        ASSERT_TRUE(E2eCluster::waitFor([&] { return E2eCluster::listening(ctlPort_); }));
    }
    // Returns the addresses the server holds for name; the list is empty once every address has
    // been deleted.
    std::vector<std::string> lookup(const std::string &name) { return sdDnsLookup(name, dnsPort_); }

    ScratchDir dir_;
    // The port is chosen when the fixture is built, before any params call writes it into a
    // parameter file.
    int ctlPort_ = E2eCluster::freePort();
    int dnsPort_ = 0;
    pid_t server_ = -1;
};

TEST_F(DirectorTest, ConfigurationDecidesWhatLoads) {
    params("p1");
    std::string twelve;
    // i % 2 alternates the two library names, all with parameter p1. The expectation is that only
    // the first ten of the twelve are loaded.
    for (int i = 0; i < 12; i++) twelve += plugin(i % 2 ? "tsd_dns_one" : "tsd_dns_two", "p1");
    // The name is used both as a library name and as a parameter, long enough that the director
    // refuses either one with TSD_EARGS.
    const std::string longName(1100, 'x');
    // Each case holds a trace label, the whole file text, the expected tsd_initialize result, the
    // expected plug-in count and an optional TSD_PLUGIN_NAME value.
    struct Case {
        std::string what, file;
        int code, loaded;
        std::string env;
    } cases[] = {
        {"twelve plug-ins load the first ten", doc(twelve), TSD_OK, 10, ""},
        {"other children are skipped", doc("<Other/>" + plugin("tsd_dns", "p1")), TSD_OK, 1, ""},
        {"no plug-in and no environment", doc("<Other/>"), TSD_EDISABLED, 0, ""},
        {"no plug-in, the environment names one", doc(""), TSD_OK, 1, "tsd_dns"},
        {"malformed file", "<ServiceDirectorConfiguration><TSD_PLUGIN>", TSD_ECONF, 0, "tsd_dns"},
        {"another root", "<Configuration>" + plugin("tsd_dns") + "</Configuration>", TSD_ECONF, 0,
         ""},
        {"empty plug-in name", doc(plugin("tsd_dns", "p1") + "<TSD_PLUGIN/>"), TSD_ECONF, 0, ""},
        {"unknown library", doc(plugin("no_such_plugin")), TSD_ELOAD, 0, ""},
        {"library without the entry point", doc(plugin("libtavstream")), TSD_EENTRY, 0, ""},
        {"plug-in refuses to start", doc(plugin("tsd_dns", "missing")), TSD_EPLUGININIT, 0, ""},
        {"library path too long", doc(plugin(longName)), TSD_EARGS, 0, ""},
        {"parameter path too long", doc(plugin("tsd_dns", longName)), TSD_EARGS, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The file is written in the parent before forking, so the child reads it. SCOPED_TRACE
        // labels a failure with the case that caused it.
        const std::string path = conf(c.file);
        inChild([&] {
            if (!c.env.empty()) setenv("TSD_PLUGIN_NAME", c.env.c_str(), 1);
            // The malformed case also sets the environment yet expects TSD_ECONF and no plug-in: a
            // broken file is not overridden by TSD_PLUGIN_NAME.
            EXPECT_EQ(c.code, tsd_initialize(kLib.c_str(), path.c_str()));
            EXPECT_EQ(c.loaded, tsd_pluginCount());
        });
    }
    // A missing file is a bad configuration even when the environment names a plug-in.
    inChild([&] {
        setenv("TSD_PLUGIN_NAME", "tsd_dns", 1);
        EXPECT_EQ(TSD_ECONF, tsd_initialize(kLib.c_str(), (dir_.path() + "/none.xml").c_str()));
    });
    // The message table is checked in the parent without loading anything: 13 is expected to give
    // the disabled text and 14 the text for an unknown code.
    EXPECT_STREQ("Unknown TAV serivce director error", tsd_strerror(14));
    EXPECT_STREQ("Corporation DNS server is disabled", tsd_strerror(13));
}

TEST_F(DirectorTest, ParameterIsFoundBesideTheConfiguration) {
    params("p1");
    const std::string path = conf(doc(plugin("tsd_dns", "p1")));
    inChild([&] {
        ASSERT_EQ(TSD_OK, tsd_initialize(kLib.c_str(), path.c_str()));
        EXPECT_STREQ("p1", tsd_pluginParam(0));
        EXPECT_NE(std::string::npos, log("p1").find("initialize " + dir_.path() + "/p1 -> 0"));
    });
}

TEST_F(DirectorTest, TheSampleConfigurationLoadsThePlugin) {
    // The copied sample is placed in the scratch directory, so the parameter file written here
    // sits beside it.
    params("tsd_dns.conf");
    const std::string path =
        conf(readFile(std::string(ZOR_SOURCE_DIR) + "/scripts/sample/tsd/conf/tavsd_conf.xml"));
    inChild([&] {
        EXPECT_EQ(TSD_OK, tsd_initialize(kLib.c_str(), path.c_str()));
        EXPECT_STREQ("tsd_dns", tsd_pluginName(0));
    });
}

TEST_F(DirectorTest, InitLogsWhyTheDirectorIsOff) {
    const std::string path = conf(doc(""));
    inChild([&] {
        // Logging goes to syslog at debug level, where SyslogCapture can see the message.
        zor_openlog_syslog("tsdtest", "LOG_DEBUG");
        SyslogCapture capture;
        tsc_t ctx{};
        // tsc must point at a context before tsd_init, which records the outcome in
        // directorEnabled.
        tsc = &ctx;
        tsd_init(kLib.c_str(), path.c_str());
        EXPECT_EQ(0, ctx.directorEnabled);
        EXPECT_TRUE(capture.logged("tsd_init: service director is disabled, libpath <" + kLib +
                                   ">, conffile <" + path +
                                   ">. Working without service director features"));
    });
}

// A tsc context with one service of two instances on one host.
struct OneService {
    tsc_t ctx{};
    tsc_service_context def{};
    tsc_service_t service{};
    tsc_allocation_t alloc{};
    tsc_allocatedHost_t host{};
    tsc_serviceInstance_t in[2]{};

    // The objects are linked by pointer. The service points to its definition and allocation, the
    // allocation's host table maps hostName to host, and both instances (seqno 1 and 2) point back
    // to the service on that host. Because the pointers refer to members of this object, a copy
    // would still point into the original.
    OneService(const char *name, const char *hostName) {
        ctx.sbList = listmake("service");
        def.name = const_cast<char *>(name);
        service.definition = &def;
        service.siList = listmake("service instances");
        service.allocation = &alloc;
        alloc.hosts = hashmake(11);
        host.name = const_cast<char *>(hostName);
        hashinstall(alloc.hosts, hostName, &host);
        for (int i = 0; i < 2; i++) {
            in[i].service = &service;
            in[i].host = const_cast<char *>(hostName);
            in[i].seqno = i + 1;
            listpush(service.siList, &in[i]);
        }
        listpush(ctx.sbList, &service);
        // Every construction re-points the global tsc at its own context.
        tsc = &ctx;
    }
};

TEST_F(DirectorTest, RunningInstancesArePublishedOncePerHost) {
    startServer();
    params("p1", "startup_answer=13\n");
    const std::string path = conf(doc(plugin("tsd_dns", "p1")));
    inChild([&] {
        OneService one("sleeper", "127.0.1.2");
        OneService other("idle", "127.0.1.3");
        // Building other left tsc on other's context, so it is set back. The director then sees
        // both services through one's list.
        tsc = &one.ctx;
        listpush(one.ctx.sbList, &other.service);
        tsd_init(kLib.c_str(), path.c_str());
        ASSERT_EQ(1, one.ctx.directorEnabled);
        one.in[0].state = SI_RUN;
        // Answered 13 (no corporate server): announced all the same, every
        // service published again, the ones without a running instance as
        // a delete-all alone.
        ASSERT_EQ(0, dns_startupSDDNSServer("127.0.0.1"));
        // The server state is 1 after startup and returns to 0 after shutdown.
        EXPECT_EQ(1, sdDnsServerState);
        ASSERT_TRUE(E2eCluster::waitFor([&] { return lookup("sleeper.test.cl").size() == 1; }));
        EXPECT_EQ(std::vector<std::string>{"127.0.1.2"}, lookup("sleeper.test.cl"));
        // The second instance on the host adds nothing; the first leaving
        // deletes nothing; the last leaving deletes the address.
        one.in[1].state = SI_RUN;
        // The second argument is 1 for an instance entering RUN and 0 for one leaving it. The
        // expected log has no add for in[1] and no delete for in[0].
        EXPECT_EQ(0, dns_upServiceInstance(&one.in[1], 1));
        one.in[0].state = SI_FINISH;
        EXPECT_EQ(0, dns_upServiceInstance(&one.in[0], 0));
        one.in[1].state = SI_FINISH;
        EXPECT_EQ(0, dns_upServiceInstance(&one.in[1], 0));
        ASSERT_TRUE(E2eCluster::waitFor([&] { return lookup("sleeper.test.cl").empty(); }));
        EXPECT_EQ(
            "startup 127.0.0.1 -> 13\ndelete-all sleeper -> 0\nadd sleeper 127.0.1.2 -> 0\n"
            "delete-all idle -> 0\ndelete sleeper 127.0.1.2 -> 0\n",
            [&] {
                // Drops the initialize line and everything up to the first space of each other
                // line, leaving only "call -> result".
                std::string calls;
                std::istringstream in(log("p1"));
                for (std::string line; std::getline(in, line);)
                    if (line.find("initialize") == std::string::npos)
                        calls += line.substr(line.find(' ') + 1) + "\n";
                return calls;
            }());
        // Shutdown drops what still waits and tells the plug-ins.
        EXPECT_EQ(0, dns_shutdownSDDNSServer("127.0.0.1"));
        EXPECT_EQ(0, sdDnsServerState);
        EXPECT_NE(std::string::npos, log("p1").find("shutdown 127.0.0.1 -> 0"));
        // Unloads the director before the child exits.
        tsd_stop();
    });
}

TEST_F(DirectorTest, ARefusedUpdateWaitsForTheFirstPluginBeforeTheSecondSeesIt) {
    startServer();
    params("p1", "refuse_updates=1\n");
    params("p2");
    const std::string path = conf(doc(plugin("tsd_dns_one", "p1") + plugin("tsd_dns_two", "p2")));
    auto logged = [&](const std::string &name, const std::string &line) {
        return log(name).find(line) != std::string::npos;
    };
    inChild([&] {
        zor_openlog_syslog("tsdtest", "LOG_DEBUG");
        SyslogCapture capture;
        OneService one("sleeper", "127.0.1.2");
        tsd_init(kLib.c_str(), path.c_str());
        ASSERT_EQ(1, one.ctx.directorEnabled);
        ASSERT_EQ(0, dns_startupSDDNSServer("127.0.0.1"));
        // Refused once by the first, taken on the retry; the second saw it
        // once, only after the first took it.
        ASSERT_TRUE(
            E2eCluster::waitFor([&] { return logged("p2", "delete-all sleeper -> 0"); }, 30s))
            << log("p1") << log("p2");
        EXPECT_TRUE(logged("p1", "delete-all sleeper -> 1"));
        EXPECT_TRUE(logged("p1", "delete-all sleeper -> 0"));
        // The second plug-in never logged a refused call.
        EXPECT_FALSE(logged("p2", "-> 1"));
        EXPECT_TRUE(capture.logged(
            "updateServiceThread: failed to update service (sleeper) location information "
            "(Generic failure). Retry in 5 seconds."));
        // A startup the first refuses never reaches the second.
        params("p1", "refuse_startups=1\n");
        EXPECT_EQ(-1, dns_startupSDDNSServer("127.0.0.1"));
        EXPECT_TRUE(logged("p1", "startup 127.0.0.1 -> 1"));
        std::string second = log("p2");
        // find equal to rfind means "startup" occurs at most once in p2's log, so the refused
        // second startup never reached p2.
        EXPECT_EQ(second.find("startup"), second.rfind("startup")) << second;
        tsd_stop();
    });
}

}  // namespace
