// The base library's one-time start-up, run by the first initialisation of the configuration
// environment.
#pragma once

// 0; the first successful call sets clockticks and starts the channel table. When the table
// cannot be made: qmerrno 23, -1, and the next call tries again.
int libStartup_();
