// Query2 requests (26 answered by 27) against the controller program of this
// build holding 1,000 services of 10 running instances each, rebuilt from a
// scripted kernel's registration reply; beside it, with the same clients,
// keep-alive round trips (106 answered by 107) against the kernel daemon,
// whose frame runs on the same channel layer. Each client connection keeps
// one request outstanding; each query asks for one service (a different one
// each time) with all its instances. Figures: requests per second of both,
// p50/p99 latency of the queries, and the queries' share of the keep-alive
// rate. Reproduce with:
//   build/bench/tsc_query_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/rtt_driver.h"
#include "shared/channel/channel.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_release.h"
#include "tavsc/proto/tsc_proto.h"
#include "tests/support/container_kernel.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_kernel.h"

namespace {

using namespace rtt;

// 1,000 services × 10 = 10,000 running instances for the controller to rebuild.
constexpr int kServices = 1000;
constexpr int kInstances = 10;

std::string serviceName(int i) {
    return "svc" + std::to_string(i);
}

// The environment value N = i makes every definition distinct. MaxInstances matches the kInstances
// containers the registration reply gives each service.
std::string definition(int i) {
    return "<?xml version=\"1.0\"?>\n<ServiceDefinition ServiceName=\"" + serviceName(i) +
           "\"><Version>1.0</Version><MinInstances>1</MinInstances><MaxInstances>" +
           std::to_string(kInstances) +
           "</MaxInstances><ControlPolicy><StartType>AUTOMATIC</StartType></ControlPolicy>"
           "<AllocationSpecification><ConsumerID>/bench</ConsumerID><ResourceSpecification "
           "ResourceType=\"http://tav.example.org/tav/2005/05/schema/ce\"/>"
           "</AllocationSpecification><ContainerDescription><Attribute name=\"hostType\" "
           "type=\"xsd:string\">all</Attribute><ContainerSpecification><Command>/bin/sleep 600"
           "</Command><EnvironmentVariable name=\"N\">" +
           std::to_string(i) +
           "</EnvironmentVariable></ContainerSpecification></ContainerDescription>"
           "</ServiceDefinition>\n";
}

// The registration reply naming one allocation per service, each with one
// host of kInstances slots and kInstances running containers.
std::string registrationReply() {
    std::vector<std::string> texts;
    // Each service keeps 3 strings (allocation, host, name) plus 2 per instance, i.e. 23 of the
    // reserved 24. So texts never reallocates, and the pointers returned by keep stay valid.
    texts.reserve(kServices * (4 + 2 * kInstances));
    auto keep = [&](std::string s) {
        texts.push_back(std::move(s));
        return texts.back().data();
    };
    std::vector<zor_allocreq_t> reqs(kServices);
    std::vector<zor_host_t> hosts(kServices);
    std::vector<zor_hostattr_t> attrs(kServices);
    std::vector<zor_allocation_t> allocs(kServices);
    std::vector<zor_container_t> containers(kServices * kInstances);
    char consumer[] = "/bench";
    for (int i = 0; i < kServices; i++) {
        char *alloc = keep("alloc" + std::to_string(i));
        // Only 100 host names, h0 to h99, so each host name carries 10 services' allocations.
        char *host = keep("h" + std::to_string(i % 100));
        reqs[i].name = keep(serviceName(i));
        reqs[i].consumer = consumer;
        reqs[i].max = kInstances;
        hosts[i] = {host, kInstances};
        attrs[i] = {0, nullptr};
        allocs[i].allocId = alloc;
        allocs[i].request = &reqs[i];
        allocs[i].count = 1;
        allocs[i].host = &hosts[i];
        allocs[i].hostattr = &attrs[i];
        for (int j = 0; j < kInstances; j++) {
            zor_container_t &c = containers[static_cast<size_t>(i * kInstances + j)];
            c.id = keep(std::string("k").append(std::to_string(i)).append("_").append(std::to_string(j)));
            c.name = keep(std::to_string(j + 1));
            c.allocId = alloc;
            c.host = host;
            c.state = 2;
            c.spec = zor_create_containerSpec();
        }
    }
    zor_allocation_info_reply_t allocList{kServices, allocs.data()};
    zor_container_info_reply_t containerList{static_cast<int>(containers.size()),
                                             containers.data()};
    char name[] = "TAV_SERVICE_CONTROLLER", empty[] = "";
    zor_registerreq_t client{name, empty, nullptr, 0, 0};
    zor_reclaim_info_reply_t pending{};
    // A 64 MiB scratch buffer. The four sections are encoded in order, and if any fails the result
    // is empty, which makes start() give up. Otherwise the buffer is cut to the encoded length.
    std::string buf(64 << 20, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    bool ok = xdr_zor_section(&xdrs, &client, &header, xdr_zor_registerreq) &&
              xdr_zor_section(&xdrs, &allocList, &header, xdr_zor_allocation_info_reply) &&
              xdr_zor_section(&xdrs, &containerList, &header, xdr_zor_container_info_reply) &&
              xdr_zor_section(&xdrs, &pending, &header, xdr_zor_reclaim_info_reply);
    buf.resize(ok ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    // The specs were only needed for encoding; the encoded bytes stay in buf.
    for (zor_container_t &c : containers) zor_free_containerSpec(c.spec);
    return buf;
}

// A query2 request for one service and all its instances.
std::string query2(int i) {
    // Only the service name is set in the filter; the other strings are empty.
    std::string name = serviceName(i), empty;
    tsc_service_filter filter{0, name.data(), empty.data(), 0, empty.data(), empty.data()};
    std::string buf(4096, '\0');
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = TSC_SERVICE_QUERY2;
    int most = 0;
    // The body is encoded after room for the header. Once its length is known (position minus
    // ZOR_MSGHDR_SIZE), the header is written at position 0.
    xdr_setpos(&xdrs, ZOR_MSGHDR_SIZE);
    xdr_tsc_service_filter(&xdrs, &filter, &h);
    xdr_int(&xdrs, &most);
    h.length = static_cast<int32_t>(xdr_getpos(&xdrs)) - ZOR_MSGHDR_SIZE;
    buf.resize(xdr_getpos(&xdrs));
    xdr_setpos(&xdrs, 0);
    xdr_header(&xdrs, &h);
    xdr_destroy(&xdrs);
    return buf;
}

std::string keepAlive() {
    return kernelMessage(106);
}

// The controller with its services rebuilt; its port, or 0.
struct Controller {
    // kernel is declared before containers, which is built over it. The port is chosen when the
    // Controller is made, before start() writes it into the configuration.
    ScriptedKernel kernel{{"127.0.0.1"}};
    ContainerKernel containers{kernel};
    ScratchDir dir;
    pid_t pid = -1;
    int port = E2eCluster::freePort();

    // Answers both registration opcodes with op + 1 carrying the encoded reply, writes the
    // configuration and 1,000 service files, then forks the controller. The child exits 127 if
    // stderr cannot be redirected or exec fails.
    bool start() {
        const std::string reply = registrationReply();
        if (reply.empty()) return false;
        for (int op : {ZOR_CLIENT_REGISTER, ZOR_CLIENT_REGISTER_EXT})
            kernel.on(op, KernelAnswer{KernelAnswer::Send, kernelMessage(op + 1, reply)});
        dir.write("tav.conf",
                  "TAV_ESRVDIR=" + dir.path() + "\nTAV_MASTER_LIST=localhost\nTAV_KD_PORT=" +
                      std::to_string(kernel.port()) + "\nTAV_LIBDIR=" + dir.path() + "\n");
        dir.write("tsc/conf/tavsc_conf.xml", "<ServiceControllerConfiguration><TSC_PORT>" +
                                                 std::to_string(port) + "</TSC_PORT><TSC_LOGDIR>" +
                                                 dir.path() +
                                                 "</TSC_LOGDIR><TSC_LOGMASK>LOG_ERR</TSC_LOGMASK>"
                                                 "</ServiceControllerConfiguration>");
        for (int i = 0; i < kServices; i++)
            dir.write("tsc/conf/services/" + serviceName(i) + ".xml", definition(i));
        const std::string program = std::string(ZOR_BINARY_DIR) + "/bin/tavsc";
        pid = fork();
        if (pid == 0) {
            if (!freopen("/dev/null", "w", stderr)) _exit(127);
            setenv("TAV_ENVDIR", dir.path().c_str(), 1);
            execl(program.c_str(), program.c_str(), nullptr);
            _exit(127);
        }
        if (!kernel.waitForOpcode(ZOR_GET_METADATA_REQ) || !waitListening(port)) return false;
        // Rebuilt when the last service answers with all its instances.
        std::string body;
        // Up to 600 tries, 100 ms apart (about 60 s). Each try queries svc999 on a new connection
        // until the status is 0 with a non-empty body.
        for (int tries = 0; tries < 600; tries++) {
            int fd = connectTo(port);
            const std::string q = query2(kServices - 1);
            bool done = fd >= 0 &&
                        write(fd, q.data(), q.size()) == static_cast<ssize_t>(q.size()) &&
                        readReply(fd, body) == 0 && body.size() > 0;
            if (fd >= 0) close(fd);
            if (done) return true;
            usleep(100000);
        }
        return false;
    }
    ~Controller() {
        // Only after a fork; SIGTERM, then waits for the child.
        if (pid > 0) stop(pid);
    }
};

void BM_Query2(benchmark::State &state) {
    int clients = static_cast<int>(state.range(0));
    Figures query, keep;
    for (auto _ : state) {
        {
            Controller c;
            if (!c.start()) {
                state.SkipWithError("the controller did not rebuild its services");
                return;
            }
            // k % kServices cycles through svc0 to svc999. Any non-zero status ends drive with no
            // figures, leaving all query counters at 0.
            query = figuresOf(drive(c.port, clients, [](int k) { return query2(k % kServices); }));
        }
        E2eCluster cluster;
        cluster.setConf("TAV_LOG_MASK", "LOG_WARNING");
        cluster.setConf("TAV_MAX_CONN", "4096");
        E2eCluster::Process *zorkd = cluster.startZorkd();
        if (zorkd == nullptr || !waitListening(cluster.kdPort())) {
            state.SkipWithError("zorkd did not start");
            return;
        }
        keep = figuresOf(drive(cluster.kdPort(), clients, [](int) { return keepAlive(); }));
    }
    state.counters["query2_rps"] = query.rps;
    state.counters["keepalive_rps"] = keep.rps;
    // Guarded for an empty keep-alive run. For example, 20,000 against 40,000 requests per second
    // gives 0.5.
    state.counters["ratio"] = keep.rps > 0 ? query.rps / keep.rps : 0;
    state.counters["query2_p50_us"] = query.p50;
    state.counters["query2_p99_us"] = query.p99;
}
BENCHMARK(BM_Query2)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
