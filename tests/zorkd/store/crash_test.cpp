// A writer of status files killed with SIGKILL at random points: whatever it
// leaves behind, the status file reads back whole, one generation of records
// and all of them. ZOR_CRASH_KILLS sets the number of kills (a few by default).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "tests/zorkd/store/store_fixture.h"
#include "zorkd/store/records.h"
#include "tests/support/text.h"

namespace {

// Generation `gen` has this many records.
int recordsOf(long gen) {
    return 20 + static_cast<int>(gen % 300);
}

// Writes snapshot after snapshot, telling the parent the generation of each.
[[noreturn]] void writeForever(long gen, int progress) {
    const std::string padding(200, 'x');
    for (;; gen++) {
        std::string extra = std::to_string(gen);
        writeSnapshot(
            clientStore, clientStore.statusPath, extra.c_str(), nullptr, [&](lexer_t *lx) {
                for (int i = 0; i < recordsOf(gen); i++) {
                    std::string name = "g" + extra + "-" + std::to_string(i);
                    ClientStatusRecord r{
                        name.data(), 1, 0, 5, 0, const_cast<char *>(padding.c_str()), nullptr};
                    if (int rc = writeClientRecord(lx, &r)) return rc;
                }
                return 0;
            });
        if (write(progress, &gen, sizeof gen) != sizeof gen) _exit(1);
    }
}

TEST(Crash, EveryStatusFileLeftBehindReadsBackWhole) {
    StoreDir dir;
    dir.setUp(clientStore);
    const char *env = getenv("ZOR_CRASH_KILLS");
    int kills = env ? atoi(env) : 20;
    std::mt19937 random(std::random_device{}());
    long gen = 1;
    for (int k = 0; k < kills; k++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            writeForever(gen, fds[1]);
        }
        close(fds[1]);
        // Let it finish a snapshot or two, then kill it somewhere in the next one.
        long done = 0;
        for (int i = 0; i < 1 + k % 2; i++) ASSERT_EQ(read(fds[0], &done, sizeof done), 8);
        usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(fds[0]);

        long fileGen = -1;
        int count = 0;
        bool mixed = false;
        ClientStatusRecord rec{};
        StatusReader reader{"crash",
                            "client",
                            nullptr,
                            "%s: %s missing",
                            [&](time_t, const char *rest) { fileGen = atol(rest); },
                            [&](lexer_t *lx) { return readClientRecord(lx, &rec); },
                            [&](lexer_t *) {
                                std::string prefix = cat("g", fileGen, "-");
                                mixed = mixed || std::string(rec.name).rfind(prefix, 0) != 0;
                                count++;
                                freeClientRecord(&rec);
                                return 0;
                            },
                            nullptr};
        ASSERT_EQ(readStatusFile(clientStore.statusPath, reader), 0) << dir.log();
        EXPECT_GE(fileGen, done);
        EXPECT_EQ(count, recordsOf(fileGen)) << "generation " << fileGen;
        EXPECT_FALSE(mixed);
        EXPECT_EQ(dir.log().find("failed to read"), std::string::npos);
        gen = fileGen + 1;
    }
}

}  // namespace
