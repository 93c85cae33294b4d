// The controller program against the scripted kernel: it loads and rewrites
// its service definitions, asks for the cluster name and registers as the
// service controller with the address its clients reach it at.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/libxdr/zor_release.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_kernel.h"
#include "tests/support/test_certs.h"
#include "tests/support/text.h"
#include "tests/tavsc/main/controller_process.h"
#include "tavsc/proto/client/tsc_client.h"

namespace {

const char kDefinition10[] = R"(<?xml version="1.0"?>
<ServiceDefinition ServiceName="web">
  <Version>1.0</Version>
  <MinInstances>1</MinInstances>
  <MaxInstances>2</MaxInstances>
  <ControlPolicy><StartType>AUTOMATIC</StartType></ControlPolicy>
  <AllocationSpecification>
    <ConsumerID>/apps</ConsumerID>
    <ResourceSpecification ResourceType="http://tav.example.org/tav/2005/05/schema/ce"/>
  </AllocationSpecification>
  <ContainerDescription>
    <ContainerSpecification><Command>/bin/sleep 60</Command></ContainerSpecification>
  </ContainerDescription>
</ServiceDefinition>
)";

// The decoded registration request, or an empty name when none came.
std::pair<std::string, std::string> registration(ScriptedKernel &kernel) {
    for (const ReceivedMessage &m : kernel.received()) {
        if (m.header.opcode != ZOR_CLIENT_REGISTER && m.header.opcode != ZOR_CLIENT_REGISTER_EXT)
            continue;
        std::string body = m.body;
        XDR xdrs;
        xdrmem_create(&xdrs, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
        zor_msghdr header = m.header;
        zor_registerreq_t req{};
        std::pair<std::string, std::string> out;
        if (xdr_zor_registerreq(&xdrs, &req, &header))
            out = {req.name ? req.name : "", req.description ? req.description : ""};
        xdr_destroy(&xdrs);
        xdr_freeRecord(xdr_zor_registerreq, &req, &header);
        return out;
    }
    return {};
}

bool registered(const std::vector<ReceivedMessage> &got) {
    for (const ReceivedMessage &m : got)
        if (m.header.opcode == ZOR_CLIENT_REGISTER || m.header.opcode == ZOR_CLIENT_REGISTER_EXT)
            return true;
    return false;
}

void writeSettings(const ScratchDir &dir, int port, const std::string &extra = "") {
    dir.write("tsc/conf/tavsc_conf.xml",
              cat("<ServiceControllerConfiguration><TSC_PORT>", port, "</TSC_PORT><TSC_LOGDIR>",
                  dir.path(), "</TSC_LOGDIR>", extra, "</ServiceControllerConfiguration>"));
}

TEST(TscRegister, LoadsDefinitionsAndRegistersWithItsAddress) {
    ScriptedKernel kernel({"127.0.0.1"});
    ASSERT_TRUE(kernel.ok());
    ScratchDir dir;
    const int port = E2eCluster::freePort();
    dir.write("tav.conf", cat("TAV_ESRVDIR=", dir.path(),
                              "\nTAV_MASTER_LIST=localhost\nTAV_KD_PORT=", kernel.port(), "\n"));
    writeSettings(dir, port);
    const std::string definition = dir.write("tsc/conf/services/web.xml", kDefinition10);
    const std::string out = dir.file("out");
    pid_t pid = startController(dir.path(), out);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(kernel.waitFor(registered)) << readFile(out);
    auto [name, description] = registration(kernel);
    EXPECT_EQ(name, "TAV_SERVICE_CONTROLLER");
    EXPECT_EQ(description.rfind("url=", 0), 0u) << description;
    const std::string portSuffix = cat(":", port);
    EXPECT_EQ(description.substr(description.size() - portSuffix.size()), portSuffix);
    // The cluster name was asked for before registering.
    bool unameFirst = false;
    for (const ReceivedMessage &m : kernel.received()) {
        if (m.header.opcode == ZOR_UNAME) unameFirst = true;
        if (m.header.opcode == ZOR_CLIENT_REGISTER || m.header.opcode == ZOR_CLIENT_REGISTER_EXT)
            break;
    }
    EXPECT_TRUE(unameFirst);
    // The definition was loaded and rewritten in the current form.
    const std::string rewritten = readFile(definition);
    EXPECT_NE(rewritten.find("<sc:Version>1.2</sc:Version>"), std::string::npos) << rewritten;
    EXPECT_NE(rewritten.find("<sc:ActivityDescription>"), std::string::npos);

    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    const std::string log = readFile(out);
    EXPECT_NE(log.find("registerzor: client <TAV_SERVICE_CONTROLLER> is registered to ZOR"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("tscexit: terminated by signal"), std::string::npos) << log;
}

// With transport security both of its links run TLS: the one to the kernel
// and its own port, where a client of the controller protocol is answered
// over TLS and a plain client is not.
TEST(TscRegister, TransportSecurityListensWithTls) {
    ScratchDir dir;
    TestCertAuthority ca("Test Cluster CA");
    const std::string caFile = dir.file("ca.pem");
    ASSERT_TRUE(ca.writeCert(caFile) &&
                ca.issue("node1.example.com", dir.file("server.pem"), dir.file("server.key")));
    const std::string serverParams = "SSL[CERTIFICATE=" + dir.file("server.pem") +
                                     ",PRIVATE_KEY=" + dir.file("server.key") + "]";
    const std::string clientParams = "SSL[CAFILE=" + caFile + "]";
    ScriptedKernel kernel({"127.0.0.1"}, serverParams);
    ASSERT_TRUE(kernel.ok());
    const int port = E2eCluster::freePort();
    dir.write("tav.conf",
              cat("TAV_ESRVDIR=", dir.path(), "\nTAV_MASTER_LIST=localhost\nTAV_KD_PORT=1\n",
                  "TAV_TRANSPORT_SECURITY=SSL\nTAV_KD_TS_PORT=", kernel.port(),
                  "\nTAV_CLIENT_TS_PARAMS=\"", clientParams, "\"\n"));
    writeSettings(dir, port, "<TSC_TS_PARAMS>" + serverParams + "</TSC_TS_PARAMS>");
    const std::string out = dir.file("out");
    pid_t pid = startController(dir.path(), out);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(kernel.waitFor(registered)) << readFile(out);
    EXPECT_NE(readFile(out).find(cat("tsc_init(): initialized the listening SSL TCP port ", port,
                                     ", SSL params<", serverParams, ">")),
              std::string::npos)
        << readFile(out);

    // The client library reads its tav.conf from TAV_ENVDIR: the controller's
    // (TLS with the same authority), then one without transport security.
    setenv("TAV_ENVDIR", dir.path().c_str(), 1);
    setenv("TAV_SC_HOST", "127.0.0.1", 1);
    setenv("TAV_SC_PORT", std::to_string(port).c_str(), 1);
    // Over TLS the request reaches its handler, which knows no such service.
    tsc_service_info_reply reply{};
    tscerrno = 0;
    EXPECT_EQ(tsc_queryService("web", &reply), -1);
    EXPECT_EQ(tscerrno, 6) << tsc_strerror(tscerrno);
    // A plain client gets no answer.
    dir.write("plain/tav.conf", "TAV_MASTER_LIST=localhost\nTAV_READ_TIMEOUT=2\n");
    setenv("TAV_ENVDIR", dir.file("plain").c_str(), 1);
    tscerrno = 0;
    EXPECT_EQ(tsc_queryService("web", &reply), -1);
    EXPECT_NE(tscerrno, 6);
    for (const char *v : {"TAV_ENVDIR", "TAV_SC_HOST", "TAV_SC_PORT"}) unsetenv(v);

    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// The host-name settings of tav.conf reach both host-name caches: the
// controller registers under the official name its hosts file gives (domains
// stripped as configured), and the kernel connection's TLS check takes a short
// expected peer name under each stripped domain, and only then.
TEST(TscRegister, HostNameSettingsNameItAndCheckTheKernelsCertificate) {
    ScratchDir dir;
    TestCertAuthority ca("Test Cluster CA");
    const std::string caFile = dir.file("ca.pem");
    ASSERT_TRUE(ca.writeCert(caFile) &&
                ca.issue("node1.example.com", dir.file("server.pem"), dir.file("server.key")));
    const std::string serverParams = "SSL[CERTIFICATE=" + dir.file("server.pem") +
                                     ",PRIVATE_KEY=" + dir.file("server.key") + "]";
    char self[256] = {};
    gethostname(self, sizeof self - 1);
    dir.write("hosts/hosts", cat("127.0.0.1 tscnode.example.com ", self, "\n"));
    struct Case {
        const char *strip;  // TAV_STRIP_DOMAIN, or none
        const char *peer;   // the kernel's expected name
        const char *url;    // the registered host, or null: the certificate is refused
    } cases[] = {
        {"other.org:example.com", "node1", "tscnode"},
        {nullptr, "node1", nullptr},
        {nullptr, "node1.example.com", "tscnode.example.com"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(cat(c.strip ? c.strip : "(no strip)", " ", c.peer));
        ScriptedKernel kernel({"127.0.0.1"}, serverParams);
        ASSERT_TRUE(kernel.ok());
        const int port = E2eCluster::freePort();
        dir.write("tav.conf",
                  cat("TAV_ESRVDIR=", dir.path(), "\nTAV_MASTER_LIST=localhost\nTAV_KD_PORT=1\n",
                      "TAV_TRANSPORT_SECURITY=SSL\nTAV_KD_TS_PORT=", kernel.port(),
                      "\nTAV_CLIENT_TS_PARAMS=\"SSL[CAFILE=", caFile, ",SERVER_AUTH=zorkd{",
                      c.peer, "}]\"\nTAV_CONFDIR=", dir.file("hosts"), "\nTAV_HOST_CACHE_PTTL=60\n",
                      c.strip ? cat("TAV_STRIP_DOMAIN=", c.strip, "\n") : std::string()));
        writeSettings(dir, port);
        const std::string out = dir.file("out");
        pid_t pid = startController(dir.path(), out);
        ASSERT_GT(pid, 0);
        if (c.url) {
            EXPECT_TRUE(kernel.waitFor(registered)) << readFile(out);
            EXPECT_EQ(registration(kernel).second, cat("url=", c.url, ":", port)) << readFile(out);
        } else {
            EXPECT_TRUE(waitForText(out, "openzor: failed to open zor")) << readFile(out);
            EXPECT_FALSE(registered(kernel.received()));
        }
        kill(pid, SIGTERM);
        int st = 0;
        waitpid(pid, &st, 0);
    }
}

}  // namespace
