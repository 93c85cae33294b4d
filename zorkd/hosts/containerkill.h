// Containers of one allocation's host account: killed when the allocation
// gives the host back.
#pragma once

#include "zorkd/frame/records.h"

// Kills the containers of the allocation on that host; 0.
int cm_killcontainerOnHAcct(HostAcct *acct, Allocation *alloc);
