/*
 * Times each request and main-loop step and keeps per-id sums of elapsed, file-I/O and
 * channel-open time in `sumlog`. perfOpBegin resets one shared probe and starts its clock. Any
 * number of perfIoBegin/perfIoEnd and perfChanOpenBegin/perfChanOpenEnd pairs inside the operation
 * add their spans to that probe. perfOpEnd folds the probe into the id's sum. Because there is
 * only one probe, operations cannot nest: a perfOpBegin inside another operation restarts the
 * probe. printPerf logs every id that has a sample and then zeroes all sums.
 */
#include "zorkd/frame/perf.h"

#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

#include "shared/misc/zor_log.h"

// Indexed by request or step id; a `count` of 0 marks a sum whose max and min are not yet set.
PerfSum sumlog[PERF_NIDS];

namespace {

// clang-format off
// Opcodes 0 to 128, in order.
const char *const lowNames[] = {
    "ZOR_UNAME", "ZOR_UNAME_REPLY", "ZOR_CONSUMER_TREE", "ZOR_CONSUMER_TREE_REPLY",
    "ZOR_CLIENT_REGISTER", "ZOR_CLIENT_REGISTER_ACK", "ZOR_CLIENT_UNREGISTER",
    "ZOR_CLIENT_UNREGISTER_ACK", "ZOR_ALLOC_REQ", "ZOR_ALLOC_REQ_ACK", "ZOR_ALLOC_FREE",
    "ZOR_ALLOC_FREE_ACK", "ZOR_CLIENT_INFO", "ZOR_CLIENT_INFO_REPLY", "ZOR_START_CONTAINER",
    "ZOR_START_CONTAINER_ACK", "ZOR_SIGNAL_CONTAINER", "ZOR_SIGNAL_CONTAINER_ACK",
    "ZOR_CONTAINER_INFO", "ZOR_CONTAINER_INFO_ACK", "ZOR_CONTAINER_STATUS_UPDATE",
    "ZOR_CONTAINER_STATUS_UPDATE_ACK", "ZOR_HALT", "ZOR_HALT_ACK", "ZOR_REBOOT", "ZOR_REBOOT_ACK",
    "ZOR_ALLOC_RECLAIM", "ZOR_ALLOC_REPLY", "RXM_STARTUP_REQ", "RXM_STARTUP_ACK",
    "RXM_CONTAINER_SETUP", "RXM_CONTAINER_SETUP_ACK", "RXM_SYSLOG", "RXM_SYN_REQ", "RXM_SYN_ACK",
    "ZOR_HOST_INFO", "ZOR_HOST_INFO_REPLY", "ZOR_MASTER_LIST", "ZOR_MASTER_LIST_REPLY",
    "ZOR_HOST_TYPES", "ZOR_HOST_TYPES_REPLY", "ZOR_HOST_SUMMARY", "ZOR_HOST_SUMMARY_REPLY",
    "ZOR_CTRL_HOST", "ZOR_CTRL_HOST_ACK", "ZOR_REALLOC_REQ", "ZOR_REALLOC_REQ_REPLY",
    "ZOR_RELEASE_REQ", "ZOR_RELEASE_REQ_REPLY", "ZOR_CLIENT_LOCATE", "ZOR_CLIENT_LOCATE_REPLY",
    "ZOR_CONTAINER_STATE_CHG", "ZOR_HOST_STATE_CHANGE", "ZOR_CONSUMER_ADD", "ZOR_CONSUMER_ADD_ACK",
    "ZOR_CONSUMER_DEL", "ZOR_CONSUMER_DEL_ACK", "ZOR_CONSUMER_SET", "ZOR_CONSUMER_SET_ACK",
    "ZOR_WHITELIST", "ZOR_WHITELIST_ACK", "ZOR_VERIFY_RESREQ", "ZOR_VERIFY_RESREQ_ACK",
    "ZOR_VERIFY_CONSUMER_PATH", "ZOR_VERIFY_CONSUMER_PATH_ACK", "ZOR_CLIENT_REMOVE",
    "ZOR_CLIENT_REMOVE_ACK", "ZOR_GET_CONSUMER_TREE", "ZOR_GET_CONSUMER_TREE_REPLY",
    "ZOR_SET_CONSUMER_TREE", "ZOR_SET_CONSUMER_TREE_ACK", "ZOR_SETPASS", "ZOR_CONSUMERHOSTS_INFO",
    "ZOR_CONSUMERHOSTS_INFO_REPLY", "ZOR_HOSTGROUP_INFO", "ZOR_HOSTGROUP_INFO_REPLY",
    "ZOR_USER_ADD_REQ", "ZOR_USER_ADD_REPLY", "ZOR_USER_MODIFY_REQ", "ZOR_USER_MODIFY_REPLY",
    "ZOR_USER_DEL_REQ", "ZOR_USER_DEL_REPLY", "ZOR_USER_INFO_REQ", "ZOR_USER_INFO_REPLY",
    "ZOR_ROLES_USER_REQ", "ZOR_ROLES_USER_REPLY", "ZOR_USERS_ROLE_REQ", "ZOR_USERS_ROLE_REPLY",
    "ZOR_ADD_ROLEUSER_REQ", "ZOR_ADD_ROLEUSER_ACK", "ZOR_DEL_ROLEUSER_REQ", "ZOR_DEL_ROLEUSER_ACK",
    "ZOR_LOGON", "ZOR_LOGON_REPLY", "ZOR_LOGOFF", "ZOR_LOGOFF_ACK", "ZOR_DEBUG", "ZOR_DEBUG_ACK",
    "ZOR_SET_MASTER_LIST", "ZOR_SET_MASTER_LIST_ACK", "ZOR_CONSUMERALLOC_INFO",
    "ZOR_CONSUMERALLOC_INFO_REPLY", "ZOR_GET_TW", "ZOR_GET_TW_REPLY", "ZOR_SET_RESOURCE_PLAN",
    "ZOR_SET_RESOURCE_PLAN_ACK", "ZOR_CLIENT_SYNC", "ZOR_CLIENT_SYNC_ACK", "ZOR_REFRESH_CREDENTIAL",
    "ZOR_REFRESH_CREDENTIAL_REPLY", "ZOR_GENERAL_ACK", "ZOR_GET_RESOURCE_PLAN",
    "ZOR_GET_RESOURCE_PLAN_REPLY", "ZOR_ALLOC_STATUS", "ZOR_ALLOC_STATUS_REPLY", "ZOR_MEM_STATUS",
    "ZOR_MEM_STATUS_REPLY", "ZOR_ADD_HOSTGROUP", "ZOR_ADD_HOSTGROUP_ACK", "ZOR_SET_HOSTGROUP",
    "ZOR_SET_HOSTGROUP_ACK", "ZOR_DEL_HOSTGROUP", "ZOR_DEL_HOSTGROUP_ACK",
    "ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER", "ZOR_GET_AVAIL_RESOURCES_FOR_CONSUMER_REPLY",
    "ZOR_SET_POLICY_PARAM", "ZOR_SET_POLICY_PARAM_ACK", "ZOR_ACTIVATE_HOST", "ZOR_ACTIVATE_HOST_ACK"
};

// The named opcodes above 128; the others print as "".
const std::pair<int, const char *> highNames[] = {
    {170, "ZOR_HOST_SCAVENGING_STATUS_UPDATE"}, {171, "ZOR_HOST_SCAVENGING_STATUS_UPDATE_ACK"},
    {192, "ZOR_GET_CONF"}, {205, "ZOR_AESSETPASS"}, {206, "ZOR_CHUNK_REQ"},
    {207, "ZOR_CHUNK_REQ_ACK"},
    {208, "ZOR_SET_CLUSTER_PARAM"}, {209, "ZOR_SET_CLUSTER_PARAM_ACK"},
    {210, "ZOR_DATA_CHANGE_NOTIFY"}, {211, "ZOR_SET_METADATA_REQ"}, {212, "ZOR_SET_METADATA_ACK"},
    {213, "ZOR_GET_METADATA_REQ"}, {214, "ZOR_GET_METADATA_ACK"}
};

// clang-format on

// The main-loop steps, ids 215 to 225.
const char *const stepNames[] = {"cm_housekeeping", "rxm_housekeeping",    "hcb_housekeeping",
                                 "discipline",      "updHostControlBlock", "distribute",
                                 "chanPoll",        "client_housekeeping", "refreshlock",
                                 "checkParent",     "monitorService"};

// The operation in flight. `io` and `chanOpen` are microseconds summed over every begin/end pair
// since perfOpBegin, and `ioCount` is the number of I/O pairs.
struct PerfProbe {
    int id;
    timespec start;
    timespec ioStart;
    int64_t io;
    int32_t ioCount;
    timespec chanOpenStart;
    int64_t chanOpen;
} perflog;

timespec nowReal() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// Subtracts seconds and nanoseconds separately, so the nanosecond part may be negative: from
// 5.900000000 to 6.100000000 gives 1*1000000 + (-800000000)/1000 = 200000 microseconds.
int64_t microsSince(const timespec &from) {
    timespec t = nowReal();
    return (static_cast<int64_t>(t.tv_sec) - from.tv_sec) * 1000000 +
           (static_cast<int64_t>(t.tv_nsec) - from.tv_nsec) / 1000;
}

// `first` makes the sample both max and min, whatever the zeroed fields hold. Without it, min
// would stay 0. For example, samples 40 then 25 give max 40, min 25 and total 65.
void fold(int64_t value, int first, int64_t *total, int64_t *max, int64_t *min) {
    *total += value;
    if (first || value > *max) *max = value;
    if (first || value < *min) *min = value;
}

}  // namespace

// Looks in three places: an index into lowNames for ids 0 to 128, an offset into stepNames for 215
// to 225, and a linear search of highNames for anything else. So 218 gives "discipline", while 150
// and negative ids give "".
const char *zorOpcodeName(int id) {
    constexpr int nLow = static_cast<int>(std::size(lowNames));
    if (id >= 0 && id < nLow) return lowNames[id];
    // stepNames has 11 entries, one per id from PERF_CM_HOUSEKEEPING up to PERF_NIDS - 1.
    if (id >= PERF_CM_HOUSEKEEPING && id < PERF_NIDS) return stepNames[id - PERF_CM_HOUSEKEEPING];
    for (const auto &[opcode, name] : highNames)
        if (opcode == id) return name;
    return "";
}

void perfOpBegin(int id) {
    perflog.id = id;
    perflog.io = 0;
    perflog.ioCount = 0;
    perflog.chanOpen = 0;
    // The clock starts after the accumulators are reset, so spans from the previous operation
    // cannot carry over.
    perflog.start = nowReal();
}

void perfOpEnd(int id) {
    // Out-of-range ids are dropped, so sumlog is never indexed past its end.
    if (id < 0 || id >= PERF_NIDS) return;
    int64_t elapsed = microsSince(perflog.start);
    PerfSum &s = sumlog[id];
    // Taken before `count` is incremented, so it is true only for the id's first sample since the
    // last printPerf.
    int first = s.count == 0;
    fold(elapsed, first, &s.totalTime, &s.maxTime, &s.minTime);
    fold(perflog.io, first, &s.totalIo, &s.maxIo, &s.minIo);
    fold(perflog.chanOpen, first, &s.totalChanOpen, &s.maxChanOpen, &s.minChanOpen);
    // The number of I/O calls is only summed; it has no max or min.
    s.ioCount += perflog.ioCount;
    s.count++;
}

void perfIoBegin() {
    perflog.ioStart = nowReal();
}

void perfIoEnd() {
    // Several I/O pairs in one operation add up: writes of 300 and 500 microseconds give io 800
    // and ioCount 2.
    perflog.io += microsSince(perflog.ioStart);
    perflog.ioCount++;
}

void perfChanOpenBegin() {
    perflog.chanOpenStart = nowReal();
}

void perfChanOpenEnd() {
    perflog.chanOpen += microsSince(perflog.chanOpenStart);
}

// Converts microseconds to seconds for the log, so a totalTime of 2500000 prints as 2.500000. Each
// report covers the time since the previous call.
void printPerf() {
    auto sec = [](int64_t us) { return static_cast<double>(us) / 1000000.0; };
    for (int id = 0; id < PERF_NIDS; id++) {
        const PerfSum &s = sumlog[id];
        if (s.count <= 0) continue;
        zor_syslog(LOG_WARNING,
                   "%s: op code <%d> totalCnt <%d> totalTime <%f> maxTime <%f> minTime <%f> "
                   "totalFileIO <%f> maxFileIO <%f> minFileIO <%f> totalIOCounter <%d> "
                   "totalChanOpenTime <%f> maxChanOpenTime <%f> minChanOpenTime <%f> func <%s>",
                   "printPerf", id, s.count, sec(s.totalTime), sec(s.maxTime), sec(s.minTime),
                   sec(s.totalIo), sec(s.maxIo), sec(s.minIo), s.ioCount, sec(s.totalChanOpen),
                   sec(s.maxChanOpen), sec(s.minChanOpen), zorOpcodeName(id));
    }
    // Zeroing every count makes the next sample of each id a first sample again.
    memset(sumlog, 0, sizeof sumlog);
}
