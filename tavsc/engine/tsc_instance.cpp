#include "tavsc/engine/tsc_service.h"

// Placement, container start and stop are not built yet; until then a
// service has no live instances to kill.
int releaseAllInstances(tsc_service_t *) {
    return 0;
}
