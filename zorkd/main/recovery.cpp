#include "zorkd/main/recovery.h"

#include "zorkd/clients/clients.h"
#include "zorkd/frame/loop.h"
#include "zorkd/hosts/containers.h"
#include "zorkd/hosts/hostevents.h"
#include "zorkd/sched/alloc_store.h"
#include "zorkd/store/statfile.h"
#include "zorkd/store/store.h"

void recover() {
    if (!zorkdDir.path) return;
    timeStep("hcb_recover()", [] { hcb_recover(); });
    timeStep("client_recover()", [] { client_recover(); });
    timeStep("cns_recover()", [] { readConsumerTrees(); });
    timeStep("allocation_recover()", [] { allocation_recover(); });
    timeStep("cm_recover()", [] { cm_recover(); });
    timeStep("cm_postrecover()", cm_postrecover);
    timeStep("metadata_recover()", [] { metadata_recover(); });
}

int storeStart() {
    if (stat_init() != 0) return -1;
    // Without a work directory nothing is persisted, so nothing is recovered.
    if (!zorkdDir.path) return 0;
    timeStep("recover()", recover);
    firstSnapshots();
    return 0;
}
