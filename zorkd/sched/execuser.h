// The start-up check that, in simplified workload execution mode, every
// consumer runs its work as the cluster administrator's own account.
#pragma once

#include <libxml/tree.h>

// Writes the consumer hierarchy into a new document and compares each
// ExecutionUser with the cluster administrator account: 1 all match (or
// none is configured), 0 a mismatch (logged), -1 the check was not possible.
int xmlcheckexecutionuser(const char *path);
// The comparison on a document in the ConsumerTrees.xml form.
int checkExecutionUsers(xmlDocPtr doc);
// The path ("/a/b") of the consumer that holds an ExecutionUser element: a
// new copy, or null for a node that is not one or a changed structure.
char *getConsumerPathfromExecutionUser(xmlNodePtr node);
