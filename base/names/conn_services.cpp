// The host-name cache service that the connection table in base/net calls through the table it
// declares.
#include "base/names/hostcache.h"
#include "base/net/conn_table.h"

const qmConnNameServices qmConnNameServices_ = {ns_getHostNameByName_};
