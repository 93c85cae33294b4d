// Containers: records, the state machine, and the link to each host's rxm.
#pragma once

int cm_init();
// Housekeeping: finish sweep, re-signalling and snapshot of containers.
void cm_housekeeping();
int rxm_init();
void rxm_housekeeping();
// Housekeeping: host status snapshot and polling of the rxm daemons.
void hcb_housekeeping();
