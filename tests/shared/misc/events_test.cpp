/*
 * Tests the event module: a live table of event definitions keyed by source and id, lookups
 * between severity names and values and between event names and ids, plug-ins loaded from a list,
 * and zor_logevent, which both writes a syslog line and delivers the event to loaded plug-ins.
 * SetUp fixes the clock and opens syslog. TearDown shuts the module down, clears suppressEventLog
 * and closes the log, so each test starts with no table and no plug-ins. Results are read from
 * SyslogCapture and from the files the event_file plug-in writes: one line per delivered event,
 * and "unload <name>" when the plug-in is released.
 */
#include "shared/misc/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/rt/clock.h"
#include "shared/misc/zor_log.h"
#include "tests/shared/log_capture.h"

using ::testing::ElementsAre;

namespace {

// EVENT_PLUGIN_DIR comes from the build. Plug-in paths are passed without the .so suffix, as the
// copies made by copyPlugin show, so kPlugin names event_file.so in that directory.
const std::string kPluginDir = EVENT_PLUGIN_DIR;
const std::string kPlugin = kPluginDir + "/event_file";

class EventTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fixed clock keeps the daemon log's repeat suppression predictable;
        // LogLevelFollowsTheSeverity advances it to get past that suppression.
        zor_clock_set(1700000000);
        // LOG_DEBUG lets every priority reach the capture, down to the level-7 mismatch notice.
        zor_openlog_syslog("eventtest", "LOG_DEBUG");
    }
    void TearDown() override {
        // Shutdown releases the plug-ins, which write their unload lines, and drops the table
        // before the log is closed.
        eventShutdown();
        // suppressEventLog is global and LogLevelFollowsTheSeverity sets it, so resetting it here
        // keeps a failed test from carrying it into the next one.
        suppressEventLog = 0;
        zor_closelog();
        zor_clock_release();
    }

    // A copy of the stand-in plug-in under another file name, so that it loads
    // as a library (and a plug-in name) of its own.
    void copyPlugin(const std::string &name) {
        // std::filesystem::copy_file throws if the target already exists, so each name can be
        // copied only once per test.
        std::filesystem::copy_file(kPluginDir + "/event_file.so", dir.file(name + ".so"));
    }

    // Each captured syslog message as "<priority> <text>", for example "6 information" for a
    // message sent at LOG_INFO.
    std::vector<std::string> levelsAndTexts() {
        std::vector<std::string> out;
        for (const SentSyslog &s : capture.sent()) {
            out.push_back(std::to_string(s.priority) + " " + s.text);
        }
        return out;
    }

    ScratchDir dir;
    SyslogCapture capture;
};

}  // namespace

TEST_F(EventTest, HostTableAnswersFromTheLiveTable) {
    // Returns 0 on success; loading the built-in table leaves the delivery threshold at
    // EVENT_SEV_WARNING.
    ASSERT_EQ(0, eventTableLoad("tav", EVENT_BUILTIN_COUNT, eventBuiltinTable, 0));
    EXPECT_EQ(EVENT_SEV_WARNING, eventGetThreshold());

    const char *text = nullptr;
    int value = -1;
    // Return codes: 4 for a severity out of range (5 and -1 fail, 4 is accepted), 2 for a null
    // output pointer, 0 on success.
    EXPECT_EQ(4, eventSeverityName(5, &text));
    EXPECT_EQ(4, eventSeverityName(-1, &text));
    EXPECT_EQ(2, eventSeverityName(1, nullptr));
    ASSERT_EQ(0, eventSeverityName(4, &text));
    EXPECT_STREQ("Information", text);
    // Name-to-value lookup is case sensitive: "Error" gives 2, but "error" fails with 5, as does a
    // null name.
    ASSERT_EQ(0, eventSeverityValue("Error", &value));
    EXPECT_EQ(2, value);
    EXPECT_EQ(5, eventSeverityValue("error", &value));
    EXPECT_EQ(5, eventSeverityValue(nullptr, &value));
    EXPECT_EQ(2, eventSeverityValue("Error", nullptr));

    const char *source = nullptr;
    int id = -1;
    // A name maps to its source and id. An unknown name gives 5, whereas lookups by source and id
    // give 3 when no row matches.
    ASSERT_EQ(0, eventIdOf("EVENT_SYS_SVC_UP", &source, &id));
    EXPECT_STREQ("tav_sc", source);
    EXPECT_EQ(8, id);
    EXPECT_EQ(5, eventIdOf("EVENT_SYS_NOPE", &source, &id));
    EXPECT_EQ(2, eventIdOf("EVENT_SYS_SVC_UP", nullptr, &id));
    ASSERT_EQ(0, eventNameOf("tav_sc", 10, &text));
    EXPECT_STREQ("EVENT_SYS_SVC_INST_UP", text);
    EXPECT_EQ(3, eventNameOf("tav_zorkd", 10, &text));  // events are known by source and id
    EXPECT_EQ(2, eventNameOf("tav_sc", 10, nullptr));

    ASSERT_EQ(0, eventGetDescription("tav_zorkd", 16, &text));
    EXPECT_STREQ("When allocated slots for a consumer is less than configured alert minimum.",
                 text);
    int severity = 0;
    ASSERT_EQ(0, eventGetSeverity("tav_rxm", 17, &severity));
    EXPECT_EQ(EVENT_SEV_ERROR, severity);
    EXPECT_EQ(3, eventGetSeverity("tav_rxm", 99, &severity));
    EXPECT_EQ(2, eventGetSeverity("tav_rxm", 17, nullptr));

    // A table with a null event name is refused with 2, and the refusal leaves the table loaded
    // earlier in place.
    const eventDef noName[] = {{"tav_x", 1, nullptr, 3, 1, "", 0}};
    EXPECT_EQ(2, eventTableLoad("tav", 1, noName, 0));
    EXPECT_EQ(12, eventFindName("EVENT_SYS_ZORKD_UP"));  // the live table is still there
}

TEST_F(EventTest, LoadsEveryEntryOfTheListAndDelivers) {
    copyPlugin("a");
    copyPlugin("b");
    std::string fileA = dir.file("events.a"), fileB = dir.file("events.b");
    // The list is a run of name[argument] entries. Each name is a library in the directory, and
    // the bracketed text is handed to it, here the file that copy writes to.
    std::string list = "a[" + fileA + "]b[" + fileB + "]";
    // eventinit returns the number of plug-ins loaded. "LOG_INFO" sets the threshold to
    // Information, so a severity-4 event is delivered.
    ASSERT_EQ(2, eventinit(dir.path().c_str(), list.c_str(), "LOG_INFO"));

    zor_logevent("tav_zorkd", 4, "Host <%s> has become unavailable in cluster <%s>", "h1", "c1");
    EXPECT_THAT(levelsAndTexts(),
                ElementsAre("6 Host <h1> has become unavailable in cluster <c1>"));
    // A delivered line holds the source, the id, the event name, the severity name, the value
    // count and the values; the formatted message counts as one value.
    const std::string line =
        "tav_zorkd 4 EVENT_SYS_HOST_UNAVAIL Information 1: Host <h1> has become unavailable in "
        "cluster <c1>";
    EXPECT_THAT(readLines(fileA), ElementsAre(line));
    EXPECT_THAT(readLines(fileB), ElementsAre(line));

    // Shutdown unloads each plug-in, which appends "unload a", and drops the table, so eventFind
    // then returns -1.
    eventShutdown();
    EXPECT_THAT(readLines(fileA), ElementsAre(line, "unload a"));
    EXPECT_EQ(-1, eventFind("tav_zorkd", 4));
}

TEST_F(EventTest, NamesKeepTheirSpaces) {
    // The library is copied as " c.so", so the name loads with its leading space kept, and the
    // unload line shows both spaces.
    copyPlugin(" c");
    std::string file = dir.file("events.c");
    std::string list = " c[" + file + "]";
    ASSERT_EQ(1, eventinit(dir.path().c_str(), list.c_str(), nullptr));
    eventShutdown();
    EXPECT_THAT(readLines(file), ElementsAre("unload  c"));

    list = "c[" + file + "]";  // no library of that name
    // A list name with no matching library makes eventinit return -3.
    EXPECT_EQ(-3, eventinit(dir.path().c_str(), list.c_str(), nullptr));
}

TEST_F(EventTest, ThresholdAndEnabledFilterDeliveryNotLogging) {
    std::string file = dir.file("events");
    std::string list = "event_file[" + file + "]";
    // With a null level the threshold stays at Warning: events of Warning or Error severity are
    // delivered, but Information (4) is not.
    ASSERT_EQ(1, eventinit(kPluginDir.c_str(), list.c_str(), nullptr));
    zor_logevent("tav_zorkd", 4, "information");  // severity 4 above threshold 3
    zor_logevent("tav_zorkd", 0, "warning");
    // Disabling an event stops only its delivery. It is still logged at its severity's priority,
    // as "4 disabled" shows.
    ASSERT_EQ(0, eventSetEnabled("tav_zorkd", 1, 0));
    zor_logevent("tav_zorkd", 1, "disabled");
    zor_logevent("tav_sc", 7, "error");
    EXPECT_THAT(levelsAndTexts(),
                ElementsAre("6 information", "4 warning", "4 disabled", "3 error"));
    EXPECT_THAT(readLines(file), ElementsAre("tav_zorkd 0 EVENT_SYS_CLS_OK_HOST Warning 1: warning",
                                             "tav_sc 7 EVENT_SYS_SVC_DOWN Error 1: error"));
}

TEST_F(EventTest, RefusedPlugins) {
    std::string kept = dir.file("kept"), refused = dir.file("refused");
    // Each refusal has its own code: a null path, a library that fails to open, one without the
    // entry point, and one whose init refuses an empty argument.
    EXPECT_EQ(EVENT_LOAD_BADARG, eventPluginLoad(nullptr, kept.c_str()));
    EXPECT_EQ(EVENT_LOAD_DLOPEN, eventPluginLoad(dir.file("absent").c_str(), kept.c_str()));
    std::string noEntry = std::string(EVENT_NOENTRY_DIR) + "/event_noentry";
    EXPECT_EQ(EVENT_LOAD_NOENTRY, eventPluginLoad(noEntry.c_str(), kept.c_str()));
    EXPECT_EQ(EVENT_LOAD_INITFAIL, eventPluginLoad(kPlugin.c_str(), ""));

    // A second plug-in of a name already loaded is released and closed.
    copyPlugin("event_file");
    ASSERT_EQ(0, eventTableLoad("tav", EVENT_BUILTIN_COUNT, eventBuiltinTable, 0));
    ASSERT_EQ(EVENT_LOAD_OK, eventPluginLoad(kPlugin.c_str(), kept.c_str()));
    // The copy carries the plug-in name already loaded, so it is released (writing its unload line
    // to its own file) and closed, while the first one keeps receiving events.
    EXPECT_EQ(EVENT_LOAD_DUPLICATE,
              eventPluginLoad(dir.file("event_file").c_str(), refused.c_str()));
    EXPECT_THAT(readLines(refused), ElementsAre("unload event_file"));
    zor_logevent("tav_sc", 9, "still delivered");
    EXPECT_THAT(readLines(kept),
                ElementsAre("tav_sc 9 EVENT_SYS_SVC_INST_DOWN Error 1: still delivered"));
    EXPECT_THAT(readLines(refused), ElementsAre("unload event_file"));

    eventShutdown();
    // A missing library anywhere in the list makes eventinit return -3.
    std::string list = "absent[x]event_file[]";
    EXPECT_EQ(-3, eventinit(kPluginDir.c_str(), list.c_str(), nullptr));
    eventShutdown();
    EXPECT_EQ(0, eventinit(kPluginDir.c_str(), nullptr, nullptr));
    EXPECT_EQ(-1, eventFind("tav_zorkd", 4));  // without a list not even the table is loaded
}

TEST_F(EventTest, AtMostThirtyTwoValuesAreDelivered) {
    std::string file = dir.file("events");
    std::string list = "event_file[" + file + "]";
    // "LOG_ERR" maps to the Error threshold, so tav_sc 19, of Error severity, is still delivered.
    ASSERT_EQ(1, eventinit(kPluginDir.c_str(), list.c_str(), "LOG_ERR"));
    EXPECT_EQ(EVENT_SEV_ERROR, eventGetThreshold());
    // Integers cast to pointers, so the plug-in's output shows which values arrived.
    auto v = [](uintptr_t n) { return reinterpret_cast<void *>(n); };
    // Forty values are passed and the call succeeds, but the delivered line holds only the first
    // 32, 0 to 31.
    EXPECT_EQ(
        0, eventEmit("tav_sc", 19, 40, v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), v(9),
                     v(10), v(11), v(12), v(13), v(14), v(15), v(16), v(17), v(18), v(19), v(20),
                     v(21), v(22), v(23), v(24), v(25), v(26), v(27), v(28), v(29), v(30), v(31),
                     v(32), v(33), v(34), v(35), v(36), v(37), v(38), v(39)));
    EXPECT_EQ(0, eventEmit("tav_sc", 19, 0));
    // An id with no row returns 3 and delivers nothing.
    EXPECT_EQ(3, eventEmit("tav_sc", 99, 0));
    std::string values;
    // appended: " " + std::to_string(i) draws a false -Wrestrict from g++ 12 when optimising
    for (int i = 0; i < 32; i++) values.append(" ").append(std::to_string(i));
    EXPECT_THAT(readLines(file), ElementsAre("tav_sc 19 EVENT_SYS_SVC_FROZEN Error 32:" + values,
                                             "tav_sc 19 EVENT_SYS_SVC_FROZEN Error 0:"));
}

TEST_F(EventTest, LogLevelFollowsTheSeverity) {
    zor_logevent("tav_zorkd", 11, "no table yet");  // a missing row counts as severity 0
    ASSERT_EQ(0, eventTableLoad("tav", EVENT_BUILTIN_COUNT, eventBuiltinTable, 0));
    // The live severity decides the level: Critical gives priority 2.
    ASSERT_EQ(0, eventSetSeverity("tav_zorkd", 11, EVENT_SEV_CRITICAL));
    zor_logevent("tav_zorkd", 11, "live severity");
    // While suppressEventLog is set, the level comes from the built-in row rather than the live
    // severity, so this logs at 6. An event with no built-in row logs the level-7 mismatch notice,
    // then its text at 4.
    suppressEventLog = 1;
    zor_logevent("tav_zorkd", 11, "built-in severity");
    zor_logevent("tav_other", 1, "no built-in row");
    suppressEventLog = 0;
    zor_clock_advance(600);  // past the daemon log's repeat suppression
    // Severity 7 has no matching log level, so a level-7 notice precedes the message, which is
    // sent at 4; its %% prints as one percent sign.
    ASSERT_EQ(0, eventSetSeverity("tav_zorkd", 11, 7));
    zor_logevent("tav_zorkd", 11, "no such severity %d%%", 7);
    EXPECT_THAT(
        levelsAndTexts(),
        ElementsAre("4 no table yet", "2 live severity", "6 built-in severity",
                    "7 Can't find consistent log level with event level", "4 no built-in row",
                    "7 Can't find consistent log level with event level", "4 no such severity 7%"));
}
