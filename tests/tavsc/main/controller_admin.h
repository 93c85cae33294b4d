// The controller program with the stand-in security plug-in, against a
// scripted kernel that still holds allocation "alloc1" of service "web"
// (instances 1 and 2 running in containers k1 and k2 on host h1) and answers
// the role question as the test says; a second service "idle" (MANUAL) stays
// DEFINED. Requests go through the controller client library or raw sockets.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "shared/channel/sec_plugin.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_release.h"
#include "tavsc/proto/client/tsc_client.h"
#include "tests/support/container_kernel.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_logon.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_kernel.h"
#include "tests/support/text.h"
#include "tests/tavsc/main/controller_process.h"

// This text matches, character for character, the Attribute line in both kWebXml and kIdleXml.
inline const std::string kAllHosts =
    R"(<Attribute name="hostType" type="xsd:string">all</Attribute>)";

// Service "web" as its file holds it, with every parameter a running
// service must keep; "idle" is a MANUAL service asking for a credential.
inline const std::string kWebXml = R"(<?xml version="1.0"?>
<ServiceDefinition ServiceName="web">
  <MinInstances>1</MinInstances>
  <MaxInstances>2</MaxInstances>
  <Priority>7</Priority>
  <MaxInstancesPerSlot>1</MaxInstancesPerSlot>
  <MaxInstancesPerHost>3</MaxInstancesPerHost>
  <NeedCredential>FALSE</NeedCredential>
  <ControlPolicy>
    <StartType>AUTOMATIC</StartType>
    <MaxRestarts>5</MaxRestarts>
    <BlockHostExitValues><ExitValue>7</ExitValue><ExitValue>9</ExitValue></BlockHostExitValues>
    <HostFailoverInterval>PT90S</HostFailoverInterval>
    <HeartbeatInterval>PT1H</HeartbeatInterval>
    <MaxMissedHeartbeats>3</MaxMissedHeartbeats>
  </ControlPolicy>
  <AllocationSpecification>
    <ConsumerID>/apps</ConsumerID>
    <ResourceSpecification ResourceType="http://tav.example.org/tav/2005/05/schema/ce">
      <ResourceRequirement>select(mem &gt; 100)</ResourceRequirement>
    </ResourceSpecification>
  </AllocationSpecification>
  <ContainerDescription>
    <Attribute name="hostType" type="xsd:string">all</Attribute>
    <ContainerSpecification>
      <Command>/bin/sleep 60</Command>
      <JobController>/bin/jc</JobController>
      <ControlWaitPeriod>PT1M</ControlWaitPeriod>
      <EnvironmentVariable name="LANG">C</EnvironmentVariable>
      <EnvironmentVariable name="FLAG">1</EnvironmentVariable>
      <WorkingDirectory>/srv</WorkingDirectory>
      <Umask>022</Umask>
      <Rlimit name="NOFILE" type="soft">1024</Rlimit>
    </ContainerSpecification>
  </ContainerDescription>
</ServiceDefinition>
)";

inline const std::string kIdleXml = R"(<?xml version="1.0"?>
<ServiceDefinition ServiceName="idle">
  <MinInstances>1</MinInstances>
  <MaxInstances>2</MaxInstances>
  <NeedCredential>TRUE</NeedCredential>
  <ControlPolicy><StartType>MANUAL</StartType></ControlPolicy>
  <AllocationSpecification><ConsumerID>/apps</ConsumerID>
    <ResourceSpecification ResourceType="http://tav.example.org/tav/2005/05/schema/ce"/>
  </AllocationSpecification>
  <ContainerDescription>
    <Attribute name="hostType" type="xsd:string">all</Attribute>
    <ContainerSpecification><Command>/bin/true</Command>
      <EnvironmentVariable name="LANG">C</EnvironmentVariable>
      <EnvironmentVariable name="FLAG">1</EnvironmentVariable>
    </ContainerSpecification>
  </ContainerDescription>
</ServiceDefinition>
)";

// The text with its first `from` replaced by `to`.
inline std::string replaced(std::string text, const std::string &from, const std::string &to) {
    // When from is absent the text comes back unchanged; replaced("a-b-c", "-", "+") gives
    // "a+b-c".
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Encodes value as a 4-byte XDR integer, most significant byte first: 1 becomes 00 00 00 01. The
// roles reply uses it as the count in front of the role section.
inline std::string intBody(int value) {
    std::string buf(4, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), 4, XDR_ENCODE);
    xdr_int(&xdrs, &value);
    xdr_destroy(&xdrs);
    return buf;
}

inline std::string stringBody(const std::string &text) {
    // XDR routines take a char** for both directions; in encode mode the string is only read.
    char *p = const_cast<char *>(text.c_str());
    return kernelBody<char *>(xdr_tsc_string, &p);
}

// The constructor scripts the kernel, writes the configuration tree, starts the controller, waits
// for it and sets the client environment. The destructor undoes the environment and stops the
// controller.
struct AdminController {
    // roleType: the type of the one role the kernel names for any user; -1:
    // the kernel refuses the question. withPlugin false: no security plug-in.
    explicit AdminController(bool withPlugin = true, bool audit = true)
        : containers(kernel), port(E2eCluster::freePort()) {
        // The zor structs take char*, so the strings live in local arrays. They are needed only
        // until registrationReplyBody has encoded them into reply.
        char web[] = "web", alloc1[] = "alloc1", h1[] = "h1", consumer[] = "/apps";
        zor_allocreq_t req{};
        req.name = web;
        req.consumer = consumer;
        req.max = 2;
        zor_host_t host{h1, 2};
        zor_hostattr_t attrs{0, nullptr};
        zor_allocation_t alloc{};
        alloc.allocId = alloc1;
        alloc.request = &req;
        alloc.count = 1;
        alloc.host = &host;
        alloc.hostattr = &attrs;
        zor_allocation_info_reply_t allocs{1, &alloc};
        char k1[] = "k1", k2[] = "k2", one[] = "1", two[] = "2";
        zor_container_t running[2]{};
        char *ids[] = {k1, k2}, *names[] = {one, two};
        for (int i = 0; i < 2; i++) {
            running[i].id = ids[i];
            running[i].name = names[i];
            running[i].allocId = alloc1;
            running[i].host = h1;
            running[i].state = 2;
            running[i].spec = zor_create_containerSpec();
        }
        zor_container_info_reply_t held{2, running};
        const std::string reply = registrationReplyBody("TAV_SERVICE_CONTROLLER", &allocs, &held);
        // reply already holds the encoded bytes, so the container specs can be freed here.
        for (zor_container_t &c : running) zor_free_containerSpec(c.spec);
        // Both register opcodes get the same registration reply, sent with opcode op + 1, the
        // pairing that rawStatus also expects.
        for (int op : {ZOR_CLIENT_REGISTER, ZOR_CLIENT_REGISTER_EXT})
            kernel.on(op, KernelAnswer{KernelAnswer::Send, kernelMessage(op + 1, reply)});
        // roleType is read on every roles question, so a test can change the answer while the
        // controller runs. A negative value sends an empty body with status 43.
        kernel.on(ZOR_ROLES_USER_REQ, [this](const ReceivedMessage &) {
            if (roleType < 0)
                return KernelAnswer{KernelAnswer::Send,
                                    kernelMessage(ZOR_ROLES_USER_REPLY, "", 43)};
            char root[] = "/";
            zor_role_t role{roleType.load(), root};
            // The unary + turns the captureless lambda into the function pointer kernelBody takes.
            // The reply body is a count of 1 followed by this section.
            std::string section = kernelBody<zor_role_t>(
                +[](XDR *x, zor_role_t *r, zor_msghdr *h) {
                    return xdr_zor_section(x, r, h, xdr_zor_role);
                },
                &role);
            return KernelAnswer{KernelAnswer::Send,
                                kernelMessage(ZOR_ROLES_USER_REPLY, intBody(1) + section)};
        });

        // The directory is owner-only, and the password and key files are written with mode 0600.
        chmod(dir.path().c_str(), 0700);
        const std::string passwd = dir.write("passwd", kPasswd, 0600);
        const std::string key = dir.write("key", kKey, 0600);
        // The controller is pointed at the scripted kernel's port, the scratch audit directory and
        // a chunk size of 10. Without the plug-in, TAV_LIBDIR names the scratch directory instead
        // of the plug-in directory.
        std::string conf = cat("TAV_ESRVDIR=", dir.path(), "\nTAV_MASTER_LIST=localhost\n",
                               "TAV_KD_PORT=", kernel.port(), "\nTAV_AUDIT_LOGDIR=", dir.path(),
                               "\nTAV_MAX_CHUNK_SIZE=10\n");
        if (withPlugin)
            conf += cat("TAV_LIBDIR=", ZOR_PLUGIN_DIR, "\nTAV_SEC_CONF=\"passwd=", passwd,
                        " key=", key, "\"\n");
        else
            conf += cat("TAV_LIBDIR=", dir.path(), "\n");
        dir.write("tav.conf", conf);
        dir.write("tsc/conf/tavsc_conf.xml",
                  cat("<ServiceControllerConfiguration><TSC_PORT>", port, "</TSC_PORT><TSC_LOGDIR>",
                      dir.path(), "</TSC_LOGDIR><TSC_AUDIT_LOG>", audit ? "ON" : "OFF",
                      "</TSC_AUDIT_LOG></ServiceControllerConfiguration>"));
        dir.write("tsc/conf/services/web.xml", kWebXml);
        dir.write("tsc/conf/services/idle.xml", kIdleXml);
        pid = startController(dir.path(), out());
        // running_ is true only when the controller started and its output shows both container k2
        // entering RUN and an allocation reaching STARTED.
        running_ = pid > 0 && waitForText(out(), "container <k2> state transition (NULL -> RUN)") &&
                   waitForText(out(), "state transition (ALLOCATING -> STARTED)");
        // These variables point the client library in this process at the controller; the
        // destructor removes them again.
        setenv("TAV_ENVDIR", dir.path().c_str(), 1);
        setenv("TAV_SC_HOST", "127.0.0.1", 1);
        setenv("TAV_SC_PORT", std::to_string(port).c_str(), 1);
        if (withPlugin)
            setenv("TAV_LIBDIR", ZOR_PLUGIN_DIR, 1);
        else
            setenv("TAV_LIBDIR", dir.path().c_str(), 1);
    }
    ~AdminController() {
        for (const char *v : {"TAV_ENVDIR", "TAV_SC_HOST", "TAV_SC_PORT", "TAV_LIBDIR"})
            unsetenv(v);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // The kernel must also report ok for the controller to count as running.
    bool running() const { return running_ && kernel.ok(); }
    std::string out() const { return dir.file("out"); }
    // Loads the stand-in security plug-in into this process as the
    // controller's configuration names it.
    bool loadPlugin() const {
        // The parameter is the same passwd and key string that TAV_SEC_CONF gives the controller.
        const std::string param = cat("passwd=", dir.file("passwd"), " key=", dir.file("key"));
        return sec_loaddefault((std::string(ZOR_PLUGIN_DIR) + "/sec_tav_default.so").c_str(),
                               param.c_str()) == SEC_OK;
    }
    std::string auditLog() const { return readFile(dir.file("tavservice.audit.log")); }

    // The service's state and its instances as "seqno:STATE", by query2.
    std::string describe(const std::string &name) {
        tsc_service_filter filter{};
        filter.serviceName = const_cast<char *>(name.c_str());
        tsc_service_info2_reply reply{};
        // On failure the result is "error " followed by tscerrno.
        if (tsc_queryService2(&filter, 0, &reply) != 0) return cat("error ", tscerrno);
        std::string text;
        // Each service contributes its state name and then " seqno:STATE" per instance. Several
        // services are appended with no separator between them.
        for (int i = 0; i < reply.numServices; i++) {
            tsc_service_info2 *s = reply.services[i];
            text += tsc_serviceStateName(static_cast<unsigned>(s->state));
            for (int j = 0; j < s->numInstances; j++)
                text += cat(" ", s->instances[j]->seqno, ":",
                            tsc_instanceStateName(static_cast<unsigned>(s->instances[j]->state)));
        }
        // Frees what the query allocated in reply.
        tsc_clear_service_info2_reply(&reply);
        return text;
    }

    ScriptedKernel kernel{{"127.0.0.1"}};
    ContainerKernel containers;
    ScratchDir dir;
    int port;
    pid_t pid = -1;
    // Tests write it and the kernel handler reads it; being atomic, the two need no lock.
    std::atomic<int> roleType{1};

  private:
    bool running_ = false;
};

// One raw request on a connection and the status of its reply; -1 without one.
inline int rawStatus(int fd, int opcode, const std::string &body) {
    // The request is framed like a kernel message. A short write, a reply opcode other than opcode
    // + 1, or an early end of stream gives -1.
    const std::string msg = kernelMessage(opcode, body);
    if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return -1;
    zor_msghdr h{};
    if (!readMessageHeader(fd, &h) || h.opcode != opcode + 1) return -1;
    std::string rest(static_cast<size_t>(h.length), '\0');
    // The reply body is read in full and discarded, so the connection stays aligned for the next
    // request.
    for (size_t got = 0; got < rest.size();) {
        ssize_t n = read(fd, rest.data() + got, rest.size() - got);
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
    }
    return h.status;
}

// Steps a security exchange as Admin on fd, `rounds` tokens at most (0: all
// of them); the client's last step result. The plug-in must be loaded.
inline int exchangeTokens(int fd, int rounds) {
    char user[] = "Admin", password[] = "secret";
    secCallback callbacks[] = {{SEC_CB_PRINCIPAL, tsc_dupCallback, user},
                               {SEC_CB_PASSWORD, tsc_dupCallback, password},
                               {SEC_CB_END, nullptr, nullptr}};
    secCtx *ctx = nullptr;
    // The callbacks supply principal Admin and password secret when the plug-in asks for them.
    if (sec_ctx_newclient_default(&ctx, callbacks) != SEC_OK) return -1;
    char *token = nullptr;
    int length = 0;
    int status = sec_ctx_clientfirst(ctx, &token, &length);
    // For example, rounds 1 sends only the first token and returns the result of one client step.
    // A failed write or a non-zero reply status ends the loop with the last status kept.
    for (int n = 0; status == SEC_AUTH_CONTINUE && (rounds == 0 || n < rounds); n++) {
        zor_lendata_t block{length, token};
        const std::string msg = kernelMessage(12, kernelBody(xdr_zor_lendata, &block));
        // msg already holds a copy of the token, so the buffer can be freed before sending.
        sec_freebuffer(&token);
        zor_msghdr h{};
        if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()) ||
            !readMessageHeader(fd, &h) || h.status != 0)
            break;
        std::string body(static_cast<size_t>(h.length), '\0');
        for (size_t got = 0; got < body.size();) {
            ssize_t r = read(fd, body.data() + got, body.size() - got);
            if (r <= 0) {
                sec_ctx_freeclient(&ctx);
                return -1;
            }
            got += static_cast<size_t>(r);
        }
        zor_lendata_t answer{};
        XDR xdrs;
        xdrmem_create(&xdrs, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
        bool ok = xdr_zor_lendata(&xdrs, &answer, &h);
        xdr_destroy(&xdrs);
        if (!ok) {
            sec_ctx_freeclient(&ctx);
            return -1;
        }
        status = sec_ctx_clientstep(ctx, answer.data, answer.count, &token, &length);
        // The decoded answer data was allocated during decoding and is freed once the client step
        // has used it.
        free(answer.data);
    }
    // Frees the last token, which was never sent.
    sec_freebuffer(&token);
    sec_ctx_freeclient(&ctx);
    return status;
}
