// Borrowing and lending between leaf consumers of a policy tree: a leaf with
// unmet demand takes idle owned slots of the lenders its policy names,
// within the lending record's limit, the lender's LendingLimit and the
// borrower's BorrowLimit.
#pragma once

#include "shared/tree2/tree.h"
#include "zorkd/sched/allocator.h"

// The borrowing phase for one tree; `level` goes through to the allocator,
// the grants are appended to `granted`.
int borrowandlend(ConsumerTree *tree, int level, GrantList &granted);
// The slots the lender can lend the borrower now; *record is set to the
// lending record (which must exist).
int lendLP(ConsumerNode *lender, ConsumerNode *borrower, basket **record);
