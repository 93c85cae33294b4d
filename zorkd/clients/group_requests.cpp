// The resource-group requests: add, replace and delete a group, each change
// written back to ResourceGroups.xml.
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_xdr.h"
#include "shared/misc/zor_log.h"
#include "zorkd/clients/clients.h"
#include "zorkd/clients/reply.h"
#include "zorkd/frame/dispatch.h"
#include "zorkd/frame/zkd.h"
#include "zorkd/hosts/hostacct.h"
#include "zorkd/sched/group_change.h"

namespace {

// The file name is joined to zkd->confDir, or to "." when zkd is null or has no confDir; a confDir
// of "/etc/zor" gives "/etc/zor/ResourceGroups.xml".
std::string groupsPath() {
    return std::string(zkd && zkd->confDir ? zkd->confDir : ".") + "/ResourceGroups.xml";
}

struct GroupConf {
    zor_hostgroupconf_t conf{};
    // The destructor frees the decoded record through its coder's free pass, so each early return
    // of a handler releases what the decoder allocated.
    ~GroupConf() { xdr_freeRecord(xdr_zor_hostgroupconf, &conf, nullptr); }
};

// Decodes the record and runs the checks before the change: 0 to go on, else
// the reply's status.
int groupPrelude(channel_t *chan, XDR *xdrs, zor_msghdr *header, GroupConf *req, const char *fname,
                 const char *lostText, const char *rightsText) {
    if (!xdr_zor_hostgroupconf(xdrs, &req->conf, header)) {
        zor_syslog(LOG_ERR, "%s: xdr_zor_hostgroupconf() failed", fname);
        return ZORE_XDR;
    }
    // A formula sent without the ZOR_HOSTGROUP_FORMULA flag is dropped here, so the change step
    // only ever sees a formula that the flag asks for.
    if (!(req->conf.flags & ZOR_HOSTGROUP_FORMULA)) {
        free(req->conf.slotFormula);
        req->conf.slotFormula = nullptr;
    }
    if (req->conf.name && strcmp(req->conf.name, LOST_AND_FOUND) == 0) {
        zor_syslog(LOG_ERR, lostText, fname);
        return ZORE_LOST_AND_FOUND_GROUP;
    }
    // Rights are checked after decoding so the debug line can name the group; any nonzero result
    // is passed back unchanged as the reply status.
    if (int rc = checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr)) {
        zor_syslog(LOG_DEBUG, rightsText, fname, chan->peerText,
                   req->conf.name ? req->conf.name : "");
        return rc;
    }
    return 0;
}

}  // namespace

int zoraddhostgroup(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zoraddhostgroup";
    Replier reply(chan, header, ZOR_ADD_HOSTGROUP_ACK, fname);
    GroupConf req;
    int rc = groupPrelude(chan, xdrs, header, &req, fname,
                          "%s: cannot create LOST_AND_FOUND resource group",
                          "%s: client %s does not have right to add hostgroup %s");
    // The change and its write to the groups file run only when every check in groupPrelude
    // returned 0.
    if (rc == 0) rc = addHostGroup(&req.conf, groupsPath().c_str());
    return reply.status(rc);
}

int zorsethostgroup(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zorsethostgroup";
    Replier reply(chan, header, ZOR_SET_HOSTGROUP_ACK, fname);
    GroupConf req;
    int rc = groupPrelude(chan, xdrs, header, &req, fname,
                          "%s: cannot modify LOST_AND_FOUND resource group",
                          "%s: client %s does not have right to set resourcegroup %s");
    if (rc == 0) rc = setHostGroup(&req.conf, groupsPath().c_str());
    return reply.status(rc);
}

int zordelhostgroup(channel_t *chan, XDR *xdrs, zor_msghdr *header) {
    static const char fname[] = "zordelhostgroup";
    Replier reply(chan, header, ZOR_DEL_HOSTGROUP_ACK, fname);
    char *name = nullptr;
    if (!xdr_string2(xdrs, &name)) {
        zor_syslog(LOG_ERR, "%s: xdr_string2() failed", fname);
        free(name);
        return reply.status(ZORE_XDR);
    }
    // The name is copied and its decoded buffer freed at once, so no later branch has to release
    // it.
    const std::string group = name;
    free(name);
    int rc = 0;
    if (group == LOST_AND_FOUND) {
        zor_syslog(LOG_ERR, "%s: cannot delete LOST_AND_FOUND resource group", fname);
        rc = ZORE_LOST_AND_FOUND_GROUP;
    } else if ((rc = checkAccess(chan, ROLE_CLUSTER_ADMIN, nullptr))) {
        zor_syslog(LOG_DEBUG, "%s: client %s does not have right to delete resourcegroup %s", fname,
                   chan->peerText, group.c_str());
    } else {
        // Deleting a group also takes the consumer configuration path and the work directory,
        // which is passed as null when zkd is absent.
        rc = delHostGroup(group.c_str(), groupsPath().c_str(), consumerConfPath().c_str(),
                          zkd ? zkd->workDir : nullptr);
    }
    return reply.status(rc);
}

void groupHandlers() {
    // Each row binds a request opcode to its handler; zorRegisterRows installs all three at once.
    static constexpr zorDispatchRow kRows[] = {
        {ZOR_ADD_HOSTGROUP, zoraddhostgroup},
        {ZOR_SET_HOSTGROUP, zorsethostgroup},
        {ZOR_DEL_HOSTGROUP, zordelhostgroup},
    };
    zorRegisterRows(kRows);
}
