// The task lists: loading and layering of the task files, lookups, changes, listings, the
// file format's errors and the writer's exact format. Loading reads the configuration once per
// process, so those cases run in forked children.
#include "base/conf/task_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/core/qm_error.h"
#include "tests/base/conf/conf_test_support.h"

namespace {

// A configuration directory and a home directory for the task files of one child.
struct TaskDirs {
    // Both directories come from mkdtemp. Configuration reads are pointed at conf, and HOME at
    // home, so the user task file is home's .qmttask.
    TaskDirs() {
        char a[] = "/tmp/taskconfXXXXXX", b[] = "/tmp/taskhomeXXXXXX";
        conf = mkdtemp(a);
        home = mkdtemp(b);
        useConfDir(conf);
        setenv("HOME", home.c_str(), 1);
    }
    // Every file the test may create is unlinked first, because rmdir removes only empty
    // directories.
    ~TaskDirs() {
        for (const std::string &f :
             {conf + "/qmt.task", home + "/.qmttask", conf + "/qmt.conf", conf + "/tav.conf"})
            unlink(f.c_str());
        rmdir(conf.c_str());
        rmdir(home.c_str());
    }
    // Copies the fixture's bytes through its stream buffer. The unnamed output stream flushes and
    // closes at the end of the statement.
    void copy(const std::string &from, const std::string &to) const {
        std::ifstream in(fixture(from));
        std::ofstream(to) << in.rdbuf();
    }
    std::string conf, home;
};

// Calls a list function and copies its n names into a vector. A result of -1 leaves the vector
// empty, because the loop never runs.
std::vector<std::string> listed(int (*list)(char ***, int)) {
    char **tasks = nullptr;
    int n = list(&tasks, 1);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.emplace_back(tasks[i]);
    return out;
}

// With no task file at all, listing, adding and deleting fail, and remoteTaskOptions gives null.
// lookupTask returns 0, meaning local.
TEST(TaskList, WithoutAnyTaskFileEveryCallFails) {
    EXPECT_TRUE(inChild([] {
        TaskDirs dirs;
        char buf[QM_TASK_TEXT_MAX + 1];
        char **list = nullptr;
        EXPECT_EQ(-1, listLocalTasks(&list, 1));
        EXPECT_EQ(QME_BAD_TASKF, qmerrno);
        EXPECT_EQ(-1, addLocalTask("make"));
        EXPECT_EQ(QME_BAD_TASKF, qmerrno);
        EXPECT_EQ(-1, deleteRemoteTask("make"));
        EXPECT_EQ(nullptr, remoteTaskOptions("make"));
        EXPECT_EQ(0, lookupTask("make", buf, 2));
    }));
}

// The user file removes tasks that the system file added, leaving vi local and cc (with options)
// and rm remote. lookupTask matches by base name, so /usr/bin/vi finds vi. Its last argument
// decides a task found in neither table: 2 gives remote with empty options, 1 gives local.
TEST(TaskList, UserFileRemovesWhatTheSystemFileAdded) {
    EXPECT_TRUE(inChild([] {
        TaskDirs dirs;
        unsetenv("QMT_TRS");
        dirs.copy("system.task", dirs.conf + "/qmt.task");
        dirs.copy("user.task", dirs.home + "/.qmttask");
        EXPECT_EQ((std::vector<std::string>{"vi"}), listed(listLocalTasks));
        EXPECT_EQ((std::vector<std::string>{"cc/-O2 -g", "rm"}), listed(listRemoteTasks));
        char buf[QM_TASK_TEXT_MAX + 1];
        EXPECT_EQ(1, lookupTask("/usr/bin/make", buf, 2)) << "in neither table: remote";
        EXPECT_STREQ("", buf);
        EXPECT_EQ(0, lookupTask("/usr/bin/vi", buf, 2));
        EXPECT_EQ(1, lookupTask("/usr/bin/cc", buf, 1));
        EXPECT_STREQ("-O2 -g", buf);
        EXPECT_EQ(0, lookupTask("make", buf, 1));
        EXPECT_STREQ("", remoteTaskOptions("rm"));
        EXPECT_EQ(nullptr, remoteTaskOptions("vi"));

        EXPECT_EQ(0, addLocalTask("emacs"));
        EXPECT_EQ(-1, addRemoteTask("gcc/-O3")) << "the ldm must accept the options first";
        EXPECT_EQ(0, addRemoteTask("ls"));
        EXPECT_EQ(-1, deleteLocalTask("nosuch"));
        // Deleting a task that is not listed fails with QME_BAD_ARGS.
        EXPECT_EQ(QME_BAD_ARGS, qmerrno);
        EXPECT_EQ(0, deleteRemoteTask("rm"));
        EXPECT_EQ((std::vector<std::string>{"cc/-O2 -g", "ls"}), listed(listRemoteTasks));

        // Freed tables are loaded again from the files, not used after their release.
        EXPECT_EQ(0, freeTaskTables_());
        // The reload brings rm back and drops ls, so the adds and deletes above changed only the
        // in-memory tables.
        EXPECT_EQ((std::vector<std::string>{"cc/-O2 -g", "rm"}), listed(listRemoteTasks));
        EXPECT_EQ((std::vector<std::string>{"vi"}), listed(listLocalTasks));
    }));
}

TEST(TaskList, SeparatorFromTheEnvironmentKeepsFullPaths) {
    EXPECT_TRUE(inChild([] {
        TaskDirs dirs;
        // With ':' as the separator, an entry can carry a full path. "/usr/bin/make" then matches
        // its own entry exactly, bare "make" matches the +make line, and "/other/make" matches
        // neither.
        setenv("QMT_TRS", ":", 1);
        std::ofstream(dirs.conf + "/qmt.task")
            << "Begin RemoteTasks\n\"/usr/bin/make:opts x\"\n+make:-j\nEnd RemoteTasks\n";
        char buf[QM_TASK_TEXT_MAX + 1];
        EXPECT_EQ(1, lookupTask("/usr/bin/make", buf, 1));
        EXPECT_STREQ("opts x", buf);
        EXPECT_EQ(1, lookupTask("make", buf, 1));
        EXPECT_STREQ("-j", buf);
        EXPECT_EQ(0, lookupTask("/other/make", buf, 1));
    }));
}

TEST(TaskList, KeptRemovalsAndTheWritersFormat) {
    hTab local, remote, removedLocal, removedRemote;
    for (hTab *t : {&local, &remote, &removedLocal, &removedRemote}) h_initTab(t, 0);
    ScratchFile file(
        "Begin LocalTasks\n+zz\n+ aa\n- cc\nEnd LocalTasks\n"
        "Begin RemoteTasks\n\"tar/-z -v\"\n+ \"cp\"\n- \"mv/x\"\nEnd RemoteTasks\n");
    // The last argument keeps the "-" lines in the removed tables, so the writer can emit them
    // again.
    ASSERT_EQ(0,
              readTaskFile(file.path.c_str(), &removedLocal, &removedRemote, &local, &remote, 1));
    ScratchFile out("");
    ASSERT_EQ(0, writeTaskFile(out.path.c_str(), &removedLocal, &removedRemote, &local, &remote));
    // The writer lists additions sorted, each with a "+ " prefix, then removals with "- ". Remote
    // additions are quoted while removals are not: the bare line tar/-z -v becomes + "tar/-z -v",
    // and "mv/x" becomes - mv/x. A blank line follows each section.
    EXPECT_EQ(
        "Begin LocalTasks\n+ aa\n+ zz\n- cc\nEnd LocalTasks\n\n"
        "Begin RemoteTasks\n+ \"cp\"\n+ \"tar/-z -v\"\n- mv/x\nEnd RemoteTasks\n\n",
        readFile(out.path));
    EXPECT_EQ(-1, writeTaskFile("/nonexistent/dir/tasks", &removedLocal, &removedRemote, &local,
                                &remote));
    EXPECT_EQ(QME_FILE_SYS, qmerrno);
    for (hTab *t : {&local, &remote, &removedLocal, &removedRemote}) h_freeTab_(t, nullptr);
}

// A bad line inside a section gives QME_BAD_RESREQ, including an empty "+", an unclosed quote, a
// mismatched or nameless End, and a task one character longer than QM_TASK_TEXT_MAX. A missing
// End, an unknown section, or a line outside any section gives QME_BAD_TASKF.
TEST(TaskList, FormatErrors) {
    const std::string longTask(QM_TASK_TEXT_MAX + 1, 'x');
    struct {
        std::string text;
        int error;
    } cases[] = {
        {"Begin LocalTasks\n+\nEnd LocalTasks\n", QME_BAD_RESREQ},
        {"Begin LocalTasks\n+ make\n", QME_BAD_TASKF},
        {"Begin Other\nEnd Other\n", QME_BAD_TASKF},
        {"make\n", QME_BAD_TASKF},
        {"Begin RemoteTasks\n+ \"make/x\nEnd RemoteTasks\n", QME_BAD_RESREQ},
        {"Begin RemoteTasks\nEnd LocalTasks\n", QME_BAD_RESREQ},
        {"Begin LocalTasks\nEnd\n", QME_BAD_RESREQ},
        {"Begin LocalTasks\n" + longTask + "\nEnd LocalTasks\n", QME_BAD_RESREQ},
    };
    for (const auto &c : cases) {
        hTab local, remote;
        h_initTab(&local, 0);
        h_initTab(&remote, 0);
        ScratchFile file(c.text);
        EXPECT_EQ(-1, readTaskFile(file.path.c_str(), nullptr, nullptr, &local, &remote, 0))
            << c.text;
        EXPECT_EQ(c.error, qmerrno) << c.text;
        h_freeTab_(&local, nullptr);
        h_freeTab_(&remote, nullptr);
    }
    hTab t;
    h_initTab(&t, 0);
    // A file that cannot be opened gives QME_FILE_SYS rather than a format error.
    EXPECT_EQ(-1, readTaskFile("/nonexistent/qmt.task", nullptr, nullptr, &t, &t, 0));
    EXPECT_EQ(QME_FILE_SYS, qmerrno);
    h_freeTab_(&t, nullptr);
}

}  // namespace
