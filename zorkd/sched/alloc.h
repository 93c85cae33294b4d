// The slot allocator's host hunt and slot bookkeeping: the hosts of a policy
// tree's resource groups hunted for one allocation, the slots booked on the
// node's baskets and the allocation's accounting records, and their return.
#pragma once

#include <string>

#include "shared/rt/list.h"
#include "shared/tree2/tree.h"
#include "zorkd/frame/records.h"
#include "zorkd/sched/allocator.h"

// What one hunt looks for: slots wanted, tile (-1 when none), and the slots
// the node's baskets still hold beyond nres.
struct HuntRequest {
    int nres;
    int tile;
    int free;
};

// While one lives (the distribution pass keeps one), each requirement's
// select value and order key per host are evaluated once; the results are
// the same as without. setPassMemo(false) turns it off, and with it every
// shortcut of the hunt: the plain walk and sort (for comparisons).
class PassMemoScope {
  public:
    PassMemoScope();
    ~PassMemoScope();
    PassMemoScope(const PassMemoScope &) = delete;
    PassMemoScope &operator=(const PassMemoScope &) = delete;
};
void setPassMemo(bool on);

// The hunted list: copies of group host accounts, each with numFree = slots
// taken there and numAffinity = affinity slots among them.
list_ *newHuntedList();

int hunt(Allocation *a, list_ *hunted, const HuntRequest *req, ConsumerTree *tree, int mode,
         ConsumerNode *node);
int eatPhysicalResource(HostGroup *group, Allocation *a, list_ *hunted, const HuntRequest *req,
                        int mode, ConsumerNode *node);
int hostOk(Allocation *a, HostAcct *h, int skipExclusiveChecks, int checkPatch);
void unhunt(Allocation *a, list_ *hunted, ConsumerTree *tree);
int whoswho(list_ *hunted, Allocation *a, ConsumerNode *node);
int setAcctRec(Allocation *a, ConsumerNode *node, int own, int share, int borrow);
AcctRec *getAllocAcctRec(Allocation *a, ConsumerNode *node);
int bookBaskets(ConsumerNode *node, int own, int share, int borrow);
int schedule_exclusive_allocation(ConsumerNode *node, Allocation *a, int want, list_ *hunted);
int hunt_exclusive(ConsumerNode *node, Allocation *a, int want, list_ *hunted, int found,
                   const HuntRequest *req, int *sum, int mode);
int feedBackBaskets(HostAcct *h, Allocation *a);
int feedBackLenders(ConsumerNode *node, int n, HostAcct *h);
int consumerAffinity(ConsumerNode *node);
HostAcct *findConsumerHostAcct(ConsumerNode *node, const char *host, HostGroup *group);
int releaseShareReserve(ConsumerTree *tree, int n);
int inGroupList(const char *list, const char *name);
int priorityDescCmp(ConsumerNode *a, ConsumerNode *b);

// The allocation's own account of that host, or null.
HostAcct *allocHostAcct(const Allocation *a, const char *host);

// The grant of the hosts just hunted for the allocation, in hunt order; the
// allocation is marked for the journal and the data stream.
Grant grantOf(Allocation *a, list_ *granted);

// The allocation rules of the pass's checker: empty when they hold, else the
// first broken one with its numbers.
std::string alloccheck();
