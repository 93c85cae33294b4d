/*
 * Generates randomly filled client-protocol records from the generator's random engine. Strings
 * are random lowercase letters up to maxText_ long, counts lie in 0..maxCount_, and other integers
 * take the engine's raw output. Every record and string is allocated with malloc or calloc, and
 * most arrays get one extra zeroed slot past the last entry. Records nest: infoReply and
 * info2Reply build services from context, policy and allocInfo, which in turn use allocreq and
 * spec.
 */
#include "tests/support/tsc_records_gen.h"

#include <cstdlib>
#include <cstring>

namespace {

template <class T>
T *zeroed(size_t n = 1) {
    // calloc zero-fills, so every field not set afterwards is 0 or null.
    return static_cast<T *>(calloc(n, sizeof(T)));
}

}  // namespace

char *TscRecordGen::text() {
    // The length is uniform in [0, maxText_]; 0 gives an empty string.
    int len = std::uniform_int_distribution<int>(0, maxText_)(rng_);
    char *s = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    // rng_() % 26 picks a letter from 'a' to 'z'.
    for (int i = 0; i < len; i++) s[i] = static_cast<char>('a' + rng_() % 26);
    s[len] = '\0';
    return s;
}

int TscRecordGen::anyInt() {
    // The engine's raw output narrowed to int.
    return static_cast<int>(rng_());
}

int TscRecordGen::count() {
    return std::uniform_int_distribution<int>(0, maxCount_)(rng_);
}

zor_allocreq_t *TscRecordGen::allocreq() {
    auto *r = zeroed<zor_allocreq_t>();
    *r = {text(), text(), text(), text(), anyInt(), anyInt(), 0, anyInt(), 0, nullptr};
    // About half the requests get sub-demands; only those carry ZOR_SUBDEMAND_FLAG, and their
    // count may still be 0.
    if (rng_() % 2) {
        r->flags = ZOR_SUBDEMAND_FLAG;
        r->count = count();
        // count + 1 zeroed slots leave a null pointer after the last sub-demand.
        r->subDemands = zeroed<zor_alloc_sub_demand_t *>(static_cast<size_t>(r->count) + 1);
        for (int i = 0; i < r->count; i++) {
            r->subDemands[i] = zeroed<zor_alloc_sub_demand_t>();
            *r->subDemands[i] = {anyInt(), text(), text(), anyInt()};
        }
    }
    return r;
}

zor_container_spec_t *TscRecordGen::spec() {
    zor_container_spec_t *s = zor_create_containerSpec();
    s->command = text();
    s->execUser = text();
    s->umask = anyInt();
    s->execCwd = text();
    s->envCount = count();
    s->env = zeroed<char *>(static_cast<size_t>(s->envCount) + 1);
    for (int i = 0; i < s->envCount; i++) s->env[i] = text();
    // Each resource limit gets two random values.
    for (auto &limit : s->rlimits) limit = {anyInt(), anyInt()};
    s->jobcontroller = text();
    s->stopperiod = anyInt();
    return s;
}

tsc_service_context *TscRecordGen::context() {
    auto *c = zeroed<tsc_service_context>();
    c->name = text();
    c->description = text();
    c->priority = anyInt();
    c->minInstances = anyInt();
    c->maxInstances = anyInt();
    c->maxInstancesPerSlot = anyInt();
    c->maxInstancesPerHost = anyInt();
    c->needCredential = anyInt();
    c->allocReq = allocreq();
    c->numActivities = count();
    c->activities = zeroed<tsc_service_instance_def *>(static_cast<size_t>(c->numActivities) + 1);
    for (int i = 0; i < c->numActivities; i++) {
        auto *def = zeroed<tsc_service_instance_def>();
        *def = {text(), text(), spec()};
        c->activities[i] = def;
    }
    return c;
}

tsc_service_policy *TscRecordGen::policy() {
    auto *p = zeroed<tsc_service_policy>();
    *p = {anyInt(), anyInt(), anyInt(), anyInt(), anyInt(), nullptr, 0, nullptr};
    // When n is 0, dependencies stays null rather than pointing at an empty vector.
    int n = count();
    if (n > 0) {
        p->dependencies = zeroed<tsc_dependencies>();
        p->dependencies->vector = zeroed<tsc_dependency_vector>();
        p->dependencies->vector->count = n;
        p->dependencies->vector->names = zeroed<char *>(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) p->dependencies->vector->names[i] = text();
    }
    return p;
}

tsc_service_alloc_info *TscRecordGen::allocInfo() {
    auto *a = zeroed<tsc_service_alloc_info>();
    a->allocId = text();
    a->numHosts = count();
    a->hostV = zeroed<tsc_service_host_info>(static_cast<size_t>(a->numHosts) + 1);
    for (int i = 0; i < a->numHosts; i++) a->hostV[i] = {text(), text(), anyInt()};
    a->numBlocked = count();
    a->bhostV = zeroed<char *>(static_cast<size_t>(a->numBlocked) + 1);
    for (int i = 0; i < a->numBlocked; i++) a->bhostV[i] = text();
    return a;
}

// Moves the contents of a generated record into place and frees its shell.
template <class T>
static void moveInto(T *to, T *from) {
    *to = *from;
    free(from);
}

void TscRecordGen::serviceInfo(tsc_service_info *info) {
    *info = {};
    moveInto(&info->context, context());
    info->state = anyInt();
    info->numInstances = count();
    // numInstances + 1 zeroed entries, the last one all zero.
    info->siinfo = zeroed<tsc_service_instance_info>(static_cast<size_t>(info->numInstances) + 1);
    for (int i = 0; i < info->numInstances; i++)
        info->siinfo[i] = {anyInt(), anyInt(), text(), text()};
    moveInto(&info->policy, policy());
    moveInto(&info->allocInfo, allocInfo());
    info->definitionXml = text();
}

tsc_service_info_reply TscRecordGen::infoReply(int services) {
    tsc_service_info_reply reply{services,
                                 zeroed<tsc_service_info>(static_cast<size_t>(services) + 1)};
    for (int i = 0; i < services; i++) serviceInfo(&reply.services[i]);
    return reply;
}

tsc_service_info2 *TscRecordGen::serviceInfo2(int instances) {
    auto *s = zeroed<tsc_service_info2>();
    s->context = context();
    s->policy = policy();
    s->state = anyInt();
    s->allocInfo = allocInfo();
    s->definitionXml = text();
    s->numInstances = instances;
    s->instances = zeroed<tsc_service_instance_info2 *>(static_cast<size_t>(instances) + 1);
    for (int i = 0; i < instances; i++) {
        s->instances[i] = zeroed<tsc_service_instance_info2>();
        *s->instances[i] = {anyInt(), anyInt(), text(), text(), text()};
    }
    s->reserved = 0;
    // stateCounts has exactly TSC_NUM_INSTANCE_STATES entries, matching numStateCounts.
    s->numStateCounts = TSC_NUM_INSTANCE_STATES;
    s->stateCounts = zeroed<int>(TSC_NUM_INSTANCE_STATES);
    for (int i = 0; i < TSC_NUM_INSTANCE_STATES; i++) s->stateCounts[i] = anyInt();
    return s;
}

tsc_service_info2_reply TscRecordGen::info2Reply(int services, int instances) {
    tsc_service_info2_reply reply{services,
                                  zeroed<tsc_service_info2 *>(static_cast<size_t>(services) + 1)};
    for (int i = 0; i < services; i++) reply.services[i] = serviceInfo2(instances);
    return reply;
}

tsc_service_filter TscRecordGen::filter() {
    return {anyInt(), text(), text(), anyInt(), text(), text()};
}

tsc_service_instance_location *TscRecordGen::location() {
    auto *l = zeroed<tsc_service_instance_location>();
    *l = {text(), text(), text(), anyInt()};
    return l;
}

tsc_service_instance_control_req TscRecordGen::controlReq() {
    // The action kind is rng_() % 4, so 0 to 3.
    tsc_service_instance_control_req req{anyInt(), count(), static_cast<int>(rng_() % 4), nullptr};
    req.locations = zeroed<tsc_service_instance_location *>(static_cast<size_t>(req.count) + 1);
    for (int i = 0; i < req.count; i++) {
        req.locations[i] = location();
        // Only the fields the kind sends survive a round trip.
        if (req.kind != TSC_ACTION_MIGRATE) {
            free(req.locations[i]->host);
            req.locations[i]->host = nullptr;
        } else {
            free(req.locations[i]->seqno);
            req.locations[i]->seqno = nullptr;
        }
    }
    return req;
}

tsc_config_service_req TscRecordGen::configReq() {
    tsc_config_service_req req{text(), anyInt(), count(), nullptr};
    // numSeqnos + 1 slots, leaving a null pointer after the last sequence number.
    req.seqnos = zeroed<char *>(static_cast<size_t>(req.numSeqnos) + 1);
    for (int i = 0; i < req.numSeqnos; i++) req.seqnos[i] = text();
    return req;
}

tsc_service_statechange TscRecordGen::statechange() {
    return {text(), anyInt(), anyInt(), text()};
}

tsc_service_instance_statechange TscRecordGen::instanceStatechange() {
    // Brace initialisation fills the fields in declaration order.
    return {text(), anyInt(), text(), anyInt(), anyInt(), text(), text()};
}
