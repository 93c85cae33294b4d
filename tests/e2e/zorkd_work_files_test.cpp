// The real daemon's work directory: owner-only after a start and a client's
// snapshot, narrowed (and logged) when restarted over files an older run
// left readable to all, and never written through a link planted there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/e2e_client.h"
#include "tests/support/e2e_cluster.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Folders and files under `top` (itself included) that others may use, one a line.
std::string wideEntries(const std::string &top) {
    std::string out;
    auto check = [&](const fs::path &p) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
        if (st.st_mode & 077) out += p.string() + "\n";
    };
    check(top);
    for (const auto &e : fs::recursive_directory_iterator(top)) check(e.path());
    return out;
}

zorCallbacks noCallbacks{};

TEST(WorkFiles, OwnerOnlyAfterAStartASnapshotAndARestartOverOlderModes) {
    E2eCluster cluster;
    const std::string work = cluster.path("work");
    const std::string target = cluster.path("precious");
    std::ofstream(target) << "precious\n";
    // Under umask 0 only the modes the daemon asks for count.
    const mode_t umaskWas = umask(0);
    E2eCluster::Process *zorkd = cluster.startZorkd();
    umask(umaskWas);
    ASSERT_NE(zorkd, nullptr);
    // A link planted where the next client snapshot writes its temporary file.
    ASSERT_EQ(symlink(target.c_str(), (work + "/zorkd/client/status.tmp").c_str()), 0);
    ZorConnPtr client = openRegistered(cluster.kdPort(), "files", &noCallbacks);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(cluster.waitFor([&] {
        return readFile(work + "/zorkd/journal").find("files") != std::string::npos;
    })) << cluster.output(*zorkd);
    EXPECT_EQ(wideEntries(work), "");
    client.reset();
    // A clean exit writes the snapshots: the client's goes past the planted link.
    cluster.stop(*zorkd);
    EXPECT_NE(readFile(work + "/zorkd/client/status").find("files"), std::string::npos)
        << cluster.output(*zorkd);
    EXPECT_EQ(readFile(target), "precious\n");
    EXPECT_EQ(wideEntries(work), "");

    // An older run's modes: readable to all.
    for (const auto &e : fs::recursive_directory_iterator(work))
        if (!e.is_symlink()) chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    chmod(work.c_str(), 0755);
    zorkd = cluster.startZorkd();
    ASSERT_NE(zorkd, nullptr);
    EXPECT_EQ(wideEntries(work), "") << cluster.output(*zorkd);
    const std::string out = cluster.output(*zorkd);
    for (const char *p : {"/work had mode 0755", "/work/zorkd/client had mode 0755",
                          "/work/zorkd/client/status had mode 0644"})
        EXPECT_NE(out.find(p), std::string::npos) << p << "\n" << out;
    cluster.stop(*zorkd);

    // A link at the lock file ends the start with its cause; its target is untouched.
    fs::remove(work + "/zorkd/#status.lock");
    ASSERT_EQ(symlink(target.c_str(), (work + "/zorkd/#status.lock").c_str()), 0);
    E2eCluster::Process &refused = cluster.start("zorkd-link", cluster.binary("zorkd"),
                                                 {"-2", "-d", cluster.dir()});
    ASSERT_TRUE(cluster.waitExit(refused));
    EXPECT_NE(cluster.output(refused).find("failed to open existing lock file"), std::string::npos)
        << cluster.output(refused);
    EXPECT_EQ(readFile(target), "precious\n");
}

}  // namespace
