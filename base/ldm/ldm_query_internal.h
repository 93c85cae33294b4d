// Pieces of the ldm queries that their tests reach.
#pragma once

#include <cstddef>

// The allocator of the converted results (host and cluster arrays and their name lists), so
// tests can make a conversion run out of memory.
extern void *(*ldmQueryCalloc_)(size_t count, size_t size);

// The load-index filter text: each name followed by ':'. -1 with qmerrno 3 when it is empty or
// does not fit the buffer.
int joinIndexFilter_(char **names, char *buffer, int size);
