// The stand-in DNS server as its control port's peers and its UDP askers
// meet it: the control port asks for the secret of its parameter file and
// hears only this host unless told otherwise, names and addresses are
// capped with a refusal, and a UDP answer over 512 bytes is cut to whole
// records and marked truncated.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e_cluster.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr char kDomain[] = "test.cl";
constexpr char kSecret[] = "s3cret-of-the-cluster";

// A running server on free ports with a parameter file holding the secret;
// `args` adds options.
class Server {
  public:
    explicit Server(const std::vector<std::string> &args = {}) {
        dnsPort = E2eCluster::freePort();
        ctlPort = E2eCluster::freePort();
        const std::string param = dir.write("tsd_dns.conf", std::string("port=1\nsecret=") +
                                                                kSecret + "\n");
        std::vector<std::string> argv = {std::string(ZOR_BINARY_DIR) + "/bin/sd_dns",
                                         "-d", kDomain,
                                         "-p", std::to_string(dnsPort),
                                         "-c", std::to_string(ctlPort),
                                         "-s", param,
                                         "-o", dir.path() + "/sd_dns.log"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid = fork();
        if (pid == 0) {
            std::vector<char *> raw;
            for (std::string &a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        E2eCluster::waitFor([&] { return E2eCluster::listening(ctlPort); });
    }
    ~Server() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }

    ScratchDir dir;
    int dnsPort = 0, ctlPort = 0;
    pid_t pid = -1;
};

// A control connection from `from` (an address of this host) to `to`.
class Control {
  public:
    Control(int port, const std::string &to = "127.0.0.1", const std::string &from = "") {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (!from.empty()) {
            sockaddr_in own{};
            own.sin_family = AF_INET;
            inet_pton(AF_INET, from.c_str(), &own.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr *>(&own), sizeof own);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, to.c_str(), &a.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Control() {
        if (fd_ >= 0) close(fd_);
    }
    // Sends the line and answers the server's line; "" when none comes.
    std::string say(const std::string &line) {
        if (fd_ < 0) return "";
        std::string out = line + "\n";
        if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            return "";
        std::string in;
        char c;
        while (in.find('\n') == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0 || read(fd_, &c, 1) != 1) return in;
            in += c;
        }
        in.pop_back();
        return in;
    }
    // Whether the server closed the connection.
    bool closed() {
        pollfd p{fd_, POLLIN, 0};
        char c;
        return fd_ < 0 || (poll(&p, 1, 5000) > 0 && read(fd_, &c, 1) <= 0);
    }

  private:
    int fd_ = -1;
};

// An A query for the name; the raw answer, empty when none comes.
std::string ask(int port, const std::string &name) {
    std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    size_t at = 0;
    while (at <= name.size()) {
        size_t dot = std::min(name.find('.', at), name.size());
        q += static_cast<char>(dot - at);
        q += name.substr(at, dot - at);
        at = dot + 1;
    }
    q += std::string("\x00\x00\x01\x00\x01", 5);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    std::string out;
    if (poll(&p, 1, 5000) > 0) {
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

unsigned word(const std::string &msg, size_t at) {
    return (static_cast<unsigned char>(msg[at]) << 8) | static_cast<unsigned char>(msg[at + 1]);
}

// An IPv4 address of this host that is not a loopback one, or "".
std::string otherAddress() {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs *i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto *in = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
    freeifaddrs(list);
    return found;
}

// Only a connection that gives the secret first is heard; any other first
// line is refused and the connection closed.
TEST(SdDns, TheControlPortAsksForTheSecret) {
    Server server;
    const struct {
        const char *what;
        std::string first;
        std::string answer;
    } rows[] = {
        {"no secret", "add web 10.0.0.1", "error not authenticated"},
        {"a wrong secret", "secret guess", "error not authenticated"},
        {"an empty secret", "secret ", "error not authenticated"},
        {"the secret", std::string("secret ") + kSecret, "ok"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        Control c(server.ctlPort);
        EXPECT_EQ(c.say(r.first), r.answer);
        if (r.answer != "ok") {
            EXPECT_TRUE(c.closed());
        } else {
            EXPECT_EQ(c.say("add web 10.0.0.1"), "ok");
            EXPECT_EQ(c.say("list web"), "ok 10.0.0.1");
        }
    }
    // Nothing a refused connection said was taken.
    Control c(server.ctlPort);
    ASSERT_EQ(c.say(std::string("secret ") + kSecret), "ok");
    EXPECT_EQ(c.say("list web"), "ok 10.0.0.1");
}

// A control peer from another address of this host is heard only with -a.
TEST(SdDns, TheControlPortHearsOnlyThisHostUnlessToldOtherwise) {
    const std::string other = otherAddress();
    if (other.empty()) GTEST_SKIP() << "this host has no address besides the loopback ones";
    for (bool any : {false, true}) {
        SCOPED_TRACE(any ? "-a" : "default");
        Server server(any ? std::vector<std::string>{"-a"} : std::vector<std::string>{});
        Control c(server.ctlPort, other, other);
        EXPECT_EQ(c.say(std::string("secret ") + kSecret), any ? "ok" : "");
        Control local(server.ctlPort);
        EXPECT_EQ(local.say(std::string("secret ") + kSecret), "ok");
    }
}

// Names and addresses are capped with a refusal; a listing creates nothing;
// an answer over 512 bytes holds the records that fit whole, with TC.
TEST(SdDns, CapsAndTruncatedAnswers) {
    Server server;
    Control c(server.ctlPort);
    ASSERT_EQ(c.say(std::string("secret ") + kSecret), "ok");
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(c.say("add big 10.1.0." + std::to_string(i)), "ok") << i;
    EXPECT_EQ(c.say("add big 10.1.1.1"), "error too many addresses");
    EXPECT_EQ(c.say("add big 10.1.0.7"), "ok") << "an address it has already";
    EXPECT_EQ(c.say("list nosuch"), "ok");
    for (int i = 1; i < 1024; i++)
        ASSERT_EQ(c.say("add n" + std::to_string(i) + " 10.2.0.1"), "ok") << i;
    EXPECT_EQ(c.say("add onetoomany 10.2.0.1"), "error too many names");
    EXPECT_EQ(c.say("delete-all n1"), "ok");
    EXPECT_EQ(c.say("add onetoomany 10.2.0.1"), "ok");

    const std::string none = ask(server.dnsPort, std::string("nosuch.") + kDomain);
    ASSERT_GE(none.size(), 12u);
    EXPECT_EQ(static_cast<unsigned char>(none[3]) & 0x0f, 3) << "NXDOMAIN";

    const std::string big = ask(server.dnsPort, std::string("big.") + kDomain);
    ASSERT_GE(big.size(), 12u);
    EXPECT_LE(big.size(), 512u);
    EXPECT_TRUE(static_cast<unsigned char>(big[2]) & 0x02) << "TC";
    // The header, the name in labels (its text and two bytes), type and class.
    const size_t question = 12 + (std::string("big.") + kDomain).size() + 2 + 4;
    const unsigned records = word(big, 6);
    EXPECT_EQ(records, (512 - question) / 16);
    EXPECT_EQ(big.size(), question + records * 16);

    const std::string small = ask(server.dnsPort, std::string("onetoomany.") + kDomain);
    ASSERT_GE(small.size(), 12u);
    EXPECT_FALSE(static_cast<unsigned char>(small[2]) & 0x02);
    EXPECT_EQ(word(small, 6), 1u);
}

}  // namespace
