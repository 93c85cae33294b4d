// The stand-in rxm of the end-to-end fixture.
#include "tests/support/e2e_cluster.h"

E2eCluster::Process &E2eCluster::startRxm(const std::string &host, int index,
                                          const std::vector<std::string> &extra) {
    std::vector<std::string> args = {
        "-n", host,
        "-l", "127.0.1." + std::to_string(index) + ":" + conf_.at("TAV_RXM_PORT"),
        "-k", "127.0.0.1:" + std::to_string(kdPort()),
        "-s", path("rxm." + host + ".settings"),
        "-o", path("rxm." + host + ".log")};
    // The auth plug-in and its configuration are passed only when rxmAuthArgs gives a non-empty
    // string. extra is appended last, so its arguments follow every default one.
    if (const std::string conf = rxmAuthArgs(); !conf.empty()) {
        args.insert(args.end(),
                    {"-a", path(std::string(kAuthPlugin) + ".so"), "-c", conf});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return start("rxm." + host, binary("rxm"), args);
}
