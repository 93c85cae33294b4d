// Stand-in DNS server for the service director's plug-in: a name table of
// "<service>.<domain>" to addresses, filled over a TCP control port one line
// at a time and served over UDP as A and AAAA answers. The same program asks
// such a server from a shell (-q).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

FILE *logFile = stderr;
volatile sig_atomic_t terminating = 0;
std::string domain;
// Lower-case service name -> numeric addresses.
std::map<std::string, std::set<std::string>> names;
// What a control connection must say first ("secret <text>"), from the
// parameter file; empty: nothing is asked.
std::string secret;
// Control peers from other hosts are heard only when asked for (-a).
bool anyPeer = false;

// Names and addresses a control port may add, so that nobody makes the
// server grow without bound; a UDP answer never needs more.
constexpr size_t kMaxNames = 1024;
constexpr size_t kMaxAddresses = 64;
// A UDP answer longer than this is cut to whole records and marked truncated.
constexpr size_t kMaxUdpAnswer = 512;
// Control connections at once; more are closed at their accept.
constexpr size_t kMaxControlConnections = 64;

void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char *fmt, ...) {
    char when[32];
    time_t now = time(nullptr);
    strftime(when, sizeof when, "%H:%M:%S", localtime(&now));
    fprintf(logFile, "%s sd_dns[%d]: ", when, getpid());
    va_list ap;
    va_start(ap, fmt);
    vfprintf(logFile, fmt, ap);
    va_end(ap);
    fputc('\n', logFile);
    fflush(logFile);
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool validAddress(const std::string &a) {
    unsigned char buf[16];
    return inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

// One control line; the answer line without its newline.
std::string control(const std::string &line) {
    std::istringstream in(line);
    std::string verb, service, addr, extra;
    in >> verb >> service >> addr >> extra;
    if (verb == "ping" && service.empty()) return "ok";
    if (verb == "list" && addr.empty()) {
        std::string out = "ok";
        auto it = names.find(lower(service));
        if (it != names.end())
            for (const std::string &a : it->second) out += " " + a;
        return out;
    }
    if (service.empty() || !extra.empty()) return "error bad line";
    if (verb == "delete-all" && addr.empty()) {
        names.erase(lower(service));
        logf("delete-all %s", service.c_str());
        return "ok";
    }
    if (!validAddress(addr)) return "error bad address";
    if (verb == "add") {
        auto it = names.find(lower(service));
        if (it == names.end() && names.size() >= kMaxNames) return "error too many names";
        if (it != names.end() && !it->second.count(addr) && it->second.size() >= kMaxAddresses)
            return "error too many addresses";
        names[lower(service)].insert(addr);
    } else if (verb == "delete") {
        auto it = names.find(lower(service));
        if (it != names.end()) {
            it->second.erase(addr);
            if (it->second.empty()) names.erase(it);
        }
    } else {
        return "error unknown command";
    }
    logf("%s %s %s", verb.c_str(), service.c_str(), addr.c_str());
    return "ok";
}

// The query's name in dotted form and the offset after its question;
// false for a malformed or compressed name.
bool readName(const unsigned char *msg, size_t len, size_t at, std::string *name, size_t *end) {
    name->clear();
    while (at < len) {
        unsigned n = msg[at++];
        if (n == 0) {
            *end = at;
            return true;
        }
        if (n > 63 || at + n > len || name->size() + n > 253) return false;
        if (!name->empty()) *name += '.';
        name->append(reinterpret_cast<const char *>(msg + at), n);
        at += n;
    }
    return false;
}

void put16(std::string &out, unsigned v) {
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

// The answer to one UDP query; empty when it is to be ignored.
std::string answer(const unsigned char *msg, size_t len) {
    if (len < 12 || (msg[2] & 0x80) || msg[4] != 0 || msg[5] != 1) return "";
    std::string name;
    size_t end = 0;
    if (!readName(msg, len, 12, &name, &end) || end + 4 > len) return "";
    unsigned qtype = (msg[end] << 8) | msg[end + 1];
    std::string out(reinterpret_cast<const char *>(msg), 2);
    std::string suffix(1, '.');  // appended: g++ 12 misreads "." + string (-Wrestrict)
    suffix += lower(domain);
    std::string lname = lower(name);
    const std::set<std::string> *found = nullptr;
    if (lname.size() > suffix.size() &&
        lname.compare(lname.size() - suffix.size(), suffix.size(), suffix) == 0) {
        auto it = names.find(lname.substr(0, lname.size() - suffix.size()));
        if (it != names.end()) found = &it->second;
    }
    std::vector<std::string> records;
    for (const std::string &a : found ? *found : std::set<std::string>{}) {
        unsigned char buf[16];
        if (qtype == 1 && inet_pton(AF_INET, a.c_str(), buf) == 1)
            records.emplace_back(reinterpret_cast<char *>(buf), 4);
        if (qtype == 28 && inet_pton(AF_INET6, a.c_str(), buf) == 1)
            records.emplace_back(reinterpret_cast<char *>(buf), 16);
    }
    // Whole records only, as many as a UDP answer holds; the rest is for
    // the asker to fetch otherwise (TC).
    const size_t question = end + 4 - 12;
    size_t fit = 0;
    for (size_t size = 12 + question; fit < records.size(); fit++) {
        size += 12 + records[fit].size();
        if (size > kMaxUdpAnswer) break;
    }
    const bool truncated = fit < records.size();
    records.resize(fit);
    // Authoritative; NXDOMAIN for a name it does not know.
    out += static_cast<char>(0x84 | (truncated ? 0x02 : 0x00) | (msg[2] & 0x01));
    out += static_cast<char>(found ? 0x00 : 0x03);
    put16(out, 1);
    put16(out, static_cast<unsigned>(records.size()));
    put16(out, 0);
    put16(out, 0);
    out.append(reinterpret_cast<const char *>(msg + 12), end + 4 - 12);
    for (const std::string &r : records) {
        put16(out, 0xc00c);  // the question's name
        put16(out, qtype);
        put16(out, 1);
        put16(out, 0);
        put16(out, 5);  // time to live in seconds: addresses move
        put16(out, static_cast<unsigned>(r.size()));
        out += r;
    }
    return out;
}

bool loopbackPeer(const sockaddr_storage &peer) {
    if (peer.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&peer);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&peer);
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// The secret of the parameter file: its "secret=" line; false when the file
// cannot be read or names none.
bool readSecret(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return false;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        std::string text(line, strcspn(line, "\r\n"));
        if (text.rfind("secret=", 0) == 0) secret = text.substr(7);
    }
    fclose(f);
    return !secret.empty();
}

// One control connection: the input not yet taken, and whether it said the secret.
struct Control {
    std::string in;
    bool trusted = false;
};

// Handles one line of a control connection: the answer line, and whether
// the connection is to be closed after it.
std::string controlLine(Control &c, const std::string &line, bool *close) {
    *close = false;
    if (c.trusted) return control(line);
    if (line == "secret " + secret) {
        c.trusted = true;
        return "ok";
    }
    logf("a control connection did not give the secret");
    *close = true;
    return "error not authenticated";
}

int bound(int type, int port) {
    int fd = socket(AF_INET, type, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 16) != 0)) {
        fprintf(stderr, "sd_dns: cannot use port %d: %s\n", port, strerror(errno));
        exit(1);
    }
    return fd;
}

// Asks the server on 127.0.0.1:port for the name's A and AAAA records and
// prints one address a line; 1 when there is none.
int query(const std::string &name, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int printed = 0;
    for (unsigned type : {1u, 28u}) {
        std::string q;
        put16(q, 0x1234 + type);
        put16(q, 0x0100);
        put16(q, 1);
        put16(q, 0);
        put16(q, 0);
        put16(q, 0);
        std::istringstream parts(name);
        for (std::string label; std::getline(parts, label, '.');) {
            if (label.empty() || label.size() > 63) return 2;
            q += static_cast<char>(label.size());
            q += label;
        }
        q += '\0';
        put16(q, type);
        put16(q, 1);
        sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) {
            fprintf(stderr, "sd_dns: no answer from port %d\n", port);
            return 2;
        }
        unsigned char buf[1500];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < static_cast<ssize_t>(q.size())) return 2;
        unsigned count = (buf[6] << 8) | buf[7];
        size_t at = q.size();
        for (unsigned i = 0; i < count && at + 12 <= static_cast<size_t>(n); i++) {
            unsigned rdlen = (buf[at + 10] << 8) | buf[at + 11];
            at += 12;
            if (at + rdlen > static_cast<size_t>(n)) break;
            char text[INET6_ADDRSTRLEN];
            if (inet_ntop(rdlen == 4 ? AF_INET : AF_INET6, buf + at, text, sizeof text)) {
                printf("%s\n", text);
                printed++;
            }
            at += rdlen;
        }
    }
    close(fd);
    return printed > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    int dnsPort = 0, ctlPort = 0;
    std::string queryName;
    int opt;
    std::string paramFile;
    const char usage[] =
        "usage: sd_dns -d domain -p dns-port -c control-port [-s parameter-file] [-a] [-o log]\n"
        "       sd_dns -q name -p dns-port\n";
    while ((opt = getopt(argc, argv, "hd:p:c:o:q:s:a")) != -1) {
        switch (opt) {
            case 'h':
                fputs(usage, stdout);
                return 0;
            case 's':
                paramFile = optarg;
                break;
            case 'a':
                anyPeer = true;
                break;
            case 'd':
                domain = optarg;
                break;
            case 'p':
                dnsPort = atoi(optarg);
                break;
            case 'c':
                ctlPort = atoi(optarg);
                break;
            case 'o':
                if (FILE *f = fopen(optarg, "a")) logFile = f;
                break;
            case 'q':
                queryName = optarg;
                break;
            default:
                break;
        }
    }
    if (!queryName.empty() && dnsPort > 0) return query(queryName, dnsPort);
    if (domain.empty() || dnsPort <= 0 || dnsPort > 65535 || ctlPort <= 0 || ctlPort > 65535) {
        fputs(usage, stderr);
        return 2;
    }
    if (!paramFile.empty() && !readSecret(paramFile)) {
        fprintf(stderr, "sd_dns: no secret in %s\n", paramFile.c_str());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = [](int) { terminating = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    int udp = bound(SOCK_DGRAM, dnsPort);
    int tcp = bound(SOCK_STREAM, ctlPort);
    logf("serving %s on port %d, control port %d", domain.c_str(), dnsPort, ctlPort);
    std::map<int, Control> conns;  // control connections
    while (!terminating) {
        std::vector<pollfd> fds{{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
        for (auto &[fd, in] : conns) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) < 0) continue;
        if (fds[0].revents & POLLIN) {
            unsigned char buf[512];
            sockaddr_storage from{};
            socklen_t flen = sizeof from;
            ssize_t n =
                recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
            std::string reply = n > 0 ? answer(buf, static_cast<size_t>(n)) : "";
            if (!reply.empty())
                sendto(udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                       flen);
        }
        if (fds[1].revents & POLLIN) {
            sockaddr_storage peer{};
            socklen_t plen = sizeof peer;
            int c = accept(tcp, reinterpret_cast<sockaddr *>(&peer), &plen);
            if (c >= 0 && !anyPeer && !loopbackPeer(peer)) {
                logf("a control connection from another host refused");
                close(c);
            } else if (c >= 0 && conns.size() >= kMaxControlConnections) {
                close(c);
            } else if (c >= 0) {
                conns[c].trusted = secret.empty();
            }
        }
        for (size_t i = 2; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int fd = fds[i].fd;
            char buf[1024];
            ssize_t n = read(fd, buf, sizeof buf);
            Control &conn = conns[fd];
            std::string &in = conn.in;
            if (n > 0) in.append(buf, static_cast<size_t>(n));
            bool drop = n <= 0 || in.size() > 4096;
            for (size_t nl; !drop && (nl = in.find('\n')) != std::string::npos;) {
                std::string line = in.substr(0, nl);
                in.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::string out = controlLine(conn, line, &drop) + "\n";
                if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
                    drop = true;
            }
            if (drop) {
                close(fd);
                conns.erase(fd);
            }
        }
    }
    logf("terminating");
    return 0;
}
