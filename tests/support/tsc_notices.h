// What a subscriber of the service controller saw, as text: service changes
// as "service old>new", instance changes as "seqno old>new container". The
// callbacks run on the subscription's thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tavsc/proto/client/tsc_client.h"
#include "tavsc/proto/tsc_proto.h"

namespace tscnotices {

inline std::mutex seenMutex;
inline std::vector<std::string> seen;
// When set, only the instances of this service are kept.
inline std::string onlyService;

inline void onService(tsc_service_statechange *chg) {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(std::string(chg->serviceName) + " " +
                   tsc_serviceStateName(static_cast<unsigned>(chg->oldState)) + ">" +
                   tsc_serviceStateName(static_cast<unsigned>(chg->newState)));
}

inline void onInstance(tsc_service_instance_statechange *chg) {
    std::lock_guard<std::mutex> lock(seenMutex);
    if (!onlyService.empty() && onlyService != chg->serviceName) return;
    seen.push_back(std::to_string(chg->seqno) + " " +
                   tsc_instanceStateName(static_cast<unsigned>(chg->oldState)) + ">" +
                   tsc_instanceStateName(static_cast<unsigned>(chg->newState)) + " " +
                   (chg->containerId ? chg->containerId : "-"));
}

inline std::vector<std::string> seenSoFar() {
    std::lock_guard<std::mutex> lock(seenMutex);
    return seen;
}

}  // namespace tscnotices
