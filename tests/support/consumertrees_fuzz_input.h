// Feeds arbitrary bytes to every ConsumerTrees.xml reader as one document:
// the policy trees (from the text and from a file), the hierarchy, the
// cluster administrators and the policy parameters; then copies, walks and
// evaluates what was read. Shared by the fuzz target and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

struct ConsumerTreesRun {
    int policyTrees;  // trees in the chain read from the text
    int hierarchy;    // nodes of the hierarchy, 0 when it was refused
    int admins;       // cluster administrators, -1 when refused
};

// A result that contradicts itself (a node its own tree cannot find, a copy
// of another size) aborts, so that a fuzzer reports it.
ConsumerTreesRun readConsumerTreesInput(const uint8_t *data, size_t size);
