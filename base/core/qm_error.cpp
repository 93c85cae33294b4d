/*
 * Keeps the base library's error state and texts, and writes every stamped log line. qm_errtext
 * turns qmerrno into text, adding the errno reason for codes caused by a system call.
 * expandErrFormat_ splices that text, or the plain system text, into a printf format with its
 * percent signs doubled. qm_logline expands, formats, escapes, stamps and writes one line, and
 * drops repeats through the file-wide `last` state. qm_logfile and qm_log.cpp's writeLog both pass
 * through qm_logline, so errno must hold the caller's error when they reach it.
 */
#include "base/core/qm_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "base/core/clock.h"
#include "base/core/escape.h"
#include "base/core/mbstring.h"

int qmerrno = 0;
int masterLdmDown = 0;
const char *LOG_VERSION = "1.2.4";

// Indexed by code, so a code's text is qm_errmsg[code]. The null entries (65, 107, 112) make
// qm_errtext fall back to "Error 65" and so on.
const char *const qm_errmsg[qm_nerr] = {
    /*   0 */ "Error 0",
    /*   1 */ "XDR operation error",
    /*   2 */ "Failed in sending/receiving a message",
    /*   3 */ "Bad arguments",
    /*   4 */ "Cannot locate master LDM now, try later",
    /*   5 */ "LDM is down; try later",
    /*   6 */ "LDM protocol error",
    /*   7 */ "A socket operation has failed",
    /*   8 */ "Failed in an accept system call",
    /*   9 */ "Bad QMT task configuration file format",
    /*  10 */ "Not enough host(s) currently eligible",
    /*  11 */ "No host is eligible",
    /*  12 */ "Communication time out",
    /*  13 */ "Tamb has not been started",
    /*  14 */ "Operation permission denied by LDM",
    /*  15 */ "Operation ignored by LDM",
    /*  16 */ "Host name not recognizable by LDM",
    /*  17 */ "Host already locked",
    /*  18 */ "Host was not locked",
    /*  19 */ "Unknown host model",
    /*  20 */ "A signal related system call failed",
    /*  21 */ "Bad resource requirement syntax",
    /*  22 */ "No remote child",
    /*  23 */ "Memory allocation failed",
    /*  24 */ "Unable to open file qmt.conf",
    /*  25 */ "Bad configuration environment, something missing in qmt.conf?",
    /*  26 */ "Ldm is not a registered service",
    /*  27 */ "Wex is not a registered service",
    /*  28 */ "WEX is serving too many connections",
    /*  29 */ "Bad user ID",
    /*  30 */ "Root user rejected",
    /*  31 */ "User permission denied",
    /*  32 */ "Bad operation code",
    /*  33 */ "Protocol error with WEX",
    /*  34 */ "WEX callback fails; see WEX error log for more details",
    /*  35 */ "WEX malloc fails",
    /*  36 */ "Fatal error in WEX; check WEX error log for more details",
    /*  37 */ "WEX cannot alloc pty",
    /*  38 */ "WEX cannot allocate socketpair as stdin/stdout/stderr for task",
    /*  39 */ "WEX fork fails",
    /*  40 */ "Running out of privileged socks",
    /*  41 */ "getwd failed",
    /*  42 */ "Connection is lost",
    /*  43 */ "No such remote child",
    /*  44 */ "Permission denied",
    /*  45 */ "Ptymode inconsistency on qm_rtask",
    /*  46 */ "Bad host name",
    /*  47 */ "TAMB protocol error",
    /*  48 */ "A wait system call failed",
    /*  49 */ "Bad parameters for setstdin",
    /*  50 */ "Insufficient list length for returned rpids",
    /*  51 */ "Invalid cluster name",
    /*  52 */ "Incompatible versions of tty params",
    /*  53 */ "Failed in a execv() system call",
    /*  54 */ "No such directory",
    /*  55 */ "Directory may not be accessible",
    /*  56 */ "Invalid service Id",
    /*  57 */ "Request from a non-QMT host rejected",
    /*  58 */ "Unknown resource name",
    /*  59 */ "Unknown resource value",
    /*  60 */ "Task already exists",
    /*  61 */ "Task does not exist",
    /*  62 */ "Task table is full",
    /*  63 */ "A resource limit system call failed",
    /*  64 */ "Bad index name list",
    /*  65 */ nullptr,
    /*  66 */ "LDM malloc failed",
    /*  67 */ "NIO not initialized",
    /*  68 */ "Bad syntax in qmt.conf",
    /*  69 */ "File operation failed",
    /*  70 */ "A connect sys call failed",
    /*  71 */ "A select system call failed",
    /*  72 */ "End of file",
    /*  73 */ "Bad qmt accounting record format",
    /*  74 */ "Bad time specification",
    /*  75 */ "Unable to fork child",
    /*  76 */ "Failed to setup pipe",
    /*  77 */ "Unable to access ysub/yexec file",
    /*  78 */ "Failed to execute DCE task",
    /*  79 */ "External authentication failed",
    /*  80 */ "Cannot open file",
    /*  81 */ "Out of communication channels",
    /*  82 */ "Bad communication channel",
    /*  83 */ "Internal library error",
    /*  84 */ "Protocol error with server",
    /*  85 */ "A thread system call failed",
    /*  86 */ "A system call failed",
    /*  87 */ "Failed to logon user",
    /*  88 */ "Failed to get rusage",
    /*  89 */ "No shared resources",
    /*  90 */ "Bad resource name",
    /*  91 */ "Failed to contact WEX parent",
    /*  92 */ "Failed to get user password. Use the qmpasswd command to register user password",
    /*  93 */ "Unable to open qmt.sudoers",
    /*  94 */ "qmt.sudoers must only be readable by root",
    /*  95 */ "i18n setlocale failed",
    /*  96 */ "i18n catopen failed",
    /*  97 */ "i18n malloc failed",
    /*  98 */ "Cannot allocate memory",
    /*  99 */ "A registry system call failed",
    /* 100 */ "Close a NULL-FILE pointer",
    /* 101 */ "Slave LDM configuration is not ready yet",
    /* 102 */ "Master LDM is down; try later",
    /* 103 */ "Requested label is not valid",
    /* 104 */ "Requested label is above your allowed range",
    /* 105 */ "Request label rejected by /etc/rhost.conf",
    /* 106 */ "Request label doesn't dominate current label",
    /* 107 */ nullptr,
    /* 108 */
    "The network location cannot be reached. For information about network "
    "troubleshooting, see Windows Help",
    /* 109 */
    "Failed to get configuration information from hosts specified by the "
    "QMT_SERVER_HOSTS parameter in qmt.conf",
    /* 110 */ "Failed to initialize terminal service session.",
    /* 111 */ "Dynamic addHost denied.",
    /* 112 */ nullptr,
    /* 113 */ "Unable to open file tav.conf",
    /* 114 */
    "There is either a configuration error in tav.conf or some mandatory parameters "
    "are missing in tav.conf or in one or more environment variables.",
    /* 115 */ "Bad syntax in tav.conf",
    /* 116 */
    "Failed to get configuration information from hosts specified by the "
    "TAV_MASTER_LIST parameter in tav.conf",
    /* 117 */ "Failed to lookup hostname from Name server",
    /* 118 */ "User password incorrect.",
    /* 119 */ "User name is not in password database.",
    /* 120 */ "The host is not a Windows host.",
    /* 121 */ "The host is not a master candidate host.",
    /* 122 */ "Bad string syntax.",
    /* 123 */
    "Permission denied. This command must be issued from a master, master candidate "
    "or local host.",
    /* 124 */
    "TAV_DISABLE_UNRESOLVABLE_HOST is configured, master will ingore unresolvable "
    "host.",
    /* 125 */ "Resource is not consumable.",
    /* 126 */ "Host is in exiting loop for rejected by clusters.",
    /* 127 */ "Fail to persist live reconfig in master LDM.",
    /* 128 */ "Live reconfig operation is failed in LDM.",
    /* 129 */
    "The host type can not be recognized. Please check QMT_WINDOWS_HOST_TYPES, and "
    "assure the host types defined by QMT_WINDOWS_HOST_TYPES also be defined in "
    "qmt.shared.",
};

namespace {
// Size of errText; snprintf cuts any built text longer than 255 characters.
constexpr int kTextSize = 256;
// Bounds the formatted message, the escaped message and the final stamped line alike.
constexpr int kLineSize = 16384;
constexpr int kRepeatWindow = 600;  // seconds within which an identical line is suppressed

// Holds the texts qm_errtext builds. Each call that builds one overwrites the last.
char errText[kTextSize];

// Repetition state, shared by every stream written through qm_logline.
struct {
    // False until the first line is written, so an empty first message is not mistaken for a
    // repeat of the initial empty `line`.
    bool written = false;
    char line[kLineSize] = "";
    time_t writtenAt = 0;
    // Lines dropped since the last written one. lastRepeatAt is the time of the newest of them and
    // stamps the "repeated" summary.
    int repeats = 0;
    time_t lastRepeatAt = 0;
} last;

// Codes whose cause is a failed system call: their text carries the system's reason.
constexpr int kSystemCallCodes[] = {2, 7, 8, 20, 48, 53, 63, 69, 70, 71, 76, 77, 86, 99};

// Linear search of the short table above.
bool isSystemCallCode(int code) {
    return std::find(std::begin(kSystemCallCodes), std::end(kSystemCallCodes), code) !=
           std::end(kSystemCallCodes);
}

// The system's text for err, or null when it has none (locale-independent, no shared buffer).
const char *systemText(int err) {
    // Codes of zero or below have no system text. strerrordesc_np also returns null for a number
    // the C library does not know.
    return err > 0 ? strerrordesc_np(err) : nullptr;
}

// Builds an expanded format in a QM_ERRFMT_SIZE buffer, cutting what does not fit.
struct FormatWriter {
    char *buf;
    size_t len = 0;

    // Copies format text as is; its own conversions must survive.
    void raw(const char *text, size_t n) {
        for (size_t i = 0; i < n && len < QM_ERRFMT_SIZE - 1; i++) buf[len++] = text[i];
    }
    // Inserted text is doubled at each '%' so that it reads literally in the format.
    void literal(const char *text) {
        for (; *text && len < QM_ERRFMT_SIZE - 1; text++) {
            // A '%' needs room for its doubled pair. Writing only one byte would leave a lone '%'
            // that starts a conversion.
            if (*text == '%' && len + 2 > QM_ERRFMT_SIZE - 1) break;
            buf[len++] = *text;
            if (*text == '%') buf[len++] = '%';
        }
    }
    // Only a full buffer can have been cut. Then an odd run of trailing '%' means the last one
    // lost its partner: a run of 3 drops to 2, while 2 stays.
    void finish() {
        if (len == QM_ERRFMT_SIZE - 1) {
            // A cut must not leave a lone '%' at the end to start a conversion of its own.
            size_t run = 0;
            while (run < len && buf[len - 1 - run] == '%') run++;
            if (run % 2) len--;
        }
        buf[len] = '\0';
    }
};

// Writes the "time pid " stamp that opens every line.
int stamp(char *buf, size_t size, time_t when) {
    // The time text comes from i18nCTime_ and is followed by the process id, for example "<time>
    // 1234 ". The return value is not checked.
    return snprintf(buf, size, "%s %d ", i18nCTime_(0, 2, &when), static_cast<int>(getpid()));
}
}  // namespace

void setLogVersion_(const char *version) {
    // Stores the pointer only; the text is not copied.
    LOG_VERSION = version;
}

const char *qm_errtext() {
    // errno is saved before any call here can change it. The system-call texts need the caller's
    // value.
    const int err = errno;
    const int code = qmerrno;
    // A code outside 0..129, or one without a text, gets a generic "Error N" built in errText.
    if (code < 0 || code >= qm_nerr || !qm_errmsg[code]) {
        snprintf(errText, sizeof errText, "Error %d", code);
        return errText;
    }
    // For example, code 7 with errno ECONNREFUSED gives "A socket operation has failed: Connection
    // refused". An errno of 0 gives "...: unknown system error 0".
    if (isSystemCallCode(code)) {
        if (const char *reason = systemText(err))
            snprintf(errText, sizeof errText, "%s: %s", qm_errmsg[code], reason);
        else
            snprintf(errText, sizeof errText, "%s: unknown system error %d", qm_errmsg[code], err);
        return errText;
    }
    // Code 5 is reported with code 102's text only while masterLdmDown is exactly 1.
    if (code == QME_LDM_DOWN && masterLdmDown == 1) return qm_errmsg[QME_MASTER_DOWN];
    return qm_errmsg[code];
}

void qm_printerr(const char *prefix) {
    // qm_errtext reads errno, so the caller must not disturb it before this call.
    const char *text = qm_errtext();
    if (prefix)
        fprintf(stderr, "%s: %s\n", prefix, text);
    else
        fprintf(stderr, "%s\n", text);
}

const char *expandErrFormat_(int err, const char *format, char *buffer) {
    // "%M" is searched for first and wins over an earlier "%m". In "a %m b %M" only %M is
    // replaced, and %m is left for vsnprintf.
    const char *at = strstr(format, "%M");
    const char *insert;
    char unknown[32];
    if (at) {
        // qm_errtext reads errno, so the saved error is put back for it. errno is left set to err
        // afterwards.
        errno = err;
        insert = qm_errtext();
    } else {
        at = strstr(format, "%m");
        if (!at) at = strstr(format, "%k");
        // Without a marker the caller's format is returned untouched and buffer is not written.
        if (!at) return format;
        insert = systemText(err);
        if (!insert) {
            // An error number with no system text is inserted as, for example, "error 0".
            snprintf(unknown, sizeof unknown, "error %d", err);
            insert = unknown;
        }
    }
    FormatWriter out{buffer};
    // The text before the marker, the inserted text, then everything after the marker's two
    // characters. With err ENOENT, "open %s: %m" becomes "open %s: No such file or directory".
    out.raw(format, at - format);
    out.literal(insert);
    out.raw(at + 2, strlen(at + 2));
    out.finish();
    return buffer;
}

// Expands the error markers, formats, escapes, drops repeats, then writes "time pid [level]
// version message". The formatting buffers are static, so every call overwrites them.
void qm_logline(int level, FILE *stream, const char *format, va_list args) {
    const int err = errno;
    char expanded[QM_ERRFMT_SIZE];
    const char *fmt = expandErrFormat_(err, format, expanded);
    static char formatted[kLineSize], message[kLineSize];
    errno = err;  // a "%m" left in the format refers to the caller's error
    vsnprintf(formatted, sizeof formatted, fmt, args);
    // Arguments may be a peer's text: its control characters must not start a forged line.
    escapeLogMessage_(formatted, message, sizeof message);

    const time_t now = clockNow_();
    // Only the text is compared, not the stream or level. The window is counted from the last
    // written line, not the last repeat. Written at t=0 with repeats at 100 and 590, the same text
    // at 600 is written again after "Last message repeated 2 time(s)." stamped 590.
    if (last.written && strcmp(message, last.line) == 0 && now - last.writtenAt < kRepeatWindow) {
        last.repeats++;
        last.lastRepeatAt = now;
        return;
    }

    char prefix[128];
    // The summary of the dropped repeats goes out before the next written line, so it is only seen
    // once a different line or an expired window comes along.
    if (last.repeats > 0) {
        stamp(prefix, sizeof prefix, last.lastRepeatAt);
        fprintf(stream, "%sLast message repeated %d time(s).\n", prefix, last.repeats);
    }
    stamp(prefix, sizeof prefix, now);
    // A line longer than the buffer is cut to it.
    static char line[kLineSize];
    // Levels below 0 leave the level field out; qm_logfile uses -1.
    int n = level >= 0
                ? snprintf(line, sizeof line, "%s%d %s %s", prefix, level, LOG_VERSION, message)
                : snprintf(line, sizeof line, "%s%s %s", prefix, LOG_VERSION, message);
    // On a formatting failure nothing is written, and the repeat state is not updated.
    if (n < 0) return;
    fprintf(stream, "%s\n", line);
    fflush(stream);

    last.written = true;
    // Stores the escaped message, not the stamped line, so time, pid and level never make two
    // lines differ.
    memcpy(last.line, message, sizeof last.line);
    last.repeats = 0;
    last.writtenAt = now;
}

// Passes level -1, so the line carries no level.
void qm_logfile(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    qm_logline(-1, stream, format, args);
    va_end(args);
}
