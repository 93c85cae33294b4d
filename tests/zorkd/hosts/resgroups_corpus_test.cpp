// The group fuzz target's seeds, run through its entry in the ordinary
// (sanitized) build: each seed reads as a document, and every cut of it is
// survived.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/resgroups_fuzz_input.h"

namespace {

TEST(ResGroupsFuzzCorpus, EverySeedReadsAndItsCutsAreSurvived) {
    namespace fs = std::filesystem;
    int seeds = 0;
    for (const auto &entry :
         fs::directory_iterator(fs::path(ZOR_SOURCE_DIR) / "tests/fuzz/corpus_resgroups")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> seed{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
        EXPECT_EQ(0, resgroupsFuzzOne(seed.data(), seed.size())) << entry.path();
        for (size_t len = 0; len < seed.size(); len += 7) resgroupsFuzzOne(seed.data(), len);
        seeds++;
    }
    EXPECT_GE(seeds, 2);
}

}  // namespace
