// Containers: records, the state machine, and the link to each host's rxm.
#pragma once

int cm_init();
// Housekeeping: finish sweep, re-signalling and snapshot of containers.
void cm_housekeeping();
int rxm_init();
void rxm_housekeeping();
// Housekeeping: host status snapshot and polling of the rxm daemons.
void hcb_housekeeping();
// Recovery of the host and container files, in the store's recovery order.
int hcb_recover();
int cm_recover();
void cm_postrecover();
