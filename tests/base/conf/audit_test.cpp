// The audit trail: when it switches on, the snapshots of changed configuration files, the
// timestamp file, the audit records, and the file helpers it is built on. The trail's state is
// decided once per process, so every case runs in a forked child.
#include "base/conf/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/core/clock.h"
#include "base/core/mbstring.h"
#include "base/core/qm_conf.h"
#include "base/core/qm_error.h"
#include "base/names/hostcache.h"
#include "tests/base/conf/conf_test_support.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// The eight batch files the trail tracks. With the three files added in trackedPaths they make the
// eleven that a first snapshot holds. qmb.queues, fifth here, is the one whose stored stamp the
// first test reads back.
const char *const kBatchFiles[] = {"qmb.hosts",          "qmb.modules", "qmb.nqsmaps",
                                   "qmb.params",         "qmb.queues",  "qmb.resources",
                                   "qmb.serviceclasses", "qmb.users"};

// The clock the trail reads through setClockSource_. Tests move it forward by hand, and touchLater
// dates files 100 seconds past it.
time_t fixedNow = 1700000000;
time_t fixedClock() {
    return fixedNow;
}

// A cluster whose configuration names this host in the cluster "mine", the second one the
// shared file lists, with every tracked file present.
struct Cluster {
    // Members initialise in declaration order, so root must come before the paths built from it.
    ScratchDir root;
    std::string conf = root.file("conf");
    // QMB_CONFDIR is set to root/batch below; this path adds the cluster name mine and configdir
    // under it.
    std::string batch = root.file("batch/mine/configdir");
    std::string audit = root.file("audit");

    // With listsLocalHost false, the cluster mine lists only other.invalid, so no cluster names
    // this host, and the trail must stay off even when enabled.
    explicit Cluster(bool listsLocalHost = true) {
        const char *me = qm_getmyhostname2();
        fs::create_directories(conf);
        fs::create_directories(batch);
        root.write("conf/qmt.conf", "QMT_CONFDIR=" + conf + "\nQMT_SERVERDIR=" + conf +
                                        "\nQMB_CONFDIR=" + root.file("batch") + "\n");
        root.write("conf/tav.conf", "TAV_CONFDIR=" + conf + "\nTAV_SERVERDIR=" + conf + "\n");
        // Both environment directories point at conf, where the two configuration files just
        // written live.
        setenv("QMT_ENVDIR", conf.c_str(), 1);
        setenv("TAV_ENVDIR", conf.c_str(), 1);
        // The fixture's maps plus a cluster list naming other first and mine second; other lists
        // only nosuch.invalid.
        root.write("conf/qmt.shared",
                   readFile(fixture("maps.shared")) +
                       "\nBegin Cluster\nCLUSTERNAME\nother\nmine\nEnd Cluster\n");
        const std::string hosts = "Begin Host\nHOSTNAME MODEL TYPE RESOURCES\n";
        root.write("conf/qmt.cluster.other", hosts + "nosuch.invalid PC200 LINUX ()\nEnd Host\n");
        root.write("conf/qmt.cluster.mine",
                   hosts + (listsLocalHost ? std::string(me) : "other.invalid") +
                       " PC200 LINUX ()\nEnd Host\n");
        // Each batch file holds its own name, so every copy can be matched against its source.
        for (const char *f : kBatchFiles) root.write(std::string("batch/mine/configdir/") + f, f);
        // Values are strdup'd because StaysOffUnlessEnabledForAClusterOfThisHost frees the enable
        // value before replacing it.
        sudoParams_[QMT_AUDIT_ENABLE].value = strdup("y");
        sudoParams_[QMT_AUDIT_DIR].value = strdup(audit.c_str());
        setClockSource_(fixedClock);
    }

    // The eleven files a full snapshot copies, each compared by file name inside the snapshot
    // directory.
    std::vector<std::string> trackedPaths() const {
        std::vector<std::string> paths;
        for (const char *f : kBatchFiles) paths.push_back(batch + "/" + f);
        for (const char *f : {"qmt.conf", "qmt.shared", "qmt.cluster.mine"})
            paths.push_back(conf + "/" + f);
        return paths;
    }
    // The snapshot directories, sorted by name.
    std::vector<std::string> snapshots() const {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code form leaves the list empty instead of throwing when no snapshot directory
        // exists yet, which the off cases rely on.
        for (const auto &e : fs::directory_iterator(audit + "/config_snapshot", ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string snapshotDir(const std::string &name) const {
        return audit + "/config_snapshot/" + name;
    }
};

// Counts regular files only, so a nested directory would not count as a copied file.
size_t filesIn(const std::string &dir) {
    size_t n = 0;
    for (const auto &e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

// Both access and modification times are set to fixedNow + 100, so the file is newer than any
// stamp the trail has stored.
void touchLater(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
    struct utimbuf t = {fixedNow + 100, fixedNow + 100};
    utime(path.c_str(), &t);
}

TEST(AuditTrail, SnapshotsCopyOnlyChangedFiles) {
    EXPECT_TRUE(inChild([] {
        Cluster c;
        ASSERT_EQ(AUDIT_ON, auditInit_());
        // After init the stamp file holds 88 zero bytes, one 8-byte slot for each of the eleven
        // tracked files. With every stamp zero, the first snapshot copies all of them.
        EXPECT_EQ(std::string(88, '\0'), readFile(c.audit + "/.auditts"));

        EXPECT_EQ(0, snapshotConfig_());
        std::vector<std::string> snaps = c.snapshots();
        ASSERT_EQ(1u, snaps.size());
        // The expected directory name is fixedNow in local time, in the same format.
        struct tm tm {};
        localtime_r(&fixedNow, &tm);
        char stamp[32];
        strftime(stamp, sizeof stamp, "snapshot_%Y%m%d_%H%M%S", &tm);
        EXPECT_EQ(stamp, snaps[0]);
        EXPECT_EQ(11u, filesIn(c.snapshotDir(snaps[0])));
        for (const std::string &p : c.trackedPaths())
            EXPECT_EQ(readFile(p),
                      readFile(c.snapshotDir(snaps[0]) + "/" + fs::path(p).filename().string()));

        // Nothing changed: no new snapshot.
        EXPECT_EQ(0, snapshotConfig_());
        EXPECT_EQ(1u, c.snapshots().size());

        // One changed file, in the same second: the same name with ".1", holding that file only.
        touchLater(c.batch + "/qmb.queues", "changed queues");
        EXPECT_EQ(0, snapshotConfig_());
        snaps = c.snapshots();
        ASSERT_EQ(2u, snaps.size());
        // The clock has not moved, so the name would collide with the first snapshot and gets the
        // ".1" suffix.
        EXPECT_EQ(std::string(stamp) + ".1", snaps[1]);
        EXPECT_EQ(1u, filesIn(c.snapshotDir(snaps[1])));
        EXPECT_EQ("changed queues", readFile(c.snapshotDir(snaps[1]) + "/qmb.queues"));
        std::string stamps = readFile(c.audit + "/.auditts");
        int64_t stored;
        // Slot 4 (byte offset 32) belongs to qmb.queues and now holds that file's new modification
        // time.
        memcpy(&stored, stamps.data() + 8 * 4, 8);
        EXPECT_EQ(fixedNow + 100, stored);

        // A tracked file that is gone fails the run; the others are still taken.
        fs::remove(c.batch + "/qmb.users");
        touchLater(c.conf + "/qmt.conf", readFile(c.conf + "/qmt.conf") + "# edited\n");
        // One second later the name is new, so there is no suffix. The missing qmb.users makes the
        // run return -1, yet the changed qmt.conf is still copied, alone.
        fixedNow += 1;
        EXPECT_EQ(-1, snapshotConfig_());
        snaps = c.snapshots();
        ASSERT_EQ(3u, snaps.size());
        EXPECT_EQ(1u, filesIn(c.snapshotDir(snaps[2])));
        EXPECT_TRUE(fs::exists(c.snapshotDir(snaps[2]) + "/qmt.conf"));
    }));
}

TEST(AuditTrail, ShortTimestampFileIsReset) {
    EXPECT_TRUE(inChild([] {
        Cluster c;
        fs::create_directories(c.audit);
        // 80 bytes is shorter than the 88 expected, so init rewrites the file as zeros, and the
        // next snapshot again takes all eleven files.
        c.root.write("audit/.auditts", std::string(80, '\x7f'));
        ASSERT_EQ(AUDIT_ON, auditInit_());
        EXPECT_EQ(std::string(88, '\0'), readFile(c.audit + "/.auditts"));
        EXPECT_EQ(0, snapshotConfig_());
        ASSERT_EQ(1u, c.snapshots().size());
        EXPECT_EQ(11u, filesIn(c.snapshotDir(c.snapshots()[0])));
    }));
}

TEST(AuditTrail, StaysOffUnlessEnabledForAClusterOfThisHost) {
    struct Case {
        const char *enable;
        bool listsLocalHost;
    } cases[] = {{"n", true}, {nullptr, true}, {"Y", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.enable ? k.enable : "unset");
        EXPECT_TRUE(inChild([&] {
            Cluster c(k.listsLocalHost);
            // The constructor's strdup'd value is freed before it is replaced.
            free(sudoParams_[QMT_AUDIT_ENABLE].value);
            sudoParams_[QMT_AUDIT_ENABLE].value = k.enable ? strdup(k.enable) : nullptr;
            EXPECT_EQ(AUDIT_OFF, auditInit_());
            EXPECT_FALSE(auditOn_());
            EXPECT_STREQ("", auditDir_());
            // While off, logging and snapshotting succeed as no-ops and write nothing.
            EXPECT_EQ(0, auditLog_(1, "%s", "admin"));
            EXPECT_EQ(0, snapshotConfig_());
            EXPECT_TRUE(c.snapshots().empty());
        }));
    }
}

TEST(AuditTrail, RecordsFollowTheirKind) {
    EXPECT_TRUE(inChild([] {
        Cluster c;
        setLogVersion_("V1");
        // auditOn_ is asked without a prior auditInit_ and still reports on.
        ASSERT_TRUE(auditOn_());
        EXPECT_EQ(0, auditLog_(1, "user %s logged on", "alice"));
        EXPECT_EQ(0, auditLog_(6, "%s changed %d hosts", "alice", 3));
        // For kind 8, the format is filled from the arguments after the user, so "grp\nx" lands in
        // the first %s and its newline is written as \x0a. Kinds 1 and 6 pass the user into the
        // format, while kind 2 leaves it out.
        EXPECT_EQ(0, auditLog_(8, "%s moved %ld slots, code %d", "alice", "grp\nx", 12L, 7));
        EXPECT_EQ(0, auditLog_(2, "exit %d", "alice", 4));
        // Kinds 0 and 10 are refused, as is a user name containing "../". The last check below
        // confirms nothing was written outside the audit directory.
        EXPECT_EQ(-1, auditLog_(0, "x", "alice"));
        EXPECT_EQ(-1, auditLog_(10, "x", "alice"));
        EXPECT_EQ(-1, auditLog_(1, "x", "../escape"));

        std::string file = c.audit + "/alice.audit.log." + qm_getmyhostname2();
        // Every record starts with the clock's time text, the process id and the version set
        // above.
        std::string prefix =
            std::string(i18nCTime_(0, 2, &fixedNow)) + " " + std::to_string(getpid()) + " V1 ";
        EXPECT_EQ(prefix + "user alice logged on\n" + prefix + "alice changed 3 hosts\n" + prefix +
                      "grp\\x0ax moved 12 slots, code 7\n" + prefix + "exit 4\n",
                  readFile(file));
        struct stat st;
        ASSERT_EQ(0, stat(file.c_str(), &st));
        // The log is readable and writable by its owner only.
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_FALSE(
            fs::exists(c.root.file("escape.audit.log." + std::string(qm_getmyhostname2()))));
    }));
}

TEST(AuditFiles, MkOwnedAndCopyFile) {
    ScratchDir d;
    uid_t uid = getuid();
    gid_t gid = getgid();
    fs::create_directory(d.file("realdir"));
    fs::create_directory_symlink(d.file("realdir"), d.file("linkdir"));
    d.write("plain", "x");
    struct Case {
        std::string path;
        int flags;
        int rc;
    } cases[] = {
        {"", 2, -1},  // stands for a null path
        {d.file("a"), 0, -2},
        {d.file("newdir"), 2, 0},
        {d.file("realdir"), 2, 0},
        {d.file("linkdir"), 2, -3},
        {d.file("plain"), 2, -3},
        {d.file("missing/sub"), 2, -3},
        {d.file("newfile"), 1 | 4, 0},
        {d.file("plain"), 1, 0},
        {d.file("realdir"), 1, -3},
    };
    // Flag 2 asks for a directory and flag 1 for a file (4 combined with it). Outcomes: -1 for a
    // null path, -2 for no flags, 0 for a new or existing real directory, and -3 for a symlinked
    // directory, a plain file, a missing parent or a directory where a file is wanted.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.rc,
                  mkOwned_(c.path.empty() ? nullptr : c.path.c_str(), uid, gid, 0750, c.flags));
    }
    struct stat st;
    ASSERT_EQ(0, lstat(d.file("newdir").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only root can hand a file to uid 65534. Other users asking for uid 0 get -4.
    if (getuid() == 0) {
        EXPECT_EQ(0, mkOwned_(d.file("owned").c_str(), 65534, 65534, 0600, 1));
        ASSERT_EQ(0, lstat(d.file("owned").c_str(), &st));
        EXPECT_EQ(65534u, st.st_uid);
    } else {
        EXPECT_EQ(-4, mkOwned_(d.file("owned").c_str(), 0, 0, 0600, 1));
    }

    // The NUL in the middle checks that the copy is byte-exact rather than stopping at a string
    // end.
    std::string content(1300, 'q');
    content[700] = '\0';
    std::string from = d.write("from", content);
    EXPECT_EQ(0, copyFile_(from.c_str(), d.file("to").c_str()));
    EXPECT_EQ(content, readFile(d.file("to")));
    // Copying onto itself, from a missing file, or through a symlink all fail, and the symlink's
    // target is never created.
    EXPECT_EQ(-1, copyFile_(from.c_str(), from.c_str()));
    EXPECT_EQ(-1, copyFile_(d.file("nothing").c_str(), d.file("to2").c_str()));
    fs::create_symlink(d.file("victim"), d.file("tolink"));
    EXPECT_EQ(-1, copyFile_(from.c_str(), d.file("tolink").c_str()));
    EXPECT_FALSE(fs::exists(d.file("victim")));
}

}  // namespace
