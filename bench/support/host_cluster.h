// What the benchmarks that grant through the real daemon share: zorkd over
// thousands of hosts of 4 slots (one consumer /a over one group of them all),
// whose rxm ports an RxmAcceptor holds, and clients registered with it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "bench/support/rxm_acceptor.h"
#include "shared/libzor/zor_calls.h"
#include "shared/rt/zor_error.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/e2e_conf.h"
#include "tests/support/text.h"

// This host's name, as the ldm stand-in names the master.
inline std::string thisHost() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// Starts the stand-in ldm serving `hosts` hosts and zorkd over them, with
// `*rxms` holding their rxm ports; false when either does not start.
inline bool startHostCluster(E2eCluster &cluster, int hosts, std::unique_ptr<RxmAcceptor> *rxms) {
    RxmAcceptor::raiseFileLimit();
    std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc) << sharedTreeConf({"a"});
    std::ofstream(cluster.path("ResourceGroups.xml"), std::ios::trunc) << kOneGroupConf;
    cluster.setConf("TAV_LOG_MASK", "LOG_WARNING");
    cluster.setConf("TAV_MAX_CONN", std::to_string(std::max(4096, 3 * hosts)));
    const int rxmPort = E2eCluster::freePort();
    cluster.setConf("TAV_RXM_PORT", std::to_string(rxmPort));
    // The acceptor holds the rxm ports without speaking the rxm link's
    // authentication: with it on, no host would ever count as up.
    cluster.unsetConf("TAV_AUTH_PLUGIN");
    cluster.unsetConf("TAV_AUTH_CONF");
    *rxms = std::make_unique<RxmAcceptor>(rxmPort);
    std::string ldm = cat("cluster c1\nadmin ops\nhost ", thisHost(), " ",
                          E2eCluster::loopbackAddr(1), " cpus=4\n");
    for (int i = 1; i < hosts; i++)
        ldm += cat("host h", i, " 127.2.", i / 250, ".", i % 250 + 1, " cpus=4\n");
    return cluster.startLdm(ldm) &&
           cluster.startZorkd({"-2"}, {"TAV_ENVDIR=" + cluster.dir()}) != nullptr;
}

// A client of the daemon on `port`, registered as `name` with `callbacks`;
// null, with a line on standard error, when it cannot be.
inline zorConn *openBenchClient(int port, const std::string &name, zorCallbacks callbacks) {
    auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
    conf->masterList = strdup("127.0.0.1");
    conf->port = port;
    conf->connTimeout = 10;
    conf->readTimeout = 60;
    zorConn *conn = zor_open2(conf);
    if (!conn) return nullptr;
    zor_registerreq_t req{};
    std::string copy = name;
    req.name = copy.data();
    req.description = const_cast<char *>("");
    req.callbacks = &callbacks;
    zor_allocation_info_reply_t allocs{};
    zor_container_info_reply_t containers{};
    const int rc = zor_register(conn, &req, &allocs, &containers);
    zor_free_allocation_info_reply(&allocs);
    zor_free_container_info_reply(&containers);
    if (rc != 0) {
        fprintf(stderr, "registration of %s failed: %s\n", name.c_str(), zor_strerror(zor_errno));
        zor_close(conn);
        return nullptr;
    }
    return conn;
}
