// The policy forest as the daemon starts: a policy file that cannot be read
// stops it, an older pair of configuration files is backed up whole and
// upgraded, a current pair is left alone, and the configuration check
// writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/e2e_cluster.h"
#include "tests/support/scratch_dir.h"

namespace {

// Fixture folder, joined with the build's source root at compile time; the trailing slash lets a
// bare fixture name be appended directly.
const std::string kFixtures = ZOR_SOURCE_DIR "/tests/zorkd/sched/fixtures/forest/";

// Gives a shell-style code for a finished process: the exit status when it exited, else 128 plus
// the signal, so a daemon killed by SIGKILL (9) reads as 137 and cannot pass for an exit status
// below 128.
int exitStatus(const E2eCluster::Process &p) {
    return WIFEXITED(p.status) ? WEXITSTATUS(p.status) : 128 + WTERMSIG(p.status);
}

// Two snapshots are equal only when the bytes and the modification time down to the nanosecond
// match, so a rewrite with identical content still counts as a change.
struct FileState {
    std::string bytes;
    struct timespec mtime {};
    bool operator==(const FileState &o) const {
        return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// When stat fails, as for a missing file, the mtime stays zero.
FileState stateOf(const std::string &path) {
    FileState s;
    s.bytes = readFile(path);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) s.mtime = st.st_mtim;
    return s;
}

// Overwrites both policy files in the cluster folder with fixture copies; it has to run before the
// daemon starts, because the daemon reads them at start.
void useFixtures(E2eCluster &cluster, const std::string &trees, const std::string &groups) {
    std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc)
        << readFile(kFixtures + trees);
    std::ofstream(cluster.path("ResourceGroups.xml"), std::ios::trunc)
        << readFile(kFixtures + groups);
}

// The consumer tree file stops at an unclosed element; the daemon must exit with 255 and log each
// step from the parser's error log up to the start-up failure.
TEST(ZorkdForest, AnUnreadablePolicyFileStopsTheStart) {
    E2eCluster cluster;
    std::ofstream(cluster.path("ConsumerTrees.xml"), std::ios::trunc)
        << "<DistributionPolicyConfiguration><Version>1.2</Version><oops>";
    E2eCluster::Process &p =
        cluster.start("zorkd", cluster.binary("zorkd"), {"-2", "-d", cluster.dir()});
    ASSERT_TRUE(cluster.waitExit(p));
    EXPECT_EQ(exitStatus(p), 255);
    const std::string out = cluster.output(p);
    const std::string file = cluster.path("ConsumerTrees.xml");
    // The second line is the parser log's separator: the prefix followed by 70 '=' characters.
    for (const std::string &line :
         {"xmlpolicyinit: The following output is the parsing error log for " + file,
          "xmlpolicyinit: " + std::string(70, '='),
          std::string("xmlpolicyinit: xml_treemake() failed"),
          "confinit: cannot read consumer tree configuration from file " + file,
          std::string("Error initializing ZORKD.")})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// The check run (-C) must exit 0 and leave no backup; only the real start writes a .bak copy of
// each original and rewrites the groups file with version 1.2 and a Cluster tree name.
TEST(ZorkdForest, OlderFilesAreBackedUpAndUpgradedOnce) {
    E2eCluster cluster;
    useFixtures(cluster, "trees10.xml", "groups10.xml");
    // The configuration check reads them and writes nothing.
    E2eCluster::Process &check =
        cluster.start("zorkd-check", cluster.binary("zorkd"), {"-C", "-d", cluster.dir()});
    ASSERT_TRUE(cluster.waitExit(check));
    EXPECT_EQ(exitStatus(check), 0) << cluster.output(check);
    EXPECT_FALSE(std::filesystem::exists(cluster.path("ConsumerTrees.xml.bak")));
    EXPECT_FALSE(std::filesystem::exists(cluster.path("ResourceGroups.xml.bak")));

    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    // Each backup must match its fixture byte for byte, so it is the original file and not a
    // partial or upgraded one.
    EXPECT_EQ(readFile(cluster.path("ConsumerTrees.xml.bak")), readFile(kFixtures + "trees10.xml"));
    EXPECT_EQ(readFile(cluster.path("ResourceGroups.xml.bak")),
              readFile(kFixtures + "groups10.xml"));
    const std::string groups = readFile(cluster.path("ResourceGroups.xml"));
    EXPECT_NE(groups.find("<Version>1.2</Version>"), std::string::npos) << groups;
    EXPECT_NE(groups.find("<ConsumerTreeName>Cluster</ConsumerTreeName>"), std::string::npos);
    // A clean stop must end with exit code 0.
    cluster.stop(*zorkd);
    EXPECT_EQ(exitStatus(*zorkd), 0);
}

// The preloaded library makes renames onto ResourceGroups.xml fail; the original file must survive
// unchanged, its backup must already exist, and no .tmp file may be left behind.
TEST(ZorkdForest, AFailedRewriteLeavesTheOldFile) {
    E2eCluster cluster;
    useFixtures(cluster, "trees10.xml", "groups10.xml");
    // The sanitizer runtime need not come first when a library is preloaded.
    E2eCluster::Process *zorkd =
        cluster.startZorkd({"-2"}, {"LD_PRELOAD=" ZOR_BINARY_DIR "/lib/fail_rename.so",
                                    "ZOR_FAIL_RENAME_TO=/ResourceGroups.xml",
                                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"});
    ASSERT_NE(zorkd, nullptr);
    cluster.stop(*zorkd);
    const std::string out = cluster.output(*zorkd);
    EXPECT_NE(out.find("failed to rename ConsumerTree tmp file"), std::string::npos) << out;
    EXPECT_EQ(readFile(cluster.path("ResourceGroups.xml")), readFile(kFixtures + "groups10.xml"));
    EXPECT_EQ(readFile(cluster.path("ResourceGroups.xml.bak")),
              readFile(kFixtures + "groups10.xml"));
    EXPECT_FALSE(std::filesystem::exists(cluster.path("ResourceGroups.xml.tmp")));
}

// Current-version fixtures: the file states taken before the start must equal those after the
// stop, and no backups may appear. The logged warning that T3 and T1 share group G1 must not stop
// the start.
TEST(ZorkdForest, CurrentFilesAreLeftAsTheyAre) {
    E2eCluster cluster;
    useFixtures(cluster, "trees12.xml", "groups12.xml");
    const FileState trees = stateOf(cluster.path("ConsumerTrees.xml"));
    const FileState groups = stateOf(cluster.path("ResourceGroups.xml"));
    E2eCluster::Process *zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    cluster.stop(*zorkd);
    const std::string out = cluster.output(*zorkd);
    EXPECT_NE(out.find("consumer tree T3 has group G1 that is already used by consumer tree T1"),
              std::string::npos)
        << out;
    EXPECT_TRUE(stateOf(cluster.path("ConsumerTrees.xml")) == trees);
    EXPECT_TRUE(stateOf(cluster.path("ResourceGroups.xml")) == groups);
    EXPECT_FALSE(std::filesystem::exists(cluster.path("ConsumerTrees.xml.bak")));
    EXPECT_FALSE(std::filesystem::exists(cluster.path("ResourceGroups.xml.bak")));
}

}  // namespace
