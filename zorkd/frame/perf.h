// The performance log: per-request and per-step sums of elapsed, file-I/O and
// channel-open time, printed and cleared every TAV_PERF_LOG_INTERVAL seconds.
// Ids 0 to 214 are request opcodes, 215 to 225 the main-loop steps. Callers
// test zkd->perfLogInterval > 0 before calling the probes.
#pragma once

#include <cstdint>

enum {
    PERF_CM_HOUSEKEEPING = 215,
    PERF_RXM_HOUSEKEEPING = 216,
    PERF_HCB_HOUSEKEEPING = 217,
    PERF_DISCIPLINE = 218,
    PERF_UPDHOSTCONTROLBLOCK = 219,
    PERF_DISTRIBUTE = 220,
    PERF_CHANPOLL = 221,
    PERF_CLIENT_HOUSEKEEPING = 222,
    PERF_REFRESHLOCK = 223,
    PERF_CHECKPARENT = 224,
    PERF_MONITORSERVICE = 225,
    PERF_NIDS = 226,
};

struct PerfSum {
    int32_t count;
    int64_t totalTime, maxTime, minTime;  // microseconds
    int64_t totalIo, maxIo, minIo;
    int64_t totalChanOpen, maxChanOpen, minChanOpen;
    int32_t ioCount;
};

extern PerfSum sumlog[PERF_NIDS];

// The name of an id (request or step) as the performance log prints it; ""
// for an opcode without a name.
const char *zorOpcodeName(int id);

void perfOpBegin(int id);
void perfOpEnd(int id);
void perfIoBegin();
void perfIoEnd();
void perfChanOpenBegin();
void perfChanOpenEnd();
void printPerf();
