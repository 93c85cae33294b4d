#include "tests/support/e2e_cluster.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "shared/channel/channel.h"
#include "shared/channel/channel_tls.h"
#include "tests/support/channel_support.h"
#include "tests/support/text.h"

namespace {

// Configuration files the daemon reads at start, in their current formats.
const char kConsumerTrees[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DistributionPolicyConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
    "  <Version>1.2</Version>\n"
    "  <ClusterAdmin>Admin</ClusterAdmin>\n"
    "  <ConsumerHierarchy>\n"
    "    <Consumer ConsumerName=\"default\"/>\n"
    "  </ConsumerHierarchy>\n"
    "  <DistributionTree DistributionTreeName=\"default\">\n"
    "    <Consumer ConsumerName=\"default\"/>\n"
    "  </DistributionTree>\n"
    "</DistributionPolicyConfiguration>\n";
const char kResourceGroups[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ResourceGroupConfiguration xmlns=\"http://tav.example.org/tav/2005/05/schema\">\n"
    "  <Version>1.2</Version>\n"
    "</ResourceGroupConfiguration>\n";

std::string hostName() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Children of this process that it did not start itself: daemons whose own
// parent has gone (a reboot, an ldm that died) and that we adopted.
std::vector<pid_t> adoptedChildren(const std::vector<pid_t> &known) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    pid_t self = getpid();
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        std::string stat = readAll("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        bool mine = false;
        for (pid_t k : known) mine = mine || k == pid;
        if (ppid == self && !mine) out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

bool reaped(pid_t pid, int *status) {
    return waitpid(pid, status, WNOHANG) == pid;
}

}  // namespace

E2eCluster::E2eCluster() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string pattern = (std::filesystem::temp_directory_path() / "zore2e.XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::filesystem::create_directories(dir_ + "/work");
    std::ofstream(path("ConsumerTrees.xml")) << kConsumerTrees;
    std::ofstream(path("ResourceGroups.xml")) << kResourceGroups;
    kdPort_ = freePort();
    conf_["TAV_MASTER_LIST"] = cat("\"", hostName(), "\"");
    conf_["TAV_KD_PORT"] = std::to_string(kdPort_);
    conf_["TAV_RXM_PORT"] = std::to_string(freePort());
    conf_["TAV_WORKDIR"] = dir_ + "/work";
    conf_["TAV_LOGDIR"] = dir_;
    conf_["TAV_LIBDIR"] = dir_;
    // The base configuration of a TAV daemon needs its configuration and server folders.
    conf_["TAV_CONFDIR"] = dir_;
    conf_["TAV_SERVERDIR"] = dir_;
    // Short turns keep the tests quick: housekeeping runs every second.
    conf_["TAV_SYSTEM_TIMER"] = "1000";
    // The data stream finds the stand-in library in the library directory.
    std::filesystem::create_symlink(std::string(ZOR_BINARY_DIR) + "/lib/libtavstream.so",
                                    path("libtavstream.so"));
    // The rxm link authenticates, as a cluster must configure it. The plug-in
    // is linked under a name of its own, so that the daemon does not also take
    // it as its logon plug-in (which it looks for as sec_tav_default); a test
    // that sets no security plug-in still runs without logons.
    std::filesystem::create_symlink(std::string(ZOR_BINARY_DIR) + "/lib/sec_tav_default.so",
                                    path(std::string(kAuthPlugin) + ".so"));
    // The key file every test's security plug-in names too, so that a test
    // that writes its own key changes it for the rxms as well.
    const std::string key = writePrivate("tav.key", "an end-to-end cluster's rxm link key\n");
    conf_["TAV_AUTH_PLUGIN"] = kAuthPlugin;
    conf_["TAV_AUTH_CONF"] = "\"key=" + key + "\"";
}

std::string E2eCluster::rxmAuthArgs() const {
    auto at = conf_.find("TAV_AUTH_PLUGIN");
    if (at == conf_.end()) return "";
    // The daemon's logon plug-in, when it is the same library, loads later
    // and its parameter holds for both: the rxm needs the key named there.
    std::string conf = conf_.count("TAV_AUTH_CONF") ? conf_.at("TAV_AUTH_CONF") : "";
    auto sec = conf_.find("TAV_SEC_PLUGIN");
    if (sec != conf_.end() && sec->second == "sec_tav_default" && conf_.count("TAV_SEC_CONF"))
        conf = conf_.at("TAV_SEC_CONF");
    size_t k = conf.find("key=");
    if (k == std::string::npos) return "";
    size_t end = conf.find_first_of(" \"", k);
    return conf.substr(k, end == std::string::npos ? std::string::npos : end - k);
}

E2eCluster::~E2eCluster() {
    for (Process *p : procs_) stop(*p);
    stopAdopted();
    for (Process *p : procs_) delete p;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void E2eCluster::stopAdopted() {
    std::vector<pid_t> known;
    for (Process *p : procs_) known.push_back(p->pid);
    for (pid_t pid : adoptedChildren(known)) {
        Process p;
        p.pid = pid;
        stop(p);
    }
}

namespace {

// A port taken by any test program of this user stays taken while that
// program lives: one lock file per port, locked for the life of the process.
// Test programs run side by side and a daemon may bind its port seconds after
// the choice, so a check that the port is free now is not enough.
bool reserveAcrossPrograms(int port) {
    static const std::string dir = cat("/tmp/zor-test-ports.", getuid());
    mkdir(dir.c_str(), 0700);
    int fd = open(cat(dir, "/", port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the lock ends with the process
}

// Nothing is bound to the port on any address: the kernel daemon binds the
// wildcard address while stand-ins bind single loopback addresses.
bool unboundEverywhere(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<uint16_t>(port));
    bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
    if (fd >= 0) close(fd);
    return free;
}

}  // namespace

// Ports come from below the kernel's ephemeral range (32768 up), so that no
// outgoing connection of a test running beside this one takes a port between
// our choosing it and the daemon binding it; a port once given is not given
// again, by this program or any other test program running beside it.
int E2eCluster::freePort() {
    static std::mt19937 random(static_cast<unsigned>(getpid()) ^
                               static_cast<unsigned>(time(nullptr)));
    static std::set<int> given;
    for (;;) {
        int port = std::uniform_int_distribution<int>(15000, 32000)(random);
        if (given.count(port) || !unboundEverywhere(port) || !reserveAcrossPrograms(port))
            continue;
        given.insert(port);
        return port;
    }
}

void E2eCluster::setConf(const std::string &key, const std::string &value) {
    conf_[key] = value;
}

void E2eCluster::unsetConf(const std::string &key) {
    conf_.erase(key);
}

std::string E2eCluster::conf() const {
    return readAll(path("tav.conf"));
}

void E2eCluster::writeConf() const {
    std::ofstream out(path("tav.conf"));
    for (const auto &[key, value] : conf_) out << key << "=" << value << "\n";
}

void E2eCluster::useSecPlugin(const std::string &name, const std::string &conf) {
    std::string lib = name + ".so";
    std::error_code ec;
    std::filesystem::remove(path(lib), ec);
    std::filesystem::create_symlink(std::string(ZOR_BINARY_DIR) + "/lib/" + lib, path(lib));
    conf_["TAV_SEC_PLUGIN"] = name;
    if (!conf.empty()) conf_["TAV_SEC_CONF"] = "\"" + conf + "\"";
}

std::string E2eCluster::writePrivate(const std::string &name, const std::string &content) const {
    std::string file = path(name);
    std::ofstream(file) << content;
    chmod(file.c_str(), 0600);
    return file;
}

std::string E2eCluster::binary(const std::string &program) const {
    return std::string(ZOR_BINARY_DIR) + "/bin/" + program;
}

E2eCluster::Process &E2eCluster::start(const std::string &name, const std::string &program,
                                       const std::vector<std::string> &args,
                                       const std::vector<std::string> &env) {
    // The kernel daemon loads its hosts from the ldm and waits for one: a test
    // that brings none gets a one-host cluster of this host.
    if (program == binary("zorkd")) ensureLdm();
    writeConf();
    auto *p = new Process;
    p->name = name;
    p->output = path(name + ".out");
    procs_.push_back(p);
    std::vector<std::string> argStore = {program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(p->output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(out, 2);
        if (out > 2) close(out);
        for (const std::string &e : env) putenv(strdup(e.c_str()));
        std::vector<char *> argv;
        for (std::string &a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    p->pid = pid;
    return *p;
}

E2eCluster::Process *E2eCluster::startZorkd(std::vector<std::string> args,
                                            const std::vector<std::string> &env) {
    args.push_back("-d");
    args.push_back(dir_);
    Process &p = start("zorkd", binary("zorkd"), args, env);
    // Up means its main loop answers a keep-alive: the signal handlers are set.
    // A large configuration under a loaded sanitizer build takes its time.
    int port = kdPort_;
    bool ended = false;
    bool up = waitFor([&] {
        if (reaped(p.pid, &p.status)) {
            p.pid = -1;
            ended = true;
            return true;
        }
        KernelClient client(port);
        KernelClient::Reply reply;
        return client.request(106) && client.read(&reply, 1s) && reply.header.opcode == 107;
    }, 60s);
    if (ended) fprintf(stderr, "zorkd ended while starting:\n%s\n", output(p).c_str());
    return up && !ended ? &p : nullptr;
}

bool E2eCluster::waitFor(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

bool E2eCluster::listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&ss), sizeof(sockaddr_in)) == 0;
    close(fd);
    return ok;
}

bool E2eCluster::waitExit(Process &p, std::chrono::milliseconds limit) {
    if (p.pid < 0) return true;
    int status = 0;
    if (!waitFor([&] { return reaped(p.pid, &status); }, limit)) return false;
    p.status = status;
    p.pid = -1;
    return true;
}

bool E2eCluster::waitOutput(const Process &p, const std::string &text,
                            std::chrono::milliseconds limit) {
    return waitFor([&] { return output(p).find(text) != std::string::npos; }, limit);
}

std::string E2eCluster::output(const Process &p) const {
    return readAll(p.output);
}

void E2eCluster::stop(Process &p) {
    if (p.pid < 0) return;
    kill(p.pid, SIGTERM);
    // An exit that stops its children may take a while on a loaded machine.
    if (!waitExit(p, 30s)) {
        kill(p.pid, SIGKILL);
        waitExit(p, 10s);
    }
}

std::string E2eCluster::loopbackAddr(int n) {
    return cat("127.0.1.", n);
}

// Written whole under another name and renamed, so the ldm never reads half a file.
static void writeAtomically(const std::string &file, const std::string &content) {
    std::string tmp = file + ".new";
    std::ofstream(tmp) << content;
    std::filesystem::rename(tmp, file);
}

void E2eCluster::writeLdmHosts(const std::string &hosts) {
    std::istringstream in(hosts);
    std::string line, names;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string what, name, addr;
        if (!(words >> what >> name >> addr) || what != "host") continue;
        addr = addr.substr(0, addr.find(':'));
        names += cat(addr, " ", name, "\n");
    }
    writeAtomically(path("hosts"), names);
    writeAtomically(path("ldm.hosts"), hosts);
}

int E2eCluster::countLines(const std::string &prefix) const {
    if (!ldm_) return 0;
    std::istringstream in(output(*ldm_));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.rfind(prefix, 0) == 0;
    return n;
}

E2eCluster::Process *E2eCluster::startLdm(const std::string &hosts,
                                          const std::vector<std::string> &args) {
    // A port free for TCP may still be taken for UDP: then another one is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Nor a port the daemons of the cluster are about to take.
        do ldmPort_ = freePort();
        while (ldmPort_ == kdPort_ || std::to_string(ldmPort_) == conf_["TAV_RXM_PORT"]);
        conf_["TAV_LDM_PORT"] = std::to_string(ldmPort_);
        writeLdmHosts(hosts);
        std::vector<std::string> all = {"-f", path("ldm.hosts"),  "-p", std::to_string(ldmPort_),
                                        "-c", path("ldm.control")};
        all.insert(all.end(), args.begin(), args.end());
        ldm_ = &start("ldm", binary("ldm"), all);
        bool up = waitFor([&] {
            if (ldm_->pid > 0 && reaped(ldm_->pid, &ldm_->status)) ldm_->pid = -1;
            return ldm_->pid < 0 || output(*ldm_).find("ldm ready") != std::string::npos;
        });
        if (up && ldm_->pid > 0) return ldm_;
        if (ldm_->pid > 0 || output(*ldm_).find("cannot bind") == std::string::npos) break;
    }
    return nullptr;
}

E2eCluster::Process *E2eCluster::ensureLdm() {
    return ldm_ ? ldm_ : startLdm(cat("host ", hostName(), " 127.0.0.1\n"));
}

bool E2eCluster::setLdmHosts(const std::string &hosts) {
    int loaded = countLines("hosts loaded"), refused = countLines("hosts not loaded");
    writeLdmHosts(hosts);
    waitFor([&] {
        return countLines("hosts loaded") > loaded || countLines("hosts not loaded") > refused;
    });
    return countLines("hosts loaded") > loaded;
}

bool E2eCluster::setLdmFaults(const std::string &settings) {
    int before = countLines("control loaded");
    writeAtomically(path("ldm.control"), settings);
    return waitFor([&] { return countLines("control loaded") > before; });
}

int E2eCluster::ldmRequests(const std::string &host, int code) const {
    std::istringstream in(ldmLog());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.rfind("request host=", 0) != 0) continue;
        if (!host.empty() && line.find(cat("host=", host, " ")) == std::string::npos) continue;
        if (code && line.find(cat(" code=", code, " ")) == std::string::npos) continue;
        ++n;
    }
    return n;
}

bool E2eCluster::waitLdmRequests(int n, const std::string &host, int code,
                                 std::chrono::milliseconds limit) const {
    return waitFor([&] { return ldmRequests(host, code) >= n; }, limit);
}

std::string E2eCluster::ldmLog() const {
    return ldm_ ? output(*ldm_) : std::string();
}

KernelClient::KernelClient(int port, bool tls, const std::string &from) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (!from.empty()) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        if (inet_pton(AF_INET, from.c_str(), &own.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0) {
            close(fd);
            return;
        }
    }
    sockaddr_storage ss = loopback(port);
    if (_chanConnect_(fd, &ss, 5000) < 0) {
        close(fd);
        return;
    }
    fd_ = fd;
    if (!tls) return;
    SSL_CTX *ctx = sslmakectx(nullptr, 0);
    SSL *ssl = nullptr;
    ctx_ = ctx;
    if (!ctx || chanSSLConnect(ctx, &ssl, nullptr, "localhost", "localhost", fd_, 5000) < 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    ssl_ = ssl;
    _sslBlock_(ssl);
}

KernelClient::~KernelClient() {
    if (ssl_) sslfree(static_cast<SSL *>(ssl_));
    if (ctx_) sslctxfree(static_cast<SSL_CTX *>(ctx_));
    if (fd_ >= 0) close(fd_);
}

bool KernelClient::send(const std::string &bytes) {
    if (fd_ < 0) return false;
    int n = static_cast<int>(bytes.size());
    if (ssl_) return _sslWriteAll_(static_cast<SSL *>(ssl_), bytes.data(), n) == n;
    return _chanWriteAll_(fd_, bytes.data(), n) == n;
}

bool KernelClient::request(int opcode, const std::string &body, int seqno) {
    return send(message(opcode, body, seqno));
}

bool KernelClient::readExact(char *buf, int n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int got = 0;
    while (got < n) {
        bool pending = ssl_ && SSL_pending(static_cast<SSL *>(ssl_)) > 0;
        if (!pending) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || _chanWaitRead_(fd_, static_cast<int>(left.count())) <= 0)
                return false;
        }
        int r = ssl_ ? SSL_read(static_cast<SSL *>(ssl_), buf + got, n - got)
                     : static_cast<int>(::read(fd_, buf + got, static_cast<size_t>(n - got)));
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

bool KernelClient::read(Reply *reply, std::chrono::milliseconds limit) {
    if (fd_ < 0) return false;
    char hdr[ZOR_MSGHDR_SIZE];
    if (!readExact(hdr, sizeof hdr, limit)) return false;
    XDR xdrs;
    xdrmem_create(&xdrs, hdr, sizeof hdr, XDR_DECODE);
    bool ok = xdr_header(&xdrs, &reply->header);
    xdr_destroy(&xdrs);
    if (!ok || reply->header.length < 0) return false;
    reply->body.assign(static_cast<size_t>(reply->header.length), '\0');
    return readExact(reply->body.data(), reply->header.length, limit);
}

bool KernelClient::closedByPeer(std::chrono::milliseconds limit) {
    if (fd_ < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char c;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || _chanWaitRead_(fd_, static_cast<int>(left.count())) <= 0)
            return false;
        ssize_t r = ssl_ ? SSL_read(static_cast<SSL *>(ssl_), &c, 1) : ::read(fd_, &c, 1);
        if (r <= 0) return true;
    }
}

std::string xdrInt(int value) {
    uint32_t n = htonl(static_cast<uint32_t>(value));
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

std::string xdrString(const std::string &text) {
    std::string out = xdrInt(static_cast<int>(text.size())) + text;
    out.append((4 - text.size() % 4) % 4, '\0');
    return out;
}
