// An allocation request over a real socket: one registered connection to the
// daemon program of this build (stand-in ldm, 4 hosts of 4 slots) sends 8 and
// times until the grant notice 27 arrives on it, then frees the allocation
// (10); the same connection's keep-alive round trip (106 answered by 107) is
// the peer. Prints p50 and p99 of both and their ratio. Printed, never
// pass/fail. Reproduce with:
//   build/bench/alloc_net_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_alloc.h"
#include "shared/libxdr/zor_xdr.h"
#include "tests/support/channel_support.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_conf.h"
#include "tests/support/loopback_listener.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 200;

// The body of an 8 asking 1 to 4 slots of consumer /a.
std::string allocBody() {
    zor_allocreq_t req{};
    req.name = const_cast<char *>("job");
    req.consumer = const_cast<char *>("/a");
    req.resourceGroup = const_cast<char *>("G1");
    req.resreq = const_cast<char *>("");
    req.min = 1;
    req.max = 4;
    std::vector<char> buf(4096);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<unsigned>(buf.size()), XDR_ENCODE);
    zor_msghdr header{};
    xdr_zor_allocreq(&xdrs, &req, &header);
    const auto len = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return std::string(buf.data(), len);
}

// The first XDR string of a body: the allocation id of a 9.
std::string firstString(const std::string &body) {
    if (body.size() < 4) return "";
    const auto *p = reinterpret_cast<const unsigned char *>(body.data());
    const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    return len <= body.size() - 4 ? body.substr(4, len) : "";
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double at(std::vector<double> v, int percent) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(percent) / 100)];
}

}  // namespace

int main() {
    E2eCluster cluster;
    std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc) << sharedTreeConf({"a"});
    std::ofstream(cluster.path("ResourceGroups.xml"), std::ios::trunc) << kOneGroupConf;
    cluster.setConf("TAV_LOG_MASK", "LOG_INFO");
    // Every host's rxm port accepts, so the start-up probe finds the hosts OK.
    const int rxmPort = E2eCluster::freePort();
    cluster.setConf("TAV_RXM_PORT", std::to_string(rxmPort));
    std::vector<std::unique_ptr<LoopbackListener>> rxms;
    char self[256] = {};
    gethostname(self, sizeof self - 1);
    std::string hosts = "cluster c1\nadmin ops\nhost " + std::string(self) + " 127.0.0.1 cpus=4\n";
    rxms.push_back(std::make_unique<LoopbackListener>("127.0.0.1", rxmPort));
    for (int n = 2; n <= 4; n++) {
        rxms.push_back(std::make_unique<LoopbackListener>(E2eCluster::loopbackAddr(n), rxmPort));
        hosts += "host host" + std::string(1, static_cast<char>('A' + n - 1)) + " " +
                 E2eCluster::loopbackAddr(n) + " cpus=4\n";
    }
    if (!cluster.startLdm(hosts)) {
        printf("alloc_net_bench: the stand-in ldm did not start\n");
        return 0;
    }
    E2eCluster::Process *zorkd = cluster.startZorkd({"-2"});
    if (!zorkd || !cluster.waitOutput(*zorkd, "qmtinit: master ")) {
        printf("alloc_net_bench: zorkd did not start\n");
        return 0;
    }
    KernelClient conn(cluster.kdPort());
    KernelClient::Reply reply;
    if (!conn.request(ZOR_CLIENT_REGISTER,
                      xdrString("bench") + xdrString("") + xdrInt(0) + xdrInt(0)) ||
        !conn.read(&reply) || reply.header.status != 0) {
        printf("alloc_net_bench: registration failed\n");
        return 0;
    }
    const std::string body = allocBody();
    std::vector<double> grant, keepAlive;
    for (int i = 0; i < kRounds; i++) {
        const auto t0 = Clock::now();
        if (!conn.request(ZOR_CLIENT_SYNC) || !conn.read(&reply)) break;
        keepAlive.push_back(ms(Clock::now() - t0));

        const auto t1 = Clock::now();
        if (!conn.request(ZOR_ALLOC_REQ, body)) break;
        std::string id;
        bool granted = false;
        while (!granted && conn.read(&reply, std::chrono::seconds(20))) {
            if (reply.header.opcode == ZOR_ALLOC_REQ_ACK) id = firstString(reply.body);
            granted = reply.header.opcode == ZOR_ALLOC_REPLY;
        }
        if (!granted || id.empty()) break;
        grant.push_back(ms(Clock::now() - t1));
        if (!conn.request(ZOR_ALLOC_FREE, xdrString(id)) || !conn.read(&reply)) break;
    }
    if (grant.size() < kRounds / 2 || keepAlive.empty()) {
        printf("alloc_net_bench: only %zu of %d rounds completed\n", grant.size(), kRounds);
        return 0;
    }
    printf(
        "8 to 27 on one connection (%zu rounds): p50 %7.3f ms p99 %7.3f ms; keep-alive round "
        "trip p50 %7.3f ms p99 %7.3f ms; ratio p50 %6.1fx\n",
        grant.size(), at(grant, 50), at(grant, 99), at(keepAlive, 50), at(keepAlive, 99),
        at(grant, 50) / std::max(at(keepAlive, 50), 1e-6));
    return 0;
}
