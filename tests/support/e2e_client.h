// A client of the kernel client library, connected to the daemon of an
// end-to-end cluster and registered there.
#pragma once

#include <memory>
#include <string>

#include "shared/libzor/zor_calls.h"

using ZorConnPtr = std::unique_ptr<zorConn, decltype(&zor_close)>;

// Connects to the kernel port on the loopback address and registers as
// `name` with `callbacks` for its notices; null when either fails (zor_errno
// tells why). A new client has no allocations or containers to recover; one
// registering again under its name gets its allocations back, and with
// `recovered` learns how many.
ZorConnPtr openRegistered(int port, const std::string &name, zorCallbacks *callbacks,
                          int readTimeout = 20, int *recovered = nullptr);

// The host's state as the host query tells it (0 OK, 1 UNAVAIL), -1 when the
// query fails or does not list it.
int hostStateOf(zorConn *conn, const std::string &name);
