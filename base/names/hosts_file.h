// The cluster hosts file ("hosts" beside the configuration): its lines, its bracketed host-name
// ranges (host[1-3], n[a-c,x]), the forward and reverse readers the host-name caches use when they
// do not preload it, and the forked resolver that puts a time limit on the system resolver.
//
// Each host-name cache instance has its own log sink, hosts directory and resolver child, so the
// working functions here take them as arguments. The public C names at the bottom are the
// base-library instance's; the client-library instance reaches its own copies through its cache.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <vector>

// Log classes the host-name caches test: trace messages and resolution failures.
enum { NS_LC_TRACE = 0x4, NS_LC_COMM = 0x8 };

// Where an instance writes its messages: a syslog level and a finished text.
using nsLogFunc_t = void (*)(int level, const char *text);

struct nsLogSink {
    nsLogFunc_t func = nullptr;
    int flags = 0;

    bool trace() const { return func && (flags & NS_LC_TRACE); }
    bool comm() const { return func && (flags & NS_LC_COMM); }
    // Formats into 1024 bytes and hands the text on; an empty text is never written.
    void log(int level, const char *format, ...) const __attribute__((format(printf, 3, 4)));
};

// The system resolver as the host-name caches call it. getaddrinfoFn has the shape of
// getaddrinfoExt_ (which is the default); a null member means the system's own call.
struct hostResolverCalls {
    int (*getaddrinfoFn)(const char *host, int port, int flags, int family, int sockType,
                         struct addrinfo **result);
    void (*freeaddrinfoFn)(struct addrinfo *list);
    int (*getnameinfoFn)(const struct sockaddr *addr, socklen_t len, char *host, socklen_t hostLen,
                         char *serv, socklen_t servLen, int flags);
    int (*gethostnameFn)(char *name, size_t len);
};

// Installs calls (copied; null restores the system's). Set before any thread resolves.
void setHostResolverCalls_(const hostResolverCalls *calls);
// The calls in force, every member filled.
const hostResolverCalls &hostResolverCalls_();

// Bytes of the buffers that hold one name of a range expansion and one hosts-file path.
enum { NS_RANGE_BUFSIZE = 1024, NS_PATH_BUFSIZE = 1024 };

// "dir/hosts" into path (NS_PATH_BUFSIZE bytes); false for a null or empty dir or a path that
// does not fit.
bool hostsFilePath_(const char *dir, char *path);
// Reads a hosts file whole line by whole line. A line longer than NS_RANGE_BUFSIZE - 1
// characters is skipped with a message at LOG_ERR, never cut: its tail would otherwise read as a
// line of its own.
class nsHostsLines {
  public:
    // fn names the reader in messages; path is the file's.
    nsHostsLines(const nsLogSink &sink, const char *fn, const char *path, FILE *file)
        : sink_(sink), fn_(fn), path_(path), file_(file) {}
    // The next line without its newline, valid until the next call; null at the end.
    char *next();

  private:
    const nsLogSink &sink_;
    const char *fn_;
    const char *path_;
    FILE *file_;
    int number_ = 0;
    char line_[NS_RANGE_BUFSIZE];
};

// Cuts line at its first '#' or newline and collects its blank- or tab-separated words (the
// address first); the words point into line.
void splitHostsLine_(char *line, std::vector<char *> &words);

// Range expressions, logging through sink.
int checkRangeSyntax_(const nsLogSink &sink, const char *word);
int chkRangeField_(const nsLogSink &sink, const char *value);
char *nextAlphaNumericRange_(const nsLogSink &sink, char *buffer, const char *word);
int hostNameInRange_(const nsLogSink &sink, const char *name, const char *word);
// Calls fn with every name word stands for, in order, until fn returns false. A plain name
// stands for itself. An expression whose values overlap (h[1-3,2]) would make the name-by-name
// walk circle for ever, so no more names are produced than the expression has values.
void forEachRangeName_(const nsLogSink &sink, const char *word,
                       const std::function<bool(const char *)> &fn);

// The per-lookup readers of the hosts file in hostsDir.
struct addrinfo *hostsFileByName_(const nsLogSink &sink, const char *hostsDir, const char *name);
int hostsFileBySockaddr_(const nsLogSink &sink, const char *hostsDir,
                         const struct sockaddr_storage *addr, char *buffer, int size);

// Results of nsForkedResolver::resolveHostByDNS.
enum {
    NS_RESOLVE_OK = 0,       // resolved in time
    NS_RESOLVE_FAILED = 1,   // the child answered that it could not resolve
    NS_RESOLVE_TIMEOUT = 2,  // no answer within the limit: the child was killed
    NS_RESOLVE_BROKEN = 3,   // the pipe mechanism failed: resolve directly
};

// One instance's resolver child: a forked process that answers one request at a time over two
// pipes, so that the parent can give up after a time limit instead of hanging in the system
// resolver. No child exists while the time limit is negative.
class nsForkedResolver {
  public:
    nsForkedResolver() = default;
    nsForkedResolver(const nsForkedResolver &) = delete;
    nsForkedResolver &operator=(const nsForkedResolver &) = delete;

    // Time limit in milliseconds; negative means no forked resolver.
    int timeout = -1;

    // text: a host name (kind 1) or an address text (kind 0); limit in milliseconds.
    int resolveHostByDNS(const nsLogSink &sink, const char *text, int kind, int limit);
    // The system resolver behind the time limit: EAI_NONAME when the child failed or timed out.
    int getaddrinfo(const nsLogSink &sink, const char *host, int port, int flags, int family,
                    int sockType, struct addrinfo **result);
    int getnameinfo(const nsLogSink &sink, const struct sockaddr_storage *addr, socklen_t len,
                    char *host, socklen_t hostLen, char *serv, socklen_t servLen, int flags);

    pid_t childPid() const { return pid_; }

  private:
    void closePipes();
    void stopChild();
    [[noreturn]] void serve(const nsLogSink &sink, int reqFd, int ansFd);

    pid_t pid_ = -1;
    bool running_ = false;
    int reqFd_ = -1;  // the parent writes requests
    int ansFd_ = -1;  // the parent reads answers
};

// The base-library instance's copies (its log sink, hosts directory and resolver child).
struct addrinfo *getAiFromQMTHostFileByName(const char *name);
int getNiFromQMTHostFileBySockaddr(const struct sockaddr_storage *addr, char *buffer, int size);
int checkRangeSyntax(const char *word);
int chkRangeField(const char *value);
char *nextAlphaNumericRange(char *buffer, const char *word);
int hostNameInRange(const char *name, const char *word);
int nb_my_getaddrinfo_(const char *host, int port, int flags, int family, int sockType,
                       struct addrinfo **result);
int nb_getnameinfo(const struct sockaddr_storage *addr, socklen_t len, char *host,
                   socklen_t hostLen, char *serv, socklen_t servLen, int flags);
