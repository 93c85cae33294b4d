// The base library's own log: one per process, written to "<dir>/<ident>.log.<host>" (reopened
// for every line, so a removed or rotated file comes back), to standard error, or to syslog,
// with a mask of levels chosen by name and a mask of debug classes that callers test before
// writing debug lines. A second instance with the same shape writes the performance log.
// Messages take "%M" and "%m" as expandErrFormat_ does. Until qm_logopen, nothing is written.
#pragma once

#include <sys/types.h>

// Mask of the enabled debug classes; callers test a bit before writing a debug line.
extern int logclass;
// One flag per class position, '1' when the class is enabled.
inline constexpr int LOG_CLASS_POSITIONS = 1024;
extern char logclassArray[LOG_CLASS_POSITIONS];
extern int timinglevel;

// Where lines go.
enum { QM_LOG_SYSLOG = 0, QM_LOG_FILE = 1, QM_LOG_STDERR = 2 };

// Opens the log of ident (its last path component is used) in logDir, or on standard error;
// maskName is a level name of parseLogMask_. Whatever cannot be had falls back to syslog.
void qm_logopen(const char *ident, const char *logDir, int toStderr, const char *maskName);
void qm_perflogopen(const char *ident, const char *logDir, int toStderr, const char *maskName);

void qm_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void qm_perflog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Closes the syslog connection when lines go to syslog.
void closeLog_();
// Sets the level mask and the syslog mask; the previous syslog mask.
int setLogMask_(int mask);
void clearLogPath_();
const char *getLogPath_();
void setLogPath_(const char *path);
// With flag 1, a log file and a mask that is not a debug mask: the file is made 0644 and lines
// go to syslog until the next one finds the file again.
void restrictLog_(int flag);
int getLogState_();
void setLogState_(int state);
int getLogClass_();
// Whether the mask covers every level from 0 up to level.
int isLogLevelOn_(int level);

// Sets logclass, logclassArray and timinglevel from blank-separated class names (LC_ or LC2_
// forms; unknown words are ignored) and a decimal timing level; returns logclass.
int setLogClass_(const char *classNames, const char *timingText);
// The level mask of a name (LOG_EMERG to LOG_DEBUG3); *textOut gets a warning text in a static
// buffer for a name that is not in the table, or null.
int parseLogMask_(const char **textOut, const char *maskName);
// The owner new log files get: 0 with it, or -1 when there is none.
int logFileOwner_(uid_t *uid, gid_t *gid);
// The arguments joined by single blanks, at most 127 characters, in a static buffer.
char *joinArgs_(int argc, char **argv);

// Where syslog messages go: the system's syslog(3) unless a test installs its own.
struct qmSyslogOps {
    void (*open)(const char *ident, int option, int facility);
    int (*setMask)(int mask);  // returns the previous mask
    void (*send)(int priority, const char *text);
    void (*close)();
};
// Replaces the syslog calls; null puts the system's back.
void setSyslogOps_(const qmSyslogOps *ops);
