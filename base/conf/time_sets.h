// Ordered sets of integer values (dates, in the calendar evaluation) with their set operations,
// a node pool, and the time-list and index-list languages with a few clock-text routines.
//
// Every set operation that takes lists consumes them unless said otherwise; a null list is the
// empty set. All state here is process-wide: one parse or set computation at a time.
#pragma once

#include <cstdint>

// ---- Time sets -------------------------------------------------------------------------------
struct timeSet {
    int64_t value;  // values below 0 are reserved for marking nodes to remove
    timeSet *next;
};

timeSet *timSetNode(int64_t value);  // null when memory is exhausted
void timSetRelease(timeSet *list);   // every node back to the pool
void timFreeSetPool();
// Inserts value at its place unless present; the head, or null when no node can be had.
timeSet *timSetAdd(int64_t value, timeSet *list);
int timSetHas(int64_t value, const timeSet *list);
timeSet *timSetRemove(int64_t value, timeSet *list);
// All nodes of both in order; on equal values a's node comes first, so both copies stay.
timeSet *timSetMerge(timeSet *a, timeSet *b);
timeSet *timSetIntersect(timeSet *a, timeSet *b);
// The nodes of a that b does not hold, each node of b removing at most one equal node of a.
timeSet *timSetSubtract(timeSet *a, timeSet *b);
timeSet *timSetClip(int64_t low, int64_t high, timeSet *list);
int timSetEqual(const timeSet *a, const timeSet *b);
// A new list with the values of chain in its order; null when a node cannot be had.
timeSet *timSetFromChain(const timeSet *chain);
int timSetNth(int position, const timeSet *list);  // 1-based; 0 when there is none
int timSetCount(const timeSet *list);

// List heads.
timeSet **timHeadNew();
timeSet *timHeadSet(timeSet **head, timeSet *node);
timeSet *timHeadPop(timeSet **head);
timeSet *timHeadPopUnchecked(timeSet **head);
void timHeadClear(timeSet **head);
void timHeadFree(timeSet **head);
timeSet *timHeadNone();

// ---- Time lists ------------------------------------------------------------------------------
inline constexpr int TIM_MAXVALUES = 200;
inline constexpr int TIM_ALL = 2147483647;  // the count of the whole-range form "*"

struct timNumList {
    int count;  // TIM_ALL for the whole range
    int values[TIM_MAXVALUES];
};

struct timeList {
    char *name;  // "name" or "name@user", or null
    timNumList hours;
    timNumList minutes;
    int duration;  // in minutes; -1 when the written one does not fit an int
};

extern int timmaxdepth;

// Parses yybuff; 0 with *result set (the caller frees it with timFreeList), 1 on an error.
int timParse(timeList **result);
void timFreeList(timeList *list);
// "[name:]hours:minutes [duration n [hours|minutes]]" into the name and two count-prefixed
// arrays (element 0 the count), sorted, and the duration. 0 or -1; a value out of range (hours
// 0 to 24, minutes 0 to 60) gives -1 without a message.
int timListParse(const char *text, char **name, int **hours, int **minutes, int *duration);
// Writes the count and the values of list into array; the whole range gives 0 to limit-1.
void timExpandList(int *array, const timNumList *list, int limit);
void timSortInts(int *array);

// ---- Index lists -----------------------------------------------------------------------------
struct idxRange {
    int start;
    int end;  // 2147483647 for an open end
    int step;
    idxRange *next;
};

extern int idxerrno;  // 1 a range error, 2 no memory
extern int idxmaxdepth;

// Parses yybuff: "[ranges]" or "[ranges] duration n". 0 with the chain in *result (each node
// the caller's to free) and n in *number when given; 1 on an error.
int idxParse(idxRange **result, int *number);

// ---- Clock texts -----------------------------------------------------------------------------
// "[day:]hour:minute" or "hour"; day 0 means 7. The colons used are overwritten. 0 or -1.
int parseDayClock_(char *text, int *minutes, int *hours, int *day);
int clockToHours_(char *text, double *hours, int *day);
int clockToHoursF_(char *text, float *hours, int *day);
