#include "base/names/samehost_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/names/hostcache.h"

namespace {

// Random short names over a few letters, either case and dots anywhere
// (leading, trailing, doubled), and the empty name: the index must give what
// a walk with isSameHostName gives, in the same order.
TEST(SameHostIndex, FindsWhatAWalkFinds) {
    std::mt19937 random(7);
    auto randomName = [&] {
        static const char letters[] = "abAB..";
        std::string name;
        for (int n = static_cast<int>(random() % 7); n > 0; n--) name += letters[random() % 6];
        return name;
    };
    std::vector<std::string> names;
    sameHostIndex index;
    for (int i = 0; i < 400; i++) {
        names.push_back(randomName());
        index.add(names.back().c_str(), names.size() - 1);
    }
    for (int q = 0; q < 3000; q++) {
        const std::string name = randomName();
        std::vector<size_t> walked;
        for (size_t i = 0; i < names.size(); i++)
            if (isSameHostName(names[i].c_str(), name.c_str())) walked.push_back(i);
        ASSERT_EQ(walked, index.same(name.c_str())) << '"' << name << '"';
    }
}

}  // namespace
