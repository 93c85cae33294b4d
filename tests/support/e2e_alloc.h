// Allocations in a running kernel daemon for end-to-end tests: a stand-in
// cluster of 4 hosts of 4 slots under one tree of two leaves, clients of the
// kernel client library that ask for, change, release and free allocations,
// and the grant notices (27) every connection of the process received.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/libzor/zor_calls.h"
#include "tests/support/e2e_client.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/loopback_listener.h"

// One grant notice as a client received it.
struct Grant {
    std::string client, allocId;
    std::map<std::string, int> hosts;
    // In the notice's order: host and slots, and the host's attributes as text.
    std::vector<std::pair<std::string, int>> listed;
    std::vector<std::map<std::string, std::string>> attrs;
};

// The grant callback of the clients: records the notice.
int onGrant(zor_allocreply_t *reply);
// The notices of one allocation, in order.
std::vector<Grant> grantsOf(const std::string &allocId);
// Forgets every notice recorded so far.
void clearGrants();
// Slots per host that the notices of one allocation granted so far.
std::map<std::string, int> granted(const std::string &id);
// The slots of all hosts together.
int total(const std::map<std::string, int> &hosts);

// A host and slots of it, as a release request names them.
zor_host_t hostSlots(const std::string &host, int slots);

// A client of the kernel client library, registered with `callbacks`.
struct AllocClient {
    AllocClient(int port, const std::string &name, zorCallbacks *callbacks);
    // 8: the new id, or "" with the error in `error`.
    std::string alloc(const std::string &consumer, int min, int max, int tile = 0);
    // 45: 0 or the error.
    int change(const std::string &id, int min, int max);
    // 47: 0 or the error.
    int release(const std::string &id, std::vector<zor_host_t> hosts, int flags);
    // 10: 0 or the error.
    int freeAlloc(const std::string &id);

    ZorConnPtr conn;
    bool registered = false;
    // The allocations its registration got back (a client registering again
    // under its name gets its allocations back).
    int recovered = 0;
    int error = 0;
};

// The stand-in cluster: an ldm with this host and three loopback hosts of 4
// slots, each with an rxm port that accepts, and the daemon; the recorded
// grants are cleared before each test.
class AllocCluster : public ::testing::Test {
  protected:
    void SetUp() override { clearGrants(); }
    // Starts the ldm and the daemon with the tree's distribution `policy`.
    void start(const std::string &policy = "");
    // Starts the daemon (again) and waits until it is up.
    void restart();
    std::string log() const { return zorkd ? cluster.output(*zorkd) : ""; }
    // Waits until the daemon has run `n` more distribution passes.
    bool waitPasses(int n);
    // Waits until the allocation's notices granted `slots` slots in all.
    bool waitGranted(const std::string &id, int slots);

    std::vector<std::unique_ptr<LoopbackListener>> rxms;
    E2eCluster cluster;
    E2eCluster::Process *zorkd = nullptr;
};
