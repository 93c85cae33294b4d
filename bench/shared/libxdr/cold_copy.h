// The out-of-cache peer of the record benchmarks: copies `size` bytes each
// time between another pair of buffers in a region much larger than the
// per-core caches, as a decoder meets a message just received.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

inline void copyOutOfCache(benchmark::State &state, const char *data, size_t size) {
    const size_t slot = (size + 4095) & ~size_t{4095};
    const size_t slots = std::max<size_t>(4, (size_t{256} << 20) / slot);
    std::vector<char> region(slots * slot);
    for (size_t i = 0; i < slots; i++) memcpy(region.data() + i * slot, data, size);
    size_t i = 0;
    for (auto _ : state) {
        char *to = region.data() + ((i + slots / 2) % slots) * slot;
        memcpy(to, region.data() + i * slot, size);
        benchmark::DoNotOptimize(to);
        benchmark::ClobberMemory();
        i = (i + 1) % slots;
    }
}
