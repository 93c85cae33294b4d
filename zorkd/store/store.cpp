// Least bodies: the snapshots and recovery of consumer trees and metadata
// write and read nothing yet; the allocation status file keeps only the
// allocation-id counter in its header, so that ids go on after a restart.
#include "zorkd/store/store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/misc/zor_log.h"
#include "zorkd/frame/hooks.h"
#include "zorkd/store/records.h"

hashtab_t *metadataTab = nullptr;

void allocation_snapshot() {
    zor_syslog(LOG_DEBUG, "%s: entering ...", "allocation_snapshot");
    if (!allocationStore.statusPath) return;
    const int last = zorkdHooks.getLastAllocationId ? zorkdHooks.getLastAllocationId() : 0;
    const std::string extra = std::to_string(last);
    writeSnapshot(allocationStore, allocationStore.statusPath, extra.c_str(), nullptr,
                  [](lexer_t *) { return 0; });
}

void consumertree_snapshot(ConsumerTree *) {}

int splitMetadata(const char *key, char **first, char **second) {
    const char *mark = key ? strrchr(key, '#') : nullptr;
    if (!mark) return -1;
    *first = strndup(key, static_cast<size_t>(mark - key));
    *second = strdup(mark + 1);
    return 0;
}

void write_metadata() {}

int cns_recover() {
    return 0;
}

int allocation_recover() {
    static const char fname[] = "allocation_recover";
    zor_syslog(LOG_DEBUG, "%s: entering... ", fname);
    StatusReader reader{
        fname,
        "allocation",
        nullptr,
        "%s: allocation status file %s does not exist (%m)",
        [](time_t, const char *rest) {
            int last = 0;
            if (rest && sscanf(rest, "%d", &last) == 1 && last >= 0 &&
                zorkdHooks.setLastAllocationId)
                zorkdHooks.setLastAllocationId(last);
        },
        // Allocation records are not kept yet: the file ends after its header.
        [](lexer_t *) { return STORE_EEOF; },
        [](lexer_t *) { return 0; },
        nullptr,
    };
    const int rc =
        allocationStore.statusPath ? readStatusFile(allocationStore.statusPath, reader) : 1;
    zor_syslog(LOG_DEBUG, "%s: Exiting ...", fname);
    return rc < 0 ? -1 : 0;
}

int metadata_recover() {
    return 0;
}
