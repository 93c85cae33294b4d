// Stand-in service-director plug-in: tells the stand-in DNS server (sd_dns)
// on the director's host where each service runs, through its control port.
// Its parameter file (key=value lines) gives the port and the domain, and
// may make it answer startups with 13 or refuse the next startups or
// updates; it is read again whenever it changes. Every call is logged.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "tavsc/engine/tsd_director.h"

namespace {

struct Settings {
    std::string port;
    std::string domain;
    std::string log;
    std::string secret;  // what the server's control port asks first
    int startupAnswer = 0;
    int refuseStartups = 0;
    int refuseUpdates = 0;
};

std::string paramPath;
// Modification time of the parameter file when it was last read; a changed time makes readSettings
// read the file again.
timespec paramStamp{};
Settings settings;
std::string serverHost;  // empty: no startup accepted

// False only when a parameter path is set and cannot be stat'ed; no path counts as success with
// empty settings. While the file keeps its time, the current settings stand, including counters
// the calls have used up.
bool readSettings() {
    struct stat st {};
    if (paramPath.empty() || stat(paramPath.c_str(), &st) != 0)
        return !paramPath.empty() ? false : true;
    if (st.st_mtim.tv_sec == paramStamp.tv_sec && st.st_mtim.tv_nsec == paramStamp.tv_nsec)
        return true;
    paramStamp = st.st_mtim;
    Settings s;
    std::ifstream in(paramPath);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        // Blank lines, lines starting with '#' and lines without '=' are skipped; a later line of
        // the same key overrides an earlier one, and atoi makes a non-number 0.
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "port") s.port = v;
        if (k == "domain") s.domain = v;
        if (k == "log") s.log = v;
        if (k == "secret") s.secret = v;
        if (k == "startup_answer") s.startupAnswer = atoi(v.c_str());
        if (k == "refuse_startups") s.refuseStartups = atoi(v.c_str());
        if (k == "refuse_updates") s.refuseUpdates = atoi(v.c_str());
    }
    // Replaced whole, so a key removed from the file falls back to its default and the refuse
    // counters start again from the file's values.
    settings = s;
    return true;
}

void logCall(const std::string &what, int rc) {
    // Without a log key calls are not recorded.
    if (settings.log.empty()) return;
    if (FILE *f = fopen(settings.log.c_str(), "a")) {
        fprintf(f, "%ld %s -> %d\n", static_cast<long>(time(nullptr)), what.c_str(), rc);
        fclose(f);
    }
}

// Sends the lines to the server's control port, after the secret when there
// is one; true when each was answered "ok".
bool tell(const std::string &host, std::string lines, int count) {
    if (!settings.secret.empty()) {
        // The secret line needs its own answer: one ping with a secret becomes two lines and an
        // expected count of 2.
        lines = "secret " + settings.secret + "\n" + lines;
        count++;
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), settings.port.c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    // Tries each address in turn until one gives the expected answers.
    for (addrinfo *a = res; a && !ok; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype, 0);
        if (fd < 0) continue;
        // Five-second limits on sending and receiving, so a server that stops answering cannot
        // hold the caller indefinitely.
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 &&
            write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size())) {
            std::string answers;
            char buf[512];
            // Reads until as many newline-ended answers as lines sent have come, or the peer
            // closes or the time limit passes.
            while (std::count(answers.begin(), answers.end(), '\n') < count) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                answers.append(buf, static_cast<size_t>(n));
            }
            int oks = 0;
            // Counts answers that begin with "ok" at the start of a line: "ok\nok\n" for a count
            // of 2 succeeds, "ok\nerr\n" gives 1 and fails.
            for (size_t at = 0; (at = answers.find("ok", at)) != std::string::npos; at += 2)
                if (at == 0 || answers[at - 1] == '\n') oks++;
            ok = oks == count;
        }
        close(fd);
    }
    freeaddrinfo(res);
    return ok;
}

int startup(const char *host) {
    readSettings();
    std::string what = std::string("startup ") + (host ? host : "");
    int rc = 0;
    if (host == nullptr || settings.port.empty()) {
        rc = TSD_EARGS;
    } else if (settings.refuseStartups > 0) {
        settings.refuseStartups--;
        rc = TSD_EGENERIC;
    } else if (!tell(host, "ping\n", 1)) {
        rc = TSD_EDNS;
    } else {
        serverHost = host;
        // The host is remembered even when the configured answer is not 0, so updates still reach
        // the server.
        rc = settings.startupAnswer;
    }
    logCall(what, rc);
    return rc;
}

int shutdown(const char *host) {
    readSettings();
    // Later updates fail with TSD_ENOTINIT until a startup is accepted again.
    serverHost.clear();
    logCall(std::string("shutdown ") + (host ? host : ""), 0);
    return 0;
}

int update(tsd_update_req_t *r) {
    readSettings();
    // A request without a service name returns before anything is logged.
    if (r == nullptr || r->serviceName == nullptr) return TSD_EARGS;
    std::string lines;
    std::string what = std::string(r->isAdd ? "add " : "delete ") + r->serviceName;
    int count = 0;
    // A delete that names no addresses becomes one delete-all line for the whole service.
    if (!r->isAdd && r->numAddresses == 0) {
        lines = std::string("delete-all ") + r->serviceName + "\n";
        what = std::string("delete-all ") + r->serviceName;
        count = 1;
    }
    // A null address array counts as none: an add without addresses sends nothing and, with a
    // server known and no refusal due, returns 0.
    for (int i = 0; i < r->numAddresses && r->addresses; i++) {
        lines += std::string(r->isAdd ? "add " : "delete ") + r->serviceName + " " +
                 r->addresses[i] + "\n";
        what += std::string(" ") + r->addresses[i];
        count++;
    }
    int rc = 0;
    // Checked before the refusals, so no refusal is used up while no server is known.
    if (serverHost.empty()) {
        rc = TSD_ENOTINIT;
    } else if (settings.refuseUpdates > 0) {
        settings.refuseUpdates--;
        rc = TSD_EGENERIC;
    } else if (count > 0 && !tell(serverHost, lines, count)) {
        rc = TSD_EDNS;
    }
    logCall(what, rc);
    return rc;
}

int finalize() {
    logCall("finalize", 0);
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tsd_plugin_initialize(tsdHostTable *,
                                                                            const char *param,
                                                                            tsdPluginOps *ops) {
    paramPath = param ? param : "";
    // Cleared so that the parameter file is read even when its time equals that of an earlier
    // initialisation.
    paramStamp = {};
    // With an unreadable parameter file or no ops table it fails with 1 and sets no operations.
    if (!readSettings() || ops == nullptr) return 1;
    logCall(std::string("initialize ") + paramPath, 0);
    ops->finalize = finalize;
    ops->startupDNSServer = startup;
    ops->shutdownDNSServer = shutdown;
    ops->updateService = update;
    return 0;
}
