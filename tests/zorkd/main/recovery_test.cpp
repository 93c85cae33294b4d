// The store's start as the daemon composes it: every kind recovered in its
// fixed order between the store's start and the first snapshots.
#include "zorkd/main/recovery.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "shared/misc/zor_log.h"
#include "shared/tree2/tree.h"
#include "tests/support/subprocess.h"
#include "tests/zorkd/store/store_fixture.h"
#include "zorkd/sched/sched.h"
#include "zorkd/store/journal.h"
#include "zorkd/store/statfile.h"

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

// Every policy tree's counters are kept: the first snapshots write each
// tree's file (each step timed, in order), and a tree changed later reaches
// the journal at the turn's commit.
TEST(StoreStart, EveryPolicyTreeIsSnapshotAndCommitted) {
    StoreDir dir;
    EXPECT_EQ(runInChild([&] {
                  static ConsumerTree trees[2]{};
                  trees[0].name = const_cast<char *>("t1");
                  trees[0].next = &trees[1];
                  trees[1].name = const_cast<char *>("t2");
                  forest.pcb = &trees[0];
                  zor_settiminglevel(2);
                  if (stat_init() != 0) return 1;
                  firstSnapshots();
                  struct stat st;
                  for (const char *name : {"t1", "t2"})
                      if (stat(dir.work(std::string("zorkd/consumer/") + name + ".status").c_str(),
                               &st) != 0)
                          return 2;
                  journalMarkTree(&trees[1]);
                  if (journalCommit(statusRecords()) != 0) return 3;
                  const std::string journal = StoreDir::read(dir.work("zorkd/journal"));
                  return journal.find("n+ 2 0 ") != std::string::npos &&
                                 journal.find("t1") == std::string::npos
                             ? 0
                             : 4;
              }),
              0)
        << dir.log();
    // The second tree's line repeats the first's word for word and is held
    // back by the log.
    std::string log = dir.log();
    size_t at = 0;
    for (const char *label :
         {"allocation_snapshot()", "consumertree_snapshot()", "journalCompact()"}) {
        at = log.find(std::string(label) + ": utime ", at);
        ASSERT_NE(at, std::string::npos) << label << "\n" << log;
        at++;
    }
}

}  // namespace
