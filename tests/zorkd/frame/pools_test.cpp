// Record pools, the checked allocator and the memory-status text. The pools
// live once per process, so each case runs in a forked child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_log.h"
#include "tests/support/subprocess.h"
#include "zorkd/frame/pools.h"
#include "zorkd/frame/zkd.h"

#if defined(__SANITIZE_ADDRESS__)
// ZOR_UNDER_ASAN is set when either GCC's or Clang's AddressSanitizer is detected. It skips the
// address-space limit below, because AddressSanitizer reserves very large virtual ranges at start.
#define ZOR_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOR_UNDER_ASAN 1
#endif
#endif

namespace {

// Runs `body` in a child with a fresh daemon record; its result is the
// child's exit status (0 for success, the failed check's number otherwise).
int withDaemonRecord(bool profiler, int hosts, const std::function<int()> &body) {
    return runInChild([&] {
        // The record has static storage, so it is zero apart from the two fields set here, and it
        // outlives body for the pools that keep zkd.
        static ZorkdRecord record;
        record.memProfile = profiler;
        record.numHosts = hosts;
        zkd = &record;
        return body();
    });
}

bool contains(const char *text, const std::string &part) {
    // text must not be null, since it is turned into a std::string first.
    return std::string(text).find(part) != std::string::npos;
}

TEST(Pools, TheClientBlockAfterTheFillRefillsOnce) {
    EXPECT_EQ(withDaemonRecord(
                  true, 4,
                  [] {
                      makeCaches();
                      // One take past POOL_STEP forces exactly one refill.
                      for (int i = 0; i < POOL_STEP + 1; i++) {
                          ClientControlBlock *c = getCcb();
                          if (!c->wait || !c->allocTab || c->state != 0) return 1;
                      }
                      const char *text = memProfileText();
                      // The counts read 1025 gets and 1 refill for POOL_STEP + 1 takes, which
                      // fixes POOL_STEP at 1024. The size of 2048 means the refill added another
                      // 1024 blocks.
                      if (!contains(text, "Client cache size 2048 get 1025 realloc 1 back 0\n"))
                          return 2;
                      if (!contains(text, "Hamc cache size 8 get 0 realloc 0 back 0\n")) return 3;
                      if (!contains(text, "kernel caches statistics\n")) return 4;
                      return 0;
                  }),
              0);
}

TEST(Pools, ReturnedRecordsComeBackAsTheirPoolPromises) {
    EXPECT_EQ(withDaemonRecord(false, 1,
                               [] {
                                   makeCaches();
                                   AcctRec *acct = getAcctRec();
                                   acct->use = 5;
                                   acct->recalled = 2;
                                   putAcctRec(acct);
                                   AcctRec *again = getAcctRec();
                                   // A freshly returned record is the next one handed out, so the
                                   // pool behaves as a stack.
                                   if (again != acct) return 1;  // last returned, first reused
                                   AcctRec zero{};
                                   // An accounting record comes back with every byte zero, so use
                                   // and recalled do not survive a return.
                                   if (memcmp(again, &zero, sizeof zero) != 0) return 2;

                                   Allocation *alloc = getAllocRec();
                                   if (!alloc->hosts || !alloc->hostTab || !alloc->blocked ||
                                       !alloc->acctRecs || !alloc->subDemands ||
                                       !alloc->reclaimedRecords || !alloc->reclaimingRecords)
                                       return 3;
                                   if (strcmp(alloc->acctRecs->name, "accounting records") != 0)
                                       return 4;
                                   alloc->use = 7;
                                   putAllocRec(alloc);
                                   Allocation *back = getAllocRec();
                                   // An allocation, unlike an accounting record, keeps its use
                                   // field across a return. Callers must not expect it cleared.
                                   if (back != alloc || back->use != 7) return 5;

                                   ClientControlBlock *c = getCcb();
                                   c->state = 1;
                                   c->user = strdup("someone");
                                   putCcb(c);
                                   // putCcb resets the block in place: state goes back to 0 and
                                   // user to null.
                                   if (c->state != 0 || c->user) return 6;
                                   return 0;
                               }),
              0);
}

TEST(Pools, HostAccountsDuplicateAndRefillEvenWithoutHosts) {
    EXPECT_EQ(withDaemonRecord(
                  true, 0,
                  [] {
                      makeCaches();
                      HostAcct *a = getHAcct();
                      a->slots.numSlots = 4;
                      a->slots.numFree = 3;
                      a->slots.euse = 1;
                      a->name = strdup("hostA");
                      a->flags = 0x5;
                      // These pointer values are never dereferenced. They are only compared after
                      // the duplicate and checked for clearing after the return.
                      a->host = reinterpret_cast<HostRecord *>(0x10);
                      a->group = reinterpret_cast<HostGroup *>(0x20);
                      a->allocs = initLink();
                      // The queue names allocations it does not own: returning the account
                      // must leave them alone.
                      static Allocation holder{};
                      // holder is static, so it outlives the queue entry that names it.
                      pushLink(a->allocs, &holder);
                      HostAcct *d = dupHAcct(a);
                      if (d->slots.numSlots != 4 || d->slots.numFree != 3 || d->slots.euse != 1)
                          return 1;
                      if (!d->name || strcmp(d->name, "hostA") != 0 || d->flags != 0x5) return 2;
                      // The duplicate shares host and group with the original but gets no
                      // allocation queue of its own.
                      if (d->host != a->host || d->group != a->group || d->allocs) return 3;
                      putHAcct(a);
                      // Returning an account clears its host, group, flags, queue and slot count.
                      if (a->host || a->group || a->flags || a->allocs || a->slots.numSlots)
                          return 4;
                      // One at the fill, one per refill: three takes without returns.
                      getHAcct();
                      getHAcct();
                      // The trace: the fill makes 1 account, which a takes; dupHAcct is a second
                      // get and forces refill 1 (size 2). putHAcct(a) is the one return, so the
                      // next get reuses a. The last get forces refill 2, giving size 3, gets 4,
                      // reallocs 2 and back 1.
                      if (!contains(memProfileText(), "Hamc cache size 3 get 4 realloc 2 back 1\n"))
                          return 5;
                      return 0;
                  }),
              0);
}

TEST(Pools, ProfilerCountsAllocationsBySize) {
    EXPECT_EQ(withDaemonRecord(false, 0,
                               [] {
                                   // With the profiler off, the whole text is this single line,
                                   // with no statistics.
                                   return strcmp(memProfileText(),
                                                 "kernel memory profiler not enabled\n") == 0
                                              ? 0
                                              : 1;
                               }),
              0);
    EXPECT_EQ(withDaemonRecord(true, 0,
                               [] {
                                   // 3 × 16 and 1 × 48 both come to 48 bytes, giving "48 2".
                                   // gstrdup("abc") takes 4 bytes with its terminator, giving "4
                                   // 1". Counts are therefore kept by total size.
                                   free(gcalloc(3, 16));
                                   free(gcalloc(1, 48));
                                   free(gstrdup("abc"));
                                   const char *text = memProfileText();
                                   if (!contains(text, "\n48 2\n")) return 1;
                                   if (!contains(text, "\n4 1\n")) return 2;
                                   if (!contains(text, "kernel memory allocation histogram\n"))
                                       return 4;
                                   // A null string yields null instead of a copy.
                                   return gstrdup(nullptr) == nullptr ? 0 : 3;
                               }),
              0);
}

// Memory that runs out ends the daemon in order (cause 105) instead of
// returning null. The child runs this test binary again with a small
// address space (and, under AddressSanitizer, an allocator that may fail).
TEST(Gcalloc, ExhaustionEndsTheDaemonWithItsCause) {
    // The variable is set only in the re-executed child, so this branch runs only there.
    if (getenv("ZOR_GCALLOC_CHILD")) {
#ifndef ZOR_UNDER_ASAN
        // The address space is capped at 256 MiB, so the huge request below cannot be satisfied.
        struct rlimit rl = {256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &rl);
#endif
        zor_openlog_daemon("zorkd", nullptr, 1, "LOG_INFO");
        // 2^20 × 2^21 is 2^41 bytes (2 TiB), far beyond the limit, so calloc fails inside gcalloc.
        gcalloc(size_t{1} << 20, size_t{1} << 21);
        _exit(3);  // gcalloc returned
    }
    // The temporary file collects the child's stderr, where the log lines read below are written.
    char out[] = "/tmp/zorgcalloc.XXXXXX";
    int fd = mkstemp(out);
    ASSERT_GE(fd, 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 2);
        setenv("ZOR_GCALLOC_CHILD", "1", 1);
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        // Appending to any existing options keeps the caller's AddressSanitizer settings.
        // allocator_may_return_null=1 makes the failed calloc return null instead of aborting.
        setenv("ASAN_OPTIONS", (asan + ":allocator_may_return_null=1").c_str(), 1);
        // /proc/self/exe runs this same test binary again, limited to the Gcalloc tests, so the
        // branch above runs in the child.
        execl("/proc/self/exe", "pools_test", "--gtest_filter=Gcalloc.*", nullptr);
        // 127 marks a failed exec, distinct from the 3 and 4 the child itself can exit with.
        _exit(127);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string text(4096, '\0');
    // pread reads from offset 0 whatever the file position the child's writes left behind, taking
    // at most the first 4096 bytes.
    text.resize(static_cast<size_t>(pread(fd, text.data(), text.size(), 0)));
    close(fd);
    unlink(out);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 4) << text;  // no memory
    EXPECT_NE(text.find("gcalloc: calloc failed"), std::string::npos) << text;
    EXPECT_NE(text.find("zorkdexit: ZORKD is exiting due to failed memory allocation."),
              std::string::npos)
        << text;
}

}  // namespace
