// The main job of scripts/run, unattended: three hosts on this machine (m,
// where the director's DNS server runs as the service ServiceDirector, and a
// and b for the service sleeper), an rxm for each, zorkd with the security
// plug-in starting tavsc. The controller keeps sleeper's one instance alive
// through the death of its process and of tavsc itself, and the director
// keeps "sleeper.<domain>" pointing at the instance's host. Every step waits
// on conditions within its own limit.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/libzor/zor_calls.h"
#include "shared/rt/zor_error.h"
#include "tavsc/proto/client/tsc_client.h"
#include "tests/support/e2e_cluster.h"
#include "tests/support/sample_config.h"
#include "tests/support/sd_dns_query.h"
#include "tests/support/tsc_notices.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr char kDomain[] = "cluster.tav";

using tscnotices::onInstance;
using tscnotices::onService;
using tscnotices::seenSoFar;

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

pid_t parentOf(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos ||
        sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
        return 0;
    return ppid;
}

std::string comm(pid_t pid) {
    std::string c = readFile("/proc/" + std::to_string(pid) + "/comm");
    return c.substr(0, c.find('\n'));
}

// Live processes under `root` (at any depth) whose name is `name`.
std::vector<pid_t> descendants(pid_t root, const std::string &name) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        if (close == std::string::npos ||
            sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z' ||
            comm(pid) != name)
            continue;
        for (int depth = 0; ppid > 1 && depth < 8; depth++) {
            if (ppid == root) {
                out.push_back(pid);
                break;
            }
            ppid = parentOf(ppid);
        }
    }
    if (d) closedir(d);
    return out;
}

// A command of README.md, run from `dir` through the shell as written there
// with each of `put` (text -> value) put in: its output, and "exit N" after
// it when it fails.
std::string readmeCommand(const std::string &dir, std::string command,
                          const std::map<std::string, std::string> &put = {}) {
    static const std::string readme = readFile(std::string(ZOR_SOURCE_DIR) + "/README.md");
    EXPECT_NE(readme.find(command), std::string::npos) << command << " is not in README.md";
    for (const auto &[from, to] : put)
        for (size_t at = command.find(from); at != std::string::npos;
             at = command.find(from, at + to.size()))
            command.replace(at, from.size(), to);
    std::string full = "cd '" + dir + "' && " + command + " 2>&1";
    std::string out;
    FILE *p = popen(full.c_str(), "r");
    if (!p) return "exit -1";
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return out;
}

bool alive(pid_t pid) {
    return pid > 0 && kill(pid, 0) == 0 &&
           readFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

class MainJob : public testing::Test {
  protected:
    void SetUp() override {
        tscnotices::seen.clear();
        tscnotices::onlyService = "sleeper";
        host_ = thisHost();
        ASSERT_NE(cluster_.startLdm("host " + host_ + " " + E2eCluster::loopbackAddr(1) +
                                    " cpus=4 type=X86_64\n"
                                    "host a " +
                                    E2eCluster::loopbackAddr(2) +
                                    " cpus=2 type=LINUX64\n"
                                    "host b " +
                                    E2eCluster::loopbackAddr(3) + " cpus=2 type=LINUX64\n"),
                  nullptr);
        int n = 1;
        for (const std::string &h : {host_, std::string("a"), std::string("b")})
            rxms_.push_back(&cluster_.startRxm(h, n++));

        const std::string bin = cluster_.binary("tavsc");
        const std::string binDir = bin.substr(0, bin.rfind('/'));
        cluster_.setConf("TAV_SERVERDIR", binDir);
        cluster_.setConf("TAV_ESRVDIR", cluster_.dir());
        cluster_.setConf("TAV_MAX_CHUNK_SIZE", "10");
        tscPort_ = E2eCluster::freePort();
        dnsPort_ = E2eCluster::freePort();
        const int sdPort = E2eCluster::freePort();
        const std::map<std::string, std::string> fill{
            {"@BINDIR@", binDir},
            {"@DOMAIN@", kDomain},
            {"@DNSPORT@", std::to_string(dnsPort_)},
            {"@SDPORT@", std::to_string(sdPort)},
            {"17872", std::to_string(tscPort_)},
            {"LOG_INFO", "LOG_DEBUG"}};  // the rebuild shows in the controller's debug lines
        for (const char *d : {"tsc/conf/services", "tsd/conf"})
            std::filesystem::create_directories(cluster_.path(d));
        for (const char *f :
             {"ConsumerTrees.xml", "ResourceGroups.xml", "tsc/conf/tavsc_conf.xml",
              "tsc/conf/services/ServiceDirector.xml", "tsc/conf/services/sleeper.xml",
              "tsd/conf/tavsd_conf.xml", "tsd/conf/tsd_dns.conf"})
            std::ofstream(cluster_.path(f)) << sampleFile(cluster_, f, fill);
        cluster_.writePrivate("users.xml", sampleFile(cluster_, "users.xml"));
        const std::string passwd = cluster_.writePrivate("passwd", sampleFile(cluster_, "passwd"));
        const std::string key =
            cluster_.writePrivate("tav.key", "0123456789abcdef0123456789abcdef");
        cluster_.useSecPlugin("sec_tav_default",
                              cluster_.dir() + ",passwd=" + passwd + " key=" + key);
        std::filesystem::create_symlink(std::string(ZOR_BINARY_DIR) + "/lib/tsd_dns.so",
                                        cluster_.path("tsd_dns.so"));
        zorkd_ = cluster_.startZorkd({"-2"}, {"TAV_ENVDIR=" + cluster_.dir()});
        ASSERT_NE(zorkd_, nullptr);
        setenv("TAV_ENVDIR", cluster_.dir().c_str(), 1);
        setenv("TAV_SC_HOST", "127.0.0.1", 1);
        setenv("TAV_SC_PORT", std::to_string(tscPort_).c_str(), 1);
    }

    void TearDown() override {
        if (sub_) tsc_unsubscribe(sub_);
        for (const char *v : {"TAV_ENVDIR", "TAV_SC_HOST", "TAV_SC_PORT"}) unsetenv(v);
    }

    std::string tscLog() const { return readFile(cluster_.path("tsc.log." + host_)); }
    std::string rxmLogs() const {
        std::string all;
        for (const std::string &h : {host_, std::string("a"), std::string("b")})
            all += readFile(cluster_.path("rxm." + h + ".log"));
        return all;
    }
    std::string diagnostics() const {
        return tscLog() + rxmLogs() + readFile(cluster_.path("tsd_dns.log")) +
               readFile(cluster_.path("sd_dns.log")) + cluster_.output(*zorkd_);
    }

    // Subscribes to the controller once it listens.
    void subscribe() {
        if (sub_) tsc_unsubscribe(sub_);
        sub_ = nullptr;
        ASSERT_TRUE(E2eCluster::waitFor([&] { return E2eCluster::listening(tscPort_); }, 60s))
            << diagnostics();
        tsc_callbacks_t callbacks{onService, onInstance};
        ASSERT_TRUE(
            E2eCluster::waitFor([&] { return (sub_ = tsc_subscribe(&callbacks)) != nullptr; }, 30s))
            << tsc_strerror(tscerrno) << diagnostics();
    }

    // The addresses the DNS server gives for the name.
    std::vector<std::string> lookup(const std::string &name) const {
        return sdDnsLookup(name, dnsPort_);
    }

    // The host (a or b) where instance 1 last started.
    std::string sleeperHost() const {
        std::string log = tscLog();
        const std::string mark = "Service instance <sleeper:1> started or restarted on host <";
        size_t at = log.rfind(mark);
        if (at == std::string::npos) return "";
        at += mark.size();
        return log.substr(at, log.find('>', at) - at);
    }
    // The pid the instance wrote, once that process lives.
    pid_t sleeperPid() const {
        pid_t pid = static_cast<pid_t>(atoi(readFile(cluster_.path("sleeper.1.pid")).c_str()));
        return alive(pid) && comm(pid) == "sleep" ? pid : -1;
    }
    // The container of instance 1 when the subscriber last saw it RUN.
    std::string lastContainer() const {
        std::string id;
        for (const std::string &e : seenSoFar())
            if (e.rfind("1 START>RUN ", 0) == 0) id = e.substr(e.rfind(' ') + 1);
        return id;
    }
    // Sleep processes under the rxms of a and b.
    size_t sleepers() {
        return descendants(rxms_[1]->pid, "sleep").size() +
               descendants(rxms_[2]->pid, "sleep").size();
    }
    bool sawTransition(const std::string &text, size_t from = 0) const {
        std::vector<std::string> s = seenSoFar();
        for (size_t i = from; i < s.size(); i++)
            if (s[i].rfind(text, 0) == 0) return true;
        return false;
    }
    // The running controller: zorkd's child named tavsc.
    pid_t tavscPid() const {
        std::vector<pid_t> t = descendants(zorkd_->pid, "tavsc");
        return t.size() == 1 && parentOf(t[0]) == zorkd_->pid ? t[0] : -1;
    }

    // What a rebuild must keep: the process, its container, the starts the
    // rxms were sent, the name's addresses.
    struct Running {
        pid_t pid;
        std::string container;
        size_t starts;
        std::vector<std::string> published;
        size_t logged;
        size_t startups;
    };
    Running running() const {
        return {sleeperPid(),
                lastContainer(),
                count(rxmLogs(), "request 14 "),
                lookup(std::string("sleeper.") + kDomain),
                tscLog().size(),
                count(readFile(cluster_.path("tsd_dns.log")), "startup ")};
    }
    // Waits until a new controller has taken the running container back from
    // the kernel and announced the DNS server again; then nothing has moved.
    void expectRebuilt(const Running &before) {
        ASSERT_TRUE(E2eCluster::waitFor(
            [&] {
                return tscLog().find(
                           "container <" + before.container + "> state transition (NULL -> RUN)",
                           before.logged) != std::string::npos &&
                       count(readFile(cluster_.path("tsd_dns.log")), "startup ") > before.startups;
            },
            60s))
            << diagnostics();
        EXPECT_EQ(before.pid, sleeperPid());
        EXPECT_EQ(1u, sleepers());
        EXPECT_EQ(before.starts, count(rxmLogs(), "request 14 ")) << rxmLogs();
        EXPECT_TRUE(E2eCluster::waitFor(
            [&] { return lookup(std::string("sleeper.") + kDomain) == before.published; }, 30s))
            << testing::PrintToString(lookup(std::string("sleeper.") + kDomain)) << diagnostics();
    }

    E2eCluster cluster_;
    std::string host_;
    std::vector<E2eCluster::Process *> rxms_;
    E2eCluster::Process *zorkd_ = nullptr;
    int tscPort_ = 0, dnsPort_ = 0;
    tsc_conn_t *sub_ = nullptr;
};

TEST_F(MainJob, SleeperStaysAliveAndFindable) {
    subscribe();
    const std::string name = std::string("sleeper.") + kDomain;

    // 1. sleeper STARTED, its instance 1 RUN on a or b, and the name gives
    // that host's address.
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] { return sawTransition("sleeper ALLOCATING>STARTED") && sleeperPid() > 0; }, 60s))
        << testing::PrintToString(seenSoFar()) << diagnostics();
    const std::string where = sleeperHost();
    ASSERT_TRUE(where == "a" || where == "b") << where << diagnostics();
    const std::string addr = E2eCluster::loopbackAddr(where == "a" ? 2 : 3);
    ASSERT_TRUE(
        E2eCluster::waitFor([&] { return lookup(name) == std::vector<std::string>{addr}; }, 60s))
        << testing::PrintToString(lookup(name)) << diagnostics();

    // 2. Its process killed: a new process in a new container under the same
    // sequence number, seen by the subscriber as RUN>FINISH, FINISH>START and
    // START>RUN.
    const pid_t first = sleeperPid();
    size_t mark = seenSoFar().size();
    ASSERT_EQ(0, kill(first, SIGKILL));
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] {
            pid_t now = sleeperPid();
            return now > 0 && now != first && sawTransition("1 START>RUN ", mark);
        },
        60s))
        << testing::PrintToString(seenSoFar()) << diagnostics();
    {
        std::vector<std::string> steps;
        std::vector<std::string> s = seenSoFar();
        for (size_t i = mark; i < s.size(); i++)
            if (s[i].rfind("1 ", 0) == 0) steps.push_back(s[i].substr(0, s[i].rfind(' ')));
        EXPECT_EQ((std::vector<std::string>{"1 RUN>FINISH", "1 FINISH>START", "1 START>RUN"}),
                  steps);
        const std::string killed = s[mark].substr(s[mark].rfind(' ') + 1);
        const std::string fresh = s.back().substr(s.back().rfind(' ') + 1);
        EXPECT_NE(killed, fresh);
    }
    EXPECT_EQ(1u, sleepers());
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] {
            return lookup(name) ==
                   std::vector<std::string>{E2eCluster::loopbackAddr(sleeperHost() == "a" ? 2 : 3)};
        },
        60s))
        << diagnostics();

    // 3. Its host closed with reclaim: the instance moves to the other host,
    // and the name follows it.
    {
        const std::string from = sleeperHost();
        const std::string to = from == "a" ? "b" : "a";
        auto *conf = static_cast<zorClientConf *>(calloc(1, sizeof(zorClientConf)));
        conf->masterList = strdup("127.0.0.1");
        conf->port = cluster_.kdPort();
        conf->connTimeout = 10;
        conf->readTimeout = 30;
        std::unique_ptr<zorConn, decltype(&zor_close)> admin(zor_open2(conf), zor_close);
        ASSERT_NE(nullptr, admin);
        ASSERT_EQ(0, zor_logon(admin.get(), "Admin", "Admin", nullptr)) << zor_errno;
        zor_activatehostreq_t close{const_cast<char *>(from.c_str()), 1, 19,
                                    const_cast<char *>("")};
        ASSERT_EQ(0, zor_activatehost(admin.get(), &close)) << zor_errno;
        ASSERT_TRUE(
            E2eCluster::waitFor([&] { return sleeperHost() == to && sleeperPid() > 0; }, 90s))
            << diagnostics();
        const std::string there = E2eCluster::loopbackAddr(to == "a" ? 2 : 3);
        ASSERT_TRUE(E2eCluster::waitFor(
            [&] { return lookup(name) == std::vector<std::string>{there}; }, 60s))
            << testing::PrintToString(lookup(name)) << diagnostics();
        EXPECT_EQ(1u, sleepers());
    }

    // 4. zorkd killed and started again on its work directory: the old
    // controller ends, and the one the new daemon starts rebuilds.
    {
        const Running before = running();
        const pid_t oldTsc = tavscPid();
        ASSERT_GT(oldTsc, 0) << diagnostics();
        ASSERT_EQ(0, kill(zorkd_->pid, SIGKILL));
        ASSERT_TRUE(cluster_.waitExit(*zorkd_, 30s));
        ASSERT_TRUE(E2eCluster::waitFor([&] { return !alive(oldTsc); }, 60s)) << diagnostics();
        const std::string log = tscLog().substr(before.logged);
        EXPECT_TRUE(log.find("ZORKD on host <" + host_ + "> down - TAVSC exiting") !=
                        std::string::npos ||
                    log.find("The communication between ZORKD and TAVSC on host <" + host_ +
                             "> is broken") != std::string::npos)
            << log;
        zorkd_ = cluster_.startZorkd({"-2"}, {"TAV_ENVDIR=" + cluster_.dir()});
        ASSERT_NE(zorkd_, nullptr);
        expectRebuilt(before);
    }

    // 5. tavsc killed: zorkd starts another, which rebuilds the same way.
    {
        const Running before = running();
        const pid_t oldTsc = tavscPid();
        ASSERT_GT(oldTsc, 0) << diagnostics();
        ASSERT_EQ(0, kill(oldTsc, SIGKILL));
        ASSERT_TRUE(E2eCluster::waitFor(
            [&] {
                pid_t now = tavscPid();
                return now > 0 && now != oldTsc;
            },
            35s))
            << diagnostics();
        expectRebuilt(before);
    }

    // 6. Killed each time it runs again: the rebuilt instance's first end is
    // not counted (its start time is unknown), three more are restarted, and
    // the next leaves it FINISH and the service ERROR.
    subscribe();
    int kills = 0;
    while (!sawTransition("sleeper STARTED>ERROR") && kills < 8) {
        pid_t pid = -1;
        ASSERT_TRUE(E2eCluster::waitFor([&] { return (pid = sleeperPid()) > 0; }, 60s))
            << diagnostics();
        mark = seenSoFar().size();
        ASSERT_EQ(0, kill(pid, SIGKILL));
        kills++;
        ASSERT_TRUE(E2eCluster::waitFor(
            [&] {
                return sawTransition("1 START>RUN ", mark) ||
                       sawTransition("sleeper STARTED>ERROR");
            },
            60s))
            << testing::PrintToString(seenSoFar()) << diagnostics();
    }
    EXPECT_EQ(5, kills) << testing::PrintToString(seenSoFar());
    EXPECT_TRUE(sawTransition("1 RUN>FINISH ", mark));
    EXPECT_EQ(0u, sleepers());
    // The move into ERROR is a warning that says why.
    {
        const std::string log = tscLog();
        const size_t at = log.find("service <sleeper> is in ERROR: 1 of its 1 instances ended");
        ASSERT_NE(at, std::string::npos) << log;
        const size_t line = log.rfind('\n', at) + 1;
        EXPECT_NE(log.substr(line, at - line).find(" WARN "), std::string::npos)
            << log.substr(line, at - line);
        const std::string rest = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(rest.find("instance <1> ended 4 times within 300 seconds of its start "
                            "(MaxRestarts 3); disable and enable it"),
                  std::string::npos)
            << rest;
    }

    // Disabled and enabled again by the administrator, as the README shows
    // it, from the cluster directory, it starts again.
    std::filesystem::create_symlink(std::string(ZOR_BINARY_DIR) + "/bin", cluster_.path("bin"));
    mark = seenSoFar().size();
    EXPECT_EQ("disabled sleeper\nenabled sleeper\n",
              readmeCommand(cluster_.dir(),
                            "bin/tscservice -u Admin -p Admin disable sleeper && "
                            "bin/tscservice -u Admin -p Admin enable sleeper"));
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] { return sawTransition("sleeper ALLOCATING>STARTED", mark) && sleeperPid() > 0; }, 60s))
        << testing::PrintToString(seenSoFar()) << diagnostics();
    EXPECT_EQ(1u, sleepers());
}

}  // namespace

namespace {

// The main job as a user runs it: scripts/run itself (on this build's
// programs, on free ports), and the README's commands, run from the cluster
// directory as written there (with the test's ports, and the host where the
// sleeper happens to run).
class MainJobScript : public testing::Test {
  protected:
    void SetUp() override {
        for (int *p : {&kdPort_, &ldmPort_, &rxmPort_, &tscPort_, &dnsPort_, &sdPort_})
            *p = E2eCluster::freePort();
        const std::string out = scratch_.file("run.out");
        script_ = fork();
        ASSERT_GE(script_, 0);
        if (script_ == 0) {
            setpgid(0, 0);  // so that a failed test can end all it left
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            setenv("ZOR_BUILD_DIR", ZOR_BINARY_DIR, 1);
            setenv("ZOR_SKIP_DEPS", "1", 1);
            setenv("TMPDIR", scratch_.path().c_str(), 1);
            setenv("TAV_KD_PORT", std::to_string(kdPort_).c_str(), 1);
            setenv("TAV_LDM_PORT", std::to_string(ldmPort_).c_str(), 1);
            setenv("TAV_RXM_PORT", std::to_string(rxmPort_).c_str(), 1);
            setenv("TSC_PORT", std::to_string(tscPort_).c_str(), 1);
            setenv("TAV_SD_DNS_PORT", std::to_string(dnsPort_).c_str(), 1);
            setenv("TAV_SD_PORT", std::to_string(sdPort_).c_str(), 1);
            for (const char *v : {"TAV_ENVDIR", "ZOR_KEEP_DIR", "ZOR_DEBUG"}) unsetenv(v);
            const std::string run = std::string(ZOR_SOURCE_DIR) + "/scripts/run";
            execl("/bin/bash", "bash", run.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        const std::string mark = "Cluster directory ";
        ASSERT_TRUE(E2eCluster::waitFor(
            [&] { return readFile(out).find(mark) != std::string::npos; }, 60s))
            << readFile(out);
        std::string text = readFile(out);
        size_t at = text.find(mark) + mark.size();
        dir_ = text.substr(at, text.find(':', at) - at);
        host_ = thisHost();
    }

    void TearDown() override {
        if (script_ > 0 && !ended_) {
            kill(script_, SIGTERM);
            if (!E2eCluster::waitFor([&] { return waitpid(script_, nullptr, WNOHANG) == script_; },
                                     60s)) {
                kill(-script_, SIGKILL);
                waitpid(script_, nullptr, 0);
            }
        }
    }

    std::string file(const std::string &name) const { return readFile(dir_ + "/" + name); }
    pid_t pidIn(const std::string &name) const {
        return static_cast<pid_t>(atoi(file(name).c_str()));
    }
    std::string tscLog() const { return file("tsc.log." + host_); }
    std::string diagnostics() const {
        return readFile(scratch_.file("run.out")) + file("ldm.out") + tscLog() +
               file("rxm.a.log") + file("rxm.b.log");
    }

    // A README command with the test's ports and the given names put in.
    std::string readmeCommand(const std::string &command,
                              const std::map<std::string, std::string> &put = {}) const {
        std::map<std::string, std::string> all = put;
        all["17853"] = std::to_string(dnsPort_);
        return ::readmeCommand(dir_, command, all);
    }

    // The host (a or b) where instance 1 last started, from the log offset on.
    std::string sleeperHost(size_t from = 0) const {
        std::string log = tscLog();
        const std::string mark = "Service instance <sleeper:1> started or restarted on host <";
        size_t at = log.rfind(mark);
        if (at == std::string::npos || at < from) return "";
        at += mark.size();
        return log.substr(at, log.find('>', at) - at);
    }
    pid_t sleeperPid() const {
        pid_t pid = pidIn("sleeper.1.pid");
        return alive(pid) && comm(pid) == "sleep" ? pid : -1;
    }
    size_t sleepersOn(const std::string &h) const {
        return descendants(pidIn("rxm." + h + ".pid"), "sleep").size();
    }
    size_t sleepers() const { return sleepersOn("a") + sleepersOn("b"); }

    ScratchDir scratch_;
    std::string dir_, host_;
    pid_t script_ = -1;
    bool ended_ = false;
    int kdPort_ = 0, ldmPort_ = 0, rxmPort_ = 0, tscPort_ = 0, dnsPort_ = 0, sdPort_ = 0;
};

TEST_F(MainJobScript, RunsComesBackAndStopsAsTheReadmeSays) {
    // The cluster directory holds the cluster's secrets: its owner's only.
    struct stat st {};
    ASSERT_EQ(0, stat(dir_.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    // 1. Up: sleeper runs on a or b, the name gives that host's address, and
    // the data stream names the host it was granted.
    ASSERT_TRUE(E2eCluster::waitFor(
        [&] { return sleeperPid() > 0 && !sleeperHost().empty(); }, 120s))
        << diagnostics();
    std::string where = sleeperHost();
    ASSERT_TRUE(where == "a" || where == "b") << where;
    EXPECT_NE(readmeCommand("grep 'started or restarted' tsc.log.*").find("<sleeper:1>"),
              std::string::npos);
    const std::string address = where == "a" ? "127.0.1.2" : "127.0.1.3";
    EXPECT_TRUE(E2eCluster::waitFor(
        [&] {
            return readmeCommand("bin/sd_dns -q sleeper.cluster.tav -p 17853").find(address) !=
                   std::string::npos;
        },
        60s))
        << diagnostics();
    EXPECT_NE(readmeCommand("grep 'hosts=' work/data/tav.stream | tail -1")
                  .find("hosts=1 0 0 " + where + " ComputeHosts "),
              std::string::npos)
        << file("work/data/tav.stream");
    EXPECT_EQ(std::string::npos, file("zorkd.log").find("CLUSTERADMIN not defined"));

    // 2. Its process killed: the controller starts it again.
    {
        const pid_t first = sleeperPid();
        EXPECT_EQ("", readmeCommand("kill -9 $(cat sleeper.1.pid)"));
        ASSERT_TRUE(E2eCluster::waitFor(
            [&] {
                pid_t now = sleeperPid();
                return now > 0 && now != first;
            },
            60s))
            << diagnostics();
        where = sleeperHost();
    }

    // 3. Its host dropped from the ldm: the instance starts on the other host,
    // while the old process, given up for a zombie, still runs on its rxm.
    // Put back, the host's zombie is killed there: one sleeper is left.
    {
        const std::string other = where == "a" ? "b" : "a";
        const std::map<std::string, std::string> host{
            {"host b", "host " + where}, {"127.0.1.3", where == "a" ? "127.0.1.2" : "127.0.1.3"}};
        const size_t logged = tscLog().size();
        EXPECT_EQ("", readmeCommand("sed -i '/^host b /d' ldm.hosts", host));
        ASSERT_TRUE(E2eCluster::waitFor(
            [&] { return sleeperHost(logged) == other && sleepersOn(other) == 1; }, 60s))
            << diagnostics();
        EXPECT_EQ("",
                  readmeCommand("echo 'host b 127.0.1.3 cpus=2 type=LINUX64' >> ldm.hosts", host));
        ASSERT_TRUE(E2eCluster::waitFor([&] { return sleepersOn(where) == 0; }, 60s))
            << diagnostics() << file("zorkd.log");
        EXPECT_EQ(1u, sleepers());
        EXPECT_GT(sleeperPid(), 0);
        EXPECT_EQ(other, sleeperHost());
        EXPECT_EQ(std::string::npos, tscLog().find("cannot release host"));
        where = other;
    }

    // 4. zorkd killed: the ldm starts it again on the same work directory,
    // and the controller it starts takes the running sleeper back.
    {
        const pid_t oldZorkd = pidIn("zorkd.pid"), oldTsc = pidIn("tavsc.pid"),
                    sleeper = sleeperPid();
        ASSERT_TRUE(alive(oldZorkd) && comm(oldZorkd) == "zorkd") << oldZorkd;
        ASSERT_TRUE(alive(oldTsc) && parentOf(oldTsc) == oldZorkd) << oldTsc;
        const size_t logged = file("zorkd.log").size();
        EXPECT_EQ("", readmeCommand("kill -9 $(cat zorkd.pid)"));
        ASSERT_TRUE(E2eCluster::waitFor(
            [&] {
                pid_t z = pidIn("zorkd.pid"), t = pidIn("tavsc.pid");
                return z != oldZorkd && alive(z) && t != oldTsc && alive(t) &&
                       parentOf(t) == z &&
                       file("zorkd.log").find("registered ok", logged) != std::string::npos;
            },
            60s))
            << diagnostics() << file("zorkd.log");
        EXPECT_TRUE(E2eCluster::waitFor([&] { return !alive(oldTsc); }, 30s));
        EXPECT_EQ(sleeper, sleeperPid());
        EXPECT_EQ(1u, sleepers());
    }

    // 5. The controller killed through its own pid file, not by its name.
    {
        const pid_t tsc = pidIn("tavsc.pid");
        ASSERT_TRUE(alive(tsc) && parentOf(tsc) == pidIn("zorkd.pid"))
            << tsc << diagnostics() << file("zorkd.log");
        EXPECT_EQ("", readmeCommand("kill -9 $(cat tavsc.pid)"));
        EXPECT_TRUE(E2eCluster::waitFor([&] { return !alive(tsc); }, 30s));
    }

    // 6. Stopped from another shell: every process of the cluster ends, the
    // script exits 0 and the cluster directory is gone.
    std::vector<pid_t> all{script_, pidIn("ldm.pid"), pidIn("zorkd.pid"), sleeperPid()};
    for (const std::string &h : {host_, std::string("a"), std::string("b")}) {
        pid_t rxm = pidIn("rxm." + h + ".pid");
        all.push_back(rxm);
        for (pid_t p : descendants(rxm, "sd_dns")) all.push_back(p);
    }
    for (pid_t p : descendants(script_, "tee")) all.push_back(p);
    for (pid_t p : descendants(pidIn("zorkd.pid"), "tavsc")) all.push_back(p);
    EXPECT_GE(all.size(), 9u);
    for (pid_t p : all) EXPECT_TRUE(alive(p)) << p;
    EXPECT_EQ("", readmeCommand("kill $(cat run.pid)"));
    int status = -1;
    ASSERT_TRUE(
        E2eCluster::waitFor([&] { return waitpid(script_, &status, WNOHANG) == script_; }, 60s));
    ended_ = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (pid_t p : all) EXPECT_TRUE(E2eCluster::waitFor([&] { return !alive(p); }, 10s)) << p;
    EXPECT_FALSE(std::filesystem::exists(dir_));
}

}  // namespace
