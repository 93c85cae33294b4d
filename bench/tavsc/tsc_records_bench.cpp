// Encoding and decoding speed of the controller's largest reply, a query2
// reply of 1,000 services of 10 instances each (definitions included),
// beside the kernel's 1,000-host allocation reply in the same run. Encoding
// is timed as a sender does it: the estimate, the buffer and the encoding.
// Each benchmark reports MB/s and the estimate-to-size ratio of its message.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_release.h"
#include "tavsc/proto/tsc_proto.h"
#include "tests/support/tsc_records_gen.h"
#include "tests/support/xdr_support.h"

namespace {

// As a sender sends it: one buffer sized from the estimate.
template <class T>
Bytes encodeOrDie(T *record, zor_coder_t<T> coder, int estimate, int opcode) {
    // The estimate goes to encodeMessage as the buffer size. An empty result counts as a failed
    // encode, and the process aborts so no figure is reported for a message that was never built.
    Bytes msg = encodeMessage(coder, record, opcode, estimate);
    if (msg.empty()) {
        fprintf(stderr, "encode failed\n");
        abort();
    }
    return msg;
}

void report(benchmark::State &state, size_t bytes, int estimate) {
    auto n = static_cast<double>(state.iterations());
    // The counter holds the total bytes of all iterations and is marked kIsRate, so the library
    // divides it by the elapsed time. For example, 500 iterations of a 2,000,000-byte message give
    // 1,000 MB, shown per second.
    state.counters["MB"] =
        benchmark::Counter(n * static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["bytes/msg"] = static_cast<double>(bytes);
    // ZOR_MSGHDR_SIZE is added to the estimate before dividing by the full message length. A value
    // of 1 means estimate plus header matched the message exactly, and above 1 means the sender's
    // buffer was larger than needed.
    state.counters["estimate/size"] =
        static_cast<double>(estimate + ZOR_MSGHDR_SIZE) / static_cast<double>(bytes);
}

// Texts of up to 24 bytes, at most 3 hosts, activities and so on per service.
tsc_service_info2_reply makeQuery2Reply() {
    TscRecordGen gen(2026, 24, 3);
    // 1,000 services of 10 instances each puts 10,000 instance records in the one reply.
    return gen.info2Reply(1000, 10);
}

// The kernel benchmark's reply: 1,000 hosts, three attributes each.
zor_allocreply_t makeAllocReply() {
    // Every string here and in the loop below is heap-allocated with strdup or calloc, and the
    // whole record is released with xdr_freeRecord once the benchmark ends.
    zor_allocreply_t reply{strdup("1234"), strdup("/cluster/services/web"), 1000, nullptr,
                           nullptr,        strdup("serviceController")};
    // Both arrays get 1,000 entries to match the count of 1000 set just above.
    reply.hosts = static_cast<zor_host_t *>(calloc(1000, sizeof(zor_host_t)));
    reply.hostattrs = static_cast<zor_hostattr_t *>(calloc(1000, sizeof(zor_hostattr_t)));
    char name[64];
    for (int i = 0; i < 1000; i++) {
        // Names run from compute00000 to compute00999 and take 32 characters, well inside the
        // 64-byte buffer.
        snprintf(name, sizeof name, "compute%05d.cluster.example.com", i);
        // 1 + i % 16 cycles through 1 to 16; for example, i = 17 gives 2.
        reply.hosts[i] = {strdup(name), 1 + i % 16};
        auto *a = static_cast<zor_attribute_t *>(calloc(3, sizeof(zor_attribute_t)));
        a[0] = {strdup("ncpus"), {ZOR_VALUE_INT, {.i = 32}}};
        a[1] = {strdup("maxmem"), {ZOR_VALUE_DOUBLE, {.d = 262144.0}}};
        // One attribute of each value kind: int, double and string. Only the string value needs
        // its own allocation.
        a[2] = {strdup("type"), {ZOR_VALUE_STRING, {.str = strdup("X86_64")}}};
        reply.hostattrs[i] = {3, a};
    }
    return reply;
}

template <class T>
void encodeBench(benchmark::State &state, T *record, zor_coder_t<T> coder,
                 int (*estimate)(const T *), int opcode) {
    size_t bytes = 0;
    for (auto _ : state) {
        // The estimate is called inside the timed loop, so its cost counts as it would for a
        // sender.
        Bytes msg = encodeOrDie(record, coder, estimate(record), opcode);
        bytes = msg.size();
        // Keeps the encoded buffer from being optimized away.
        benchmark::DoNotOptimize(msg.data());
    }
    // Called again outside the timing, only to compute the estimate/size counter.
    report(state, bytes, estimate(record));
}

template <class T>
void decodeBench(benchmark::State &state, T *record, zor_coder_t<T> coder,
                 int (*estimate)(const T *), int opcode) {
    // Encoded once before the loop, so only decoding is timed.
    Bytes msg = encodeOrDie(record, coder, estimate(record), opcode);
    for (auto _ : state) {
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(msg.data()), static_cast<u_int>(msg.size()), XDR_DECODE);
        zor_msghdr header;
        // Value-initialized, so the coder starts from zeroed fields on every iteration.
        T back{};
        // The header is read first, and the body coder is given it.
        if (!xdr_header(&xdrs, &header) || !coder(&xdrs, &back, &header)) {
            fprintf(stderr, "decode failed\n");
            abort();
        }
        xdr_destroy(&xdrs);
        // Freeing inside the loop puts the cost of releasing decoded memory in the time and stops
        // memory from growing across iterations.
        xdr_freeRecord(coder, &back, nullptr);
    }
    report(state, msg.size(), estimate(record));
}

void BM_Query2Reply_Encode(benchmark::State &state) {
    tsc_service_info2_reply reply = makeQuery2Reply();
    encodeBench(state, &reply, xdr_tsc_service_info2_reply, xdrlen_tsc_service_info2_reply,
                TSC_SERVICE_QUERY2_REPLY);
    // The reply is built and released outside the benchmark loop, so neither step is timed.
    tsc_clear_service_info2_reply(&reply);
}
BENCHMARK(BM_Query2Reply_Encode)->Unit(benchmark::kMillisecond);

void BM_Query2Reply_Decode(benchmark::State &state) {
    tsc_service_info2_reply reply = makeQuery2Reply();
    decodeBench(state, &reply, xdr_tsc_service_info2_reply, xdrlen_tsc_service_info2_reply,
                TSC_SERVICE_QUERY2_REPLY);
    tsc_clear_service_info2_reply(&reply);
}
BENCHMARK(BM_Query2Reply_Decode)->Unit(benchmark::kMillisecond);

void BM_KernelAllocReply1000_Encode(benchmark::State &state) {
    zor_allocreply_t reply = makeAllocReply();
    encodeBench(state, &reply, xdr_allocreply, xdrlen_allocreply, ZOR_ALLOC_REPLY);
    // Releases everything makeAllocReply allocated.
    xdr_freeRecord(xdr_allocreply, &reply, nullptr);
}
BENCHMARK(BM_KernelAllocReply1000_Encode)->Unit(benchmark::kMillisecond);

void BM_KernelAllocReply1000_Decode(benchmark::State &state) {
    zor_allocreply_t reply = makeAllocReply();
    decodeBench(state, &reply, xdr_allocreply, xdrlen_allocreply, ZOR_ALLOC_REPLY);
    xdr_freeRecord(xdr_allocreply, &reply, nullptr);
}
BENCHMARK(BM_KernelAllocReply1000_Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
