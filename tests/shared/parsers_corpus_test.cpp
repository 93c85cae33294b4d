// The parser fuzz target's seeds, run through its dispatch in the ordinary
// (sanitized) build: each seed is valid input that its parser accepts, and
// cuts of it are survived.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "tests/support/parsers_fuzz_input.h"

namespace {

std::vector<uint8_t> readSeed(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ParsersFuzzCorpus, EverySeedIsAcceptedByItsParser) {
    namespace fs = std::filesystem;
    std::set<int> parsers;
    for (const auto &entry :
         fs::directory_iterator(fs::path(ZOR_SOURCE_DIR) / "tests/fuzz/corpus_parsers")) {
        std::vector<uint8_t> seed = readSeed(entry.path());
        ASSERT_FALSE(seed.empty()) << entry.path();
        ParsedInput run = parseFuzzInput(seed.data(), seed.size());
        const int named =
            seed[0] >= '0' && seed[0] < '0' + kParserCount ? seed[0] - '0' : seed[0] % kParserCount;
        EXPECT_EQ(named, run.parser) << entry.path();
        EXPECT_GE(run.accepted, 1) << entry.path();
        parsers.insert(run.parser);
        // Every cut of a short seed; about 128 evenly spaced cuts of a long one.
        const size_t step = std::max<size_t>(1, seed.size() / 128);
        for (size_t len = 1; len < seed.size(); len += step) parseFuzzInput(seed.data(), len);
    }
    EXPECT_EQ(static_cast<size_t>(kParserCount), parsers.size()) << "a parser has no seed";
}

TEST(ParsersFuzzCorpus, EmptyInputAndEveryParserWithoutText) {
    EXPECT_EQ(-1, parseFuzzInput(nullptr, 0).parser);
    for (int p = 0; p < kParserCount; p++) {
        const uint8_t selector = static_cast<uint8_t>('0' + p);
        ParsedInput run = parseFuzzInput(&selector, 1);
        EXPECT_EQ(p, run.parser);
        EXPECT_EQ(0, run.accepted) << p;
    }
}

}  // namespace
