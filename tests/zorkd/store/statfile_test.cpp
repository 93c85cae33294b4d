// The work directory and the status-file frame: the start-up checks of
// stat_init, header lines, the write path through the temporary file with
// its failures, and the reading loop of a kind's recovery.
#include "zorkd/store/statfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/rt/zor_error.h"
#include "tests/support/subprocess.h"
#include "tests/zorkd/store/store_fixture.h"
#include "zorkd/store/events.h"
#include "zorkd/store/records.h"
#include "tests/support/text.h"

namespace fs = std::filesystem;

namespace {

// Same null-to-empty helper as in the record tests, used to compare record fields with strings.
std::string S(const char *text) {
    return text ? text : "";
}

// Uses symlink_status so that a link is seen as existing even when it dangles, and what it points
// to is never looked at.
bool exists(const std::string &path) {
    return fs::exists(fs::symlink_status(path));
}

// stat_init takes the lock, which is once per process: each case runs in a
// child, which reports 0 when every check held.
TEST(StatInit, RefusesUnusableWorkDirectories) {
    // prepare damages the work directory, result is what stat_init must return, and line is a
    // piece of text that the log must then contain.
    struct Case {
        const char *name;
        std::function<void(StoreDir &)> prepare;
        int result;
        const char *line;
    };
    const Case cases[] = {
        {"work directory is a file", [](StoreDir &d) { StoreDir::write(d.work(), "x"); }, -1,
         "work exists, but is not a directory"},
        {"daemon directory is a file",
         [](StoreDir &d) {
             fs::create_directories(d.work());
             StoreDir::write(d.work("zorkd"), "x");
         },
         -1, "zorkd exists, but is not a directory"},
        {"an object directory cannot be made",
         [](StoreDir &d) {
             fs::create_directories(d.work("zorkd"));
             StoreDir::write(d.work("zorkd/client"), "x");
         },
         -1, "client exists, but is not a directory"},
        {"path too long",
         [](StoreDir &d) {
             // Static because workDir keeps a pointer into this buffer after prepare returns, and
             // stat_init reads it later in the child.
             static std::string longPath;
             // The path comes to exactly 4090 characters: work().size(), one slash, then 4090 -
             // size - 1 letters p.
             longPath = d.work() + "/" + std::string(4090 - d.work().size() - 1, 'p');
             d.record().workDir = longPath.data();
         },
         -1, "length of working directory path is too long, must be within 4095 characters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreDir dir;
        // The child returns 1 for a wrong result and 2 when the log line is missing, so a failure
        // shows which check broke.
        int status = runInChild([&] {
            c.prepare(dir);
            if (stat_init() != c.result) return 1;
            return dir.log().find(c.line) == std::string::npos ? 2 : 0;
        });
        EXPECT_EQ(status, 0) << dir.log();
    }
}

// Every kind's folder must be owner-only (0700), and the lock file must name this child's pid
// after a colon.
TEST(StatInit, MakesEveryDirectoryAndTakesTheLock) {
    StoreDir dir;
    EXPECT_EQ(runInChild([&] {
                  if (stat_init() != 0) return 1;
                  for (const char *kind :
                       {"host", "container", "client", "allocation", "consumer", "metadata"}) {
                      struct stat st;
                      if (stat(dir.work(std::string("zorkd/") + kind).c_str(), &st) != 0 ||
                          (st.st_mode & 07777) != 0700)
                          return 2;
                  }
                  std::string lock = StoreDir::read(dir.work("zorkd/#status.lock"));
                  if (lock.find(":" + std::to_string(getpid())) == std::string::npos) return 3;
                  // Host has an event path, while client has a status path but no event path.
                  if (!hostStore.eventPath || !clientStore.statusPath || clientStore.eventPath)
                      return 4;
                  return 0;
              }),
              0)
        << dir.log();
    dir.record().workDir = nullptr;
    // Runs in the test process itself, once the record has no work directory.
    EXPECT_EQ(stat_init(), 0);  // nothing is persisted without a work directory
}

// A missing file gives 31 with errno ENOENT, and a malformed header gives 33 and a log line. For
// "#2 1700000000 57" the result is version 2, creation time 1700000000 and rest " 57", with its
// leading space kept.
TEST(StatusHeader, IsReadBackOrRefusedWhole) {
    struct Case {
        const char *name;
        const char *content;  // null: no file
        int result;
        int version;
        time_t created;
        const char *rest;
        const char *line;
    };
    const Case cases[] = {
        {"with extra text", "#2 1700000000 57\n \"r\"\n", 0, 2, 1700000000, " 57", nullptr},
        {"older version", "#1 5\n", 0, 1, 5, "", nullptr},
        {"empty file", "", 33, 0, 0, nullptr, "header of status file"},
        {"no hash", "2 1700000000\n", 33, 0, 0, nullptr, "incorrect status file header"},
        {"one number", "#2\n", 33, 0, 0, nullptr, "incorrect status file header"},
        {"not numbers", "#two 17\n", 33, 0, 0, nullptr, "incorrect status file header"},
        {"missing", nullptr, 31, 0, 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreDir dir;
        std::string path = dir.root() + "/status";
        if (c.content) StoreDir::write(path, c.content);
        lexer_t *lx = nullptr;
        time_t created = 0;
        char *rest = nullptr;
        // Reset so that the ENOENT check sees the errno of this call only.
        errno = 0;
        ASSERT_EQ(openstatusfile(path.c_str(), &lx, &created, &rest), c.result);
        if (c.result == 0) {
            EXPECT_EQ(lx->version, c.version);
            EXPECT_EQ(created, c.created);
            EXPECT_EQ(std::string(rest), c.rest);
            lexer_close(lx);
        }
        if (!c.content) {
            EXPECT_EQ(errno, ENOENT);
        }
        if (c.line) {
            EXPECT_NE(dir.log().find(c.line), std::string::npos);
        }
    }
}

TEST(StatusHeader, CarriesVersionCreationTimeAndExtraText) {
    StoreDir dir;
    // The clock is pinned so that the creation time in the header is known: 1234567.
    zor_clock_set(1234567);
    std::string path = dir.root() + "/status";
    // The same path is written twice, and the second read has no trace of the first, so a header
    // write replaces the file and does not add to it.
    for (const char *extra : {"57", static_cast<const char *>(nullptr)}) {
        lexer_t *lx = nullptr;
        ASSERT_EQ(writeStatusHeader(path.c_str(), &lx, extra), 0);
        lexer_close(lx);
        EXPECT_EQ(StoreDir::read(path), extra ? "#3 1234567 57\n" : "#3 1234567\n");
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    lexer_t *lx = nullptr;
    // A null path is refused with 1; a path whose folder does not exist fails with 31.
    EXPECT_EQ(writeStatusHeader(nullptr, &lx, nullptr), 1);
    EXPECT_EQ(writeStatusHeader((dir.root() + "/none/status").c_str(), &lx, nullptr), 31);
}

// Writes `n` client records named c0..c<n-1>.
std::function<int(lexer_t *)> clients(int n) {
    // Each record has state 1, flags 0, keepAlive 5, ztime 0 and no description or user; the first
    // nonzero result stops the loop and is returned.
    return [n](lexer_t *lx) {
        for (int i = 0; i < n; i++) {
            std::string name = cat("c", i);
            ClientStatusRecord r{name.data(), 1, 0, 5, 0, nullptr, nullptr};
            if (int rc = writeClientRecord(lx, &r)) return rc;
        }
        return 0;
    };
}

// Runs once without keepEventFile and once with it: the open event file is either removed or moved
// into the history folder.
TEST(Snapshot, ReplacesTheFileWholeAndRetiresTheEventFile) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "removed");
        StoreDir dir;
        dir.record().keepEventFile = keep;
        dir.setUp(hostStore);
        zor_clock_set(1000);
        // A stale temporary file must be overwritten and not left behind or appended to.
        StoreDir::write(hostStore.tmpPath, "stale half-written file");
        ASSERT_EQ(createEventFile(hostStore.eventPath, &hostStore.eventFile, nullptr), 0);
        ASSERT_EQ(writeSnapshot(hostStore, hostStore.statusPath, nullptr, nullptr, clients(2)), 0);
        EXPECT_EQ(
            StoreDir::read(hostStore.statusPath),
            "#3 1000\n \"c0\" 1 0 5 0 \"\" \"\"\n \"c1\" 1 0 5 0 \"\" \"\"\n#end 2 0eccb381\n");
        EXPECT_FALSE(exists(hostStore.tmpPath));
        EXPECT_EQ(hostStore.eventFile, nullptr);
        EXPECT_FALSE(exists(hostStore.eventPath));
        // The moved file is named after the pinned clock value, 1000.
        EXPECT_EQ(exists(std::string(hostStore.histPath) + "/event.1000"), keep);
    }
}

TEST(Snapshot, FailuresKeepTheOldFile) {
    struct Case {
        const char *name;
        std::function<void()> prepare;
        std::function<int(lexer_t *)> records;
        const char *line;
    };
    const Case cases[] = {
        {"a record cannot be written", [] {}, [](lexer_t *) { return zor_errno = 31; },
         "failed to write host record to status file"},
        {"the rename fails",
         [] {
             // A directory with something inside now sits at the status path, so renaming the
             // temporary file onto it fails.
             fs::remove(hostStore.statusPath);
             fs::create_directories(std::string(hostStore.statusPath) + "/full");
         },
         clients(1), "failed to rename host tmp status file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreDir dir;
        dir.setUp(hostStore);
        // A first good snapshot gives the old contents that the failing one must leave unchanged.
        ASSERT_EQ(writeSnapshot(hostStore, hostStore.statusPath, nullptr, nullptr, clients(1)), 0);
        std::string before = StoreDir::read(hostStore.statusPath);
        c.prepare();
        EXPECT_EQ(writeSnapshot(hostStore, hostStore.statusPath, nullptr, nullptr, c.records), -1);
        EXPECT_FALSE(exists(hostStore.tmpPath));
        // In the rename case the status path is a directory, so its contents are not compared.
        if (fs::is_regular_file(hostStore.statusPath)) {
            EXPECT_EQ(StoreDir::read(hostStore.statusPath), before);
        }
        EXPECT_NE(dir.log().find(c.line), std::string::npos) << dir.log();
    }
}

// Unlike the host write failure above, which returns -1, these cases end the process with exit
// status 2 and the fatal-error log line.
TEST(Snapshot, FatalFailuresEndTheDaemon) {
    struct Case {
        const char *name;
        StatusKind *kind;
        bool blockTmp;  // the temporary file cannot be created
        const char *line;
    };
    const Case cases[] = {
        {"host create", &hostStore, true, "failed to create host status temporary file"},
        {"client write", &clientStore, false, "failed to write client record to status file"},
        {"client create", &clientStore, true, "failed to create client status temporary file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoreDir dir;
        dir.setUp(*c.kind);
        // A directory at the temporary path keeps the temporary file from being created.
        if (c.blockTmp) fs::create_directories(c.kind->tmpPath);
        int status = runInChild([&] {
            writeSnapshot(*c.kind, c.kind->statusPath, nullptr, nullptr,
                          [](lexer_t *) { return zor_errno = 31; });
            return 7;  // not reached: the daemon ends
        });
        EXPECT_EQ(status, 2);  // a fatal error, not a clean stop
        std::string log = dir.log();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("ZORKD has exited due to a fatal error."), std::string::npos);
        // The failed run leaves no status file behind.
        EXPECT_FALSE(fs::is_regular_file(c.kind->statusPath));
    }
}

// True only while an event file exists and the clock is still in the second it was made: at 5000
// it is true, one second later it is false.
TEST(Snapshot, ToldWhenItWouldShareTheEventFilesSecond) {
    StoreDir dir;
    dir.setUp(containerStore);
    zor_clock_set(5000);
    EXPECT_FALSE(snapshotSharesSecond(containerStore));  // no event file
    ASSERT_EQ(createEventFile(containerStore.eventPath, &containerStore.eventFile, nullptr), 0);
    EXPECT_TRUE(snapshotSharesSecond(containerStore));
    zor_clock_advance(1);
    EXPECT_FALSE(snapshotSharesSecond(containerStore));
}

TEST(ReadingLoop, SkipsBadRecordsAndReportsWhatItRefuses) {
    StoreDir dir;
    dir.setUp(clientStore);
    StoreDir::write(clientStore.statusPath,
                    "#2 77\n"
                    " \"a\" 1 0 5 0 \"\" \"\"\n"
                    " broken record\n"
                    "# a comment\n"
                    " \"refused\" 1 0 5 0 \"\" \"\"\n"
                    " \"b\" 2 0 5 9 \"d\" \"u\"\n");
    std::vector<std::string> applied;
    ClientStatusRecord rec{};
    time_t created = 0;
    // In order: the caller's name for log lines, the kind, a null, the format for a missing file,
    // a header callback that gets the creation time, the record reader, the apply step (-1 refuses
    // a record), and the clean-up.
    StatusReader reader{"client_recover",
                        "client",
                        nullptr,
                        "%s: client status file %s doesn't exist",
                        [&](time_t t, const char *) { created = t; },
                        [&](lexer_t *lx) { return readClientRecord(lx, &rec); },
                        [&](lexer_t *) {
                            if (S(rec.name) == "refused") return -1;
                            applied.push_back(rec.name);
                            freeClientRecord(&rec);
                            return 0;
                        },
                        [&] { freeClientRecord(&rec); }};
    // Returns 0 although two records failed, because each failure is logged and the loop moves on.
    EXPECT_EQ(readStatusFile(clientStore.statusPath, reader), 0);
    EXPECT_EQ(applied, std::vector<std::string>({"a", "b"}));
    EXPECT_EQ(created, 77);
    std::string log = dir.log();
    EXPECT_NE(log.find("client_recover: failed to read client record at line 3 of file " +
                       std::string(clientStore.statusPath) + ", Incorrect file format, ignore it"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("client_recover: failed to recover client record at line 5"),
              std::string::npos);

    // A bad header refuses the whole file; a missing file is an empty kind.
    StoreDir::write(clientStore.statusPath, "garbage\n \"a\" 1 0 5 0 \"\" \"\"\n");
    applied.clear();
    // A bad header refuses the whole file with -1 before any record is applied.
    EXPECT_EQ(readStatusFile(clientStore.statusPath, reader), -1);
    EXPECT_TRUE(applied.empty());
    fs::remove(clientStore.statusPath);
    // A missing file returns 1 and logs the missing-file format, filled with the caller's name and
    // the path.
    EXPECT_EQ(readStatusFile(clientStore.statusPath, reader), 1);
    EXPECT_NE(dir.log().find("client status file " + std::string(clientStore.statusPath) +
                             " doesn't exist"),
              std::string::npos);
}

}  // namespace
