// One text request to the master ldm.
#pragma once

// Sends the text (at most 512 characters); 0 when the ldm accepted it, else -1 with qmerrno set.
int ldmStringRequest_(const char *text);
