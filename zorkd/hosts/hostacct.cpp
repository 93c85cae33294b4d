#include "zorkd/hosts/hostacct.h"

#include "zorkd/frame/pools.h"

HostAcct *makehostacct() {
    return static_cast<HostAcct *>(gcalloc(1, sizeof(HostAcct)));
}
