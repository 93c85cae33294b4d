// Least bodies: no containers and no rxm links yet.
#include "zorkd/hosts/containers.h"

int cm_init() {
    return 0;
}

void cm_housekeeping() {}

int rxm_init() {
    return 0;
}

void rxm_housekeeping() {}

void cm_clearClientRef(ClientControlBlock *) {}

void cm_fillContainerInfo(zor_container_info_reply_t *reply, ClientControlBlock *) {
    *reply = zor_container_info_reply_t{};
}

int hcb_recover() {
    return 0;
}

int cm_recover() {
    return 0;
}

void cm_postrecover() {}

void cm_relinkZombies(HostRecord *) {}

int cm_hostunavail(ContainerControlBlock *ccb, int, time_t *when) {
    return ccb && when ? 0 : -1;
}

int cm_hostavail(ContainerControlBlock *ccb, int, time_t *when) {
    return ccb && when ? 0 : -1;
}

int rxm_sync(HostRecord *, int) {
    return 0;
}

void rxm_closeHost(HostRecord *) {}

void cm_clearConsumerRef(ConsumerNode *) {}
