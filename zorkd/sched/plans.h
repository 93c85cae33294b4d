// Resource plans by time window: every node switches to the plan of its first
// open window at the start of a pass.
#pragma once

#include "shared/tree2/tree.h"

// Switches the node to the plan of its first open window; 0.
int timeaftertime(ConsumerNode *node, ConsumerTree *tree);
// Copies the policy values of a plan record into the live record.
void applyPolicyValues(weight *w, const weight *policy);
// Sets the lending limits of the node's live lending records from the plan
// record `policy`; 0.
int cpbaskets(ConsumerNode *node, weight *policy);
// The node's first plan record whose window is open, or null.
weight *getBorrowTW(ConsumerNode *node);
