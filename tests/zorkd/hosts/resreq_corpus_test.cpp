// The requirement fuzz target's seeds, run through its entry in the ordinary
// (sanitized) build: each seed is accepted by at least one compiler, and
// every cut of it is survived.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/resreq_fuzz_input.h"

namespace {

TEST(ResReqFuzzCorpus, EverySeedCompilesAndItsCutsAreSurvived) {
    namespace fs = std::filesystem;
    int seeds = 0;
    for (const auto &entry :
         fs::directory_iterator(fs::path(ZOR_SOURCE_DIR) / "tests/fuzz/corpus_resreq")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> seed{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
        EXPECT_GE(resreqFuzzOne(seed.data(), seed.size()), 1) << entry.path();
        for (size_t len = 0; len < seed.size(); len++) resreqFuzzOne(seed.data(), len);
        seeds++;
    }
    EXPECT_GE(seeds, 10);
}

}  // namespace
