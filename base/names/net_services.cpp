// The host-name cache services that socket creation in base/net calls through the table it
// declares.
#include "base/names/hostcache.h"
#include "base/net/sock_create.h"

const qmNetNameServices qmNetNameServices_ = {ns_getAddrinfoByName_, freeDupAddrinfo,
                                              qm_getmyhostname2};
