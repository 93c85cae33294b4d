// Borrowing and lending between leaf consumers of a policy tree.
#pragma once

#include "shared/tree2/tree.h"

// The borrowing phase for one tree; `level` goes through to the allocator.
int borrowandlend(ConsumerTree *tree, int level);
