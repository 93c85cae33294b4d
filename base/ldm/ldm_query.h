// Queries the base library sends to the ldm.
#pragma once

// The name of the local cluster in a static buffer; null with qmerrno set on failure.
char *qm_getclustername();
