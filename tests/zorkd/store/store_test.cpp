// The allocation status file keeps the allocation-id counter in its header, so
// that ids go on after a restart; a missing or unreadable counter leaves the
// counter alone.
#include <gtest/gtest.h>

#include <string>

#include "tests/zorkd/store/store_fixture.h"
#include "zorkd/store/store.h"

namespace {

int counter = 0;

class AllocationCounter : public ::testing::Test {
  protected:
    void SetUp() override {
        counter = 0;
        dir.setUp(allocationStore);
    }
    static int recover() {
        return allocation_recover([](int n) { counter = n; }, nullptr);
    }
    StoreDir dir;
};

TEST_F(AllocationCounter, SurvivesSnapshotAndRecovery) {
    counter = 1073741823;
    writeAllocationSnapshot(counter, nullptr);
    const std::string text = StoreDir::read(allocationStore.statusPath);
    EXPECT_EQ(text.rfind("#3 ", 0), 0u) << text;
    EXPECT_NE(text.find(" 1073741823\n"), std::string::npos) << text;
    counter = 5;
    EXPECT_EQ(recover(), 0);
    EXPECT_EQ(counter, 1073741823);
}

TEST_F(AllocationCounter, MissingOrBadHeaderTextKeepsTheCounter) {
    counter = 7;
    EXPECT_EQ(recover(), 0);  // no file yet
    EXPECT_EQ(counter, 7);
    EXPECT_NE(dir.log().find("allocation status file"), std::string::npos);
    for (const char *header : {"#2 1700000000\n", "#2 1700000000 x\n", "#2 1700000000 -4\n"}) {
        std::ofstream(allocationStore.statusPath, std::ios::trunc) << header;
        EXPECT_EQ(recover(), 0) << header;
        EXPECT_EQ(counter, 7) << header;
    }
}

}  // namespace
