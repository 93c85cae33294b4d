// Cost of the registration reply a client gets back when it recovers a large
// state: encoding it into one buffer sized from the estimate (the estimate
// timed too), decoding it, and, for scale, a plain memcpy of the same number
// of bytes from a buffer in cache and from buffers out of cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_client.h"
#include "bench/shared/libxdr/cold_copy.h"

namespace {

// A single Reply, built on the first call to sample() and kept until exit, is the record every
// benchmark uses. BM_EncodeRegistrationReply sizes and encodes it on every iteration. The decode
// and memcpy benchmarks encode it once before timing and then work on the first `length` bytes of
// that buffer. Each benchmark sets its counters through report().
constexpr int kContainers = 10000;

// Each field gets its own heap copy, which the reply then holds until the destructor passes the
// whole record to xdr_freeRecord.
char *text(const std::string &s) {
    return strdup(s.c_str());
}

// A client with a few allocations, 10,000 containers and a pending reclaim.
struct Reply {
    // Value-initialised, so any field the constructor does not set stays zero or null.
    zor_registerreply_t reply{};
    zor_msghdr header{};

    Reply() {
        zor_initheader(&header);
        reply.client = {text("svc-scheduler"), text("url=10.1.2.3:17870"), nullptr,
                        ZOR_REGISTER_TIMEOUT_VALID, 600};

        // Four allocations of 16 hosts each name node0 to node63 (host h of allocation a is
        // node(a*16+h), e.g. a=1, h=2 gives node18), the same 64 names the containers use.
        reply.allocations.count = 4;
        reply.allocations.allocations =
            static_cast<zor_allocation_t *>(calloc(4, sizeof(zor_allocation_t)));
        for (int a = 0; a < 4; a++) {
            zor_allocation_t &alloc = reply.allocations.allocations[a];
            alloc.allocId = text("alloc-" + std::to_string(a));
            alloc.client = text("svc-scheduler");
            alloc.user = text("clusteradmin");
            alloc.request = static_cast<zor_allocreq_t *>(calloc(1, sizeof(zor_allocreq_t)));
            *alloc.request = {text("batch"),
                              text("/Cluster/Batch"),
                              text("ComputeHosts"),
                              text("select(mem>1024)"),
                              1,
                              5000,
                              0,
                              0,
                              0,
                              nullptr};
            alloc.count = 16;
            alloc.host = static_cast<zor_host_t *>(calloc(16, sizeof(zor_host_t)));
            alloc.hostattr = static_cast<zor_hostattr_t *>(calloc(16, sizeof(zor_hostattr_t)));
            // Only the host names are filled in; each hostattr entry stays as calloc left it.
            for (int h = 0; h < 16; h++)
                alloc.host[h] = {text("node" + std::to_string(a * 16 + h) + ".example.com"), 8};
        }

        reply.containers.count = kContainers;
        reply.containers.containers =
            static_cast<zor_container_t *>(calloc(kContainers, sizeof(zor_container_t)));
        for (int i = 0; i < kContainers; i++) {
            zor_container_t &c = reply.containers.containers[i];
            std::string n = std::to_string(i);
            c.id = text("ctr-" + n);
            c.state = 2;
            c.name = text("task-" + n);
            // The modulo spreads containers over the four allocations and 64 hosts: container 70
            // gets alloc-2 and node6.
            c.allocId = text("alloc-" + std::to_string(i % 4));
            c.consumer = text("/Cluster/Batch");
            c.startTime = 1700000000ULL + i;
            c.host = text("node" + std::to_string(i % 64) + ".example.com");
            c.spec = zor_create_containerSpec();
            c.spec->command = text("/opt/app/bin/worker --shard " + n);
            c.spec->execUser = text("appuser");
            c.spec->execCwd = text("/var/tmp/work");
            c.spec->envCount = 2;
            c.spec->env = static_cast<char **>(calloc(2, sizeof(char *)));
            c.spec->env[0] = text("SHARD=" + n);
            c.spec->env[1] = text("MODE=batch");
            // An empty string rather than null, so the spec carries an encoded value here.
            c.spec->jobcontroller = text("");
            c.execHome = text("/home/appuser");
            c.pid = 10000 + i;
            c.usage = {-1, -1, -1, -1, 0, nullptr, 0, nullptr, 0};
            for (double &v : c.rusage.values) v = -1.0;
            c.client = text("svc-scheduler");
        }
    }

    // Runs at program exit for the static instance, after every benchmark has used it.
    ~Reply() { xdr_freeRecord(xdr_zor_registerreply, &reply, &header); }

    // The buffer a sender allocates: the body's estimate plus the header.
    int bufferSize() const { return xdrlen_zor_registerreply(&reply) + ZOR_MSGHDR_SIZE; }

    // Encodes into `buf`; the message length, or -1.
    int encode(std::vector<char> &buf) {
        XDR xdrs;
        // The buffer's size bounds the encoder. If the estimate is smaller than the actual
        // encoding, xdr_encodeMsg fails and encode returns -1.
        xdrmem_create(&xdrs, buf.data(), buf.size(), XDR_ENCODE);
        zor_msghdr h;
        zor_initheader(&h);
        h.opcode = ZOR_CLIENT_REGISTER_ACK;
        bool ok = xdr_encodeMsg(&xdrs, &reply, &h, xdr_zor_registerreply);
        xdr_destroy(&xdrs);
        // xdr_encodeMsg stores the body length in h.length, so the returned size adds the header
        // to it.
        return ok ? ZOR_MSGHDR_SIZE + h.length : -1;
    }
};

Reply &sample() {
    // A function-local static is built on first use. The first benchmark to call sample()
    // therefore pays for the 10,000 containers before its timed loop starts, and no later
    // benchmark pays for them.
    static Reply reply;
    return reply;
}

// Rates print as MB=<megabytes per second>/s and msgs=<messages per second>/s.
void report(benchmark::State &state, int bytes) {
    // This reports the length from the last encode. Every iteration encodes the same record, so
    // the value does not depend on which iteration it came from.
    state.counters["msg_bytes"] = bytes;
    state.counters["MB"] = benchmark::Counter(
        static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6,
        benchmark::Counter::kIsRate);
    state.counters["msgs"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EncodeRegistrationReply(benchmark::State &state) {
    Reply &r = sample();
    int length = 0;
    for (auto _ : state) {
        // One allocation sized from the estimate, as the daemon does.
        std::vector<char> buf(r.bufferSize());
        length = r.encode(buf);
        if (length < 0) {
            state.SkipWithError("encode failed");
            // Returning here skips report(), so a failed run shows no rates.
            return;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    report(state, length);
}

void BM_DecodeRegistrationReply(benchmark::State &state) {
    Reply &r = sample();
    std::vector<char> buf(r.bufferSize());
    // The message is encoded once, untimed. Decoding reads only `length` bytes, not the rest of
    // the estimate-sized buffer.
    int length = r.encode(buf);
    if (length < 0) {
        state.SkipWithError("encode failed");
        return;
    }
    for (auto _ : state) {
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), length, XDR_DECODE);
        zor_msghdr header;
        // The record is zeroed on each pass, so the decoder starts from an empty record every
        // iteration.
        zor_registerreply_t back{};
        bool ok = xdr_header(&xdrs, &header) && xdr_zor_registerreply(&xdrs, &back, &header);
        xdr_destroy(&xdrs);
        // The container count catches a decode that reports success but returns fewer containers
        // than were encoded.
        if (!ok || back.containers.count != kContainers) {
            state.SkipWithError("decode failed");
            return;
        }
        // The free is inside the timed loop, so releasing what the decoder allocated counts as
        // decode cost.
        xdr_freeRecord(xdr_zor_registerreply, &back, &header);
    }
    report(state, length);
}

void BM_MemcpySameBytes(benchmark::State &state) {
    Reply &r = sample();
    std::vector<char> buf(r.bufferSize());
    int length = r.encode(buf);
    // The copy is sized to the encoded length, so it moves the same byte count that report()
    // divides by.
    std::vector<char> copy(length);
    for (auto _ : state) {
        memcpy(copy.data(), buf.data(), length);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    report(state, length);
}

void BM_MemcpySameBytesCold(benchmark::State &state) {
    Reply &r = sample();
    std::vector<char> buf(r.bufferSize());
    int length = r.encode(buf);
    // Each iteration copies between a different pair of slots in a region far larger than the
    // caches.
    copyOutOfCache(state, buf.data(), static_cast<size_t>(length));
    report(state, length);
}

// Encode and decode take milliseconds for 10,000 containers, while the copies take microseconds,
// hence the different units.
BENCHMARK(BM_EncodeRegistrationReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRegistrationReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpySameBytesCold)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
