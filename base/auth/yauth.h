// External authentication through the yauth program of QMT_SERVERDIR. The client side fills the
// authentication block of ldm administration requests with the credential "yauth -c host"
// prints under the caller's account; the server side checks a received block with a long-lived
// "yauth -s" child, one request line and the credential bytes in, one verdict byte out.
#pragma once

#include <sys/socket.h>

#include "base/net/qm_xdr.h"

// Fills a zeroed block for a request to the daemon on host: uid, gid, the caller's cluster user
// name and the kind QMT_AUTH chooses (unset or unknown 0, "ident" 1, "yauth" 3 with the
// credential). 0, or -1 with qmerrno 29 (no user name) or 79 (no credential).
int getAuth(qmtAuth *auth, const char *host);
// Runs "yauth -c host" and stores its output, NUL-terminated, as the block's credential (the
// caller frees auth->cred). 0, or -1 with qmerrno 79.
int runYauth(qmtAuth *auth, const char *host);

// Checks a received block with the yauth server child (started on first use, replaced once it
// has died): 0 when it answers "1", else -1.
int verifyYauth(qmtAuth *auth, const struct sockaddr_storage *from);
// Starts the server child of argv as QMT_YAUTH_USER or the cluster administrator: 0 with the
// descriptor that writes to its input in *writeFd and the one that reads its output in *readFd,
// or -1 (qmerrno 7 pipe, 75 fork).
int createPipes(char **argv, int *writeFd, int *readFd);
// 0 while the child's output pipe is quiet; -1 when it is readable (the child died or wrote
// unasked) or the wait fails.
int areValidPipes(int writeFd, int readFd);
// The cluster administrator's account name, found once through the ldm and then kept; null.
char *getQMTAdmin();

// Set QMT_YAUTH_CLIENT, QMT_YAUTH_SERVER, QMT_YAUTH_AUX_DATA, QMT_YAUTH_AUX_STATUS (null: "").
int setYauthClientEnv_(const char *value);
int setYauthServerEnv_(const char *value);
int setYauthAuxDataEnv_(const char *value);
int setYauthAuxStatusEnv_(const char *value);

// Blanks of text become "|" and back, in place, multi-byte aware; null is left alone.
void blankToBar_(char *text);
void barToBlank_(char *text);

// What getQMTAdmin asks the ldm, whose client lies in a layer above this one: base/ldm defines
// the default. Both calls leave qmerrno set on failure.
struct qmtAdminSource {
    const char *(*clusterName)();
    // The administrators and the manager of the cluster, valid until the next call: 0 or -1.
    int (*clusterAdmins)(const char *cluster, int *nAdmins, char ***admins, const char **manager);
};
extern const qmtAdminSource qmtAdminSourceDefault_;
// Replaces the source (null puts the default back); returns the previous one.
const qmtAdminSource *setQmtAdminSource_(const qmtAdminSource *source);
