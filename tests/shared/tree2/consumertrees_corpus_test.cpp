// The ConsumerTrees.xml fuzz target's seeds, run through its readers in the
// ordinary (sanitized) build: each seed is a document every reader accepts,
// and cuts of it are survived.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/consumertrees_fuzz_input.h"

namespace {

TEST(ConsumerTreesFuzzCorpus, EverySeedIsReadAndItsCutsSurvived) {
    namespace fs = std::filesystem;
    int seeds = 0;
    for (const auto &entry :
         fs::directory_iterator(fs::path(ZOR_SOURCE_DIR) / "tests/fuzz/corpus_consumertrees")) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> seed{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
        ConsumerTreesRun run = readConsumerTreesInput(seed.data(), seed.size());
        EXPECT_GE(run.policyTrees, 1) << entry.path();
        EXPECT_GE(run.hierarchy, 2) << entry.path();
        EXPECT_GE(run.admins, 1) << entry.path();
        const size_t step = std::max<size_t>(1, seed.size() / 64);
        for (size_t len = 0; len < seed.size(); len += step)
            readConsumerTreesInput(seed.data(), len);
        seeds++;
    }
    EXPECT_GE(seeds, 4);
}

}  // namespace
