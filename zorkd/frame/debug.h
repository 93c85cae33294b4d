// Dynamic debugging: request 96 switches debug logging on or off at run time
// for zorkd itself, for the rxm of a host or for the ldm of a host, and is
// answered with 97 and a status.
#pragma once

#include "shared/channel/channel.h"
#include "shared/libxdr/zor_records_admin.h"

// The debug settings sent to an ldm.
struct LdmDebugSettings {
    int operation;  // 5 debug level, 6 timing level
    int value;
    int classMask;
    int off;  // 1 switches off
    const char *ident;
};

// What debugging needs of the host table above the frame. Empty slots:
// every host is unknown, and no rxm can be reached.
struct DebugHooks {
    // The host's state (a zor_host_state), -1 when it is not in the table.
    int (*hostState)(const char *host);
    // Forwards the request to the host's rxm: 0 or a kernel error number.
    int (*rxm_debug)(zor_debugreq_t *req);
};
extern DebugHooks debugHooks;

// Sends the settings to the host's ldm through the base library: 0 or -1.
// Test seam only: tests point it at a recorder of what would be sent.
extern int (*ldmDebugSend)(const LdmDebugSettings *settings, const char *host);

int zordebug(channel_t *chan, XDR *xdrs, zor_msghdr *header);
// 0 valid, -1 invalid.
int checkDebugReq(const zor_debugreq_t *req);
// 0, or -1 for an unknown level (nothing changed).
int switchZorkdDebug(const zor_debugreq_t *req);
// 0 or a kernel error number.
int ldm_debug(const zor_debugreq_t *req);
// The ldm's class bits of a text of LC_ names; unknown words add nothing.
int ldmLogClassMask(const char *text);
// 0 when every word is an ldm class name, else -1.
int checkLdmLogClass(const char *text);
