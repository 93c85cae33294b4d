// The base library's optional audit trail: when the sudoers file switches it on, records are
// appended to one audit file per subject and host in the audit directory, and the cluster's
// configuration files are copied into a time-stamped snapshot directory whenever one of them has
// changed since the last snapshot. Distinct from the daemons' audit log.
#pragma once

#include <sys/types.h>

#include "base/conf/cluster_conf.h"
#include "base/conf/shared_conf.h"

inline constexpr char QMT_AUDIT_ON[] = "Y";
inline constexpr char defaultAuditDir[] = "/var/log/qmt_audit";
inline constexpr char auditLogInfix[] = "audit.log";
inline constexpr char timestampFile[] = ".auditts";
inline constexpr char snapshotRootDir[] = "config_snapshot";
inline constexpr char snapshotDirPrefix[] = "snapshot_";

// The states of the trail.
enum { AUDIT_UNDECIDED = 0, AUDIT_ON = 1, AUDIT_OFF = 2 };
// The tracked configuration files; the timestamp file holds one 8-byte time per file.
inline constexpr int AUDIT_TRACKED_FILES = 11;

// Decides the state once per process: AUDIT_ON or AUDIT_OFF.
int auditInit_();
// Whether the trail is on (deciding it first when undecided).
int auditOn_();
// Appends one record "<time> <pid> <version> <message>" to "<dir>/<subject>.audit.log.<host>".
// kind chooses what format is applied to: 1 subject alone; 2 and 3 an int; 4, 5, 7 and 9 a
// 64-bit value (text or long) and an int; 6 subject and an int; 8 two 64-bit values and an int.
// 0 when written or the trail is off; -1 on failure, for another kind, or a subject that is
// not a plain file-name part.
int auditLog_(int kind, const char *format, const char *subject, ...);
// Copies the tracked files that changed into a new snapshot directory: 0, or -1 when a tracked
// file cannot be examined or the timestamp file cannot be used.
int snapshotConfig_();
// Copies a file in 512-byte blocks: 0, or -1 (also when both names are the same pointer).
int copyFile_(const char *from, const char *to);
// flags: 1 creates a file, 2 a directory, with mode; an existing one of the same kind is
// accepted; unless 4, the owner is then set. Never follows a symbolic link. 0; -1 null path;
// -2 neither 1 nor 2; -3 creation failed (or the path is a link or of the other kind); -4 the
// owner could not be set.
int mkOwned_(const char *path, uid_t uid, gid_t gid, mode_t mode, int flags);
// The cluster record of clusterFile when the local host is one of its hosts, else null.
clusterConf *findLocalCluster_(const char *clusterFile, sharedConf *shared);

// Once-per-process state, for tests in forked children: the audit directory and the tracked
// files' directories as decided.
const char *auditDir_();
