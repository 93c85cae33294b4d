// The files of the work directory are the owner's alone and nothing planted
// there is written through: modes after a start, a snapshot and an event,
// older modes narrowed at start, and a symbolic link, a hard link or a pipe
// at each path the daemon writes.
#include "zorkd/store/ownfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/subprocess.h"
#include "tests/zorkd/store/store_fixture.h"
#include "zorkd/store/events.h"
#include "zorkd/store/lock.h"
#include "zorkd/store/statfile.h"

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Every folder and file under `top` (itself included) that is not owner-only,
// as "path mode" lines.
std::string wideEntries(const std::string &top) {
    std::string out;
    auto check = [&](const fs::path &p) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
        const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
        if ((st.st_mode & 07777 & ~want) != 0)
            out += p.string() + " " + std::to_string(st.st_mode & 07777) + "\n";
    };
    check(top);
    for (const auto &e : fs::recursive_directory_iterator(top)) check(e.path());
    return out;
}

int writeEmptySnapshot(StatusKind &kind) {
    return writeSnapshot(kind, kind.statusPath, nullptr, nullptr, [](lexer_t *) { return 0; });
}

// Starts a store in a child under umask 0 (so only the daemon's own modes
// count): the start over what `prepare` left, a snapshot of every kind and
// an event of each kind that has them. 0 when every check held.
int startAndWrite(StoreDir &dir, const std::function<void()> &prepare) {
    return runInChild([&] {
        umask(0);
        prepare();
        if (stat_init() != 0) return 1;
        for (StatusKind *k : {&hostStore, &containerStore, &clientStore, &allocationStore,
                              &consumerStore, &metadataStore})
            if (writeEmptySnapshot(*k) != 0) return 2;
        for (StatusKind *k : {&hostStore, &containerStore})
            if (createEventFile(k->eventPath, &k->eventFile, nullptr) != 0) return 3;
        return wideEntries(dir.work()).empty() ? 0 : 4;
    });
}

TEST(OwnFiles, EveryFileAndFolderIsTheOwnersAlone) {
    StoreDir dir;
    EXPECT_EQ(startAndWrite(dir, [] {}), 0) << wideEntries(dir.work()) << dir.log();
    EXPECT_EQ(modeOf(dir.work("zorkd/#status.lock")), 0600u);
    EXPECT_EQ(modeOf(dir.work("zorkd/container/event")), 0600u);
    EXPECT_EQ(modeOf(dir.work("zorkd/client/status")), 0600u);
    EXPECT_EQ(modeOf(dir.work("zorkd/host")), 0700u);
    EXPECT_EQ(modeOf(dir.work()), 0700u);
}

TEST(OwnFiles, WiderModesOfAnEarlierRunAreNarrowedAtStartAndLogged) {
    StoreDir dir;
    const std::string event = dir.work("zorkd/container/event");
    const std::string aside = dir.work("zorkd/client/status.bad.17");
    const std::string hist = dir.work("zorkd/container/hist");
    auto older = [&] {
        fs::create_directories(hist);
        fs::create_directories(dir.work("zorkd/client"));
        StoreDir::write(event, "#2 5 \n");
        StoreDir::write(aside, "old");
        StoreDir::write(hist + "/event.4", "#2 4 \n");
        for (const auto &e : fs::recursive_directory_iterator(dir.work()))
            chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
        chmod(dir.work().c_str(), 0755);
    };
    EXPECT_EQ(startAndWrite(dir, older), 0) << wideEntries(dir.work()) << dir.log();
    const std::string log = dir.log();
    for (const std::string &p : {dir.work(), dir.work("zorkd"), hist, aside, hist + "/event.4"})
        EXPECT_NE(log.find(p + " had mode 0"), std::string::npos) << p << "\n" << log;
    EXPECT_EQ(modeOf(aside), 0600u);
    EXPECT_EQ(modeOf(hist + "/event.4"), 0600u);
}

// A link planted at a path the daemon writes: what it points to stays as it
// was; a temporary file is written afresh beside it, an event file or the
// lock is refused.
TEST(OwnFiles, APlantedLinkIsNeverWrittenThrough) {
    enum Plant { SYMLINK, HARDLINK, PIPE };
    struct Case {
        const char *what;
        const char *path;  // under the daemon directory
        Plant plant;
        std::function<int()> write;  // 0 when the daemon's step went on
        int result;
        int error;  // errno of a refusal
    };
    auto snapshot = [](StatusKind &kind) { return [&kind] { return writeEmptySnapshot(kind); }; };
    auto event = [](StatusKind &kind) {
        return [&kind] { return createEventFile(kind.eventPath, &kind.eventFile, nullptr); };
    };
    const Case cases[] = {
        {"symbolic link at client/status.tmp", "client/status.tmp", SYMLINK,
         snapshot(clientStore), 0, 0},
        {"hard link at allocation/status.tmp", "allocation/status.tmp", HARDLINK,
         snapshot(allocationStore), 0, 0},
        {"symbolic link at consumer/status.tmp", "consumer/status.tmp", SYMLINK,
         snapshot(consumerStore), 0, 0},
        {"symbolic link at container/event", "container/event", SYMLINK, event(containerStore),
         31, ELOOP},
        {"hard link at container/event", "container/event", HARDLINK, event(containerStore), 31,
         EMLINK},
        {"pipe at host/event", "host/event", PIPE, event(hostStore), 31, EINVAL},
        {"symbolic link at #status.lock", "#status.lock", SYMLINK, getlock, -1, ELOOP},
        {"hard link at #status.lock", "#status.lock", HARDLINK, getlock, -1, EMLINK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StoreDir dir;
        const std::string target = dir.root() + "/precious";
        StoreDir::write(target, "precious\n");
        chmod(target.c_str(), 0644);
        EXPECT_EQ(runInChild([&] {
                      for (StatusKind *k : {&hostStore, &containerStore, &clientStore,
                                            &allocationStore, &consumerStore, &metadataStore})
                          dir.setUp(*k);
                      const std::string at = dir.work(std::string("zorkd/") + c.path);
                      if (c.plant == SYMLINK) symlink(target.c_str(), at.c_str());
                      if (c.plant == HARDLINK) link(target.c_str(), at.c_str());
                      if (c.plant == PIPE) mkfifo(at.c_str(), 0600);
                      errno = 0;
                      const int rc = c.write();
                      if (rc != c.result) return 1;
                      if (rc != 0 && errno != c.error) return 2;
                      return 0;
                  }),
                  0)
            << dir.log();
        EXPECT_EQ(StoreDir::read(target), "precious\n");
        EXPECT_EQ(modeOf(target), 0644u);
        if (c.result == 0) {
            // The snapshot replaced the link with a file of its own.
            EXPECT_EQ(modeOf(dir.work(std::string("zorkd/") + c.path)), 07777u);
            EXPECT_NE(dir.log().find(c.path), std::string::npos) << dir.log();
        }
    }
}

TEST(OwnFiles, OpenStoreFileChecksTheDescriptor) {
    StoreDir dir;
    fs::create_directories(dir.root() + "/d");
    const std::string plain = dir.root() + "/plain";
    StoreDir::write(plain, "x");
    chmod(plain.c_str(), 0666);
    int fd = openStoreFile(plain.c_str(), O_RDWR | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(modeOf(plain), 0600u);  // narrowed on the descriptor
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    errno = 0;
    EXPECT_EQ(openStoreFile((dir.root() + "/d").c_str(), O_RDONLY, 0600), -1);
    EXPECT_EQ(errno, EINVAL);
    // A folder at a temporary file's name is not removed.
    EXPECT_EQ(openStoreFile((dir.root() + "/d").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
    EXPECT_TRUE(fs::is_directory(dir.root() + "/d"));
    // A hard link's file is not truncated before the refusal.
    link(plain.c_str(), (dir.root() + "/other").c_str());
    EXPECT_EQ(openStoreFile(plain.c_str(), O_WRONLY | O_TRUNC, 0600), -1);
    EXPECT_EQ(errno, EMLINK);
    EXPECT_EQ(StoreDir::read(plain), "x");
}

}  // namespace
