// A process-wide registry of connections by host: each host name keeps a record of two socket
// descriptors and a third value, and a list maps each registered first socket back to its host.
// Registration stores the name as given; lookups go through the host's official name, so callers
// register official names. One thread; nothing is locked.
#pragma once

struct connRecord {
    int sock1;
    int sock2;
    int value3;
};

// One row of connTableList_.
struct connTableRow {
    char *hostName;
    int sock1;
    int sock2;
};

// What the table needs of the host-name cache, a layer above this one; base/names fills it.
struct qmConnNameServices {
    // The official name of a host into buffer (size bytes), or null when it does not resolve.
    char *(*officialName)(const char *name, char *buffer, int size);
};
extern const qmConnNameServices qmConnNameServices_;

void connTableInit_();
void hostSockListReset_();
// Values below 0 leave their field as it is; a new host starts with three -1. 0, or -1 when
// memory runs out.
int connTableSet_(const char *hostName, int sock1, int sock2, int value3);
// Ends the process when memory runs out.
void hostIndex_(char *hostName, int sock);
int delHostIndex_(int sock);
// Copies the host of the socket into buffer (room for a host name) and returns 0; otherwise
// copies "QMT_HOST_NULL" and returns -1.
int hostOfSock_(int sock, char *buffer);
connRecord *connTableEntry_(const char *hostName);
int connTableGetSocks_(const char *hostName, int *socks);
int connTableGetSock_(const char *hostName);
int connTableSetValue3_(const char *hostName, int value);
int connTableHas_(const char *hostName);
// Removes the host's entry; its first socket, or -1 when there is none.
int connTableRemove_(const char *hostName);
// Rows of every entry in table order, in an array the next call overwrites; the row count, 0
// (output untouched) when the table is empty.
int connTableList_(connTableRow **rows);
// Every host name in table order and a null, in an array the next call overwrites.
char **getConnHostList_();
