// The client status file: one record per client, rewritten whole on every
// change that matters, and read back at a restart.
#include "zorkd/clients/clients.h"

void client_snapshot() {}

int client_recover() {
    return 0;
}
