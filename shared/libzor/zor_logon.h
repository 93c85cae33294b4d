// Logon of a connection through the security plug-in, and logoff.
#pragma once

struct zorConn;

// Set once the library loaded the security plug-in for a logon; zor_cleanup
// unloads it.
extern int zorSecPluginLoaded;

int zor_logoff(zorConn *conn);
