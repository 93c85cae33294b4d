// The kernel daemon's turn, composed from the frame's loop pieces and the
// layers' steps, each called by name: the host refresh, the pass, deferred
// work, the journal commit, the poll and intake, housekeeping and the flush.
// Also the exit sequence the frame runs when the daemon ends.
#pragma once

// One turn of the main loop.
void zorkdTurn();
// The turns for ever.
[[noreturn]] void zorkdMainLoop();
// The timed pass with the data stream, when the pass timer says it is due.
void distribute();
// The pass at once, whatever the distribution interval: the turn's intake
// brought allocation requests or frees.
void passNow();
// The housekeeping steps in their order, once per timer period; a lost lock
// file ends the daemon.
void housekeeping();
// What the layers close when the daemon ends with `cause`, in their order.
void exitSequence(int cause);
