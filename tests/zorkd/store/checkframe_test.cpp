// Damaged status and event files: a table of damages (removed, emptied, cut
// at a record boundary, cut in a record, a byte changed in the header, in a
// record, in a number) against each frame: a status file with its previous
// copy, a status file without one, and an event file. Never a crash, never a
// silent loss (an error is logged and the file kept aside), and the previous
// copy read where there is one. Older files without checks are still read.
#include "zorkd/store/checkframe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zorkd/store/events.h"
#include "zorkd/store/records.h"
#include "tests/zorkd/store/store_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string S(const char *text) {
    return text ? text : "";
}

// Writes client records named by `names`.
std::function<int(lexer_t *)> clients(std::vector<std::string> names) {
    return [names](lexer_t *lx) {
        for (const std::string &n : names) {
            ClientStatusRecord r{const_cast<char *>(n.c_str()), 1, 0, 5, 0, nullptr, nullptr};
            if (int rc = writeClientRecord(lx, &r)) return rc;
        }
        return 0;
    };
}

// Reads client records from `path`; the names applied.
struct ClientReading {
    std::vector<std::string> applied;
    int rc = 0;
};
ClientReading readClients(const char *path) {
    ClientReading out;
    ClientStatusRecord rec{};
    StatusReader reader{"client_recover",
                        "client",
                        nullptr,
                        "%s: client status file %s doesn't exist",
                        nullptr,
                        [&](lexer_t *lx) { return readClientRecord(lx, &rec); },
                        [&](lexer_t *) {
                            out.applied.push_back(S(rec.name));
                            freeClientRecord(&rec);
                            return 0;
                        },
                        [&] { freeClientRecord(&rec); }};
    out.rc = readStatusFile(path, reader);
    freeClientRecord(&rec);
    return out;
}

struct Damage {
    const char *name;
    // Changes the file's bytes; false removes it.
    std::function<bool(std::string &)> apply;
};

// The offset of the `n`th line's start.
size_t lineStart(const std::string &text, int n) {
    size_t at = 0;
    for (int i = 0; i < n && at != std::string::npos; i++) at = text.find('\n', at) + 1;
    return at;
}

std::vector<Damage> damages() {
    return {
        {"removed", [](std::string &) { return false; }},
        {"emptied",
         [](std::string &t) {
             t.clear();
             return true;
         }},
        {"cut at a record boundary",
         [](std::string &t) {
             t.resize(lineStart(t, 2));  // the header and the first record
             return true;
         }},
        {"cut in a record",
         [](std::string &t) {
             t.resize(lineStart(t, 2) + 4);
             return true;
         }},
        {"a byte changed in the header",
         [](std::string &t) {
             t[3] ^= 0x01;
             return true;
         }},
        {"a byte changed in a record",
         [](std::string &t) {
             t[t.find("\"b")] = 'B';
             return true;
         }},
        {"a digit changed in a number",
         [](std::string &t) {
             const size_t at = t.find_first_of("0123456789", lineStart(t, 2));
             t[at] = t[at] == '9' ? '8' : static_cast<char>(t[at] + 1);
             return true;
         }},
    };
}

void damage(const Damage &d, const std::string &path) {
    std::string bytes = StoreDir::read(path);
    if (!d.apply(bytes)) {
        fs::remove(path);
        return;
    }
    StoreDir::write(path, bytes);
}

bool keptAside(const std::string &path) {
    const fs::path p(path);
    for (const auto &e : fs::directory_iterator(p.parent_path()))
        if (e.path().filename().string().rfind(p.filename().string() + ".bad.", 0) == 0)
            return true;
    return false;
}

bool loggedError(const std::string &log) {
    return log.find(" ERROR ") != std::string::npos;
}

TEST(DamagedStatusFile, ThePreviousCopyIsReadInItsPlace) {
    for (const Damage &d : damages()) {
        SCOPED_TRACE(d.name);
        StoreDir dir;
        dir.setUp(clientStore);
        zor_clock_set(1000);
        ASSERT_EQ(
            writeSnapshot(clientStore, clientStore.statusPath, nullptr, nullptr, clients({"a"})),
            0);
        zor_clock_advance(1);
        ASSERT_EQ(writeSnapshot(clientStore, clientStore.statusPath, nullptr, nullptr,
                                clients({"a", "b", "c"})),
                  0);
        // Whole, the newer file is read.
        EXPECT_EQ(readClients(clientStore.statusPath).applied,
                  (std::vector<std::string>{"a", "b", "c"}));
        damage(d, clientStore.statusPath);
        dir.clearLog();
        const ClientReading got = readClients(clientStore.statusPath);
        EXPECT_EQ(got.rc, 0);
        EXPECT_EQ(got.applied, std::vector<std::string>{"a"});
        const std::string log = dir.log();
        EXPECT_TRUE(loggedError(log)) << log;
        EXPECT_NE(log.find("its previous copy"), std::string::npos) << log;
        if (std::string(d.name) != "removed") {
            EXPECT_TRUE(keptAside(clientStore.statusPath)) << log;
        }
    }
}

TEST(DamagedStatusFile, WithoutAPreviousCopyTheLossIsAnError) {
    for (const Damage &d : damages()) {
        SCOPED_TRACE(d.name);
        StoreDir dir;
        dir.setUp(allocationStore);
        zor_clock_set(1000);
        ASSERT_EQ(writeSnapshot(allocationStore, allocationStore.statusPath, nullptr, nullptr,
                                clients({"a", "b", "c"})),
                  0);
        damage(d, allocationStore.statusPath);
        // The other files show the earlier run: a policy tree's.
        fs::create_directories(std::string(zorkdDir.path) + "/consumer");
        StoreDir::write(std::string(zorkdDir.path) + "/consumer/T.status", "#3 1000\n#end 0 0\n");
        noteEarlierRun(zorkdDir.path);
        EXPECT_TRUE(zorkdDir.ranBefore);
        dir.clearLog();
        const ClientReading got = readClients(allocationStore.statusPath);
        EXPECT_NE(got.rc, 0);
        EXPECT_TRUE(got.applied.empty());
        const std::string log = dir.log();
        EXPECT_TRUE(loggedError(log)) << log;
        if (std::string(d.name) != "removed") {
            EXPECT_TRUE(keptAside(allocationStore.statusPath)) << log;
        }
    }
}

// A status file of any kind missing after a run is lost, even before a
// second write made a previous copy: the allocation, client and metadata
// files are written at every start, and a consumer tree and a kind with
// events keep their first file as its previous copy too.
TEST(DamagedStatusFile, AMissingFileOfAnyKindAfterARunIsAnError) {
    for (StatusKind *kind : {&allocationStore, &clientStore, &metadataStore, &hostStore,
                             &containerStore, &consumerStore}) {
        SCOPED_TRACE(kind->name);
        StoreDir dir;
        dir.setUp(*kind);
        zor_clock_set(1000);
        const bool tree = kind == &consumerStore;
        const std::string path = tree ? std::string(kind->dir) + "/T.status" : kind->statusPath;
        ASSERT_EQ(writeSnapshot(*kind, path.c_str(), nullptr, tree ? "T" : nullptr, clients({"a"})),
                  0);
        fs::remove(path);
        StoreDir::write(std::string(zorkdDir.path) + "/#status.lock", "");
        noteEarlierRun(zorkdDir.path);
        EXPECT_TRUE(zorkdDir.ranBefore);
        dir.clearLog();
        const ClientReading got = readClients(path.c_str());
        const std::string log = dir.log();
        EXPECT_TRUE(loggedError(log)) << log;
        if (kind->hasEvents || tree) {
            // Its first file was kept as the previous copy too.
            EXPECT_EQ(got.applied, std::vector<std::string>{"a"});
            EXPECT_NE(log.find("its previous copy"), std::string::npos) << log;
        } else {
            EXPECT_TRUE(got.applied.empty());
            EXPECT_NE(log.find("is missing although the daemon ran before"), std::string::npos)
                << log;
        }
    }
}

TEST(DamagedStatusFile, AFirstStartIsQuietAndAnOlderFileIsStillRead) {
    StoreDir dir;
    dir.setUp(allocationStore);
    noteEarlierRun(zorkdDir.path);
    EXPECT_FALSE(zorkdDir.ranBefore);
    for (StatusKind *kind :
         {&allocationStore, &clientStore, &metadataStore, &hostStore, &containerStore}) {
        dir.setUp(*kind);
        EXPECT_EQ(readClients(kind->statusPath).rc, 1) << kind->name;
    }
    EXPECT_FALSE(loggedError(dir.log())) << dir.log();
    // Version 2: no closing line, read as it is.
    StoreDir::write(allocationStore.statusPath, "#2 77\n \"a\" 1 0 5 0 \"\" \"\"\n");
    const ClientReading got = readClients(allocationStore.statusPath);
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.applied, std::vector<std::string>{"a"});
    EXPECT_FALSE(loggedError(dir.log())) << dir.log();
}

TEST(DamagedStatusFile, AWriteCutBetweenItsTwoRenamesIsFinished) {
    StoreDir dir;
    dir.setUp(clientStore);
    zor_clock_set(1000);
    ASSERT_EQ(writeSnapshot(clientStore, clientStore.statusPath, nullptr, nullptr, clients({"a"})),
              0);
    ASSERT_EQ(
        writeSnapshot(clientStore, clientStore.statusPath, nullptr, nullptr, clients({"a", "b"})),
        0);
    // As the crash leaves it: the newer file still under its temporary name.
    fs::rename(clientStore.statusPath, clientStore.tmpPath);
    const ClientReading got = readClients(clientStore.statusPath);
    EXPECT_EQ(got.applied, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(loggedError(dir.log())) << dir.log();
}

EventReplay hostReplay(std::vector<std::string> *applied) {
    return EventReplay{"hcb_recover",
                       "%s: host event file %s doesn't exist",
                       "%s: failed to open host event file %s",
                       "%s %s %d %s %d %s",
                       "%s %s %d %s %d",
                       [applied](EventRecord *ev) {
                           applied->push_back(S(ev->host.host));
                           return 0;
                       }};
}

// Host events written through the writer after a snapshot, replayed after
// the damage.
TEST(DamagedEventFile, TheRecordsBeforeTheDamageAreReplayedAndTheFileKeptAside) {
    for (const Damage &d : damages()) {
        SCOPED_TRACE(d.name);
        StoreDir dir;
        dir.setUp(hostStore);
        zor_clock_set(1000);
        ASSERT_EQ(createEventFile(hostStore.eventPath, &hostStore.eventFile, nullptr), 0);
        for (const char *host : {"a", "b", "c"}) {
            EventRecord ev{};
            ev.type = EVENT_LOG_HOST_CONTROL;
            ev.version = 2;
            ev.time = 1000;
            ev.host = {const_cast<char *>(host), 1, const_cast<char *>("why"), 0};
            ASSERT_EQ(writeEventRecord(hostStore.eventFile, &ev, 0), 0);
        }
        objdirfree(hostStore);
        dir.setUp(hostStore);
        damage(d, hostStore.eventPath);
        dir.clearLog();
        std::vector<std::string> applied;
        time_t statusTime = 0;
        const int rc = replayEventFile(hostStore, &statusTime, hostReplay(&applied));
        const std::string log = dir.log();
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(loggedError(log)) << log;
        if (std::string(d.name) == "removed") {
            EXPECT_NE(log.find("is missing although it was not retired"), std::string::npos)
                << log;
        } else {
            EXPECT_TRUE(keptAside(hostStore.eventPath)) << log;
        }
        EXPECT_LE(applied.size(), 3u);
        for (size_t i = 0; i < applied.size(); i++) {
            EXPECT_EQ(applied[i], std::string(1, static_cast<char>('a' + i)));
        }
        // The loss is told once.
        dir.clearLog();
        applied.clear();
        statusTime = 0;
        EXPECT_EQ(replayEventFile(hostStore, &statusTime, hostReplay(&applied)), 0);
        EXPECT_TRUE(applied.empty());
        EXPECT_FALSE(loggedError(dir.log())) << dir.log();
    }
}

// An event file retired by a snapshot, or missing after an older run that
// made no mark, is no loss.
TEST(DamagedEventFile, ARetiredFileOrOneOfAnOlderRunIsNoLoss) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "removed");
        StoreDir dir;
        dir.record().keepEventFile = keep;
        dir.setUp(hostStore);
        zor_clock_set(1000);
        ASSERT_EQ(createEventFile(hostStore.eventPath, &hostStore.eventFile, nullptr), 0);
        zor_clock_advance(1);
        ASSERT_EQ(writeSnapshot(hostStore, hostStore.statusPath, nullptr, nullptr, clients({})), 0);
        EXPECT_FALSE(fs::exists(hostStore.eventPath));
        std::vector<std::string> applied;
        time_t statusTime = 1001;
        EXPECT_EQ(replayEventFile(hostStore, &statusTime, hostReplay(&applied)), 0);
        EXPECT_FALSE(loggedError(dir.log())) << dir.log();
    }
    StoreDir dir;
    dir.setUp(hostStore);
    StoreDir::write(hostStore.statusPath, "#2 1000\n");
    std::vector<std::string> applied;
    time_t statusTime = 1000;
    EXPECT_EQ(replayEventFile(hostStore, &statusTime, hostReplay(&applied)), 0);
    EXPECT_FALSE(loggedError(dir.log())) << dir.log();
}

// A record whose write the crash cut, never counted in the header: dropped
// with a warning, the file kept in use.
TEST(DamagedEventFile, AnUnfinishedLastRecordIsDroppedQuietly) {
    StoreDir dir;
    dir.setUp(hostStore);
    zor_clock_set(1000);
    ASSERT_EQ(createEventFile(hostStore.eventPath, &hostStore.eventFile, nullptr), 0);
    EventRecord ev{};
    ev.type = EVENT_LOG_HOST_CONTROL;
    ev.version = 2;
    ev.time = 1000;
    ev.host = {const_cast<char *>("a"), 1, const_cast<char *>("why"), 0};
    ASSERT_EQ(writeEventRecord(hostStore.eventFile, &ev, 0), 0);
    objdirfree(hostStore);
    dir.setUp(hostStore);
    const std::string whole = StoreDir::read(hostStore.eventPath);
    StoreDir::write(hostStore.eventPath, whole + "14 2 1000 \"b\" 1");
    int applied = 0;
    EventReplay replay{
        "hcb_recover", "%s %s", "%s %s", "%s %s %d %s %d %s", "%s %s %d %s %d", [&](EventRecord *) {
            applied++;
            return 0;
        }};
    time_t statusTime = 0;
    EXPECT_EQ(replayEventFile(hostStore, &statusTime, replay), 0);
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(StoreDir::read(hostStore.eventPath), whole);
    EXPECT_FALSE(loggedError(dir.log())) << dir.log();
}

}  // namespace
