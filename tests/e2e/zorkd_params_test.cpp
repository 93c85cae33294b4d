// The kernel daemon's parameters as a process shows them: the configuration
// check's lines and results, and the parameters returned over the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shared/libxdr/zor_opcodes.h"
#include "tests/support/e2e_cluster.h"

namespace {

// Folds a wait status into one number as a shell does: a normal exit gives its code, a death by
// signal gives 128 plus the signal, so SIGKILL (9) reads 137.
int exitStatus(const E2eCluster::Process &p) {
    return WIFEXITED(p.status) ? WEXITSTATUS(p.status) : 128 + WTERMSIG(p.status);
}

// Reads XDR words and strings off a reply body.
class BodyReader {
  public:
    explicit BodyReader(const std::string &body) : body_(body) {}
    // Takes one big-endian 32-bit word; with fewer than four bytes left it fails and leaves the
    // position where it was. memcpy copies the bytes whatever their alignment, so 00 00 00 0e
    // reads 14.
    bool readInt(int *out) {
        if (pos_ + 4 > body_.size()) return false;
        uint32_t n;
        memcpy(&n, body_.data() + pos_, 4);
        pos_ += 4;
        *out = static_cast<int>(ntohl(n));
        return true;
    }
    // An XDR string is a length word, that many bytes, then zero padding to a multiple of four; a
    // negative length or one running past the body fails.
    bool readString(std::string *out) {
        int len = 0;
        if (!readInt(&len) || len < 0 || pos_ + static_cast<size_t>(len) > body_.size())
            return false;
        out->assign(body_, pos_, static_cast<size_t>(len));
        // Skips the padding too, so a length of 5 moves the position by 8. The padding is not
        // bounds-checked, so a short body can leave the position past the end, where the next read
        // fails and restIsZero finds nothing to check.
        pos_ += (static_cast<size_t>(len) + 3) & ~static_cast<size_t>(3);
        return true;
    }
    // Whatever follows the last pair must be zero padding.
    bool restIsZero() const {
        for (size_t i = pos_; i < body_.size(); i++)
            if (body_[i] != '\0') return false;
        return true;
    }

  private:
    // A reference, so the reply body must outlive the reader.
    const std::string &body_;
    size_t pos_ = 0;
};

TEST(ZorkdParameters, GetConfReturnsTheKeysThatHaveValuesInTableOrder) {
    E2eCluster cluster;
    cluster.setConf("TAV_CLUSTER_ID", "c1");
    cluster.setConf("TAV_MAX_CHUNK_SIZE", "abc");  // read as 0, warned, still returned as written
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    KernelClient client(cluster.kdPort());
    ASSERT_TRUE(client.request(ZOR_GET_CONF, "", 9));
    KernelClient::Reply reply;
    ASSERT_TRUE(client.read(&reply));
    EXPECT_EQ(reply.header.opcode, ZOR_GET_CONF);
    EXPECT_EQ(reply.header.status, 0);

    BodyReader body(reply.body);
    // The pair count comes first; each pair after it is a key string then a value string.
    int count = -1;
    ASSERT_TRUE(body.readInt(&count));
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < count; i++) {
        std::string key, value;
        ASSERT_TRUE(body.readString(&key) && body.readString(&value)) << i;
        pairs.emplace_back(key, value);
    }
    EXPECT_TRUE(body.restIsZero());
    std::vector<std::string> keys;
    for (const auto &kv : pairs) keys.push_back(kv.first);
    // Comparing whole vectors checks order as well as membership, so an extra, missing or swapped
    // key fails.
    const std::vector<std::string> expected = {
        "TAV_MASTER_LIST", "TAV_KD_PORT",  "TAV_SYSTEM_TIMER", "TAV_WORKDIR",
        "TAV_RXM_PORT",    "TAV_LOGDIR",   "TAV_CLUSTER_ID",   "TAV_SERVERDIR",
        "TAV_LIBDIR",      "TAV_LDM_PORT", "TAV_CONFDIR",      "TAV_MAX_CHUNK_SIZE",
        // The test cluster authenticates its rxm link.
        "TAV_AUTH_PLUGIN", "TAV_AUTH_CONF",
    };
    EXPECT_EQ(keys, expected);
    // operator[] inserts an empty value for an absent key, so a missing key fails as a mismatch
    // against "" rather than stopping the test.
    std::map<std::string, std::string> values(pairs.begin(), pairs.end());
    EXPECT_EQ(values["TAV_KD_PORT"], std::to_string(cluster.kdPort()));
    EXPECT_EQ(values["TAV_CLUSTER_ID"], "c1");
    EXPECT_EQ(values["TAV_MAX_CHUNK_SIZE"], "abc");
    // The channel stays open for the next request.
    ASSERT_TRUE(client.request(ZOR_GET_CONF));
    EXPECT_TRUE(client.read(&reply));
}

TEST(ZorkdParameters, ConfigurationCheckPrintsItsLinesAndWritesNothing) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> conf;
        int status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"good with warnings",
         {{"TAV_MAX_CONTAINER_ID", "0"}, {"TAV_SNAPSHOT_INTERVAL", "2"}, {"TAV_DATA_ENABLE", "no"}},
         0,
         {"initparams: TAV_MAX_CONTAINER_ID (0) is not a positive value, using default value "
          "1000000",
          "initparams: Snapshot interval: every 7200 seconds (TAV_SNAPSHOT_INTERVAL)",
          "initparams: Ignoring invalid value (no) for TAV_DATA_ENABLE",
          "initparams: Hosts in TAV_MASTER_LIST validated successfully",
          "zorkd: Configuration validation is successful"}},
        {"bad port",
         {{"TAV_RXM_PORT", "0"}},
         255,
         {"initparams: invalid port number <0> specified for TAV_RXM_PORT.",
          "confinit: Failed to initialize TAV configuration parameters.",
          "zorkd: Configuration error detected"}},
        {"no consumer trees",
         {{"TAV_CONFDIR", "@work"}},
         255,
         {"/ConsumerTrees.xml", "zorkd: Configuration error detected"}},
    };
    // Each case gets its own cluster, so settings from one case never reach the next.
    for (const Case &c : cases) {
        E2eCluster cluster;
        for (const auto &[key, value] : c.conf)
            cluster.setConf(key, value == "@work" ? cluster.path("work") : value);
        E2eCluster::Process &p =
            cluster.start("zorkd", cluster.binary("zorkd"), {"-C", "-d", cluster.dir()});
        ASSERT_TRUE(cluster.waitExit(p)) << c.name;
        EXPECT_EQ(exitStatus(p), c.status) << c.name;
        std::string out = cluster.output(p);
        for (const std::string &line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << c.name << ": " << line << "\n" << out;
        EXPECT_TRUE(std::filesystem::is_empty(cluster.path("work"))) << c.name;
        EXPECT_FALSE(E2eCluster::listening(cluster.kdPort())) << c.name;
    }
}

}  // namespace
