// Feeds arbitrary bytes as ResourceGroups.xml to the group reader on the small
// cluster of resreq_fixture.h, builds the memberships and writes the groups
// back. Shared by the fuzz target and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

// The reader's result: 0 when the bytes were read as a document, else -1.
int resgroupsFuzzOne(const uint8_t *data, size_t size);
