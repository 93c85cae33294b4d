// Event files: every type written and read back, the header, damaged and
// unknown lines at replay, the retirement to the history directory, and the
// replay rules against the status file's creation time.
#include "zorkd/store/events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/zorkd/store/store_fixture.h"

namespace fs = std::filesystem;

namespace {

// Maps null to "", so a text that reads back as null compares equal to one written as empty.
std::string S(const char *text) {
    return text ? text : "";
}

// Casts away const so literals fit the C record fields. Nothing in these tests writes through the
// result.
char *T(const char *text) {
    return const_cast<char *>(text);
}

// One event of each type, with texts that need escaping.
std::vector<EventRecord> everyType() {
    // Static, so the env pointers stay valid in the records returned by copy. The quote and the
    // newline exercise the escaping in the writer and reader.
    static char *env[] = {T("A=\"1\""), T("B=two\nlines")};
    std::vector<EventRecord> out;
    // Type 0 is not an event (its name is ""), so generation starts at 1 and stops before
    // EVENT_LOG_NTYPES.
    for (int type = 1; type < EVENT_LOG_NTYPES; type++) {
        EventRecord ev{};
        ev.type = type;
        ev.version = 2;
        // Each type gets its own time, so records that read back in the wrong order show up in the
        // comparison.
        ev.time = 1700000000 + type;
        switch (type) {
            case EVENT_LOG_CONTAINER_START:
                // Positional fields in the order fields() reads them: the nine texts, then the
                // control wait period 30, umask 022, numEnv 2 (matching env's two entries), env,
                // and options 4.
                ev.start = {T("12"),
                            T("job \"x\""),
                            T("3"),
                            T("cli"),
                            T("h1"),
                            T("user"),
                            T("sleep 1\nexit"),
                            T("/tmp"),
                            T(""),
                            30,
                            022,
                            2,
                            env,
                            4};
                break;
            case EVENT_LOG_CONTAINER_RUN:
                ev.run = {T("12"), T("/w"), T("/home/u"), 500, 501, 4242, 4240};
                break;
            case EVENT_LOG_RXM_STATUS_UPDATE:
                ev.rxm.text1 = T("a");
                ev.rxm.int1 = 1;
                ev.rxm.int2 = 2;
                ev.rxm.text2 = T("b");
                ev.rxm.text3 = T("");
                ev.rxm.text4 = T("d\"");
                for (int i = 0; i < 8; i++) ev.rxm.ints[i] = i * 3;
                ev.rxm.fractions[0] = 0.25;
                ev.rxm.fractions[1] = 0.5;
                for (int i = 0; i < 17; i++) ev.rxm.amounts[i] = i * 1000.0;
                break;
            case EVENT_LOG_HOST_CONTROL:
            case EVENT_LOG_HOST_ACTIVATE:
                ev.host = {T("h1.example"), 1, T("closed for \"maintenance\""), 0};
                break;
            case EVENT_LOG_HOST_PRIORITY:
                ev.host = {T("h1.example"), 0, T(""), 19};
                break;
            default:
                // Every remaining type carries just an id and two numbers. fields() compares only
                // the parts that its type uses.
                ev.ids = {T("12"), type * 10, type * 100};
                break;
        }
        out.push_back(ev);
    }
    return out;
}

// The fields of an event as text, for comparing a read event with a written one.
std::string fields(const EventRecord &e) {
    // Builds "type/version/time:" followed by each field ending in '|'. A type-5 event with id "2"
    // at time 105 gives "5/2/105:2|".
    std::string s = std::to_string(e.type) + "/" + std::to_string(e.version) + "/" +
                    std::to_string(e.time) + ":";
    auto add = [&](const std::string &v) { s += v + "|"; };
    switch (e.type) {
        case EVENT_LOG_CONTAINER_START:
            for (const char *t :
                 {e.start.id, e.start.name, e.start.allocId, e.start.client, e.start.host,
                  e.start.execUser, e.start.command, e.start.execCwd, e.start.jobcontroller})
                add(S(t));
            for (int v :
                 {e.start.controlWaitPeriod, e.start.umask, e.start.numEnv, e.start.options})
                add(std::to_string(v));
            for (int i = 0; i < e.start.numEnv; i++) add(S(e.start.env[i]));
            break;
        case EVENT_LOG_CONTAINER_RUN:
            for (const char *t : {e.run.id, e.run.execCwd, e.run.execHome}) add(S(t));
            for (int v : {e.run.execUid, e.run.execGid, e.run.pid, e.run.pgid})
                add(std::to_string(v));
            break;
        case EVENT_LOG_RXM_STATUS_UPDATE:
            for (const char *t : {e.rxm.text1, e.rxm.text2, e.rxm.text3, e.rxm.text4}) add(S(t));
            add(std::to_string(e.rxm.int1) + "," + std::to_string(e.rxm.int2));
            for (int v : e.rxm.ints) add(std::to_string(v));
            // std::to_string prints doubles to six decimals, so the comparison checks the numbers
            // only to that precision.
            for (double d : e.rxm.fractions) add(std::to_string(d));
            for (double d : e.rxm.amounts) add(std::to_string(d));
            break;
        case EVENT_LOG_HOST_CONTROL:
        case EVENT_LOG_HOST_ACTIVATE:
            add(S(e.host.host) + "," + std::to_string(e.host.op) + "," + S(e.host.text));
            break;
        case EVENT_LOG_HOST_PRIORITY:
            add(S(e.host.host) + "," + S(e.host.text) + "," + std::to_string(e.host.priority));
            break;
        case EVENT_LOG_CONTAINER_SUSPEND:
        case EVENT_LOG_CONTAINER_CLEAN:
        case EVENT_LOG_CONTAINER_ZOMBIE:
        case EVENT_LOG_CONTAINER_RESUME:
            add(S(e.ids.id));
            break;
        case EVENT_LOG_CONTAINER_SIGACK:
        case EVENT_LOG_RXM_STATUS_ACK:
            add(S(e.ids.id) + "," + std::to_string(e.ids.first));
            break;
        default:
            add(S(e.ids.id) + "," + std::to_string(e.ids.first) + "," +
                std::to_string(e.ids.second));
            break;
    }
    return s;
}

class EventFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Prepares the container store in a scratch directory. Every test here works on that
        // store's event file and history directory.
        dir.setUp(containerStore);
        path = containerStore.eventPath;
    }

    StoreDir dir;
    std::string path;
};

TEST_F(EventFiles, EveryTypeRoundTrips) {
    // The fixed clock becomes the creation time in the header, which openeventfile hands back
    // through created.
    zor_clock_set(1700000000);
    lexer_t *out = nullptr;
    ASSERT_EQ(createEventFile(path.c_str(), &out, nullptr), 0);
    std::vector<EventRecord> written = everyType();
    for (const EventRecord &ev : written) EXPECT_EQ(writeEventRecord(out, &ev, 1), 0);
    lexer_close(out);

    lexer_t *in = nullptr;
    time_t created = 0;
    ASSERT_EQ(openeventfile(path.c_str(), &in, &created, nullptr), 0);
    EXPECT_EQ(created, 1700000000);
    for (const EventRecord &want : written) {
        EventRecord got{};
        ASSERT_EQ(readEventRecord(in, &got), 0) << eventTypeName(want.type);
        EXPECT_EQ(fields(got), fields(want)) << eventTypeName(want.type);
        freeEventRecord(&got);
    }
    EventRecord end{};
    // After the last record the reader returns 34 instead of another event.
    EXPECT_EQ(readEventRecord(in, &end), 34);
    lexer_close(in);
}

TEST_F(EventFiles, HeaderIsWrittenOnceAndUnknownTypesAreRefused) {
    zor_clock_set(42);
    // The second round opens the same file again. It appends its record under the one header and
    // raises the count to n=2 instead of writing a second header.
    for (int round = 0; round < 2; round++) {
        lexer_t *lx = nullptr;
        ASSERT_EQ(createEventFile(path.c_str(), &lx, nullptr), 0);
        EventRecord ev{};
        ev.type = EVENT_LOG_CONTAINER_CLEAN;
        ev.version = 2;
        ev.time = 43;
        ev.ids.id = T("9");
        EXPECT_EQ(writeEventRecord(lx, &ev, 0), 0);
        ev.type = EVENT_LOG_NTYPES;
        // A type of EVENT_LOG_NTYPES is refused with 32, and nothing is written for it, as the
        // expected file shows.
        EXPECT_EQ(writeEventRecord(lx, &ev, 0), 32);
        lexer_close(lx);
    }
    // Each record carries its check, the header the count and its own check.
    EXPECT_EQ(StoreDir::read(path), "#3 42 n=2 h=833582a6" + std::string(36, ' ') +
                                        "\n6 2 43 \"9\" #35b60335\n6 2 43 \"9\" #35b60335\n");
    // Type 0 has an empty name, and anything outside the known range, including negatives, is
    // "UNKNOWN EVENT".
    EXPECT_EQ(eventTypeName(0), std::string(""));
    EXPECT_EQ(eventTypeName(17), std::string("UNKNOWN EVENT"));
    EXPECT_EQ(eventTypeName(-1), std::string("UNKNOWN EVENT"));
}

TEST_F(EventFiles, ReplaySkipsBadLinesAndAcceptsOlderStartEvents) {
    StoreDir::write(path,
                    "#2 100 " + std::string(50, ' ') +
                        "\n"
                        "0 2 101 \"1\"\n"
                        "17 2 101 \"1\"\n"
                        "x y z\n"
                        "1 2 102 \"1\" \"n\" \"a\" \"c\" \"h\" \"u\" \"cmd\" \"/\" \"\" 30\n"
                        "1 2 103 \"2\" \"n\" \"a\" \"c\" \"h\" \"u\" \"cmd\" \"/\" \"\" 30 18 1 "
                        "\"E=1\"\n"
                        "4 2 104 \"1\"\n"
                        "5 2 105 \"2\"\n");
    std::vector<std::string> seen;
    time_t statusTime = 0;
    EventReplay replay{"cm_recover",
                       "%s: container event file %s doesn't exist",
                       "%s: failed to open container event file %s",
                       "keep %s",
                       "remove %s",
                       [&](EventRecord *ev) {
                           seen.push_back(fields(*ev));
                           // Refusing the suspend event is logged with its line number, but replay
                           // still returns 0 and keeps going.
                           return ev->type == EVENT_LOG_CONTAINER_SUSPEND ? -1 : 0;
                       }};
    EXPECT_EQ(replayEventFile(containerStore, &statusTime, replay), 0);
    EXPECT_EQ(statusTime, 100);  // no status file: the event file's time
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "1/2/102:1|n|a|c|h|u|cmd|/||30|0|0|0|");
    // The second start event has umask and env but no options, so options read as 0. The first has
    // none of the three, and its umask, numEnv and options all read as 0.
    EXPECT_EQ(seen[1], "1/2/103:2|n|a|c|h|u|cmd|/||30|18|1|0|E=1|");
    EXPECT_EQ(seen[2], "5/2/105:2|");
    std::string log = dir.log();
    for (const std::string &line :
         {"failed to read event at line 2 of file " + path + ", Unknown event, ignore it",
          "failed to read event at line 3 of file " + path + ", Unknown event, ignore it",
          "failed to read event at line 4 of file " + path + ", Incorrect file format, ignore it",
          "failed to read event at line 7 of file " + path + ", Incorrect file format, ignore it",
          std::string("old event file, cannot recovery umask and env"),
          std::string("old event file, cannot recover container options"),
          "cm_recover: failed to replay event EVENT_LOG_CONTAINER_SUSPEND at line 8 of file " +
              path})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_TRUE(fs::exists(path));  // a replayed file stays for later events
}

TEST_F(EventFiles, AFileOlderThanTheStatusFileIsRetiredUnread) {
    // A file created at 99 against a status time of 100 is never replayed. With keepEventFile it
    // moves to the history directory, named after the clock time (event.100); without it, it is
    // removed.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "removed");
        dir.record().keepEventFile = keep;
        zor_clock_set(100);
        StoreDir::write(path, "#2 99 \n6 2 99 \"1\"\n");
        int applied = 0;
        time_t statusTime = 100;
        EventReplay replay{"cm_recover",
                           "missing %s",
                           "open %s %s",
                           "%s: stale %s (%d) %s (%d), moved to %s",
                           "%s: stale %s, removed",
                           [&](EventRecord *) { return ++applied, 0; }};
        EXPECT_EQ(replayEventFile(containerStore, &statusTime, replay), 0);
        EXPECT_EQ(applied, 0);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(fs::exists(std::string(containerStore.histPath) + "/event.100"), keep);
        EXPECT_NE(dir.log().find(keep ? "cm_recover: stale " + path + " (99)" : "removed"),
                  std::string::npos);
    }
}

TEST_F(EventFiles, RetirementsInOneSecondKeepEveryHistory) {
    zor_clock_set(300);
    const std::string hist = containerStore.histPath;
    for (const char *content : {"first", "second", "third"}) {
        StoreDir::write(path, content);
        // Retirements in the same second do not overwrite each other. The second and third get
        // ".1" and ".2" after event.300.
        ASSERT_EQ(mkhistevent(hist.c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(StoreDir::read(hist + "/event.300"), "first");
    EXPECT_EQ(StoreDir::read(hist + "/event.300.1"), "second");
    EXPECT_EQ(StoreDir::read(hist + "/event.300.2"), "third");
    EXPECT_EQ(mkhistevent(hist.c_str(), path.c_str()), 0);  // no event file: nothing to do

    fs::remove_all(hist);
    // With the history path a regular file, the move fails with 35, and a null history path gives
    // 1.
    StoreDir::write(hist, "not a directory");
    StoreDir::write(path, "x");
    EXPECT_EQ(mkhistevent(hist.c_str(), path.c_str()), 35);
    EXPECT_EQ(mkhistevent(nullptr, path.c_str()), 1);

    // A snapshot whose history move fails removes the event file.
    dir.record().keepEventFile = 1;
    // With keepEventFile set, a failed move to history still removes the event file and logs the
    // failed switch.
    retireEventFile(containerStore);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(
        dir.log().find("failed to switch current event " + path + " to history directory " + hist),
        std::string::npos);
}

}  // namespace
