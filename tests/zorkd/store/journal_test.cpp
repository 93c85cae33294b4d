// The journal of the status files: what a run of marked changes and commits
// leaves (journal and snapshots, through compactions) is what the next start
// recovers; a commit writes only what changed; a torn last record is dropped
// with a warning, a damaged record in the middle keeps the journal aside.
// The objects are stand-ins whose record writers go to every commit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/zorkd/store/store_fixture.h"
#include "shared/tree2/tree.h"
#include "zorkd/store/journal.h"
#include "zorkd/store/records.h"
#include "zorkd/store/store.h"

namespace {

// Live stand-ins: allocation id -> name, client name -> description, tree
// name -> its records' text.
std::map<std::string, std::string> liveAllocs;
std::map<std::string, std::string> liveClients;
std::map<std::string, double> liveTrees;
int lastId = 0;

struct FakeTree {
    std::string name;
    ConsumerTree tree{};
};
std::vector<FakeTree> trees = {{"t1"}, {"t2"}};

// The trees chained as the policy trees are, named.
ConsumerTree *chainTrees() {
    for (size_t i = 0; i < trees.size(); i++) {
        trees[i].tree.name = trees[i].name.data();
        trees[i].tree.next = i + 1 < trees.size() ? &trees[i + 1].tree : nullptr;
    }
    return &trees[0].tree;
}

AllocStatusRecord allocRecord(const std::string &id, const std::string &name) {
    static char empty[] = "";
    return AllocStatusRecord{const_cast<char *>(id.c_str()),
                             const_cast<char *>(name.c_str()),
                             empty,
                             empty,
                             empty,
                             empty,
                             0,
                             1,
                             0,
                             0,
                             empty,
                             empty,
                             empty,
                             empty,
                             empty,
                             empty,
                             empty};
}

int writeOneClient(lexer_t *lx, const char *name) {
    auto it = liveClients.find(name);
    if (it == liveClients.end()) return -1;
    ClientStatusRecord rec{
        const_cast<char *>(name), 1, 0, 5, 0, const_cast<char *>(it->second.c_str()),
        const_cast<char *>("u")};
    return writeClientRecord(lx, &rec);
}

// The stand-ins' writers, as zorkd/main hands the real ones to the store.
StatusRecords records() {
    StatusRecords r;
    r.lastAllocationId = lastId;
    r.writeOneAllocation = [](lexer_t *lx, const char *id) {
        auto it = liveAllocs.find(id);
        if (it == liveAllocs.end()) return -1;
        AllocStatusRecord rec = allocRecord(it->first, it->second);
        return writeAllocRecord(lx, &rec);
    };
    r.eachAllocationId = [](void (*fn)(const char *)) {
        for (const auto &[id, name] : liveAllocs) fn(id.c_str());
    };
    r.writeAllocations = [](lexer_t *lx) {
        for (const auto &[id, name] : liveAllocs) {
            AllocStatusRecord rec = allocRecord(id, name);
            if (int rc = writeAllocRecord(lx, &rec)) return rc;
        }
        return 0;
    };
    r.writeOneClient = writeOneClient;
    r.eachClientName = [](void (*fn)(const char *)) {
        for (const auto &[n, d] : liveClients) fn(n.c_str());
    };
    r.trees = chainTrees();
    r.writeConsumerRecords = [](lexer_t *lx, ConsumerTree *t) {
        const std::string name = t->name;
        std::string path = "/" + name + "/leaf";
        ConsumerStatusRecord rec{path.data(), liveTrees[name], 0, 0, 0, 0, const_cast<char *>("")};
        return writeConsumerRecord(lx, &rec);
    };
    return r;
}

// What the snapshot files hold after a start: the same shapes as the live
// stand-ins.
struct OnDisk {
    std::map<std::string, std::string> allocs, clients, metadata;
    std::map<std::string, double> trees;
    std::string header;
};

OnDisk readBack() {
    OnDisk d;
    AllocStatusRecord a{};
    StatusReader ar{"test",
                    "allocation",
                    nullptr,
                    "%s %s",
                    [&](time_t, const char *rest) { d.header = rest ? rest : ""; },
                    [&](lexer_t *lx) { return readAllocRecord(lx, &a); },
                    [&](lexer_t *) {
                        d.allocs[a.id] = a.name;
                        freeAllocRecord(&a);
                        return 0;
                    },
                    nullptr};
    readStatusFileOnce(allocationStore.statusPath, ar);
    ClientStatusRecord c{};
    StatusReader cr{"test",
                    "client",
                    nullptr,
                    "%s %s",
                    nullptr,
                    [&](lexer_t *lx) { return readClientRecord(lx, &c); },
                    [&](lexer_t *) {
                        d.clients[c.name] = c.description;
                        freeClientRecord(&c);
                        return 0;
                    },
                    nullptr};
    readStatusFileOnce(clientStore.statusPath, cr);
    MetadataStatusRecord m{};
    char *client = nullptr;
    StatusReader mr{"test",
                    "metadata",
                    nullptr,
                    "%s %s",
                    nullptr,
                    [&](lexer_t *lx) { return readMetadataRecord(lx, &client, &m); },
                    [&](lexer_t *) {
                        d.metadata[metadataKey(client, m.allocId)] = m.metadata;
                        freeMetadataRecord(&m);
                        free(client);
                        client = nullptr;
                        return 0;
                    },
                    nullptr};
    readStatusFileOnce(metadataStore.statusPath, mr);
    for (const FakeTree &t : trees) {
        ConsumerStatusRecord n{};
        StatusReader nr{"test",
                        "consumer",
                        nullptr,
                        "%s %s",
                        nullptr,
                        [&](lexer_t *lx) { return readConsumerRecord(lx, &n); },
                        [&](lexer_t *) {
                            d.trees[t.name] = n.usage;
                            freeConsumerRecord(&n);
                            return 0;
                        },
                        nullptr};
        readStatusFileOnce((std::string(consumerStore.dir) + "/" + t.name + ".status").c_str(), nr);
    }
    return d;
}

std::map<std::string, std::string> liveMetadata() {
    std::map<std::string, std::string> out;
    if (!metadataTab) return out;
    hashwalk_t walk;
    hashwalkinit(metadataTab, &walk);
    while (auto *e = static_cast<MetadataEntry *>(hashwalk(&walk)))
        out[metadataKey(e->client, e->allocId)] = e->text;
    hashwalkend(&walk);
    return out;
}

class Journal : public ::testing::Test {
  protected:
    void SetUp() override {
        liveAllocs.clear();
        liveClients.clear();
        liveTrees.clear();
        lastId = 0;
        chainTrees();
        for (StatusKind *k : {&clientStore, &allocationStore, &consumerStore, &metadataStore})
            dir.setUp(*k);
        zor_clock_set(1800000000);
        setJournalBounds(0, 0);
        ASSERT_EQ(journalOpen(), 0);
    }
    void TearDown() override {
        journalForget();
        clearMetadata();
    }
    static void clearMetadata() {
        if (!metadataTab) return;
        hashwalk_t walk;
        std::vector<std::string> keys;
        hashwalkinit(metadataTab, &walk);
        while (auto *e = static_cast<MetadataEntry *>(hashwalk(&walk)))
            keys.push_back(metadataKey(e->client, e->allocId));
        hashwalkend(&walk);
        for (const std::string &k : keys) free(hashremove(metadataTab, k.c_str()));
    }
    // A crash: the journal is left as it is and the next start merges it.
    void restart() {
        journalForget();
        ASSERT_EQ(journalOpen(), 0);
    }
    std::string journalPath() const { return dir.work("zorkd/journal"); }
    // The journal up to its end mark: what the next start reads.
    std::string journalFile() const {
        const std::string file = StoreDir::read(journalPath());
        return file.substr(0, file.find('\0'));
    }
    // Its records after the generation record that opens it.
    std::string journalText() const {
        const std::string file = journalFile();
        long long keyLen = 0, bodyLen = 0;
        const size_t nl = file.find('\n');
        EXPECT_EQ(file.rfind("g+ ", 0), 0u) << file;
        if (nl == std::string::npos ||
            sscanf(file.c_str() + 3, "%lld %lld", &keyLen, &bodyLen) != 2)
            return file;
        return file.substr(nl + 1 + static_cast<size_t>(keyLen + bodyLen));
    }

    StoreDir dir;
};

// A seeded run of changes, commits, all-marks and compactions (by a small
// size bound) ends in a state the next start reads back exactly.
TEST_F(Journal, WhatARunLeavesIsWhatTheNextStartReads) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
        setJournalBounds(seed % 2 ? 2048 : 0, 0);
        for (int turn = 0; turn < 120; turn++) {
            for (int k = pick(4); k >= 0; k--) {
                const std::string id = std::to_string(pick(40));
                const std::string client = "c" + std::to_string(pick(6));
                switch (pick(7)) {
                    case 0:
                    case 1:
                        liveAllocs[id] = "job" + std::to_string(pick(1000));
                        lastId = std::max(lastId, std::stoi(id));
                        journalMarkAllocation(id.c_str());
                        break;
                    case 2:
                        liveAllocs.erase(id);
                        journalMarkAllocation(id.c_str());
                        break;
                    case 3:
                        if (pick(2))
                            liveClients[client] = "d" + std::to_string(pick(9));
                        else
                            liveClients.erase(client);
                        journalMarkClient(client.c_str());
                        break;
                    case 4:
                        if (pick(2)) {
                            setMetadata(client.c_str(), id.c_str(),
                                        std::to_string(pick(99)).c_str());
                        } else {
                            const std::string key = metadataKey(client.c_str(), id.c_str());
                            if (metadataTab) free(hashremove(metadataTab, key.c_str()));
                        }
                        journalMarkMetadata(client.c_str(), id.c_str());
                        break;
                    case 5:
                        liveTrees[trees[static_cast<size_t>(pick(2))].name] = pick(50);
                        journalMarkTree(&trees[0].tree);
                        journalMarkTree(&trees[1].tree);
                        break;
                    default:
                        // A change whose extent is not known: everything is compared.
                        liveAllocs.erase(std::to_string(pick(40)));
                        journalMarkAllAllocations();
                        break;
                }
            }
            ASSERT_EQ(journalCommit(records()), 0);
        }
        const std::map<std::string, std::string> meta = liveMetadata();
        ASSERT_NO_FATAL_FAILURE(restart());
        EXPECT_EQ(journalSize(), 0);
        const OnDisk d = readBack();
        EXPECT_EQ(d.allocs, liveAllocs);
        EXPECT_EQ(d.clients, liveClients);
        EXPECT_EQ(d.metadata, meta);
        for (const auto &[name, usage] : liveTrees) EXPECT_EQ(d.trees.at(name), usage) << name;
        EXPECT_EQ(atoi(d.header.c_str()), lastId);
    }
    EXPECT_EQ(dir.log().find("torn"), std::string::npos) << dir.log();
}

// A commit appends only the records that differ from what was written; an
// unchanged object marked again costs nothing.
TEST_F(Journal, ACommitWritesOnlyWhatChanged) {
    for (int i = 0; i < 1000; i++) liveAllocs[std::to_string(i)] = "held";
    journalMarkAllAllocations();
    ASSERT_EQ(journalCommit(records()), 0);
    const long full = journalSize();
    journalMarkAllocation("7");
    ASSERT_EQ(journalCommit(records()), 0);
    EXPECT_EQ(journalSize(), full);
    liveAllocs["7"] = "granted";
    journalMarkAllocation("7");
    ASSERT_EQ(journalCommit(records()), 0);
    const long one = journalSize() - full;
    EXPECT_GT(one, 0);
    EXPECT_LT(one, 200) << "one record, not the whole table";
    const std::string text = journalText();
    const std::string last = text.substr(text.size() - static_cast<size_t>(one));
    EXPECT_EQ(last.rfind("a+ 1 ", 0), 0u) << last;
    EXPECT_NE(last.find("granted"), std::string::npos) << last;
    struct stat st;
    ASSERT_EQ(stat(journalPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Commits write in place, over zeros the file was grown with, so a
// commit's sync does not change the file's size; a compaction starts again
// at the start of the file without cutting it, and what the generation
// before left past the end is never read back.
TEST_F(Journal, CommitsWriteInPlaceAndACompactionLeavesNothingOfBefore) {
    auto fileSize = [this] {
        struct stat st {};
        EXPECT_EQ(stat(journalPath().c_str(), &st), 0);
        return static_cast<long>(st.st_size);
    };
    setJournalBounds(256 * 1024, 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    const long grown = fileSize();
    ASSERT_GT(grown, 0);
    EXPECT_EQ(journalText(), "");
    for (int i = 0; i < 50; i++) {
        liveAllocs[std::to_string(i)] = "before";
        journalMarkAllocation(std::to_string(i).c_str());
        ASSERT_EQ(journalCommit(records()), 0);
    }
    EXPECT_EQ(fileSize(), grown);
    EXPECT_EQ(static_cast<long>(journalText().size()), journalSize());
    liveAllocs["big"] = std::string(static_cast<size_t>(grown), 'b');
    journalMarkAllocation("big");
    ASSERT_EQ(journalCommit(records()), 0);
    const long regrown = fileSize();
    EXPECT_GT(regrown, journalSize());
    EXPECT_EQ(static_cast<long>(journalText().size()), journalSize());

    journalCompact(records());
    EXPECT_EQ(journalText(), "");
    EXPECT_NE(StoreDir::read(journalPath()).find("before"), std::string::npos);
    liveAllocs.erase("big");
    liveAllocs.erase("4");
    liveAllocs["3"] = "after";
    for (const char *id : {"big", "4", "3"}) journalMarkAllocation(id);
    ASSERT_EQ(journalCommit(records()), 0);
    dir.clearLog();
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(dir.log().find("torn"), std::string::npos) << dir.log();
    EXPECT_EQ(fileSize(), regrown);
    EXPECT_EQ(journalText(), "");
    EXPECT_EQ(readBack().allocs, liveAllocs);
    setJournalBounds(0, 0);
}

// The journal is compacted into the snapshots past its size bound, past its
// age bound (moved through the clock seam) and at a clean close.
TEST_F(Journal, CompactsBySizeByAgeAndAtClose) {
    struct Case {
        const char *name;
        long maxBytes;
        long maxAge;
        int changes;
        time_t wait;
    };
    for (const Case &c :
         {Case{"size", 600, 0, 20, 0}, Case{"age", 0, 60, 1, 61}, Case{"close", 0, 0, 1, 0}}) {
        SCOPED_TRACE(c.name);
        setJournalBounds(c.maxBytes, c.maxAge);
        ASSERT_NO_FATAL_FAILURE(restart());
        long largest = 0;
        int emptied = 0;
        for (int i = 0; i < c.changes; i++) {
            liveAllocs[std::string(c.name) + std::to_string(i)] = "x";
            journalMarkAllocation((std::string(c.name) + std::to_string(i)).c_str());
            ASSERT_EQ(journalCommit(records()), 0);
            largest = std::max(largest, journalSize());
            emptied += journalSize() == 0;
        }
        if (c.maxBytes) {
            EXPECT_LT(largest, c.maxBytes);
            EXPECT_GT(emptied, 1);
            ASSERT_NO_FATAL_FAILURE(restart());
        }
        if (c.wait) {
            EXPECT_GT(journalSize(), 0);
            zor_clock_advance(c.wait);
            ASSERT_EQ(journalCommit(records()), 0);
        }
        if (std::string(c.name) == "close") {
            EXPECT_GT(journalSize(), 0);
            journalClose(records());
            ASSERT_EQ(journalOpen(), 0);
        }
        EXPECT_EQ(journalSize(), 0);
        EXPECT_EQ(journalText(), "");
        EXPECT_EQ(readBack().allocs, liveAllocs);
    }
}

// Cut anywhere inside its last record, or with that record's last byte
// changed, the journal still gives every whole record before it; the start
// logs a warning and no error, and keeps nothing aside. So too when the cut
// is followed by the zeros the file was grown with, or when a crash kept a
// later part of the last turn but lost a part before it.
TEST_F(Journal, ATornLastRecordIsDroppedWithAWarning) {
    liveAllocs["1"] = "first";
    journalMarkAllocation("1");
    ASSERT_EQ(journalCommit(records()), 0);
    const size_t firstEnd = journalFile().size();
    liveAllocs["2"] = "second";
    journalMarkAllocation("2");
    ASSERT_EQ(journalCommit(records()), 0);
    journalForget();
    const std::string whole = journalFile();
    const size_t turnEnd = whole.size() - whole.rfind("t+ ");
    const std::string zeros(4096, '\0');
    std::vector<std::string> variants;
    for (size_t cut = firstEnd + 1; cut < whole.size(); cut += 3) {
        variants.push_back(whole.substr(0, cut));
        variants.push_back(whole.substr(0, cut) + zeros);
        if (cut < whole.size() - turnEnd) {
            // The turn's start lost, its end kept.
            std::string lost = whole + zeros;
            std::fill_n(lost.begin() + static_cast<long>(firstEnd), cut - firstEnd, '\0');
            variants.push_back(lost);
        }
    }
    std::string flipped = whole;
    flipped.back() ^= 0x20;
    variants.push_back(flipped);
    variants.push_back(flipped + zeros);
    for (const std::string &text : variants) {
        SCOPED_TRACE("journal of " + std::to_string(text.size()) + " bytes");
        std::filesystem::remove(allocationStore.statusPath);
        StoreDir::write(journalPath(), text);
        dir.clearLog();
        ASSERT_EQ(journalOpen(), 0);
        journalForget();
        EXPECT_EQ(readBack().allocs, (std::map<std::string, std::string>{{"1", "first"}}));
        const std::string log = dir.log();
        EXPECT_NE(log.find("torn record"), std::string::npos) << log;
        EXPECT_EQ(log.find("could not be read whole"), std::string::npos) << log;
    }
    for (const auto &e : std::filesystem::directory_iterator(dir.work("zorkd")))
        EXPECT_EQ(e.path().filename().string().find("journal.bad"), std::string::npos);
    ASSERT_EQ(journalOpen(), 0);
}

// A damaged record with others after it is an error: the records before it
// are applied, the journal is kept aside for inspection, and the next start
// begins with an empty one.
TEST_F(Journal, ADamagedRecordInTheMiddleKeepsTheJournalAside) {
    for (const char *id : {"1", "2", "3"}) {
        liveAllocs[id] = std::string("job") + id;
        journalMarkAllocation(id);
        ASSERT_EQ(journalCommit(records()), 0);
    }
    journalForget();
    std::string text = journalFile();
    const size_t second = text.find("a+ 1 ", text.find("a+ 1 ") + 1);
    ASSERT_NE(second, std::string::npos);
    text[text.find("job2")] = 'X';
    StoreDir::write(journalPath(), text);
    dir.clearLog();
    ASSERT_EQ(journalOpen(), 0);
    EXPECT_EQ(readBack().allocs, (std::map<std::string, std::string>{{"1", "job1"}}));
    EXPECT_NE(dir.log().find("failing its checksum"), std::string::npos) << dir.log();
    EXPECT_NE(dir.log().find("could not be read whole, kept as"), std::string::npos);
    int aside = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.work("zorkd")))
        if (e.path().filename().string().rfind("journal.bad.", 0) == 0) {
            aside++;
            EXPECT_EQ(StoreDir::read(e.path()), text);
        }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(journalText(), "");
}

// A journal an earlier version left, without a generation record and with
// unseeded checksums, is replayed.
TEST_F(Journal, AJournalOfTheEarlierFormatIsReplayed) {
    liveAllocs["1"] = "old";
    journalMarkAllocation("1");
    ASSERT_EQ(journalCommit(records()), 0);
    const std::string text = journalText();
    journalForget();
    long long keyLen = 0, bodyLen = 0;
    ASSERT_EQ(sscanf(text.c_str(), "a+ %lld %lld", &keyLen, &bodyLen), 2) << text;
    const std::string body = text.substr(text.find('\n') + 1 + static_cast<size_t>(keyLen),
                                         static_cast<size_t>(bodyLen));
    auto oldFrame = [](const std::string &op, const std::string &key, const std::string &b) {
        unsigned crc = journalCrc32(op.data(), 2);
        crc = journalCrc32(key.data(), key.size(), crc);
        crc = journalCrc32(b.data(), b.size(), crc);
        char head[64];
        snprintf(head, sizeof head, "%s %zu %zu %08x\n", op.c_str(), key.size(), b.size(), crc);
        return head + key + b;
    };
    std::filesystem::remove(allocationStore.statusPath);
    StoreDir::write(journalPath(), oldFrame("a+", "1", body) + oldFrame("t+", "", ""));
    dir.clearLog();
    ASSERT_EQ(journalOpen(), 0);
    EXPECT_EQ(readBack().allocs, (std::map<std::string, std::string>{{"1", "old"}}));
    EXPECT_EQ(dir.log().find("torn"), std::string::npos) << dir.log();
    EXPECT_EQ(journalText(), "");
}

// The journal is never opened through a symbolic link.
TEST_F(Journal, ALinkAtTheJournalIsRefused) {
    journalForget();
    const std::string target = dir.root() + "/elsewhere";
    StoreDir::write(target, "");
    std::filesystem::remove(journalPath());
    std::filesystem::create_symlink(target, journalPath());
    EXPECT_EQ(journalOpen(), -1);
    EXPECT_EQ(StoreDir::read(target), "");
}

}  // namespace
