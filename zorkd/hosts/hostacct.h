// Host accounts: one host's slots in a resource group or an allocation.
#pragma once

#include "zorkd/frame/records.h"

// A new zero-filled host account.
HostAcct *makehostacct();
