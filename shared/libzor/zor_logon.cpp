#include "shared/libzor/zor_logon.h"

#include "shared/libzor/zor_client.h"
#include "shared/rt/zor_error.h"

int zorSecPluginLoaded = 0;

int zor_logoff(zorConn *conn) {
    if (!conn) {
        zor_errno = 1;
        return -1;
    }
    // Connections do not log on yet, so there is never a context to end.
    return 0;
}
