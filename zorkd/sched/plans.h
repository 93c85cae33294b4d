// Resource plans by time window: every node switches to the plan of its first
// open window at the start of a pass.
#pragma once

#include <string>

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

// The hours of the windows of the tree's first node with plans, each as
// " %02d-%02d": 0, 77 for no such tree, 2.
int policyTreeWindows(const char *treeName, std::string *out);
// Sets each named cluster policy parameter on ("enable...") or off; unknown
// names and empty values change nothing.
void setPolicyParams(int count, char **names, char **values);
// Forgets the node's live window, so the next pass applies its plan anew.
void clearLiveWindow(ConsumerNode *node);
