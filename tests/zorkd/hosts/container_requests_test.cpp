// Container requests and the rxm's answers: the order of the checks, status
// numbering, the acknowledgements, and the link's host status and numbering.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "shared/libxdr/zor_names.h"
#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_release.h"
#include "tests/support/container_fixture.h"
#include "tests/support/loopback_channel.h"
#include "tests/support/xdr_support.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/hosts/rxm_link.h"

namespace {

// The hooks installed in SetUp are captureless lambdas converted to function pointers, so they
// read these globals. Tests steer the lookups by changing ownerChan and adminCaller.
ClientControlBlock owner{}, other{};
Allocation theAlloc{};
HostAcct theAcct{};
channel_t *ownerChan = nullptr;
bool adminCaller = true;

class ContainerRequestsTest : public ContainerFixture {
  protected:
    void SetUp() override {
        ContainerFixture::SetUp();
        chan = std::make_unique<LoopbackChannel>();
        ownerChan = chan->chan;
        owner.name = const_cast<char *>("owner");
        other.name = const_cast<char *>("other");
        // Only the test's own channel maps to the owner, so setting ownerChan to null makes the
        // caller unregistered.
        cmHooks.clientbychan = [](channel_t *c) { return c == ownerChan ? &owner : nullptr; };
        // Only allocation id "5" exists, and only host "inalloc" has an account inside it.
        cmHooks.clientallocbyid = [](ClientControlBlock *, const char *id) {
            return strcmp(id, "5") == 0 ? &theAlloc : nullptr;
        };
        cmHooks.allochacctbyhost = [](Allocation *, const char *h) {
            return strcmp(h, "inalloc") == 0 ? &theAcct : nullptr;
        };
        // Non-administrators are refused with 44, the status a signal to another client's
        // container expects below.
        zorkdHooks.checkAccess = [](channel_t *, int, const char *) {
            return adminCaller ? 0 : 44;
        };
    }
    void TearDown() override {
        // The access hook is cleared so later fixtures do not inherit it, and the channel is
        // destroyed before the base fixture tears down.
        zorkdHooks.checkAccess = nullptr;
        chan.reset();
        ContainerFixture::TearDown();
    }

    // Encodes the record with the coder, then hands the bytes to the handler as if they came off
    // the channel, with the given seqno in the header. It returns the handler's result; the reply
    // itself is read from the channel's queue.
    template <class T>
    int handle(int (*handler)(channel_t *, XDR *, zor_msghdr *),
               bool_t (*coder)(XDR *, T *, zor_msghdr *), T *record, int seqno = 0) {
        Bytes body = encodeBody(coder, record);
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(body.data()), static_cast<u_int>(body.size()),
                      XDR_DECODE);
        zor_msghdr h;
        zor_initheader(&h);
        h.seqno = seqno;
        int rc = handler(chan->chan, &xdrs, &h);
        xdr_destroy(&xdrs);
        return rc;
    }
    // The status field of the most recent reply queued on the test channel.
    int lastStatus() { return chan->queued().back().status; }

    int startStatus(const char *alloc, const char *host, const char *command) {
        // Only allocation, host and command vary. The handler works on the record decoded from the
        // encoded bytes, so the local spec is freed right after.
        zor_container_start_req_t req{};
        req.allocId = const_cast<char *>(alloc);
        req.host = const_cast<char *>(host);
        req.name = const_cast<char *>("n");
        req.containerId = const_cast<char *>("");
        req.spec = zor_create_containerSpec();
        req.spec->command = strdup(command);
        auto *p = &req;
        EXPECT_EQ(handle(zorstartcontainer, xdr_zor_container_start_req, &p), 0);
        zor_free_containerSpec(req.spec);
        return lastStatus();
    }
    int signalStatus(const char *id, int index) {
        zor_container_signal_req_t req{const_cast<char *>(id), index, 0};
        auto *p = &req;
        EXPECT_EQ(handle(zorsignalcontainer, xdr_zor_container_signal_req, &p), 0);
        return lastStatus();
    }

    std::unique_ptr<LoopbackChannel> chan;
};

// The table follows the order of the checks. For example, "no command" yields 1 although the
// caller is also unregistered and the host unknown, and allocation "5" with "nohost" yields 20
// before the unknown host could give 18.
TEST_F(ContainerRequestsTest, StartChecksInOrder) {
    // "inalloc" is unavailable yet belongs to allocation 5, which separates the allocation-host
    // check from the plain host checks.
    addHost("down", HOST_UNAVAIL, HOST_STAT_RXM_UNAVAIL);
    addHost("closed", HOST_CLOSED, 0x200);
    addHost("inalloc", HOST_UNAVAIL, HOST_STAT_RXM_UNAVAIL);
    struct Case {
        const char *what;
        bool registered;
        const char *alloc, *host, *command;
        int error;
    };
    const Case cases[] = {
        {"no command", false, "", "nohost", "", 1},
        {"unregistered", false, "", "nohost", "true", 19},
        {"unknown allocation", true, "9", "nohost", "true", 4},
        {"host not in the allocation, before the host is looked at", true, "5", "nohost", "true",
         20},
        {"unknown host", true, "", "nohost", "true", 18},
        {"unavailable host", true, "", "down", "true", 21},
        {"allocation host unavailable", true, "5", "inalloc", "true", 21},
        {"closed host", true, "", "closed", "true", 36},
    };
    for (const Case &c : cases) {
        ownerChan = c.registered ? chan->chan : nullptr;
        EXPECT_EQ(startStatus(c.alloc, c.host, c.command), c.error) << c.what;
    }
    // None of the refused starts may leave a container block behind.
    EXPECT_EQ(containerTable.ccbTab->nentries, 0);
}

const char *consumerUser = nullptr;  // the consumer chain's execution user
std::vector<std::string> sentUsers;  // execution users handed on towards the rxm

// Under a security plug-in the execution user of a start: a non-administrator
// (or an empty request) takes the consumer's; advanced mode refuses none with
// 58; simplified mode takes only the cluster administrator's OS account (93
// otherwise), on Windows by the name after the domain in any case, and sends
// "Local System or <account>" there.
TEST_F(ContainerRequestsTest, ExecutionUserUnderASecurityPlugin) {
    char plugin[] = "sec_tav_default";
    char account[] = "tavadm";
    zkd->secPlugin = plugin;
    zkd->clusterAdminAccount = account;
    // A null info pointer stands for the UNIX cases; the NTX64 host type is swapped in for the
    // Windows ones.
    HostRecord *unix = addHost("inalloc");
    hostInfo winInfo{};
    char ntType[] = "NTX64";
    winInfo.hostType = ntType;
    char consumer[] = "/apps";
    theAlloc.consumer = consumer;
    // Returns a fresh copy, or null to model a consumer without an execution user.
    cmHooks.consumerExecUser = [](const char *) -> char * {
        return consumerUser ? strdup(consumerUser) : nullptr;
    };
    // Records every user handed on and returns null. The recorded list is how each case sees which
    // user went on.
    cmHooks.pass_get = [](const char *user) -> char * {
        sentUsers.emplace_back(user);
        return nullptr;
    };
    struct Case {
        const char *what;
        bool admin, simplified, windows;
        const char *requested, *consumer;
        int error;         // 58 or 93; 0 when it went on
        const char *sent;  // the execution user handed on
    };
    const Case cases[] = {
        {"non-administrator takes the consumer's", false, false, false, "root", "svc", 0, "svc"},
        {"administrator keeps its own", true, false, false, "root", "svc", 0, "root"},
        {"empty request takes the consumer's", true, false, false, "", "svc", 0, "svc"},
        {"no execution user anywhere", true, false, false, "", nullptr, 58, nullptr},
        {"non-administrator, consumer without one", false, false, false, "root", nullptr, 58,
         nullptr},
        {"simplified: the account itself", true, true, false, "tavadm", nullptr, 0, "tavadm"},
        {"simplified: none becomes the account", true, true, false, "", nullptr, 0, "tavadm"},
        {"simplified: another user", true, true, false, "root", nullptr, 93, nullptr},
        {"simplified UNIX compares case", true, true, false, "TAVADM", nullptr, 93, nullptr},
        {"simplified: the consumer's user must be the account too", false, true, false, "tavadm",
         "svc", 93, nullptr},
        {"simplified Windows: domain and other case", true, true, true, "CORP\\TavAdm", nullptr, 0,
         "Local System or tavadm"},
        {"simplified Windows: another user", true, true, true, "CORP\\root", nullptr, 93, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        adminCaller = c.admin;
        zkd->simplifiedWem = c.simplified;
        unix->info = c.windows ? &winInfo : nullptr;
        unix->state = HOST_OK;  // an unreachable rxm marks it down after a start
        consumerUser = c.consumer;
        sentUsers.clear();
        zor_container_start_req_t req{};
        req.allocId = const_cast<char *>("5");
        req.host = const_cast<char *>("inalloc");
        req.name = const_cast<char *>("n");
        req.containerId = const_cast<char *>("");
        req.spec = zor_create_containerSpec();
        req.spec->command = strdup("true");
        req.spec->execUser = strdup(c.requested);
        auto *p = &req;
        EXPECT_EQ(handle(zorstartcontainer, xdr_zor_container_start_req, &p), 0);
        zor_free_containerSpec(req.spec);
        const int status = lastStatus();
        // On refusal nothing may reach pass_get. Otherwise the final status is left open, since
        // the rxm is unreachable, but it must be neither refusal code and exactly one user must
        // have been handed on.
        if (c.error) {
            EXPECT_EQ(status, c.error);
            EXPECT_TRUE(sentUsers.empty());
        } else {
            EXPECT_NE(status, 58);
            EXPECT_NE(status, 93);
            EXPECT_EQ(sentUsers, std::vector<std::string>{c.sent});
        }
    }
    // Restores the shared state that the other tests expect.
    unix->info = nullptr;
    theAlloc.consumer = nullptr;
    adminCaller = true;
}

TEST_F(ContainerRequestsTest, SignalRefusalsInOrder) {
    HostRecord *host = addHost("h1");
    // Four running or finished blocks on one host: the owner's running one, another client's, the
    // owner's finished one, and the owner's with a SIGTERM already pending.
    ContainerControlBlock *mine = inState(CONTAINER_RUN, host);
    mine->cref = &owner;
    ContainerControlBlock *theirs = inState(CONTAINER_RUN, host);
    theirs->cref = &other;
    ContainerControlBlock *done = inState(CONTAINER_FINISH, host);
    done->cref = &owner;
    ContainerControlBlock *busy = inState(CONTAINER_RUN, host);
    busy->cref = &owner;
    addPendingSignal(&busy->pendsig, SIGTERM, zor_sigtoindex(SIGTERM), 0);
    int term = zor_sigtoindex(SIGTERM);
    // A non-administrator, so ownership is checked and another client's container is refused with
    // 44.
    adminCaller = false;
    struct Case {
        const char *what;
        bool registered;
        const char *id;
        int index, error;
    };
    // Rows follow the order of the checks. For instance, index 65 and index -3 on the owner's own
    // running container yield 5 and 1.
    const Case cases[] = {
        {"unknown container", true, "999", term, 6},
        {"unregistered", false, mine->id, term, 19},
        {"another client's", true, theirs->id, term, 44},
        {"undeliverable signal", true, mine->id, 65, 5},
        {"bad signal", true, mine->id, -3, 1},
        {"finished", true, done->id, term, 16},
        {"one at a time", true, busy->id, zor_sigtoindex(SIGINT), 17},
    };
    for (const Case &c : cases) {
        ownerChan = c.registered ? chan->chan : nullptr;
        EXPECT_EQ(signalStatus(c.id, c.index), c.error) << c.what;
    }
    adminCaller = true;
    // A SIGKILL may queue behind; nothing may follow it.
    EXPECT_EQ(signalcontainer(busy, SIGKILL, 0, 1), 0);
    EXPECT_EQ(signalcontainer(busy, SIGKILL, 0, 1), 17);
}

TEST_F(ContainerRequestsTest, SignalToAContainerWhoseHostLeft) {
    HostRecord *host = addHost("h1");
    ContainerControlBlock *c = inState(CONTAINER_RUN, host);
    // Unlinking the block from its host and clearing href leaves nowhere to send a signal.
    removeLink(host->containers, c);
    c->href = nullptr;
    // Nothing can be sent: a plain signal says so instead of claiming success.
    EXPECT_EQ(signalcontainer(c, SIGTERM, 0, 0), 18);
    EXPECT_EQ(c->pendsig.list, nullptr);
    // SIGKILL still succeeds by ending the container locally, as a zombie with exit reason 8.
    EXPECT_EQ(signalcontainer(c, SIGKILL, 0, 0), 0);
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_ZOMBIE));
    EXPECT_EQ(c->exec.exitReason, 8);
}

TEST_F(ContainerRequestsTest, StatusUpdateNumbering) {
    HostRecord *host = addHost("h1");
    HostRecord *stranger = addHost("h2");
    ContainerControlBlock *c = inState(CONTAINER_START, host);
    rxm_statusreq_t upd{};
    upd.containerId = c->id;
    upd.state = CONTAINER_RUN;
    rxm_init_execinfo(&upd.exec);
    struct Case {
        const char *what;
        HostRecord *from;
        int nextseq, seqno, state, result, after;
    };
    // "obsolete": 9999990 lies below the expected 9999998, so it is refused with 8 and nothing
    // advances. "wrapped": 3 is taken as coming after the wrap and moves nextseq to 4. "last
    // number wraps": 9999999 is accepted and nextseq goes back to 1. "other host" is refused with
    // 7 and changes nothing.
    const Case cases[] = {
        {"first", host, 1, 1, CONTAINER_RUN, 0, 2},
        {"obsolete", host, 9999998, 9999990, CONTAINER_RUN, 8, 9999998},
        {"wrapped", host, 9999998, 3, CONTAINER_RUN, 0, 4},
        {"last number wraps", host, 9999999, 9999999, CONTAINER_RUN, 0, 1},
        {"other host", stranger, 5, 5, CONTAINER_RUN, 7, 5},
        // An unexpected state still uses its number.
        {"unexpected state", host, 5, 5, CONTAINER_ZOMBIE, 9, 6},
    };
    for (const Case &k : cases) {
        c->nextseq = k.nextseq;
        upd.state = k.state;
        EXPECT_EQ(cm_statusUpdate(k.from, k.seqno, &upd), k.result) << k.what;
        EXPECT_EQ(c->nextseq, k.after) << k.what;
    }
    upd.containerId = const_cast<char *>("404");
    // An update naming a container that does not exist is answered with 6.
    EXPECT_EQ(cm_statusUpdate(host, 1, &upd), 6);
}

TEST_F(ContainerRequestsTest, UpdateForUnknownContainerOfUnavailableHost) {
    HostRecord *host = addHost("h1");
    ContainerControlBlock *c = inState(CONTAINER_START, host);
    // The host-unavailable event moves the starting block to unknown. A running update from the
    // down host then keeps it unknown, with run recorded as prestate.
    containerFSM(c, CCB_EV_HOSTUNAVAIL, 1, nullptr, 0);
    host->state = HOST_UNAVAIL;
    rxm_statusreq_t upd{};
    upd.containerId = c->id;
    upd.state = CONTAINER_RUN;
    rxm_init_execinfo(&upd.exec);
    EXPECT_EQ(cm_statusUpdate(host, 1, &upd), 0);
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_UNKNOWN));
    EXPECT_EQ(c->prestate, static_cast<unsigned>(CONTAINER_RUN));
}

TEST_F(ContainerRequestsTest, SyncReplyFinishesOnlyTheReplyingHostsContainers) {
    HostRecord *a = addHost("ha");
    HostRecord *b = addHost("hb");
    ContainerControlBlock *ca = inState(CONTAINER_UNKNOWN, a);
    ContainerControlBlock *cb = inState(CONTAINER_RUN, b);
    char *ids[] = {ca->id, cb->id};
    rxm_syncreply_t r{2, ids};
    // The reply comes from ha and lists both ids. Only ca belongs to ha, and it goes from unknown
    // to finished with reason 9 and status 0; cb on hb stays running.
    EXPECT_EQ(cm_syncack(0, "ha", &r), 0);
    EXPECT_EQ(ca->state, static_cast<unsigned>(CONTAINER_FINISH));
    EXPECT_EQ(ca->exec.exitReason, 9);
    EXPECT_EQ(ca->exec.exitStatus, 0);
    EXPECT_EQ(cb->state, static_cast<unsigned>(CONTAINER_RUN));
}

TEST_F(ContainerRequestsTest, StartLostWhileUnknownOwesASync) {
    HostRecord *host = addHost("h1");
    ContainerControlBlock *c = inState(CONTAINER_START, host);
    containerFSM(c, CCB_EV_HOSTUNAVAIL, 1, nullptr, 0);
    // While the block is unknown, a start ack with status 10 leaves it unknown and marks the host
    // as owing a sync.
    EXPECT_EQ(cm_startContainerAck(10, "h1", c->id, nullptr), 0);
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_UNKNOWN));
    EXPECT_NE(host->flags & HOST_FLAG_SYNC_OWED, 0u);
    // A reply for a container nobody knows also asks for a synchronisation.
    host->flags = 0;
    EXPECT_EQ(cm_startContainerAck(0, "h1", "777", nullptr), -1);
    EXPECT_NE(host->flags & HOST_FLAG_SYNC_OWED, 0u);
}

TEST_F(ContainerRequestsTest, SignalAcknowledgements) {
    HostRecord *host = addHost("h1");
    ContainerControlBlock *c = inState(CONTAINER_RUN, host);
    // A pending SIGKILL sent under seqno 4 with the kill flag raised on the block.
    PendingSignal *kill = addPendingSignal(&c->pendsig, SIGKILL, zor_sigtoindex(SIGKILL), 0);
    c->pendsig.flag |= PENDSIG_KILL;
    kill->seqno = 4;
    // Status 14 resets the signal's seqno to -1 and raises the resend flag.
    EXPECT_EQ(cm_signalContainerAck(14, "h1", 4, c->id), 0);  // retry later
    EXPECT_EQ(kill->seqno, -1);
    EXPECT_NE(c->pendsig.flag & PENDSIG_RESEND, 0u);
    kill->seqno = 5;
    // Status 0 clears the kill flag, empties the pending list and emits the event "<id>:10".
    EXPECT_EQ(cm_signalContainerAck(0, "h1", 5, c->id), 0);
    EXPECT_EQ(c->pendsig.flag & PENDSIG_KILL, 0u);
    EXPECT_EQ(c->pendsig.list->num, 0);
    EXPECT_EQ(events().back(), std::string(c->id) + ":10");
    // Status 6 finishes the container with exit reason 9.
    EXPECT_EQ(cm_signalContainerAck(6, "h1", 9, c->id), 0);
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_FINISH));
    EXPECT_EQ(c->exec.exitReason, 9);
    // For an unknown id, status 10 is ignored with 0 while status 14 returns -1.
    EXPECT_EQ(cm_signalContainerAck(10, "h1", 1, "404"), 0);
    EXPECT_EQ(cm_signalContainerAck(14, "h1", 1, "404"), -1);
}

TEST_F(ContainerRequestsTest, SyncReplyRaisesTheHostThroughItsStatus) {
    HostRecord *host = addHost("h1", HOST_UNAVAIL, HOST_STAT_RXM_UNAVAIL);
    ContainerControlBlock *c = inState(CONTAINER_RUN, host);
    containerFSM(c, CCB_EV_HOSTUNAVAIL, 1, nullptr, 0);
    // An rxm node is bound to the test channel, with a pending RXM_SYNC request both in its list
    // and in its table under the seqno's decimal text. The empty reply must be sent with that
    // seqno.
    RxmNode *node = connectFromRxm(chan->chan, nullptr, "h1");
    ASSERT_NE(node, nullptr);
    RxmRequest *req = allocRxmRequest(node);
    req->opcode = RXM_SYNC;
    listpush(node->reqList, req);
    hashinstall(node->reqTab, std::to_string(req->seqno).c_str(), req);
    rxm_syncreply_t r{0, nullptr};
    EXPECT_EQ(handle(zorsyncack, xdr_rxm_sync_reply, &r, req->seqno), 0);
    // The state follows the bits, and the containers come back.
    EXPECT_EQ(host->status & HOST_STAT_RXM_UNAVAIL, 0u);
    EXPECT_EQ(host->state, HOST_OK);
    EXPECT_EQ(c->state, static_cast<unsigned>(CONTAINER_RUN));
    EXPECT_EQ(node->reqTab->nentries, 0);
    // A reply for a number not pending closes the channel.
    EXPECT_EQ(handle(zorsyncack, xdr_rxm_sync_reply, &r, 99), -1);
    // Tears down the node bound to the test channel.
    rxmdown(chan->chan);
}

TEST_F(ContainerRequestsTest, RequestNumbersWrapAfterTenMillion) {
    RxmNode *node = allocRxmNode();
    // The first request takes 10000000 and the next one wraps to 1.
    node->seq = RXM_MAX_SEQNO - 1;
    RxmRequest *a = allocRxmRequest(node);
    RxmRequest *b = allocRxmRequest(node);
    EXPECT_EQ(a->seqno, 10000000);
    EXPECT_EQ(b->seqno, 1);
    releaseRxmRequest(a);
    releaseRxmRequest(b);
    freeRxmNode(node);
}

TEST_F(ContainerRequestsTest, OnlyAFinishedConnectClearsRxmUnavailable) {
    zkd->rxmPort = 1;  // nothing listens there
    HostRecord *host = addHost("h1", HOST_UNAVAIL, HOST_STAT_RXM_UNAVAIL);
    sockaddr_in *sin = reinterpret_cast<sockaddr_in *>(&host->addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0x7f000109);
    // On a down host the poll only starts a connect and creates a node. The host stays unavailable
    // until rxmconnect reports success with 1.
    EXPECT_EQ(rxm_sync(host, RXM_SYNC_POLL), 0);
    RxmNode *node = findRxmNodeByHost("h1");
    ASSERT_NE(node, nullptr);
    // Started, not finished: the host stays unavailable (no flapping).
    EXPECT_EQ(host->state, HOST_UNAVAIL);
    rxmconnect(node->chan, 1);
    EXPECT_EQ(host->state, HOST_OK);
    // The lost poll owes nothing; a failed connect marks the rxm unavailable again.
    channel_t *c = node->chan;
    // A failed connect (0) marks the rxm unavailable again, owes no sync for the lost poll and
    // drops the node.
    rxmconnect(c, 0);
    EXPECT_EQ(host->state, HOST_UNAVAIL);
    EXPECT_EQ(host->flags & HOST_FLAG_SYNC_OWED, 0u);
    EXPECT_EQ(findRxmNodeByHost("h1"), nullptr);
}

TEST_F(ContainerRequestsTest, StaleNodeWithTheLdmDownMarksTheRxmUnavailable) {
    zkd->rxmPort = 1;
    HostRecord *host = addHost("h1", HOST_OK, HOST_STAT_LDM_UNAVAIL);
    sockaddr_in *sin = reinterpret_cast<sockaddr_in *>(&host->addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0x7f000109);
    for (int i = 0; i < 31; i++) ASSERT_EQ(rxm_sync(host, RXM_SYNC_POLL), 0);
    RxmNode *node = findRxmNodeByHost("h1");
    // With the last sync ack stamped now, a poll 900 s later still returns 0. At 901 s it returns
    // 10 and marks the rxm unavailable.
    node->lastSyncAck = zor_time();
    zor_clock_advance(900);
    EXPECT_EQ(rxm_sync(host, RXM_SYNC_POLL), 0);  // 900 s is not yet stale
    zor_clock_advance(1);
    EXPECT_EQ(rxm_sync(host, RXM_SYNC_POLL), 10);
    EXPECT_NE(host->status & HOST_STAT_RXM_UNAVAIL, 0u);
    EXPECT_EQ(host->state, HOST_UNAVAIL);
    // Fails the pending connect, which drops the node as in the previous test.
    rxmconnect(node->chan, 0);
}

}  // namespace

namespace {

// Read by the channelUser hook installed in the list test.
const char *listCaller = nullptr;  // the user logged on through the test's channel

// Gives a container an environment with the service credential among other entries.
void withCredential(ContainerControlBlock *c) {
    // The credential entry, a longer name sharing its prefix, and the bare name with no value.
    // Lists must drop the first and last but keep the look-alike.
    const char *entries[] = {"PATH=/bin", "SYN_HBLJGIX_OOYAXCRWRP=admin-credential",
                             "SYN_HBLJGIX_OOYAXCRWRPX=look-alike", "SYN_HBLJGIX_OOYAXCRWRP"};
    c->spec->envCount = 4;
    c->spec->env = static_cast<char **>(calloc(4, sizeof(char *)));
    for (int i = 0; i < 4; i++) c->spec->env[i] = strdup(entries[i]);
}

// The ids and every environment entry of a list.
void collect(const zor_container_info_reply_t &list, std::vector<std::string> *ids,
             std::vector<std::string> *env) {
    // A container without a spec contributes its id but no entries.
    for (int i = 0; i < list.count; i++) {
        ids->push_back(list.containers[i].id);
        const zor_container_spec_t *s = list.containers[i].spec;
        for (int j = 0; s && j < s->envCount; j++) env->push_back(s->env[j]);
    }
}

}  // namespace

TEST_F(ContainerRequestsTest, ContainerListNeedsAUserAndNeverShowsTheCredential) {
    HostRecord *host = addHost("h1");
    Allocation olgasAlloc{}, bertsAlloc{};
    ClientControlBlock olga{}, bert{};
    olga.user = const_cast<char *>("olga");
    bert.user = const_cast<char *>("bert");
    olgasAlloc.client = &olga;
    bertsAlloc.client = &bert;
    // Olga owns mine and bare (bare has no allocation); bert owns theirs.
    ContainerControlBlock *mine = inState(CONTAINER_RUN, host);
    mine->cref = &olga;
    mine->aref = &olgasAlloc;
    ContainerControlBlock *theirs = inState(CONTAINER_RUN, host);
    theirs->cref = &bert;
    theirs->aref = &bertsAlloc;
    ContainerControlBlock *bare = inState(CONTAINER_FINISH, host);  // no allocation
    bare->cref = &olga;
    for (ContainerControlBlock *c : {mine, theirs, bare}) withCredential(c);
    // The ids are copied into strings so the expected lists in the case table can name them.
    const std::string mineId = mine->id, theirsId = theirs->id, bareId = bare->id;

    zkd->secPlugin = strdup("sec_tav_default");
    cmHooks.channelUser = [](channel_t *) { return listCaller; };
    struct Case {
        const char *what;
        const char *user;
        bool admin;
        int status;
        std::vector<std::string> ids;
    };
    // An anonymous caller is refused with 45 and gets an empty list. Ordinary users see only their
    // own containers, including the one without an allocation, and the administrator sees all
    // three.
    const Case cases[] = {
        {"anonymous", nullptr, false, 45, {}},
        {"ordinary user", "olga", false, 0, {mineId, bareId}},
        {"user of the other container", "bert", false, 0, {theirsId}},
        {"user without containers", "ursula", false, 0, {}},
        {"cluster administrator", "Admin", true, 0, {mineId, theirsId, bareId}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        listCaller = k.user;
        adminCaller = k.admin;
        ASSERT_EQ(zorcontainerinfo(chan->chan, nullptr, nullptr), 0);
        const std::string message = chan->messages().back();
        EXPECT_EQ(decodeHeader(message.data()).opcode, ZOR_CONTAINER_INFO_ACK);
        ASSERT_EQ(lastStatus(), k.status);
        // The credential's value must be absent from the raw message, not only from the decoded
        // entries.
        EXPECT_EQ(message.find("admin-credential"), std::string::npos);
        zor_container_info_reply_t list{};
        Bytes body(message.begin() + ZOR_MSGHDR_SIZE, message.end());
        ASSERT_TRUE(decodeBody(xdr_zor_container_info_reply, body, &list));
        std::vector<std::string> ids, env;
        collect(list, &ids, &env);
        zor_free_container_info_reply(&list);
        // Both sides are sorted, so the order in which containers are listed does not matter.
        std::sort(ids.begin(), ids.end());
        std::vector<std::string> want = k.ids;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(ids, want);
        for (const std::string &e : env) EXPECT_NE(e.rfind("SYN_HBLJGIX_OOYAXCRWRP=", 0), 0u) << e;
        // Each listed container keeps PATH and the look-alike exactly once.
        EXPECT_EQ(std::count(env.begin(), env.end(), "PATH=/bin"), static_cast<long>(ids.size()));
        EXPECT_EQ(std::count(env.begin(), env.end(), "SYN_HBLJGIX_OOYAXCRWRPX=look-alike"),
                  static_cast<long>(ids.size()));
        EXPECT_EQ(std::count(env.begin(), env.end(), "SYN_HBLJGIX_OOYAXCRWRP"), 0);
    }

    // Without a plug-in every caller counts as administrator: all, still without it.
    free(zkd->secPlugin);
    zkd->secPlugin = nullptr;
    listCaller = nullptr;
    adminCaller = true;
    ASSERT_EQ(zorcontainerinfo(chan->chan, nullptr, nullptr), 0);
    EXPECT_EQ(lastStatus(), 0);
    EXPECT_EQ(chan->messages().back().find("admin-credential"), std::string::npos);

    // The registration reply lists a client's own containers the same way,
    // and the blocks keep their environments whole.
    zor_container_info_reply_t reg{};
    // Olga's two blocks yield four entries, PATH and the look-alike for each. The blocks
    // themselves still hold all four entries with the credential at index 1, so the filtering
    // applies only to the reply.
    cm_fillContainerInfo(&reg, &olga);
    std::vector<std::string> ids, env;
    collect(reg, &ids, &env);
    free(reg.containers);
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(env.size(), 4u);
    for (const std::string &e : env) EXPECT_EQ(e.find("admin-credential"), std::string::npos);
    EXPECT_EQ(mine->spec->envCount, 4);
    EXPECT_STREQ(mine->spec->env[1], "SYN_HBLJGIX_OOYAXCRWRP=admin-credential");
    // Olga, bert and their allocations are locals, so the blocks that stay in the fixture's table
    // must stop pointing at them.
    for (ContainerControlBlock *c : {mine, theirs, bare}) c->cref = nullptr, c->aref = nullptr;
}

TEST_F(ContainerRequestsTest, TheStartRequestsDebugLinesHideTheCredential) {
    SyslogCapture log;
    // The start is refused, yet its debug lines must still show the other entries, and the
    // credential's name with <hidden> in place of its value.
    zor_container_start_req_t req{};
    req.allocId = const_cast<char *>("");
    req.host = const_cast<char *>("nohost");
    req.name = const_cast<char *>("n");
    req.containerId = const_cast<char *>("");
    req.spec = zor_create_containerSpec();
    req.spec->command = strdup("true");
    const char *entries[] = {"PATH=/bin", "SYN_HBLJGIX_OOYAXCRWRP=admin-credential"};
    req.spec->envCount = 2;
    req.spec->env = static_cast<char **>(calloc(2, sizeof(char *)));
    for (int i = 0; i < 2; i++) req.spec->env[i] = strdup(entries[i]);
    auto *p = &req;
    ASSERT_EQ(handle(zorstartcontainer, xdr_zor_container_start_req, &p), 0);
    zor_free_containerSpec(req.spec);
    std::string all;
    for (const std::string &t : log.texts()) all += t + "\n";
    EXPECT_NE(all.find("PATH=/bin"), std::string::npos) << all;
    EXPECT_NE(all.find("SYN_HBLJGIX_OOYAXCRWRP=<hidden>"), std::string::npos) << all;
    EXPECT_EQ(all.find("admin-credential"), std::string::npos) << all;
}
