// The store's start as the daemon composes it: every kind recovered in its
// fixed order between the store's start and the first snapshots.
#include "zorkd/main/recovery.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/misc/zor_log.h"
#include "tests/support/subprocess.h"
#include "tests/zorkd/store/store_fixture.h"

namespace {

TEST(StoreStart, RecoversEveryKindInItsOrderThenWritesTheFirstSnapshots) {
    StoreDir dir;
    EXPECT_EQ(runInChild([&] {
                  zor_settiminglevel(2);
                  return storeStart();
              }),
              0)
        << dir.log();
    // Each step timed under its own name, in the order they ran.
    std::string log = dir.log();
    size_t at = 0;
    for (const char *label :
         {"hcb_recover()", "client_recover()", "cns_recover()", "allocation_recover()",
          "cm_recover()", "cm_postrecover()", "metadata_recover()", "recover()",
          "allocation_snapshot()", "journalCompact()"}) {
        at = log.find(std::string(label) + ": utime ", at);
        ASSERT_NE(at, std::string::npos) << label << "\n" << log;
        at++;
    }
}

}  // namespace
