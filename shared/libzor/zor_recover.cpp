#include "shared/libzor/zor_recover.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "shared/libzor/zor_client.h"

int zor_initrecoverdata(zorRecoverData *data) {
    data->allocs = hashmake(17);
    data->containers = hashmake(17);
    data->hosts = hashmake(17);
    data->user = nullptr;
    data->password = nullptr;
    if (data->allocs && data->containers && data->hosts) return 0;
    zor_freerecoverdata(data);
    return -1;
}

void zor_freerecoverdata(zorRecoverData *data) {
    for (hashtab_t **t : {&data->allocs, &data->containers, &data->hosts}) {
        if (*t) hashfree(*t, nullptr);
        *t = nullptr;
    }
    free(data->user);
    // The password stays secret after the connection ends.
    if (data->password) OPENSSL_cleanse(data->password, strlen(data->password));
    free(data->password);
    data->user = nullptr;
    data->password = nullptr;
}

// Backups are not kept yet: registration, events and requests leave them
// empty, and a lost connection is not recovered.

int initRecoverData(zorConn *, zor_allocation_info_reply_t *, zor_container_info_reply_t *) {
    return 0;
}

int addAllocBackup(zorConn *, zor_allocreply_t *) {
    return 0;
}

int containerStateChgBackup(zorConn *, zor_containerstatechg_t *) {
    return 0;
}

int hostStateChgBackup(zorConn *, zor_hoststatechange_t *) {
    return 0;
}

int releaseBackup(zorConn *, void *) {
    return 0;
}

int zor_queuebackupupdate(zorConn *, char *, int, int) {
    return 0;
}

int recover(zorConn *) {
    return 25;  // "The cluster is not responding"
}
