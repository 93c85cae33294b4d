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
#include "tests/support/text.h"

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

TEST(TscRegister, LoadsDefinitionsAndRegistersWithItsAddress) {
    ScriptedKernel kernel({"127.0.0.1"});
    ASSERT_TRUE(kernel.ok());
    ScratchDir dir;
    const int port = E2eCluster::freePort();
    dir.write("tav.conf", cat("TAV_ESRVDIR=", dir.path(),
                              "\nTAV_MASTER_LIST=localhost\nTAV_KD_PORT=", kernel.port(), "\n"));
    dir.write("tsc/conf/tavsc_conf.xml",
              cat("<ServiceControllerConfiguration><TSC_PORT>", port, "</TSC_PORT><TSC_LOGDIR>",
                  dir.path(), "</TSC_LOGDIR></ServiceControllerConfiguration>"));
    const std::string definition = dir.write("tsc/conf/services/web.xml", kDefinition10);
    const std::string out = dir.file("out");
    const std::string program = std::string(ZOR_BINARY_DIR) + "/bin/tavsc";
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out.c_str(), "w", stderr)) _exit(127);
        setenv("TAV_ENVDIR", dir.path().c_str(), 1);
        execl(program.c_str(), program.c_str(), "-2", nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const bool registered = kernel.waitFor([](const std::vector<ReceivedMessage> &got) {
        for (const ReceivedMessage &m : got)
            if (m.header.opcode == ZOR_CLIENT_REGISTER ||
                m.header.opcode == ZOR_CLIENT_REGISTER_EXT)
                return true;
        return false;
    });
    EXPECT_TRUE(registered) << readFile(out);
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

}  // namespace
