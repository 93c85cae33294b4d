// Replays the seeds of the base record fuzz target: each seed is a well-formed record that its
// decoder accepts and that survives its own round trip, and every decoder meets one seed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "tests/support/qmxdr_fuzz_input.h"

namespace {

TEST(QmXdrCorpus, EverySeedDecodesAndEveryDecoderHasASeed) {
    std::set<int> seen;
    for (const auto &entry :
         std::filesystem::directory_iterator(ZOR_SOURCE_DIR "/tests/fuzz/corpus_qmxdr")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        bool accepted = false;
        int which = decodeQmXdrInput(bytes.data(), bytes.size(), &accepted);
        EXPECT_TRUE(accepted) << entry.path();
        seen.insert(which);
        // Every prefix of a seed is refused or decodes cleanly; the sanitizers watch the rest.
        for (size_t n = 2; n < bytes.size(); ++n) decodeQmXdrInput(bytes.data(), n, &accepted);
    }
    for (int k = 0; k < kQmDecoderCount; ++k) EXPECT_TRUE(seen.count(k)) << "no seed for " << k;
}

}  // namespace
