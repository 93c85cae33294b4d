// Feeds arbitrary bytes, up to the first NUL, to the resource-requirement
// compilers on the small cluster of resreq_fixture.h: as a whole requirement,
// a slot formula and a rusage section. Each accepted text is evaluated on
// every host and its hosts sorted. Shared by the fuzz target and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

// How many of the three compilers accepted the text.
int resreqFuzzOne(const uint8_t *data, size_t size);
