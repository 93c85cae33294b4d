// The host table, loaded from the ldm at start and refreshed from it.
#pragma once

// Loads the host table from the ldm at start; 0 or -1.
int qmtinit();
// Main-loop step: refreshes the host table every TAV_RESOURCE_UPDATE_INTERVAL.
int updHostControlBlock();
