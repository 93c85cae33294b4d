/*
 * Checks the connection table keyed by official host name. Each entry holds two sockets and a
 * third value, and a socket list maps sockets back to host names. A scratch hosts file feeds the
 * host-name cache, so short and upper-case names resolve to the official name they were registered
 * under. Listings must return every entry, more than 256 included. Each test runs its checks
 * through runChecksInChild.
 */
#include "base/net/conn_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/names/hostcache.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/subprocess.h"
#include "tests/support/text.h"

namespace {

// Official names come from the host-name cache, here fed by a hosts file alone.
void useHosts(const ScratchDir &dir) {
    // Each line gives an address, the official name, then a short alias. Lookups by node1 or NODE1
    // resolve to node1.example.
    dir.write("hosts",
              "10.0.0.1 node1.example node1\n"
              "10.0.0.2 node2.example node2\n");
    // static, so the pointer handed to ns_setParams_ outlives this function.
    static std::string path;
    path = dir.path();
    hostCacheParams p{};
    p.hostsDir = path.c_str();
    ns_setParams_(&p);
}

TEST(ConnTable, RegistrationLookupsAndTheSocketList) {
    EXPECT_EQ(0, runChecksInChild([] {
                  ScratchDir dir;
                  useHosts(dir);
                  connTableInit_();
                  char host[1025];

                  // A new name with nothing set: three -1 and no list node.
                  EXPECT_EQ(0, connTableSet_("node2.example", -1, -1, -1));
                  int socks[2] = {0, 0};
                  // A known host gives 1 and fills both sockets, here -1 each, since nothing was
                  // set.
                  EXPECT_EQ(1, connTableGetSocks_("node2", socks));
                  EXPECT_EQ(-1, socks[0]);
                  EXPECT_EQ(-1, socks[1]);
                  // A socket with no list node fails, and QMT_HOST_NULL is written into host.
                  EXPECT_EQ(-1, hostOfSock_(-1, host));
                  EXPECT_STREQ("QMT_HOST_NULL", host);

                  // Lookups go through the official name.
                  EXPECT_EQ(0, connTableSet_("node1.example", 5, 6, -1));
                  // NODE1 reaches node1.example through the cache, and 5 is its first socket.
                  EXPECT_EQ(5, connTableGetSock_("NODE1"));
                  EXPECT_EQ(1, connTableHas_("node1"));
                  EXPECT_EQ(0, connTableHas_("unknown-host.invalid"));
                  // For a known host the stored value is returned; an unknown host gives 0.
                  EXPECT_EQ(42, connTableSetValue3_("node1", 42));
                  EXPECT_EQ(42, connTableEntry_("node1")->value3);
                  EXPECT_EQ(0, connTableSetValue3_("unknown-host.invalid", 42));
                  EXPECT_EQ(0, connTableGetSocks_("unknown-host.invalid", socks));

                  // The first socket set twice: two nodes, the newer removed first.
                  EXPECT_EQ(0, connTableSet_("node1.example", 7, -1, -1));
                  EXPECT_EQ(0, hostOfSock_(7, host));
                  EXPECT_STREQ("node1.example", host);
                  EXPECT_EQ(0, hostOfSock_(5, host));
                  // Deleting 7 drops only 7's list node; 5 keeps its own. A second delete of 7
                  // fails.
                  EXPECT_EQ(0, delHostIndex_(7));
                  EXPECT_EQ(-1, hostOfSock_(7, host));
                  EXPECT_EQ(-1, delHostIndex_(7));
                  EXPECT_EQ(0, connTableSet_("node1.example", 8, -1, -1));

                  // Removal drops every node of the host and gives its first socket.
                  EXPECT_EQ(8, connTableRemove_("node1"));
                  EXPECT_EQ(-1, hostOfSock_(8, host));
                  EXPECT_STREQ("QMT_HOST_NULL", host);
                  EXPECT_EQ(-1, hostOfSock_(5, host));
                  EXPECT_EQ(-1, connTableRemove_("node1"));
                  EXPECT_EQ(-1, connTableGetSock_("node1"));
              }));
}

TEST(ConnTable, ListingsHoldEveryEntry) {
    EXPECT_EQ(0, runChecksInChild([] {
                  connTableInit_();
                  connTableRow *rows = nullptr;
                  // An empty table lists 0 rows and leaves rows null. getConnHostList_ returns an
                  // array holding only its null terminator.
                  EXPECT_EQ(0, connTableList_(&rows));
                  EXPECT_EQ(nullptr, rows);
                  EXPECT_EQ(nullptr, getConnHostList_()[0]);

                  // More entries than the 256 rows of a fixed array: none is lost, nothing
                  // overruns.
                  for (int i = 0; i < 300; i++)
                      ASSERT_EQ(0,
                                connTableSet_(cat("h", i).c_str(), i, i + 1000, -1));
                  ASSERT_EQ(300, connTableList_(&rows));
                  std::set<std::string> seen;
                  for (int i = 0; i < 300; i++) {
                      // Skipping the leading h recovers i, which is checked against the sockets i
                      // and i + 1000 stored with that name.
                      const int n = std::stoi(rows[i].hostName + 1);
                      EXPECT_EQ(n, rows[i].sock1);
                      EXPECT_EQ(n + 1000, rows[i].sock2);
                      seen.insert(rows[i].hostName);
                  }
                  // 300 distinct names show that no entry was listed twice or lost.
                  EXPECT_EQ(300u, seen.size());
                  char **names = getConnHostList_();
                  int count = 0;
                  while (names[count]) count++;
                  EXPECT_EQ(300, count);
                  EXPECT_STREQ(rows[0].hostName, names[0]);  // both in table order
              }));
}

}  // namespace
