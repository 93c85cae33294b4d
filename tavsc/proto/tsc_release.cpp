/*
 * Releases the heap memory held by the tsc protocol structures. The tsc_free_* functions release a
 * struct's members and then the struct itself. The tsc_clear_* functions release the members of a
 * struct the caller keeps, often one embedded in a larger struct, and reset its pointers and
 * counts. Composite types release by delegation: a reply clears each service, a service clears its
 * context, policy and alloc info, and string arrays end in freeTexts. Arrays are walked by their
 * companion count field, so a count must not exceed its array's length. Every pointer reached must
 * come from the malloc family, and each public function returns at once on a null argument.
 */
#include <cstdlib>

#include "shared/libxdr/zor_release.h"
#include "tavsc/proto/tsc_proto.h"

namespace {

// Frees count strings, then the array. A null array is skipped even when count is nonzero, and
// null entries are harmless because free ignores null.
void freeTexts(char **texts, int count) {
    if (!texts) return;
    for (int i = 0; i < count; i++) free(texts[i]);
    free(texts);
}

// Releases each activity definition through tsc_free_instance_def, then the pointer array.
// ctx->activities is left pointing at freed memory until the caller resets the struct, as
// tsc_clear_context does right after. Unlike the public functions, this one needs a non-null ctx.
void freeActivities(tsc_service_context *ctx) {
    if (ctx->activities)
        for (int i = 0; i < ctx->numActivities; i++) tsc_free_instance_def(ctx->activities[i]);
    free(ctx->activities);
}

// Releases one separately allocated instance record: its three strings first, then the record
// itself.
void freeInstance2(tsc_service_instance_info2 *si) {
    if (!si) return;
    free(si->containerId);
    free(si->host);
    free(si->resourceGroup);
    free(si);
}

}  // namespace

void tsc_free_definition(tsc_service_context *ctx) {
    if (!ctx) return;
    // The members are released first because they are reached through ctx; freeing ctx first would
    // make them unreachable.
    tsc_clear_context(ctx);
    free(ctx);
}

void tsc_clear_context(tsc_service_context *ctx) {
    if (!ctx) return;
    // The value-initialisation at the end sets every pointer to null and every count to zero, so a
    // cleared context can be filled again.
    free(ctx->name);
    free(ctx->description);
    free(ctx->version);
    zor_free_allocreq(ctx->allocReq);
    freeActivities(ctx);
    *ctx = {};
}

void tsc_free_instance_def(tsc_service_instance_def *def) {
    if (!def) return;
    free(def->hostType);
    free(def->reserved);
    zor_free_containerSpec(def->containerSpec);
    free(def);
}

void tsc_free_dependencies(tsc_dependencies *deps) {
    if (!deps) return;
    // The vector is its own allocation holding its own names array. The order is therefore names,
    // then vector, then deps.
    if (deps->vector) {
        freeTexts(deps->vector->names, deps->vector->count);
        free(deps->vector);
    }
    free(deps);
}

void tsc_free_policy(tsc_service_policy *policy) {
    if (!policy) return;
    tsc_clear_policy(policy);
    free(policy);
}

void tsc_clear_policy(tsc_service_policy *policy) {
    if (!policy) return;
    tsc_free_dependencies(policy->dependencies);
    free(policy->exitValues);
    *policy = {};
}

void tsc_clear_host_info(tsc_service_host_info *host) {
    if (!host) return;
    free(host->hostName);
    free(host->hostType);
    // Only the fields are reset, not the whole struct. These records sit inside an alloc info's
    // hostV array, and that array is freed as one block afterwards.
    host->hostName = host->hostType = nullptr;
    host->slots = 0;
}

void tsc_clear_alloc_info(tsc_service_alloc_info *info) {
    if (!info) return;
    free(info->allocId);
    if (info->hostV)
        for (int i = 0; i < info->numHosts; i++) tsc_clear_host_info(&info->hostV[i]);
    free(info->hostV);
    // bhostV holds numBlocked strings.
    freeTexts(info->bhostV, info->numBlocked);
    *info = {};
}

void tsc_clear_service_info(tsc_service_info *info) {
    if (!info) return;
    // Context, policy and alloc info are embedded here, so they are cleared in place, not freed.
    // In tsc_clear_service_info2 the same parts are separate heap objects and are freed.
    tsc_clear_context(&info->context);
    tsc_clear_policy(&info->policy);
    tsc_clear_alloc_info(&info->allocInfo);
    free(info->definitionXml);
    // siinfo holds embedded structs: only their containerId and host strings are released, then
    // the array goes as one block.
    if (info->siinfo)
        for (int i = 0; i < info->numInstances; i++) {
            free(info->siinfo[i].containerId);
            free(info->siinfo[i].host);
        }
    free(info->siinfo);
    *info = {};
}

void tsc_clear_service_info_reply(tsc_service_info_reply *reply) {
    if (!reply) return;
    if (reply->services)
        for (int i = 0; i < reply->numServices; i++) tsc_clear_service_info(&reply->services[i]);
    free(reply->services);
    reply->services = nullptr;
    reply->numServices = 0;
}

void tsc_clear_service_info2(tsc_service_info2 *info) {
    if (!info) return;
    tsc_free_definition(info->context);
    tsc_free_policy(info->policy);
    // allocInfo is a heap object here, and tsc_clear_alloc_info releases only its members. The
    // object itself is freed on the next line.
    tsc_clear_alloc_info(info->allocInfo);
    free(info->allocInfo);
    free(info->definitionXml);
    if (info->instances)
        for (int i = 0; i < info->numInstances; i++) freeInstance2(info->instances[i]);
    free(info->instances);
    free(info->stateCounts);
    *info = {};
}

void tsc_clear_service_info2_reply(tsc_service_info2_reply *reply) {
    if (!reply) return;
    if (reply->services)
        for (int i = 0; i < reply->numServices; i++) {
            // Each entry is a separately allocated tsc_service_info2, so it is cleared, then
            // freed, before the pointer array itself.
            tsc_clear_service_info2(reply->services[i]);
            free(reply->services[i]);
        }
    free(reply->services);
    reply->services = nullptr;
    reply->numServices = 0;
}

void tsc_clear_location(tsc_service_instance_location *loc) {
    if (!loc) return;
    free(loc->host);
    free(loc->service);
    free(loc->seqno);
    *loc = {};
}

void tsc_clear_control_req(tsc_service_instance_control_req *req) {
    if (!req) return;
    if (req->locations)
        for (int i = 0; i < req->count; i++) {
            // Each location is a separately allocated struct: clear its strings, then free it,
            // then the array.
            tsc_clear_location(req->locations[i]);
            free(req->locations[i]);
        }
    free(req->locations);
    req->locations = nullptr;
    req->count = 0;
}

void tsc_clear_config_req(tsc_config_service_req *req) {
    if (!req) return;
    freeTexts(req->seqnos, req->numSeqnos);
    free(req->serviceName);
    req->seqnos = nullptr;
    req->serviceName = nullptr;
    req->numSeqnos = 0;
}

void tsc_clear_filter(tsc_service_filter *filter) {
    if (!filter) return;
    free(filter->serviceName);
    free(filter->seqno);
    free(filter->host);
    free(filter->resourceGroup);
    filter->serviceName = filter->seqno = filter->host = filter->resourceGroup = nullptr;
}

void tsc_clear_statechange(tsc_service_statechange *chg) {
    if (!chg) return;
    free(chg->serviceName);
    free(chg->allocId);
    chg->serviceName = chg->allocId = nullptr;
}

void tsc_clear_instance_statechange(tsc_service_instance_statechange *chg) {
    if (!chg) return;
    free(chg->serviceName);
    free(chg->host);
    free(chg->containerId);
    free(chg->errorText);
    chg->serviceName = chg->host = chg->containerId = chg->errorText = nullptr;
}
