// A small cluster for the tests of the ldm client: the stand-in ldm with hosts hostA (this
// host, on 127.0.0.1), hostB (the master) and hostC, and a forked child configured as a
// client on hostA, since the client keeps its state once per process.
#pragma once

#include <functional>
#include <string>

#include "tests/support/e2e_cluster.h"

class LdmClientWorld {
  public:
    // The stand-in's hosts file; `extra` lines are added (faults of one host, more hosts).
    static std::string hostsFile(const std::string &extra = "");

    // Starts the stand-in with `hosts` and the fault arguments.
    explicit LdmClientWorld(const std::string &hosts = hostsFile(),
                            const std::vector<std::string> &ldmArgs = {});
    bool up() const { return ldm_ != nullptr; }
    E2eCluster::Process *ldm() { return ldm_; }
    E2eCluster &cluster() { return c_; }

    // Runs `body` in a forked child whose base library reads the cluster's configuration
    // (qmt.conf and tav.conf, with the QMT_ lines of `conf` added to qmt.conf and the others to
    // tav.conf) as hostA, with replies awaited for one second. 0 when every expectation held.
    int client(const std::function<void()> &body, const std::string &conf = "");
    // What client() does before the fork and in the child, for a program that is itself the
    // client (a benchmark).
    void writeClientConf(const std::string &conf = "");
    void setClientEnv();

  private:
    E2eCluster c_;
    E2eCluster::Process *ldm_ = nullptr;
};
