// The opcode dispatcher and the intake: refusals on plain channels, handler
// results and extra arguments, chunks worked off in slices over real
// loopback channels, and socket-down callbacks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "shared/channel/channel.h"
#include "shared/libxdr/zor_opcodes.h"
#include "tests/shared/log_capture.h"
#include "tests/support/channel_support.h"
#include "tests/support/loopback_channel.h"
#include "tests/support/subprocess.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/intake.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/info_queries.h"
#include "zorkd/hosts/containers.h"

namespace {

int lastArg;
int handlerResult;

int plainHandler(channel_t *, XDR *, zor_msghdr *) {
    lastArg = -1;
    return handlerResult;
}
int argHandler(channel_t *, XDR *, zor_msghdr *, int arg) {
    lastArg = arg;
    return handlerResult;
}

ZorkdRecord record;

// Files the rows the daemon's layers register at start-up.
void fileDaemonRows() {
    clientHandlers();
    infoQueryHandlers();
    containerHandlers();
}

int dispatch(channel_t *chan, int opcode) {
    zor_msghdr h;
    zor_initheader(&h);
    h.opcode = opcode;
    h.seqno = 3;
    return switch_(chan, nullptr, &h);
}

// The facts of every opcode as the daemon's rows give them: who owns a row,
// the extra argument, a result that does not count, and the requests refused
// on a plain channel. Spelled as numbers on purpose: this is the wire's table.
TEST(Dispatcher, EveryOpcodeKeepsItsRowFacts) {
    fileDaemonRows();
    const std::set<int> owned = {
        0,   2,   4,   6,   8,   10,  12,  14,  15,  16,  17,  18,  20,  22,  24,  28,
        34,  35,  37,  39,  41,  43,  45,  47,  49,  53,  55,  57,  59,  61,  63,  65,
        67,  71,  72,  74,  76,  78,  80,  82,  84,  86,  88,  90,  92,  94,  96,  98,
        100, 102, 104, 106, 108, 111, 113, 115, 117, 119, 121, 123, 125, 127, 129, 130,
        132, 134, 136, 138, 140, 142, 144, 146, 148, 150, 152, 170, 192, 211, 213,
    };
    const std::set<int> refused = {
        4,  6,   8,   10,  12,  14,  16,  18,  22,  24,  35,  37,  39,  41,  43,  45,  47,  49,  53,
        55, 57,  59,  61,  63,  71,  72,  74,  76,  78,  80,  82,  84,  86,  88,  90,  92,  94,  96,
        98, 100, 102, 104, 108, 127, 129, 130, 132, 134, 136, 138, 140, 142, 144, 146, 148, 170,
    };
    const std::map<int, int> args = {{4, 4}, {129, 129}, {88, 88}, {90, 90}, {134, 1}, {142, 1}};
    for (int op = -1; op <= ZOR_MAX_OPCODE + 1; op++) {
        const zorDispatchRow *row = zorRowOf(op);
        ASSERT_EQ(row != nullptr, owned.count(op) == 1) << op;
        EXPECT_EQ(zorRefusedOnPlain(op) != 0, refused.count(op) == 1) << op;
        if (!row) continue;
        EXPECT_TRUE(row->handler || row->handlerArg || row->chanHandler) << op;
        EXPECT_EQ(row->arg, args.count(op) ? args.at(op) : 0) << op;
        EXPECT_EQ((row->flags & ZOR_ROW_RESULT_IGNORED) != 0, op == 71) << op;
    }
}

TEST(Dispatcher, HandlerResultsAndExtraArguments) {
    zkd = &record;
    record = ZorkdRecord{};
    fileDaemonRows();
    struct Case {
        int opcode;
        bool withArg;
        int result;
        int expected;  // switch_'s result
        int arg;       // what the handler saw; -1 for a handler without one
    };
    const Case cases[] = {
        {ZOR_UNAME, false, 0, 0, -1},
        {ZOR_UNAME, false, 1, -1, -1},         // a failed handler closes the channel
        {71, false, 1, 0, -1},                 // the password request never does
        {ZOR_CLIENT_REGISTER, true, 0, 0, 4},  // registration gets its opcode
        {ZOR_CLIENT_REGISTER_EXT, true, 0, 0, 129},
        {88, true, 0, 0, 88},
        {90, true, 0, 0, 90},
        {ZOR_RBACROLE_ADD, true, 0, 0, 1},
        {ZOR_RBACROLE_MODIFY, true, 0, 0, 0},
        {142, true, 0, 0, 1},
    };
    LoopbackChannel conn;
    for (const Case &c : cases) {
        ASSERT_EQ(
            c.withArg ? zorSetHandler(c.opcode, argHandler) : zorSetHandler(c.opcode, plainHandler),
            0);
        handlerResult = c.result;
        lastArg = -2;
        EXPECT_EQ(dispatch(conn.chan, c.opcode), c.expected) << c.opcode;
        EXPECT_EQ(lastArg, c.arg) << c.opcode;
    }
}

TEST(Dispatcher, OpcodesWithoutAHandlerCloseTheChannel) {
    zkd = &record;
    record = ZorkdRecord{};
    SyslogCapture log;
    zor_openlog_syslog("zorkd", "LOG_DEBUG");
    LoopbackChannel conn;
    EXPECT_EQ(zorSetHandler(69, plainHandler), -1);  // no owner
    // A row whose handler is missing.
    zorDispatchRow noHandler;
    noHandler.opcode = ZOR_ALLOC_REQ;
    ASSERT_EQ(zorRegisterRows(&noHandler, 1), 0);
    for (int opcode : {69, 214, int{ZOR_ALLOC_REQ}, int{ZOR_CHUNK_REQ_ACK}}) {
        EXPECT_EQ(dispatch(conn.chan, opcode), -1) << opcode;
        EXPECT_TRUE(log.logged("unrecognized/unsupported opcode " + std::to_string(opcode)))
            << opcode;
    }
    zor_closelog();
}

TEST(Dispatcher, TransportSecurityRefusesClientRequestsOnPlainChannelsOnly) {
    zkd = &record;
    record = ZorkdRecord{};
    record.transportSecurity = 1;
    fileDaemonRows();
    struct Case {
        int opcode;
        int transport;
        bool refused;
    };
    const Case cases[] = {
        {ZOR_ALLOC_REQ, CHAN_TRANSPORT_PLAIN, true},
        {ZOR_SET_MASTER_LIST, CHAN_TRANSPORT_PLAIN, true},
        {ZOR_HOST_SCAVENGING_STATUS_UPDATE, CHAN_TRANSPORT_PLAIN, true},
        {ZOR_ALLOC_REQ, CHAN_TRANSPORT_SSL, false},
        {ZOR_UNAME, CHAN_TRANSPORT_PLAIN, false},
        {ZOR_CONTAINER_STATUS_UPDATE, CHAN_TRANSPORT_PLAIN, false},  // from the rxm
        {ZOR_GET_CONF, CHAN_TRANSPORT_PLAIN, false},
    };
    for (const Case &c : cases) {
        zorSetHandler(c.opcode, plainHandler);
        handlerResult = 0;
        lastArg = -2;
        LoopbackChannel conn(c.transport);
        EXPECT_EQ(dispatch(conn.chan, c.opcode), 0) << c.opcode;
        std::vector<zor_msghdr> sent = conn.queued();
        if (c.refused) {
            EXPECT_EQ(lastArg, -2) << c.opcode << ": the handler ran";
            ASSERT_EQ(sent.size(), 1u) << c.opcode;
            EXPECT_EQ(sent[0].opcode, ZOR_GENERAL_ACK);
            EXPECT_EQ(sent[0].status, 87);
        } else {
            EXPECT_EQ(lastArg, -1) << c.opcode;
            EXPECT_TRUE(sent.empty()) << c.opcode;
        }
    }
}

TEST(Intake, SocketDownCallbacksRunOnceWhenTheChannelCloses) {
    static int calls;
    calls = 0;
    LoopbackChannel a;
    EXPECT_EQ(atsockdown(-1, [](channel_t *) { calls += 100; }), -1);
    ASSERT_EQ(atsockdown(a.chan->fd, [](channel_t *) { calls += 100; }), 0);
    ASSERT_EQ(atsockdown(a.chan->fd, [](channel_t *) { calls++; }), 0);  // replaces
    closeChannel(a.chan);
    EXPECT_EQ(a.chan->state, CHAN_DORMANT);
    closeChannel(a.chan);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(atsockdown(a.chan->fd, [](channel_t *) { calls++; }), 0);
    ASSERT_EQ(atsockdown(a.chan->fd, nullptr), 0);  // removes
    closeChannel(a.chan);
    EXPECT_EQ(calls, 1);
}

// A chunk of 250 keep-alives with a chunk size of 100 takes three turns and
// is answered by one chunk reply, over real loopback channels.
TEST(Intake, ChunksAreWorkedOffInSlicesAcrossTurns) {
    EXPECT_EQ(runInChild([] {
                  zkd = &record;
                  record = ZorkdRecord{};
                  record.maxChunkSize = 100;
                  record.systemTimer = 1000;
                  if (nioinit() != 0) return 1;
                  int port = boundPort(zkd->listenSock);
                  int fd = socket(AF_INET, SOCK_STREAM, 0);
                  sockaddr_storage addr = loopback(port);
                  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(sockaddr_in)) != 0)
                      return 2;
                  std::string inner;
                  for (int i = 0; i < 250; i++) inner += header(ZOR_CLIENT_SYNC, 0, i);
                  sendAll(fd, message(ZOR_CHUNK_REQ, inner));

                  std::vector<int> slices;  // replies collected after each turn that took some
                  int collected = 0;
                  for (int turn = 0; turn < 50 && slices.size() < 3; turn++) {
                      list_ *ready = nullptr;
                      _chanPoll_(nullptr, 0, &ready, intakeBusy() ? 0 : 1000);
                      donio(ready);
                      for (auto *c = reinterpret_cast<channel_t *>(ready->forw);
                           c != reinterpret_cast<channel_t *>(ready); c = c->forw) {
                          if (c->fd == zkd->listenSock || c->state == CHAN_DORMANT) continue;
                          // In the chunk: the replies held; after it: all, in the one reply.
                          int now = (c->flags & CHAN_FLAG_CHUNK) ? c->chunk->num
                                    : c->send->num > 0           ? 250
                                                                 : 0;
                          if (now != collected) slices.push_back(now - collected);
                          collected = now;
                      }
                  }
                  if (slices != std::vector<int>{100, 100, 50}) return 3;
                  if (intakeBusy()) return 4;
                  // The one reply leaves in the next poll.
                  list_ *ready = nullptr;
                  _chanPoll_(nullptr, 0, &ready, 100);
                  char hdr[ZOR_MSGHDR_SIZE];
                  if (_chanReadAll_(fd, hdr, ZOR_MSGHDR_SIZE) != ZOR_MSGHDR_SIZE) return 5;
                  zor_msghdr h = decodeHeader(hdr);
                  if (h.opcode != ZOR_CHUNK_REQ_ACK || h.length != 250 * ZOR_MSGHDR_SIZE) return 6;
                  return 0;
              }),
              0);
}

// Messages a peer sent at once are taken in the turn that read them, up to a
// chunk's worth per channel: five keep-alives in one write with a chunk size
// of 3 are answered 3 in the first turn and the other 2 in the next.
TEST(Intake, MessagesSentTogetherAreTakenInTheirTurn) {
    EXPECT_EQ(runInChild([] {
                  zkd = &record;
                  record = ZorkdRecord{};
                  record.maxChunkSize = 3;
                  record.systemTimer = 1000;
                  static int taken;
                  zorSetHandler(ZOR_UNAME, [](channel_t *, XDR *, zor_msghdr *) {
                      taken++;
                      return 0;
                  });
                  if (nioinit() != 0) return 1;
                  int port = boundPort(zkd->listenSock);
                  int fd = socket(AF_INET, SOCK_STREAM, 0);
                  sockaddr_storage addr = loopback(port);
                  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(sockaddr_in)) != 0)
                      return 2;
                  std::string five;
                  for (int i = 0; i < 5; i++) five += header(ZOR_UNAME, 0, i);
                  sendAll(fd, five);
                  std::vector<int> taken_;  // handled after each turn that handled some
                  for (int turn = 0; turn < 50 && taken < 5; turn++) {
                      list_ *ready = nullptr;
                      _chanPoll_(nullptr, 0, &ready, 1000);
                      const int before = taken;
                      donio(ready);
                      if (taken > before) taken_.push_back(taken - before);
                  }
                  return taken_ == std::vector<int>{3, 2} ? 0 : 10 + static_cast<int>(taken_.size());
              }),
              0);
}

}  // namespace
