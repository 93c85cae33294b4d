// qm_gethostinfo and qm_loadinfo against the stand-in ldm at 1,000, 5,000 and 20,000 hosts: time
// per call and bytes per reply, beside decoding the same reply bytes from memory, and how the
// time grows from 1,000 to 20,000 hosts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/ldm/ldm_call.h"
#include "base/ldm/ldm_query.h"
#include "tests/support/ldm_client.h"

namespace {


std::unique_ptr<LdmClientWorld> world;
int loadedHosts = 0;

// One benchmark run's results: mean seconds per timed call, mean seconds to decode one raw reply
// from memory, and that reply's size.
struct Figures {
    double callSec = 0, decodeSec = 0;
    size_t bytes = 0;
};
// Ordered maps, so main prints qm_gethostinfo before qm_loadinfo and each kind's host counts in
// ascending order.
std::map<std::string, std::map<int, Figures>> figures;  // kind -> hosts -> figures

// hostA and the master, then the others sharing the master's address (one endpoint serves them).
std::string hostsOf(int n) {
    // Two fixed hosts, then node2 up to node(n-1): hostsOf(1000) gives 1000 host lines, and
    // hostsOf(2) only hostA and hostB.
    std::string text =
        "cluster c1\nadmin ops\nmaster hostB\nindex tlu scode\n"
        "resource fs 6\nresource gpu 2\n"
        "host hostA 127.0.0.1 cpus=4\nhost hostB 127.0.1.2 cpus=8\n";
    for (int i = 2; i < n; ++i)
        text += "host node" + std::to_string(i) +
                " 127.0.1.2 cpus=16 mem=64000 res=fs load=0.1,0.2,0.3,0.4,1,2,3,4,5,6,7,8,9\n";
    return text;
}

void useHosts(int n) {
    // Repeated runs at the same count keep the loaded hosts instead of loading them again.
    if (loadedHosts == n) return;
    if (!world->cluster().setLdmHosts(hostsOf(n))) {
        fprintf(stderr, "the stand-in did not read %d hosts\n", n);
        exit(1);
    }
    loadedHosts = n;
}

// The raw reply body of a decision request, fetched over a fresh TCP connection.
std::string rawReply(int code) {
    // The request is encoded into a 4096-byte stack buffer; if encoding fails, the process exits.
    char sbuf[4096];
    XDR x;
    xdrmem_create(&x, sbuf, sizeof sbuf, XDR_ENCODE);
    qmHeader h{};
    initQmHeader_(&h);
    h.reqCode = static_cast<int16_t>(code);
    char me[] = "hostA";
    char *prefs[] = {me};
    decisionReq req{};
    req.numHosts = code == LDM_LOAD_REQ ? 99999 : 0;
    strcpy(req.hostName, " ");
    strcpy(req.resReq, " ");
    req.numPrefs = 1;
    req.prefs = prefs;
    if (!encodeQmMsg_<decisionReq>(&x, &req, &h, xdr_decisionReq, 0, nullptr)) exit(1);
    // The stream position after encoding is the request's length in bytes.
    int len = static_cast<int>(xdr_getpos(&x));
    char *body = nullptr;
    qmHeader reply{};
    // The request goes to the master, hostB. A negative n or a reply code other than 1 ends the
    // process; otherwise n is the body length.
    int n = cmdCallLDM_("hostB", sbuf, len, &body, &reply);
    if (n < 0 || reply.reqCode != 1) {
        fprintf(stderr, "raw request %d failed: %d\n", code, qmerrno);
        exit(1);
    }
    // The body is copied out and then freed, so the caller owns only the string.
    std::string out(body, static_cast<size_t>(n));
    free(body);
    return out;
}

template <class T>
double decodeSeconds(std::string &bytes, bool_t (*coder)(XDR *, T *, qmHeader *), int rounds) {
    qmHeader h{};
    h.version = QM_HEADER_VERSION;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        auto record = std::make_unique<T>();
        XDR x;
        xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
        if (!coder(&x, record.get(), &h)) exit(1);
        xdr_destroy(&x);
        xdrFreeRecord_(coder, record.get(), &h);
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The mean over the given rounds: 5 rounds of 10 ms total give 2 ms.
    return took.count() / rounds;
}

// Times `call` (which answers the host count it got) at the state's host count, then decodes
// the raw reply to the same request from memory with `coder`.
template <class Reply, class Call>
void measure(benchmark::State &state, const char *kind, int code,
             bool_t (*coder)(XDR *, Reply *, qmHeader *), Call call) {
    int n = static_cast<int>(state.range(0));
    useHosts(n);
    // The entry is created on first use; a later run at the same kind and count overwrites it.
    Figures &f = figures[kind][n];
    auto start = std::chrono::steady_clock::now();
    int64_t calls = 0;
    for (auto _ : state) {
        if (call() != n) state.SkipWithError("the query failed");
        ++calls;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The clock stops before rawReply, so fetching the raw reply never counts toward the per-call
    // time.
    f.callSec = took.count() / static_cast<double>(calls);
    std::string bytes = rawReply(code);
    f.bytes = bytes.size();
    f.decodeSec = decodeSeconds<Reply>(bytes, coder, 5);
    state.counters["bytes_per_reply"] = static_cast<double>(f.bytes);
}

void BM_HostInfo(benchmark::State &state) {
    // count starts at -1, and a failed call also answers -1, so either case differs from n and
    // marks the run as failed.
    measure(state, "qm_gethostinfo", LDM_GET_HOSTINFO, xdr_hostInfoReply, [] {
        int count = -1;
        return qm_gethostinfo(nullptr, &count, nullptr, 0, 0) ? count : -1;
    });
}

void BM_LoadInfo(benchmark::State &state) {
    measure(state, "qm_loadinfo", LDM_LOAD_REQ, xdr_loadReply, [] {
        int count = 0;
        char **names = nullptr;
        return qm_loadinfo(nullptr, &count, 0, nullptr, nullptr, 0, &names) ? count : -1;
    });
}

// Each query runs at 1,000, 5,000 and 20,000 hosts, in that order, so useHosts reloads the host
// list three times.
BENCHMARK(BM_HostInfo)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadInfo)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    world = std::make_unique<LdmClientWorld>(hostsOf(2));
    if (!world->up()) {
        fprintf(stderr, "the stand-in ldm did not start\n");
        return 1;
    }
    world->writeClientConf();
    world->setClientEnv();
    if (initenv_(nullptr, nullptr) < 0) {
        fprintf(stderr, "initenv_ failed: %d\n", qmerrno);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    // The call/decode ratio prints 0 when decoding measured no time, so the division never runs
    // with a zero divisor.
    for (const auto &[kind, bySize] : figures) {
        for (const auto &[n, f] : bySize)
            printf(
                "%s %6d hosts: %8.3f ms per call, %9zu bytes per reply; decoding them from "
                "memory %7.3f ms (call/decode %.1f)\n",
                kind.c_str(), n, f.callSec * 1e3, f.bytes, f.decodeSec * 1e3,
                f.decodeSec > 0 ? f.callSec / f.decodeSec : 0.0);
        // The growth line appears only when both the 1,000 and 20,000 host runs were selected, so
        // a filtered run skips it.
        if (bySize.count(1000) && bySize.count(20000))
            printf("%s 20,000/1,000 hosts: time per call x%.1f\n", kind.c_str(),
                   bySize.at(20000).callSec / bySize.at(1000).callSec);
    }
    world.reset();
    return 0;
}
