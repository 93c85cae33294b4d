// The status records: each kind written and read back field for field with
// texts that need escaping, the older layouts still accepted, and damaged
// records refused one by one without losing the records after them.
#include "zorkd/store/records.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/rt/zor_error.h"
#include "tests/zorkd/store/store_fixture.h"

namespace {

// Texts that the string encoding must carry unchanged.
const char *const kTexts[] = {
    "plain",
    "with \"quotes\" inside",
    "line one\nline two",
    "ends with backslash\\",
    "backslash\\\nbefore newline",
    "#starts like a comment",
    "",
    "  blanks  ",
};

// Turns a null field into an empty string, so a text the reader hands back as null still compares
// equal to the empty entry of kTexts.
std::string S(const char *text) {
    return text ? text : "";
}

// Each test gets its own StoreDir, so file() names a fresh path under a temporary root and
// dir.log() holds only that test's log lines.
class Records : public ::testing::Test {
  protected:
    std::string file() const { return dir.root() + "/records"; }

    // The close is asserted as well as the writes, so an error that only shows when the lexer is
    // closed still fails the test; an ASSERT here returns from writeAll, not from the test.
    void writeAll(const std::function<void(lexer_t *)> &body) {
        lexer_t *lx = lexer_open(file().c_str(), "w", 0);
        ASSERT_NE(lx, nullptr);
        body(lx);
        ASSERT_EQ(lexer_close(lx), 0);
    }
    // Uses EXPECT rather than ASSERT because ASSERT cannot return a value; every caller asserts
    // the pointer again before using it.
    lexer_t *openRead() {
        lexer_t *lx = lexer_open(file().c_str(), "r", 0);
        EXPECT_NE(lx, nullptr);
        return lx;
    }

    StoreDir dir;
};

// All six kinds go into one file and are read back in the same order, because they share one lexer
// stream; a read out of order would parse another kind's line.
TEST_F(Records, EveryKindRoundTripsWithAnyText) {
    for (const char *text : kTexts) {
        SCOPED_TRACE(text);
        // The record structs hold non-const char pointers, so each text is cast once and shared by
        // every string field.
        char *t = const_cast<char *>(text);
        StatusPendingSignal signals[] = {{SIGTERM, zor_sigtoindex(SIGTERM), 0},
                                         {SIGKILL, zor_sigtoindex(SIGKILL), 1}};
        char *env[] = {t, const_cast<char *>("PATH=/bin")};
        HostStatusRecord host{t, 0x200, t, 7};
        ContainerStatusRecord ctr{};
        // Positional, so the order must match the struct: after the ten strings come startTime
        // 100, endTime 200, rxmpid 11, rxmpgid 12, execUid 500, execGid 501, pid 13, pgid 14,
        // exitStatus 15, exitReason 16, then two signals, pendingFlags 0, controlWaitPeriod 30,
        // umask 022, two environment entries and options 5.
        ctr = {t,  2,   1,   t,  t,  t,  t,  t, t,       t, t,  t,   100, 200, 11,
               12, 500, 501, 13, 14, 15, 16, 2, signals, 0, 30, 022, 2,   env, 5};
        ClientStatusRecord client{t, 2, 3, 4, 1700000000, t, t};
        AllocStatusRecord alloc{t, t, t, t, t, t, 1, 4, 2, 1, t, t, t, t, t, t, t};
        ConsumerStatusRecord cons{t, 1.25, 1, 2, 3, 4, t};
        MetadataStatusRecord meta{t, t};
        writeAll([&](lexer_t *lx) {
            EXPECT_EQ(writeHostRecord(lx, &host), 0);
            EXPECT_EQ(writeContainerRecord(lx, &ctr), 0);
            EXPECT_EQ(writeClientRecord(lx, &client), 0);
            EXPECT_EQ(writeAllocRecord(lx, &alloc), 0);
            EXPECT_EQ(writeConsumerRecord(lx, &cons), 0);
            // The metadata record takes its client name as a separate argument; readMetadataRecord
            // hands it back through metaClient.
            EXPECT_EQ(writeMetadataRecord(lx, text, &meta), 0);
        });

        lexer_t *lx = openRead();
        ASSERT_NE(lx, nullptr);
        // Kept in scope so that it can be reused for the end-of-file read after the last record.
        HostStatusRecord h{};
        ASSERT_EQ(readHostRecord(lx, &h), 0);
        EXPECT_EQ(S(h.hostName), text);
        EXPECT_EQ(h.status, 0x200);
        EXPECT_EQ(S(h.message), text);
        EXPECT_EQ(h.priority, 7);
        freeHostRecord(&h);

        ContainerStatusRecord c{};
        ASSERT_EQ(readContainerRecord(lx, &c), 0);
        for (char *f : {c.id, c.name, c.allocId, c.host, c.client, c.command, c.jobcontroller,
                        c.execUser, c.execCwd, c.execHome})
            EXPECT_EQ(S(f), text);
        EXPECT_EQ(std::vector<int>({c.state, c.substate, c.startTime, c.endTime, c.rxmpid,
                                    c.rxmpgid, c.execUid, c.execGid, c.pid, c.pgid, c.exitStatus,
                                    c.exitReason, c.controlWaitPeriod, c.umask, c.options}),
                  std::vector<int>({2, 1, 100, 200, 11, 12, 500, 501, 13, 14, 15, 16, 30, 022, 5}));
        ASSERT_EQ(c.numPendingSignals, 2);
        EXPECT_EQ(c.pendingSignals[0].sig, SIGTERM);
        EXPECT_EQ(c.pendingSignals[1].sig, SIGKILL);
        EXPECT_EQ(c.pendingSignals[1].option, 1);
        // pendingFlags was written as 0, so these bits come from the reader, worked out from the
        // signals it read.
        EXPECT_EQ(c.pendingFlags, 0x3);  // resend, and a SIGKILL among them
        ASSERT_EQ(c.numEnv, 2);
        EXPECT_EQ(S(c.env[0]), text);
        EXPECT_EQ(S(c.env[1]), "PATH=/bin");
        freeContainerRecord(&c);

        ClientStatusRecord cl{};
        ASSERT_EQ(readClientRecord(lx, &cl), 0);
        EXPECT_EQ(S(cl.name) + S(cl.description) + S(cl.user), std::string(text) + text + text);
        EXPECT_EQ(std::vector<int>({cl.state, cl.flags, cl.keepAlive, cl.ztime}),
                  std::vector<int>({2, 3, 4, 1700000000}));
        freeClientRecord(&cl);

        // Cleared first because readAllocRecord can set it; the full layout must leave it at 0,
        // while the older layout below sets it to 1.
        extSnapshotFlag = 0;
        AllocStatusRecord a{};
        ASSERT_EQ(readAllocRecord(lx, &a), 0);
        for (char *f :
             {a.id, a.name, a.client, a.consumer, a.resourceGroup, a.resreq, a.hostList,
              a.blockList, a.consumerList, a.hostCounters, a.reclaiming, a.reclaimed, a.subDemands})
            EXPECT_EQ(S(f), text);
        EXPECT_EQ(std::vector<int>({a.min, a.max, a.flags, a.tile}),
                  std::vector<int>({1, 4, 2, 1}));
        EXPECT_EQ(extSnapshotFlag, 0);
        freeAllocRecord(&a);

        ConsumerStatusRecord co{};
        ASSERT_EQ(readConsumerRecord(lx, &co), 0);
        EXPECT_EQ(S(co.path) + S(co.lendRecords), std::string(text) + text);
        EXPECT_DOUBLE_EQ(co.usage, 1.25);
        EXPECT_EQ(std::vector<int>({co.ownReclaimed, co.shareReclaimed, co.shareBeReclaimed,
                                    co.borrowReclaimed}),
                  std::vector<int>({1, 2, 3, 4}));
        freeConsumerRecord(&co);

        char *metaClient = nullptr;
        MetadataStatusRecord m{};
        ASSERT_EQ(readMetadataRecord(lx, &metaClient, &m), 0);
        EXPECT_EQ(S(metaClient) + S(m.allocId) + S(m.metadata), std::string(text) + text + text);
        // The reader allocates the client name, so the caller frees it with free.
        free(metaClient);
        freeMetadataRecord(&m);

        // 34 marks the end of the stream, which is different from the 33 that a damaged record
        // gets.
        EXPECT_EQ(readHostRecord(lx, &h), 34);
        lexer_close(lx);
    }
}

// A null string comes out as "", and usage is printed with four decimals, so 0.00001 is written as
// 0.0000; every record line starts with a space.
TEST_F(Records, NullStringsAndTinyUsageAreWrittenEmpty) {
    HostStatusRecord host{nullptr, 0, nullptr, 0};
    ConsumerStatusRecord cons{const_cast<char *>("/a"), 0.00001, 0, 0, 0, 0, nullptr};
    writeAll([&](lexer_t *lx) {
        EXPECT_EQ(writeHostRecord(lx, &host), 0);
        EXPECT_EQ(writeConsumerRecord(lx, &cons), 0);
    });
    EXPECT_EQ(StoreDir::read(file()), " \"\" 0 \"\" 0\n \"/a\" 0.0000 0 0 0 0 \"\"\n");
}

// Version 2 layouts: a host record without priority, two container records that end early, and an
// allocation record with thirteen fields.
TEST_F(Records, OlderLayoutsAreAccepted) {
    StoreDir::write(file(),
                    "#2 100\n"
                    " \"h1\" 2048 \"closed\"\n"
                    " \"7\" 2 0 \"n\" \"1\" \"h\" \"c\" \"cmd\" \"\" \"u\" \"/\" \"/home\" 1 2 3 4 "
                    "5 6 7 8 9 10 1 0 15 0\n"
                    " \"8\" 2 0 \"n\" \"1\" \"h\" \"c\" \"cmd\" \"\" \"u\" \"/\" \"/home\" 1 2 3 4 "
                    "5 6 7 8 9 10 0 0 18 1 \"A=1\"\n"
                    " \"9\" \"a\" \"c\" \"/x\" \"g\" \"\" 1 2 0 1 \"l1\" \"\" \"\"\n");
    lexer_t *lx = openRead();
    ASSERT_NE(lx, nullptr);
    HostStatusRecord h{};
    ASSERT_EQ(readHostRecord(lx, &h), 0);
    EXPECT_EQ(h.priority, 0);
    EXPECT_EQ(S(h.message), "closed");
    freeHostRecord(&h);

    ContainerStatusRecord c{};
    ASSERT_EQ(readContainerRecord(lx, &c), 0);  // no umask, environment or options
    EXPECT_EQ(c.numPendingSignals, 1);
    // The signal is stored by its index, 15 here, and converted back with zor_indextosig.
    EXPECT_EQ(c.pendingSignals[0].sig, zor_indextosig(15));
    EXPECT_EQ(c.numEnv, 0);
    EXPECT_EQ(c.options, 0);
    freeContainerRecord(&c);
    ASSERT_EQ(readContainerRecord(lx, &c), 0);  // no options
    // The umask is written in decimal: 18 is octal 022.
    EXPECT_EQ(c.umask, 18);
    ASSERT_EQ(c.numEnv, 1);
    EXPECT_EQ(S(c.env[0]), "A=1");
    EXPECT_EQ(c.options, 0);
    freeContainerRecord(&c);

    extSnapshotFlag = 0;
    AllocStatusRecord a{};
    ASSERT_EQ(readAllocRecord(lx, &a), 0);
    // Only the older allocation layout sets this flag; hostCounters and subDemands are left empty.
    EXPECT_EQ(extSnapshotFlag, 1);
    EXPECT_EQ(S(a.hostList), "l1");
    EXPECT_EQ(S(a.hostCounters) + S(a.subDemands), "");
    freeAllocRecord(&a);
    lexer_close(lx);

    std::string log = dir.log();
    // These are matched word for word, spelling included, so any change to the daemon's messages
    // has to be made here too.
    for (const char *line : {"readHostRecord: old status file, cannot recovery priority",
                             "readContainerRecord: old status file, cannot recovery umask and env",
                             "readContainerRecord: old status file, cannot recover container "
                             "options"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Each damaged container line comes before a good one: the bad read must return 33 and leave
// nothing allocated, and the next read must still find the good record, so the reader
// resynchronises at the next line.
TEST_F(Records, DamagedRecordsAreRefusedAndTheNextOneIsRead) {
    const std::string good =
        " \"ok\" 1 0 \"n\" \"\" \"h\" \"c\" \"\" \"\" \"\" \"\" \"\" 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "
        "0\n";
    struct Case {
        const char *name;
        std::string line;
    };
    // The count cases must be refused, not allocated: 100000000 signals or 2000000000 environment
    // entries on a short line, and 99999999999 exceeds an int.
    const Case cases[] = {
        {"no quotes", " ok 1 0\n"},
        {"unclosed quote", " \"ok 1 0\n"},
        {"short number group",
         " \"x\" 1 0 \"n\" \"\" \"h\" \"c\" \"\" \"\" \"\" \"\" \"\" 0 0 0 0 0\n"},
        {"negative signal count",
         " \"x\" 1 0 \"n\" \"\" \"h\" \"c\" \"\" \"\" \"\" \"\" \"\" 0 0 0 0 0 0 0 0 0 0 -1 0\n"},
        {"signal count beyond the line",
         " \"x\" 1 0 \"n\" \"\" \"h\" \"c\" \"\" \"\" \"\" \"\" \"\" 0 0 0 0 0 0 0 0 0 0 "
         "100000000 0 15 0\n"},
        {"environment count beyond the line",
         " \"x\" 1 0 \"n\" \"\" \"h\" \"c\" \"\" \"\" \"\" \"\" \"\" 0 0 0 0 0 0 0 0 0 0 0 0 0 "
         "2000000000 \"A\"\n"},
        {"number out of range",
         " \"x\" 99999999999 0 \"n\" \"\" \"h\" \"c\" \"\" \"\" \"\" \"\" \"\" 0 0 0 0 0 0 0 0 0 "
         "0 0 0 0 0 0\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        StoreDir::write(file(), k.line + good);
        lexer_t *lx = openRead();
        ASSERT_NE(lx, nullptr);
        ContainerStatusRecord c{};
        EXPECT_EQ(readContainerRecord(lx, &c), 33);
        // Fields are freed and nulled on error, so the same struct can be passed to the next read.
        EXPECT_EQ(c.id, nullptr);  // freed on error
        ASSERT_EQ(readContainerRecord(lx, &c), 0);
        EXPECT_EQ(S(c.id), "ok");
        freeContainerRecord(&c);
        EXPECT_EQ(readContainerRecord(lx, &c), 34);
        lexer_close(lx);
    }
}

TEST_F(Records, MissingArgumentsAreRefused) {
    HostStatusRecord h{};
    // A null lexer is refused with 1 by the writer as well as the reader, and a null record is
    // refused with 1 too.
    EXPECT_EQ(readHostRecord(nullptr, &h), 1);
    EXPECT_EQ(writeHostRecord(nullptr, &h), 1);
    writeAll([](lexer_t *lx) { EXPECT_EQ(writeClientRecord(lx, nullptr), 1); });
}

}  // namespace
