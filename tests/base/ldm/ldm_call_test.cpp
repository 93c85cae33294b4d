// The ldm call layer against the stand-in ldm, run as its own process; every client runs in a
// forked child, since the layer keeps its channels and the learnt master for the process.
#include "base/ldm/ldm_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/net/sockaddr.h"
#include "tests/support/base_log_capture.h"
#include "tests/support/ldm_client.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/subprocess.h"
#include "tests/support/text.h"

namespace {

void setParam(int index, const char *value) {
    free(genParams_[index].value);
    genParams_[index].value = value ? strdup(value) : nullptr;
}

// Request 12 goes to the master without a host: UDP over MASTER.
int askClusterList() {
    clusterList list{};
    int rc =
        callLdm_(LDM_GET_CLUSLIST, nullptr, nullptr, &list, xdr_clusterList, nullptr, 0, nullptr);
    qmHeader h{};
    if (rc == 0) xdrFreeRecord_(xdr_clusterList, &list, &h);
    return rc;
}

// Request 8 over TCP to the master.
int askInfoTcp() {
    auto *info = new qmInfo{};
    int rc =
        callLdm_(LDM_GET_INFO, nullptr, nullptr, info, xdr_qmInfo, nullptr, LDM_USE_TCP, nullptr);
    free(info->resTable);
    delete info;
    return rc;
}

TEST(LdmCall, NamesOfClusterAndMaster) {
    LdmClientWorld w;
    ASSERT_TRUE(w.up()) << w.cluster().ldmLog();
    EXPECT_EQ(w.client([&] {
        char *name = qm_getclustername();
        ASSERT_NE(name, nullptr) << qmerrno;
        EXPECT_STREQ(name, "c1");
        // Kept once fetched.
        EXPECT_EQ(qm_getclustername(), name);
        char *master = qm_getmastername();
        ASSERT_NE(master, nullptr) << qmerrno;
        EXPECT_STREQ(master, "hostB");
        EXPECT_EQ(masterknown_, 1);
        EXPECT_EQ(ntohs(masterInfo_.port), w.cluster().ldmPort());
    }),
              0);
    EXPECT_EQ(w.cluster().ldmRequests("hostA", LDM_GET_CLUSNAME), 1);
    EXPECT_EQ(w.cluster().ldmRequests("hostA", LDM_GET_MASTINFO), 1);
}

// Attempts per call from QMT_LDM_API_NTRIES: anything but 1 to 65535 is logged and gives 1.
TEST(LdmCall, AttemptsPerCall) {
    struct Case {
        const char *value;
        int want;
        bool logged;
    } cases[] = {{nullptr, 1, false}, {"0", 1, true},          {"65536", 1, true},
                 {"-1", 1, true},     {"abc", 1, true},        {"65535", 65535, false},
                 {"3", 3, false},     {"99999999999", 1, true}};
    for (const Case &c : cases) {
        EXPECT_EQ(runChecksInChild([&] {
                      LogCapture log;
                      setParam(QMT_LDM_API_NTRIES, c.value);
                      EXPECT_EQ(getRetryNum(), c.want);
                      // Cached for the process.
                      setParam(QMT_LDM_API_NTRIES, "7");
                      EXPECT_EQ(getRetryNum(), c.want);
                      EXPECT_EQ(log.text().find("The default value of 1 is being applied") !=
                                    std::string::npos,
                                c.logged);
                  }),
                  0)
            << (c.value ? c.value : "unset");
    }
}

// The port key is cut to 16 bits; 0 is no port. Without a key the debug switch gives 36000.
// The time-outs below 1 fall back to their defaults.
TEST(LdmCall, PortsAndTimeOuts) {
    struct Case {
        const char *port, *debug, *recv, *conn;
        int rc, err, wantPort, wantRecv, wantConn;
    } cases[] = {
        {"70000", nullptr, "0", "3", 0, 0, 4464, 20, 3},
        {"65536", nullptr, nullptr, nullptr, -1, QME_LDM_NOT_REGISTERED, 0, 20, 5},
        {"1234", nullptr, "-5", "0", 0, 0, 1234, 20, 5},
        {"1234", nullptr, "7", nullptr, 0, 0, 1234, 7, 5},
        {nullptr, "1", nullptr, nullptr, 0, 0, 36000, 20, 5},
    };
    ScratchDir s;
    s.write("qmt.conf", cat("QMT_CONFDIR=", s.path(), "\nQMT_SERVERDIR=", s.path(), "\n"));
    s.write("tav.conf", cat("TAV_CONFDIR=", s.path(), "\nTAV_SERVERDIR=", s.path(), "\n"));
    for (const Case &c : cases) {
        EXPECT_EQ(runChecksInChild([&] {
                      setenv("QMT_ENVDIR", s.path().c_str(), 1);
                      setenv("TAV_ENVDIR", s.path().c_str(), 1);
                      setParam(TAV_LDM_PORT, c.port);
                      setParam(QMT_LDM_PORT, c.port);
                      if (c.debug) setenv("QMT_LDM_DEBUG", c.debug, 1);
                      setParam(QMT_API_RECVTIMEOUT, c.recv);
                      setParam(QMT_API_CONNTIMEOUT, c.conn);
                      qmerrno = 0;
                      EXPECT_EQ(initLdmAddrs_(), c.rc);
                      EXPECT_EQ(qmerrno, c.err);
                      if (c.rc < 0) return;
                      EXPECT_EQ(ntohs(static_cast<uint16_t>(sockaddr_getPort(&sockIds_[PRIMARY]))),
                                c.wantPort);
                      EXPECT_EQ(ldmRecvTimeout, c.wantRecv);
                      EXPECT_EQ(ldmConnTimeout, c.wantConn);
                      EXPECT_EQ(ldmchans_[TCP], -1);
                  }),
                  0)
            << (c.port ? c.port : "no port");
    }
}

TEST(LdmCall, ReplyCodesToErrorNumbers) {
    struct Case {
        int code, err;
    } cases[] = {{2, 4},     {3, 21},     {6, 3},     {9, 14},     {12, 19},   {25, 89},
                 {26, 101},  {33, 25},    {37, 123},  {39, 125},   {41, 128},  {0, 10000},
                 {1, 10001}, {42, 10042}, {-1, 9999}, {19, 10019}, {36, 10036}};
    for (const Case &c : cases) {
        ldmReplyErrno_(c.code);
        EXPECT_EQ(qmerrno, c.err) << c.code;
    }
}

// A failure reply code reaches the caller through the table; over TCP the request first asks
// the local ldm for the master.
TEST(LdmCall, FailureReplyAndTcpToTheMaster) {
    LdmClientWorld w(LdmClientWorld::hostsFile(), {"--reply=4:9"});
    ASSERT_TRUE(w.up()) << w.cluster().ldmLog();
    EXPECT_EQ(w.client([] {
        EXPECT_EQ(qm_getclustername(), nullptr);
        EXPECT_EQ(qmerrno, QME_LDM_DENIED);
        EXPECT_EQ(askInfoTcp(), 0) << qmerrno;
        EXPECT_EQ(ldmchans_[TCP], -1);  // closed after the reply
    }),
              0);
    EXPECT_EQ(w.cluster().ldmRequests("hostA", LDM_GET_MASTINFO), 1);
    EXPECT_EQ(w.cluster().ldmRequests("hostB", LDM_GET_INFO), 1);
    EXPECT_NE(w.cluster().ldmLog().find("code=8 seq="), std::string::npos);
}

// The TCP forms nothing in the system calls: callLdmViaTcp_ reaches the master over TCP as
// callLdm_ with LDM_USE_TCP does, and cmdCallLDM_ sends a request the caller encoded to the
// ldm of the host it names over a fresh connection, or fails with 46 for a name that does
// not resolve.
TEST(LdmCall, ViaTcpToTheMasterAndRawToANamedHost) {
    LdmClientWorld w;
    ASSERT_TRUE(w.up()) << w.cluster().ldmLog();
    EXPECT_EQ(w.client([] {
        auto *info = new qmInfo{};
        const int rc = callLdmViaTcp_<qmInfo, qmInfo>(LDM_GET_INFO, nullptr, nullptr, info,
                                                      xdr_qmInfo, nullptr, 0, nullptr);
        EXPECT_EQ(rc, 0) << qmerrno;
        EXPECT_GT(info->nRes, 0);
        EXPECT_EQ(ldmchans_[TCP], -1);
        free(info->resTable);
        delete info;

        char sbuf[256];
        XDR x;
        xdrmem_create(&x, sbuf, sizeof sbuf, XDR_ENCODE);
        qmHeader h{};
        initQmHeader_(&h);
        h.reqCode = LDM_GET_INFO;
        ASSERT_TRUE(encodeQmMsg_(&x, &h, 0, nullptr));
        const int len = static_cast<int>(xdr_getpos(&x));
        xdr_destroy(&x);
        char *body = nullptr;
        qmHeader reply{};
        const int n = cmdCallLDM_("hostC", sbuf, len, &body, &reply);
        EXPECT_GT(n, 0) << qmerrno;
        EXPECT_NE(body, nullptr);
        free(body);
        body = nullptr;
        EXPECT_EQ(cmdCallLDM_("no-such-host.invalid", sbuf, len, &body, &reply), -1);
        EXPECT_EQ(qmerrno, QME_BAD_HOST);
        EXPECT_EQ(body, nullptr);
    }),
              0);
    EXPECT_EQ(w.cluster().ldmRequests("hostB", LDM_GET_INFO), 1);
    EXPECT_EQ(w.cluster().ldmRequests("hostC", LDM_GET_INFO), 1);
}

// A master request first reaches the local ldm, which names the master; the call follows it.
// When the master then falls silent, the request goes once to it and twice to the local ldm.
TEST(LdmCall, WrongMasterFollowedThenSilentMaster) {
    LdmClientWorld w;
    ASSERT_TRUE(w.up());
    E2eCluster &c = w.cluster();
    EXPECT_EQ(w.client([&] {
        EXPECT_EQ(askClusterList(), 0) << qmerrno;
        EXPECT_EQ(c.ldmRequests("hostA", LDM_GET_CLUSLIST), 1);
        EXPECT_EQ(c.ldmRequests("hostB", LDM_GET_CLUSLIST), 1);
        ASSERT_TRUE(c.setLdmFaults("drop=all\n"));
        EXPECT_EQ(askClusterList(), -1);
        EXPECT_EQ(qmerrno, QME_LDM_DOWN);
        EXPECT_EQ(c.ldmRequests("hostB", LDM_GET_CLUSLIST), 2);
        EXPECT_EQ(c.ldmRequests("hostA", LDM_GET_CLUSLIST), 3);
    }),
              0);
}

// Under a deadline a silent ldm costs the caller no more than the deadline, whatever the
// receive time-out and the tries per call, over UDP (with its resends) and over TCP.
TEST(LdmCall, DeadlineBoundsEveryWait) {
    LdmClientWorld w;
    ASSERT_TRUE(w.up());
    E2eCluster &c = w.cluster();
    EXPECT_EQ(w.client([&] {
        EXPECT_EQ(askClusterList(), 0) << qmerrno;
        setParam(QMT_LDM_API_NTRIES, "3");
        ldmRecvTimeout = 20;
        ASSERT_TRUE(c.setLdmFaults("drop=all\n"));
        for (auto ask : {askClusterList, askInfoTcp}) {
            setLdmDeadline_(300);
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(ask(), -1);
            const auto took = std::chrono::steady_clock::now() - t0;
            setLdmDeadline_(0);
            EXPECT_LT(took, std::chrono::milliseconds(1500));
        }
        // Lifted: the next call waits as configured again (one try, short).
        ldmRecvTimeout = 1;
        ASSERT_TRUE(c.setLdmFaults(""));
        EXPECT_EQ(askClusterList(), 0) << qmerrno;
    }),
              0);
}

// Replies with another request's sequence number are dropped: the call waits them out.
TEST(LdmCall, StaleSequenceNumbersDropped) {
    LdmClientWorld w(LdmClientWorld::hostsFile(), {"--badseq=1"});
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        EXPECT_EQ(qm_getclustername(), nullptr);
        EXPECT_EQ(qmerrno, QME_LDM_DOWN);
    }),
              0);
    EXPECT_EQ(w.cluster().ldmRequests("hostA", LDM_GET_CLUSNAME), 2);
}

// A master that claims another master names itself: the second wrong-master reply naming the
// same host ends the call with a time-out, over UDP and over TCP.
TEST(LdmCall, MasterNamedAgain) {
    LdmClientWorld w(LdmClientWorld::hostsFile(), {"--nonmaster=hostB"});
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client([] {
        EXPECT_EQ(askClusterList(), -1);
        EXPECT_EQ(qmerrno, QME_TIME_OUT);
        EXPECT_EQ(askInfoTcp(), -1);
        EXPECT_EQ(qmerrno, QME_TIME_OUT);
    }),
              0);
}

// A refused TCP connect to a master outside the master list reads as "Master LDM is down";
// the next call clears it.
TEST(LdmCall, RefusedTcpMasterIsDown) {
    LdmClientWorld w(LdmClientWorld::hostsFile(), {"--refusetcp=1"});
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client(
                  [] {
                      EXPECT_EQ(askInfoTcp(), -1);
                      EXPECT_EQ(qmerrno, QME_LDM_DOWN);
                      EXPECT_EQ(masterLdmDown, 1);
                      EXPECT_STREQ(qm_errtext(), "Master LDM is down; try later");
                      EXPECT_NE(qm_getmastername(), nullptr);
                      EXPECT_EQ(masterLdmDown, 0);
                  },
                  "TAV_MASTER_LIST=\"hostB hostC\"\n"),
              0);
}

// With a master list and no QMT_SERVER_HOSTS, a request without a master channel probes: the
// own host first, then the list from its second entry round to its first. The order is the
// client's (its log); the ldm may take datagrams that arrive together in another order.
TEST(LdmCall, ProbeOrder) {
    LdmClientWorld w(LdmClientWorld::hostsFile("host hostD " + E2eCluster::loopbackAddr(4) + "\n"),
                     {"--drop=all"});
    ASSERT_TRUE(w.up());
    EXPECT_EQ(w.client(
                  [] {
                      ASSERT_EQ(initenv_(nullptr, nullptr), 0);
                      LogCapture log;
                      logclass = 0x8;  // LC_COMM
                      EXPECT_EQ(qm_getmastername(), nullptr);
                      EXPECT_EQ(qmerrno, QME_LDM_DOWN);
                      std::string order;
                      std::istringstream in(log.text());
                      const std::string mark = "Calling ldm on host <";
                      for (std::string line; std::getline(in, line);) {
                          size_t at = line.find(mark);
                          if (at != std::string::npos)
                              order += line.substr(at + mark.size(), 5) + " ";
                      }
                      EXPECT_EQ(order, "hostA hostC hostD hostB ");
                  },
                  "TAV_MASTER_LIST=\"hostB hostC hostD\"\n"),
              0);
    // Each probed once, then the local ldm once more after the time-out.
    E2eCluster &c = w.cluster();
    EXPECT_EQ(c.ldmRequests("", LDM_GET_MASTINFO), 5);
    EXPECT_EQ(c.ldmRequests("hostA", LDM_GET_MASTINFO), 2);
}

}  // namespace
