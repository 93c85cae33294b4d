// The parameter load: each key's default, check and message, read from a real
// tav.conf into a fresh daemon record; the log is the daemon's own file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/qm_conf.h"
#include "shared/channel/channel.h"
#include "shared/libxdr/zor_opcodes.h"
#include "tests/shared/log_capture.h"
#include "tests/support/channel_support.h"
#include "tests/support/loopback_channel.h"
#include "zorkd/frame/params.h"
#include "zorkd/frame/zkd.h"

namespace {

using Conf = std::vector<std::pair<std::string, std::string>>;

// result is what initparams returned in the child, and log is every zorkd.log.* file in the
// scratch directory, concatenated.
struct Loaded {
    int result = 0;
    int value = 0;  // what `get` read after the load
    std::string log;
};

// Loads `conf` on top of the keys every start needs (a later pair replaces
// an earlier one; a value of "-" removes the key) in a forked child, since
// the base configuration is read once per process.
Loaded load(
    const Conf &conf, int check = 0, const std::function<int()> &get = [] { return 0; }) {
    // One scratch directory serves as the work, log, library and conf directory. tav.conf and the
    // daemon log therefore both land where the parent can read them.
    ScratchDir dir;
    // These are the keys every load starts from; a case only adds to, replaces or removes them.
    Conf all = {{"TAV_MASTER_LIST", "localhost"}, {"TAV_KD_PORT", "7870"},
                {"TAV_RXM_PORT", "7871"},         {"TAV_WORKDIR", dir.path()},
                {"TAV_LOGDIR", dir.path()},       {"TAV_LIBDIR", dir.path()},
                {"TAV_LOG_MASK", "LOG_DEBUG"},    {"TAV_CONFDIR", dir.path()},
                {"TAV_SERVERDIR", ZOR_SOURCE_DIR}};
    for (const auto &kv : conf) {
        // Removing every earlier pair with the same key before appending keeps at most one line
        // per key. For example, {"TAV_MASTER_LIST", "-"} drops the key entirely, and
        // {"TAV_KD_PORT", "0"} replaces 7870.
        std::erase_if(all, [&](const auto &old) { return old.first == kv.first; });
        if (kv.second != "-") all.push_back(kv);
    }
    std::string text;
    for (const auto &[key, value] : all) text += key + "=" + value + "\n";
    dir.write("tav.conf", text);

    int fds[2];
    // The pipe carries two ints back from the child: the load's result and what get read. Its
    // globals die with the child.
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The base configuration is read as the daemon reads it.
        setGetConfFromLdm_(0);
        setTavDaemon_();
        // calloc zeroes the whole record, so any field initparams does not set reads back as 0.
        // That is why several cases expect 0.
        zkd = static_cast<ZorkdRecord *>(calloc(1, sizeof(ZorkdRecord)));
        // checkConfiguration decides whether the echo lines are written; see
        // EchoLinesShowOnlyUnderTheConfigurationCheck.
        zkdProcess.checkConfiguration = check;
        int out[2] = {initparams(dir.path().c_str()), 0};
        // get runs after initparams in the same child, so it sees the globals exactly as the load
        // left them.
        out[1] = get();
        zor_closelog();
        // _exit skips atexit handlers and stdio flushing. The exit status is 0 only if both ints
        // reached the pipe.
        _exit(write(fds[1], out, sizeof out) == sizeof out ? 0 : 1);
    }
    close(fds[1]);
    Loaded out;
    // got starts at {-2, 0}. If the child dies before writing, the result is -2, which differs
    // from both 0 and the -1 of a failed load.
    int got[2] = {-2, 0};
    EXPECT_EQ(read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    close(fds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    // A crashed child, or a short write to the pipe, fails here, separately from the value checks.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    out.result = got[0];
    out.value = got[1];
    // rfind with position 0 is a prefix test, so every file whose name begins with "zorkd.log." is
    // appended, in directory order.
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind("zorkd.log.", 0) == 0)
            out.log += readFile(entry.path().string());
    return out;
}

TEST(KernelParameters, EachKeyTakesItsValueOrItsDefaultWithItsMessage) {
    using Get = std::function<int()>;
    struct Case {
        Conf conf;
        Get get;
        int expected;
        const char *logged;  // or null
    };
    // Each getter runs in the child after the load, reading the globals the daemon record and
    // initparams set there.
    const Get snapshot = [] { return zkd->snapshotInterval; };
    const Get rxmTimeout = [] { return zkd->rxmConnTimeout; };
    const Get preference = [] { return zkd->maxPreferenceLevel; };
    const Get discipline = [] { return zkd->disciplineTimeout; };
    const Get containerId = [] { return zkd->maxContainerId; };
    const Get chunk = [] { return zkd->maxChunkSize; };
    const Get dataOn = [] { return zkd->dataEnable; };
    const Get maxConn = [] { return ChanMaxConn; };
    // The expected values show each key's rules. The snapshot interval is taken in hours (2 gives
    // 7200), and 9999999 ends at 2147483647, INT_MAX. The RXM timeout is 1 to 5 seconds, stored in
    // ms (5 gives 5000). TAV_MAX_CONN spans 1024 to 60000, else 15360. The preference level is
    // read only when TAV_ENABLE_RG_PREFERENCE is Y or y; otherwise it stays 0. TAV_DATA_ENABLE is
    // turned off by N or n, while "no" is ignored. TAV_KEEP_EVENTFILE takes y but not "yes". Any
    // TAV_DISABLE_AUTOSTART value containing tavsc, even "mytavscx", clears startTavsc.
    const Case cases[] = {
        {{{"TAV_SNAPSHOT_INTERVAL", "2"}}, snapshot, 7200, nullptr},
        {{{"TAV_SNAPSHOT_INTERVAL", "0"}}, snapshot, 0, nullptr},
        {{{"TAV_SNAPSHOT_INTERVAL", "-1"}},
         snapshot,
         3600,
         "initparams: TAV_SNAPSHOT_INTERVAL (-1) is negative value, using default value 3600"},
        {{}, snapshot, 3600, nullptr},
        {{{"TAV_SNAPSHOT_INTERVAL", "9999999"}}, snapshot, 2147483647, nullptr},
        {{{"TAV_ENABLE_SUPPORT_IPV6", "yes"}},
         [] { return zkd->ipv6; },
         1,
         "initparams: IPv6 support is enabled (TAV_ENABLE_SUPPORT_IPV6)"},
        {{{"TAV_ENABLE_SUPPORT_IPV6", "no"}},
         [] { return zkd->ipv6; },
         0,
         "initparams: IPv6 support is disabled (default)"},
        {{{"TAV_RESOURCE_UPDATE_INTERVAL", "0"}},
         [] { return zkd->resourceUpdateInterval; },
         60,
         "initparams: invalid 0 TAV_RESOURCE_UPDATE_INTERVAL specified, reset to 60 seconds"},
        {{{"TAV_MAX_CONN", "1024"}}, maxConn, 1024, nullptr},
        {{{"TAV_MAX_CONN", "60000"}}, maxConn, 60000, nullptr},
        {{{"TAV_MAX_CONN", "1023"}},
         maxConn,
         15360,
         "initparams: TAV_MAX_CONN is invalid (1023), correct range is between 1024 and 60000, "
         "using default value 15360.  Check setting in tav.conf"},
        {{{"TAV_MAX_CONN", "60001"}}, maxConn, 15360, "TAV_MAX_CONN is invalid (60001)"},
        {{{"TAV_RXM_CONN_TIMEOUT", "1"}}, rxmTimeout, 1000, nullptr},
        {{{"TAV_RXM_CONN_TIMEOUT", "5"}}, rxmTimeout, 5000, nullptr},
        {{{"TAV_RXM_CONN_TIMEOUT", "0"}},
         rxmTimeout,
         5000,
         "initparams: TAV_RXM_CONN_TIMEOUT (0) is unsupported value, using default value 5"},
        {{{"TAV_RXM_CONN_TIMEOUT", "6"}}, rxmTimeout, 5000, "TAV_RXM_CONN_TIMEOUT (6)"},
        {{{"TAV_RXM_CONN_TIMEOUT", "3000000"}}, rxmTimeout, 5000, "TAV_RXM_CONN_TIMEOUT (3000000)"},
        {{{"TAV_ENABLE_RG_PREFERENCE", "Y"}, {"TAV_MAX_PREFERENCE_LEVEL", "100"}},
         preference,
         4,
         "initparams: TAV_MAX_PREFERENCE_LEVEL (100) is not in the valid range of [0,99], using "
         "default value 4"},
        {{{"TAV_ENABLE_RG_PREFERENCE", "y"}, {"TAV_MAX_PREFERENCE_LEVEL", "7"}},
         preference,
         7,
         nullptr},
        {{{"TAV_ENABLE_RG_PREFERENCE", "Y"}}, preference, 4, nullptr},
        {{{"TAV_MAX_PREFERENCE_LEVEL", "7"}}, preference, 0, nullptr},
        {{{"TAV_DISCIPLINE_TIMEOUT", "30s"}},
         discipline,
         120,
         "initparams: Invalid value (30s) for TAV_DISCIPLINE_TIMEOUT; using default (120s)"},
        {{{"TAV_DISCIPLINE_TIMEOUT", ""}}, discipline, 120, "Invalid value () for TAV_DISCIPLINE"},
        {{{"TAV_DISCIPLINE_TIMEOUT", "-5"}}, discipline, 120, "Invalid value (-5)"},
        {{{"TAV_DISCIPLINE_TIMEOUT", "99999999999"}}, discipline, 120, "Invalid value (9999"},
        {{{"TAV_DISCIPLINE_TIMEOUT", "45"}}, discipline, 45, nullptr},
        {{{"TAV_DATA_ENABLE", "no"}},
         dataOn,
         1,
         "initparams: Ignoring invalid value (no) for TAV_DATA_ENABLE"},
        {{{"TAV_DATA_ENABLE", "N"}}, dataOn, 0, "initparams: TAV data stream is disabled"},
        {{}, dataOn, 1, "initparams: TAV data stream is enabled (default)"},
        {{{"TAV_DATA_MAXSIZE", "0"}},
         [] { return zkd->dataMaxSize; },
         10,
         "initparams: TAV_DATA_MAXSIZE must be a positive value; using default (10MB)"},
        {{{"TAV_DATA_ENABLE", "n"}, {"TAV_DATA_MAXSIZE", "50"}},
         [] { return zkd->dataMaxSize; },
         10,
         "initparams: TAV data stream is disabled; ignoring TAV_DATA_MAXSIZE"},
        {{{"TAV_DISABLE_AUTOSTART", "rxm,tavsc"}}, [] { return zkd->startTavsc; }, 0, nullptr},
        {{{"TAV_DISABLE_AUTOSTART", "mytavscx"}}, [] { return zkd->startTavsc; }, 0, nullptr},
        {{{"TAV_DISABLE_AUTOSTART", "rxm"}}, [] { return zkd->startTavsc; }, 1, nullptr},
        {{{"TAV_MAX_CONTAINER_ID", "0"}},
         containerId,
         1000000,
         "initparams: TAV_MAX_CONTAINER_ID (0) is not a positive value, using default value "
         "1000000"},
        {{{"TAV_MAX_CONTAINER_ID", "-3"}},
         containerId,
         1000000,
         "initparams: TAV_MAX_CONTAINER_ID (-3) is negative value, using default value 1000000"},
        {{{"TAV_MAX_CONTAINER_ID", "500"}}, containerId, 500, nullptr},
        {{{"TAV_MAX_CHUNK_SIZE", "0"}},
         chunk,
         100,
         "initparams: TAV_MAX_CHUNK_SIZE (0) is not a positive value, using default value 100"},
        {{{"TAV_MAX_CHUNK_SIZE", "-2"}}, chunk, 100, "TAV_MAX_CHUNK_SIZE (-2)"},
        {{{"TAV_MAX_CHUNK_SIZE", "7"}}, chunk, 7, nullptr},
        {{{"TAV_SYSTEM_TIMER", "0"}},
         [] { return zkd->systemTimer; },
         1000,
         "initparams: TAV_SYSTEM_TIMER (0) is negative value, using default value 1000"},
        {{},
         [] { return zkd->systemTimer; },
         1000,
         "initparams: TAV_SYSTEM_TIMER not defined; using default (1000ms)"},
        {{{"TAV_DISTRIBUTION_INTERVAL", "-1"}},
         [] { return zkd->distributionInterval; },
         0,
         "TAV_DISTRIBUTION_INTERVAL (-1) is negative value, using default value 0"},
        {{{"TAV_CONTAINER_CLEANPERIOD", "-1"}},
         [] { return zkd->containerCleanPeriod; },
         300,
         "TAV_CONTAINER_CLEANPERIOD (-1) is negative value, using default value 300"},
        {{{"TAV_TIME_KD", "-3"}}, [] { return zkd->timingLevel; }, 0, nullptr},
        {{{"TAV_KD_DEBUG", "-1"}},
         [] { return zkd->debug; },
         0,
         "initparams: TAV_KD_DEBUG (-1) is negative value, ignore it"},
        {{{"TAV_PERF_LOG_INTERVAL", "-1"}},
         [] { return zkd->perfLogInterval; },
         0,
         "initparams: invalid -1 TAV_PERF_LOG_INTERVAL specified, reset to 0 seconds"},
        {{{"TAV_KEEP_EVENTFILE", "y"}}, [] { return zkd->keepEventFile; }, 1, nullptr},
        {{{"TAV_KEEP_EVENTFILE", "yes"}}, [] { return zkd->keepEventFile; }, 0, nullptr},
        {{{"TAV_DUP_SELF", ""}}, [] { return zkd->dupSelf; }, 1, nullptr},
        {{{"TAV_ADJUST_SHARE_TO_WORKLOAD", "Y"}},
         [] { return zkd->dynamicPlan; },
         1,
         "initparams: TAV_ADJUST_SHARE_TO_WORKLOAD is configured in tav.conf"},
        {{{"TAV_SIMPLIFIED_WEM", "Y"}},
         [] { return zkd->simplifiedWem; },
         1,
         "initparams: ZORKD is running in simplified workload execution mode."},
        {{}, [] { return zkd->simplifiedWem; }, 0, "running in advanced workload execution mode."},
        {{{"TAV_RXM_IGNORE_RUNAWAY_CONTAINER", "Y"}},
         [] { return paramCopies.rxmconfig; },
         1,
         nullptr},
        {{{"TAV_DISABLE_EXECPASSWD_SECURITY", "y"}},
         [] { return paramCopies.disablepasswdsecurity; },
         1,
         nullptr},
        {{{"TAV_ENABLE_BORROW_ONLY_CONSUMER", "Y"}},
         [] { return paramCopies.enableBorrowOnlyConsumer; },
         1,
         nullptr},
        {{{"TAV_TRANSPORT_SECURITY", "SSL"}, {"TAV_KD_TS_PORT", "7872"}},
         [] { return zkd->tsPort; },
         7872,
         nullptr},
        {{}, [] { return zkd->passwordCipher; }, 1, nullptr},
    };
    // Every case gets its own child and its own tav.conf, so no value leaks from one case into the
    // next. name lists the case's pairs for failure messages.
    for (const Case &c : cases) {
        std::string name;
        for (const auto &[key, value] : c.conf) name += key + "=" + value + " ";
        Loaded l = load(c.conf, 0, c.get);
        // ASSERT stops at the first failed load, since the value read after it would mean nothing.
        ASSERT_EQ(l.result, 0) << name << l.log;
        EXPECT_EQ(l.value, c.expected) << name;
        // A null logged means the case checks the value only. Otherwise the text must appear
        // somewhere in the log, not necessarily as a whole line.
        if (c.logged) {
            EXPECT_NE(l.log.find(c.logged), std::string::npos) << name << "\n" << l.log;
        }
    }
}

TEST(KernelParameters, FatalKeysFailTheLoad) {
    // Each case pairs conf changes with a log fragment that must appear while the load returns -1.
    const std::pair<Conf, const char *> cases[] = {
        {{{"TAV_MASTER_LIST", "-"}},
         "initparams: TAV_MASTER_LIST is not defined or defined as blank string"},
        {{{"TAV_MASTER_LIST", ""}}, "TAV_MASTER_LIST is not defined or defined as blank string"},
        {{{"TAV_WORKDIR", "-"}}, "initparams: TAV_WORKDIR is not defined; unable to proceed"},
        {{{"TAV_LIBDIR", "-"}}, "initparams: Error: TAV_LIBDIR not defined; unable to proceed"},
        {{{"TAV_TRANSPORT_SECURITY", "ssl"}},
         "initparams: unrecognized value <ssl> for TAV_TRANSPORT_SECURITY"},
        {{{"TAV_TRANSPORT_SECURITY", "SSL"}, {"TAV_KD_TS_PORT", "70000"}}, "TAV_KD_TS_PORT"},
        {{{"TAV_TRANSPORT_SECURITY", "SSL"},
          {"TAV_KD_TS_PORT", "7872"},
          {"TAV_DEFAULT_TS_PARAMS", "SSL[NOSUCHKEY=1]"}},
         "initparams: TAV_DEFAULT_TS_PARAMS is invalid"},
        {{{"TAV_KD_PORT", "0"}}, "TAV_KD_PORT"},
        {{{"TAV_RXM_PORT", "65536"}}, "TAV_RXM_PORT"},
        // Checked before the daemon log is open: only the result shows here.
        {{{"TAV_CONFDIR", "/nonexistent/conf"}}, ""},
    };
    for (const auto &[conf, line] : cases) {
        Loaded l = load(conf);
        EXPECT_EQ(l.result, -1) << line;
        // find("") returns 0 on any string, so the TAV_CONFDIR case checks only the result.
        EXPECT_NE(l.log.find(line), std::string::npos) << line << "\n" << l.log;
    }
}

TEST(KernelParameters, EchoLinesShowOnlyUnderTheConfigurationCheck) {
    // The same five keys are loaded twice. Four of them produce echoes, and a TAV_MAX_CONTAINER_ID
    // of 0 produces a warning either way.
    const Conf conf = {{"TAV_SNAPSHOT_INTERVAL", "2"},
                       {"TAV_KEEP_EVENTFILE", "Y"},
                       {"TAV_DISABLE_AUTOSTART", "tavsc"},
                       {"TAV_DISCIPLINE_TIMEOUT", "45"},
                       {"TAV_MAX_CONTAINER_ID", "0"}};
    const char *echoes[] = {
        "initparams: Snapshot interval: every 7200 seconds (TAV_SNAPSHOT_INTERVAL)",
        "initparams: Event files will be kept (TAV_KEEP_EVENTFILE)",
        "initparams: TAV service controller is disabled (TAV_DISABLE_AUTOSTART)",
        "initparams: Discipline timeout: 45s (TAV_DISCIPLINE_TIMEOUT)",
        "initparams: ZORKD port: 7870 (TAV_KD_PORT)",
        "initparams: Hosts in TAV_MASTER_LIST validated successfully",
        "initparams: TAV_SEC_PLUGIN: (undefined)",
    };
    Loaded quiet = load(conf, 0);
    // The only difference between the two loads is checkConfiguration: 0, then 1.
    Loaded checked = load(conf, 1);
    ASSERT_EQ(quiet.result, 0);
    ASSERT_EQ(checked.result, 0);
    for (const char *echo : echoes) {
        // Every echo must be absent from the quiet log and present in the checked log, including
        // those for keys left at their base values, such as the ZORKD port.
        EXPECT_EQ(quiet.log.find(echo), std::string::npos) << echo;
        EXPECT_NE(checked.log.find(echo), std::string::npos) << echo << "\n" << checked.log;
    }
    // Warnings show either way.
    for (const Loaded *l : {&quiet, &checked})
        EXPECT_NE(l->log.find("TAV_MAX_CONTAINER_ID (0) is not a positive value"),
                  std::string::npos);
}

TEST(KernelParameters, UnresolvedMasterCandidatesAreLoggedAndDoNotStopTheStart) {
    // The embedded quotes make one value holding two host names: one that resolves and one under
    // the reserved .invalid domain, which cannot resolve.
    Loaded l = load({{"TAV_MASTER_LIST", "\"localhost no-such-host.invalid\""}});
    EXPECT_EQ(l.result, 0);
    EXPECT_NE(l.log.find("validateMasterHostList: Validating master candidate: localhost"),
              std::string::npos);
    EXPECT_NE(l.log.find("validateMasterHostList: Unable to resolve host no-such-host.invalid, "
                         "check TAV_MASTER_LIST setting in tav.conf"),
              std::string::npos)
        << l.log;
    // Only the unresolvable candidate is reported; localhost is validated without an error.
    EXPECT_EQ(l.log.find("Unable to resolve host localhost"), std::string::npos);
}

// get-conf has always counted each text with room for a terminator and a
// spare word, and sent that many bytes: the pairs, then zeros. "localhost"
// fills its room exactly, "7870" leaves a word of zeros.
TEST(KernelParameters, GetConfSendsThePairsThenItsZeroFill) {
    // The check runs inside the load's child after initparams, so get-conf answers from the
    // configuration just loaded. A non-zero return names the step that failed.
    const auto check = [] {
        LoopbackChannel loop;
        zor_msghdr request;
        zor_initheader(&request);
        request.opcode = ZOR_GET_CONF;
        // The request goes out on a loopback channel, which records what was sent instead of
        // writing to a peer.
        if (zorgetconf(loop.chan, nullptr, &request) != 0) return 1;
        const std::vector<std::string> sent = loop.messages();
        if (sent.size() != 1) return 2;
        std::string m = sent[0];
        const zor_msghdr h = decodeHeader(m.data());
        // The header's length must equal the bytes that follow it.
        if (h.opcode != ZOR_GET_CONF || h.length != static_cast<int>(m.size()) - ZOR_MSGHDR_SIZE)
            return 3;
        XDR xdrs;
        xdrmem_create(&xdrs, m.data() + ZOR_MSGHDR_SIZE, static_cast<u_int>(h.length),
                      XDR_DECODE);
        // room rounds strlen + 1 down to a multiple of four and adds 8. For "localhost": 9 + 1 =
        // 10, rounded to 8, plus 8 is 16, which equals XDR's 4-byte length plus 9 bytes padded to
        // 12. For "7870": 5 rounds to 4, plus 8 is 12, against XDR's 8, leaving 4 bytes of zeros.
        auto room = [](const char *s) { return ((static_cast<int>(strlen(s)) + 1) & ~3) + 8; };
        int count = 0;
        // counted starts at 4 for the leading pair count, which is an XDR int.
        int counted = 4;
        bool fills = false;
        bool ok = xdr_int(&xdrs, &count);
        for (int i = 0; ok && i < count; i++) {
            char *key = nullptr;
            char *value = nullptr;
            ok = xdr_string2(&xdrs, &key) && xdr_string2(&xdrs, &value);
            if (ok) {
                counted += room(key) + room(value);
                // The port value "7870" is present, so at least one pair leaves spare room and the
                // zero fill cannot be empty.
                fills = fills || strcmp(value, "7870") == 0;
            }
            free(key);
            free(value);
        }
        const int pairsEnd = static_cast<int>(xdr_getpos(&xdrs));
        xdr_destroy(&xdrs);
        if (!ok || count < 2 || !fills) return 4;
        // The counted total must match the length sent, and the pairs must end before it.
        // Otherwise there would be no fill to check.
        if (counted != h.length || pairsEnd >= h.length) return 5;
        // Every byte from the end of the pairs to the end of the body must be zero.
        for (int i = pairsEnd; i < h.length; i++)
            if (m[static_cast<size_t>(ZOR_MSGHDR_SIZE + i)] != 0) return 6;
        return 0;
    };
    // No extra keys are loaded; l.value carries the check's return code, where 0 means every step
    // passed.
    const Loaded l = load({}, 0, check);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.value, 0);
}

}  // namespace
