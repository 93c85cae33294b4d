// The base library's channel table: one slot per descriptor the library's channels use.
#pragma once

// Sizes and allocates the table once per process (later calls return 0 at once); -1 when an
// allocation fails.
int chanTableInit_();
