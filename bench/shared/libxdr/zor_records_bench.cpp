// Encoding and decoding speed of kernel protocol records, beside a plain
// memcpy of the same number of bytes from a buffer in cache and from buffers
// out of cache. Encoding is timed as a sender does it: the size estimate, the
// buffer and the encoding. Decoding is timed with the release of what it
// allocated, as a receiver uses a record, and without it (DecodeOnly), since
// the allocator's share is large. Each benchmark reports MB/s and messages/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_alloc.h"
#include "bench/shared/libxdr/cold_copy.h"

namespace {

void reportRate(benchmark::State &state, size_t messageBytes) {
    auto n = static_cast<double>(state.iterations());
    state.counters["MB"] = benchmark::Counter(n * static_cast<double>(messageBytes) / 1e6,
                                              benchmark::Counter::kIsRate);
    state.counters["msgs"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["bytes/msg"] = static_cast<double>(messageBytes);
}

// Sends as a sender does: one zero-filled buffer sized from the estimate.
template <class T>
std::vector<char> encodeMessage(T *record, zor_coder_t<T> coder, int estimate, int opcode) {
    std::vector<char> buf(ZOR_MSGHDR_SIZE + estimate);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    zor_msghdr header;
    zor_initheader(&header);
    header.opcode = opcode;
    if (!xdr_encodeMsg(&xdrs, record, &header, coder)) {
        fprintf(stderr, "encode failed\n");
        abort();
    }
    xdr_destroy(&xdrs);
    buf.resize(ZOR_MSGHDR_SIZE + header.length);
    return buf;
}

char *dupText(const char *s) {
    return strdup(s);
}

// An allocation reply holding `hosts` hosts, each with three attributes.
zor_allocreply_t *makeAllocReply(int hosts) {
    auto *reply = static_cast<zor_allocreply_t *>(calloc(1, sizeof(zor_allocreply_t)));
    reply->allocId = dupText("1234");
    reply->consumer = dupText("/cluster/services/web");
    reply->client = dupText("serviceController");
    reply->count = hosts;
    reply->hosts = static_cast<zor_host_t *>(calloc(hosts, sizeof(zor_host_t)));
    reply->hostattrs = static_cast<zor_hostattr_t *>(calloc(hosts, sizeof(zor_hostattr_t)));
    char name[64];
    for (int i = 0; i < hosts; i++) {
        snprintf(name, sizeof name, "compute%05d.cluster.example.com", i);
        reply->hosts[i] = {dupText(name), 1 + i % 16};
        zor_hostattr_t &a = reply->hostattrs[i];
        a.count = 3;
        a.attributes = static_cast<zor_attribute_t *>(calloc(3, sizeof(zor_attribute_t)));
        a.attributes[0].name = dupText("ncpus");
        a.attributes[0].value.type = ZOR_VALUE_INT;
        a.attributes[0].value.value.i = 32;
        a.attributes[1].name = dupText("maxmem");
        a.attributes[1].value.type = ZOR_VALUE_DOUBLE;
        a.attributes[1].value.value.d = 262144.0;
        a.attributes[2].name = dupText("type");
        a.attributes[2].value.type = ZOR_VALUE_STRING;
        a.attributes[2].value.value.str = dupText("X86_64");
    }
    return reply;
}

void freeAllocReply(zor_allocreply_t *reply) {
    xdr_freeRecord(xdr_allocreply, reply, nullptr);
    free(reply);
}

void BM_AllocReply1000_Encode(benchmark::State &state) {
    zor_allocreply_t *reply = makeAllocReply(1000);
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<char> msg =
            encodeMessage(reply, xdr_allocreply, xdrlen_allocreply(reply), ZOR_ALLOC_REPLY);
        bytes = msg.size();
        benchmark::DoNotOptimize(msg.data());
    }
    reportRate(state, bytes);
    freeAllocReply(reply);
}
BENCHMARK(BM_AllocReply1000_Encode);

std::vector<char> allocReplyMessage() {
    zor_allocreply_t *reply = makeAllocReply(1000);
    std::vector<char> msg =
        encodeMessage(reply, xdr_allocreply, xdrlen_allocreply(reply), ZOR_ALLOC_REPLY);
    freeAllocReply(reply);
    return msg;
}

// The reply decoded from `msg`; null when decoding fails.
zor_allocreply_t *decodeAllocReply(std::vector<char> &msg) {
    XDR xdrs;
    xdrmem_create(&xdrs, msg.data(), static_cast<u_int>(msg.size()), XDR_DECODE);
    zor_msghdr header;
    zor_allocreply_t *back =
        xdr_header(&xdrs, &header) ? xdr_new_allocreply(&xdrs, &header) : nullptr;
    xdr_destroy(&xdrs);
    return back;
}

// Decodes the reply each iteration; the release is timed unless `releaseUntimed`.
void decodeLoop(benchmark::State &state, bool releaseUntimed) {
    std::vector<char> msg = allocReplyMessage();
    for (auto _ : state) {
        zor_allocreply_t *back = decodeAllocReply(msg);
        if (!back) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(back);
        if (releaseUntimed) state.PauseTiming();
        freeAllocReply(back);
        if (releaseUntimed) state.ResumeTiming();
    }
    reportRate(state, msg.size());
}

void BM_AllocReply1000_Decode(benchmark::State &state) {
    decodeLoop(state, false);
}
BENCHMARK(BM_AllocReply1000_Decode);

void BM_AllocReply1000_DecodeOnly(benchmark::State &state) {
    decodeLoop(state, true);
}
BENCHMARK(BM_AllocReply1000_DecodeOnly);

void BM_AllocReply1000_Memcpy(benchmark::State &state) {
    std::vector<char> msg = allocReplyMessage();
    std::vector<char> copy(msg.size());
    for (auto _ : state) {
        memcpy(copy.data(), msg.data(), msg.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    reportRate(state, msg.size());
}
BENCHMARK(BM_AllocReply1000_Memcpy);

void BM_AllocReply1000_MemcpyCold(benchmark::State &state) {
    std::vector<char> msg = allocReplyMessage();
    copyOutOfCache(state, msg.data(), msg.size());
    reportRate(state, msg.size());
}
BENCHMARK(BM_AllocReply1000_MemcpyCold);

}  // namespace

BENCHMARK_MAIN();
