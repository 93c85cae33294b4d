// Encoding and decoding speed of the common ldm records, beside a plain
// memcpy of the same number of bytes: a parameter list of 1,000 entries (a
// name, a value and an extra text each, every entry a sized element) and a
// process list of 1,000 processes. Encoding is timed with its size estimate,
// as a sender sizes its buffer; decoding with the release of what it
// allocated. Each benchmark reports MB/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/net/qm_xdr.h"

namespace {

constexpr int kEntries = 1000;

void reportRate(benchmark::State &state, size_t bytes) {
    state.counters["MB"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1e6,
        benchmark::Counter::kIsRate);
    state.counters["bytes/msg"] = static_cast<double>(bytes);
}

qmHeader currentHeader() {
    qmHeader h{};
    initQmHeader_(&h);
    return h;
}

struct Params {
    static constexpr qmXdrCoder_t<paramList> coder = xdr_paramList;
    static constexpr int (*estimate)(const paramList *) = paramListSize_;
    paramList list{};
    Params() {
        list.name = strdup("cluster.parameters");
        list.count = kEntries;
        list.entries = static_cast<paramEntry *>(calloc(kEntries, sizeof(paramEntry)));
        char text[64];
        for (int i = 0; i < kEntries; i++) {
            snprintf(text, sizeof text, "QMT_PARAMETER_%04d", i);
            list.entries[i].name = strdup(text);
            snprintf(text, sizeof text, "/opt/cluster/conf/value%d", i);
            list.entries[i].value = strdup(text);
            list.entries[i].extra = strdup(i % 2 ? "y" : "default");
        }
    }
    ~Params() { xdrFreeRecord_(xdr_paramList, &list, nullptr); }
};

struct Pids {
    static constexpr qmXdrCoder_t<pidList> coder = xdr_pidListV;
    static constexpr int (*estimate)(const pidList *) = pidListSize_;
    std::vector<pidInfo> pids;
    std::vector<int> ints;
    pidList list{};
    Pids() : pids(kEntries), ints(kEntries) {
        for (int i = 0; i < kEntries; i++) {
            pids[i] = {1000 + i, 1, 1000 + i, 1000 + i};
            ints[i] = i;
        }
        list = {{1, 2, 3, 4}, kEntries, pids.data(), kEntries, ints.data(), 10};
    }
};

// Encodes as a sender does: a buffer from the estimate, then the record.
template <class T>
size_t encode(T *record, qmXdrCoder_t<T> coder, int estimate, std::vector<char> &buf) {
    buf.resize(static_cast<size_t>(estimate));
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    qmHeader h = currentHeader();
    bool ok = coder(&xdrs, record, &h);
    size_t used = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (!ok) {
        fprintf(stderr, "encode failed\n");
        abort();
    }
    return used;
}

// Encodes `record` with its estimate each iteration.
template <class T>
void encodeLoop(benchmark::State &state, T *record, qmXdrCoder_t<T> coder,
                int (*estimate)(const T *)) {
    std::vector<char> buf;
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = encode(record, coder, estimate(record), buf);
        benchmark::DoNotOptimize(buf.data());
    }
    reportRate(state, bytes);
}

// Decodes the encoded `record` and releases the copy each iteration.
template <class T>
void decodeLoop(benchmark::State &state, T *record, qmXdrCoder_t<T> coder,
                int (*estimate)(const T *)) {
    std::vector<char> buf;
    size_t bytes = encode(record, coder, estimate(record), buf);
    for (auto _ : state) {
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), static_cast<u_int>(bytes), XDR_DECODE);
        qmHeader h = currentHeader();
        T back{};
        bool ok = coder(&xdrs, &back, &h);
        xdr_destroy(&xdrs);
        if (!ok) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(&back);
        xdrFreeRecord_(coder, &back, nullptr);
    }
    reportRate(state, bytes);
}

template <class Fixture>
void BM_Encode(benchmark::State &state) {
    Fixture f;
    encodeLoop(state, &f.list, Fixture::coder, Fixture::estimate);
}
template <class Fixture>
void BM_Decode(benchmark::State &state) {
    Fixture f;
    decodeLoop(state, &f.list, Fixture::coder, Fixture::estimate);
}
BENCHMARK_TEMPLATE(BM_Encode, Params)->Name("BM_ParamList1000_Encode");
BENCHMARK_TEMPLATE(BM_Decode, Params)->Name("BM_ParamList1000_Decode");
BENCHMARK_TEMPLATE(BM_Encode, Pids)->Name("BM_PidList1000_Encode");
BENCHMARK_TEMPLATE(BM_Decode, Pids)->Name("BM_PidList1000_Decode");

// The peer: a copy of as many bytes as the parameter list's message.
void BM_ParamList1000_Memcpy(benchmark::State &state) {
    Params p;
    std::vector<char> buf;
    size_t bytes = encode(&p.list, xdr_paramList, paramListSize_(&p.list), buf);
    std::vector<char> copy(bytes);
    for (auto _ : state) {
        memcpy(copy.data(), buf.data(), bytes);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    reportRate(state, bytes);
}
BENCHMARK(BM_ParamList1000_Memcpy);

}  // namespace

BENCHMARK_MAIN();
