// Generated controller protocol records for the record tests and the
// benchmark: every text and array is allocated as a decoder would, so the
// records are released with the protocol's own release functions.
#pragma once

#include <random>

#include "tavsc/proto/tsc_proto.h"

class TscRecordGen {
  public:
    // Texts of 0 to maxText bytes; counts of 0 to maxCount elements.
    explicit TscRecordGen(unsigned seed, int maxText = 9, int maxCount = 3)
        : rng_(seed), maxText_(maxText), maxCount_(maxCount) {}

    char *text();
    int anyInt();
    int count();

    zor_allocreq_t *allocreq();
    zor_container_spec_t *spec();
    tsc_service_context *context();
    tsc_service_policy *policy();
    tsc_service_alloc_info *allocInfo();
    void serviceInfo(tsc_service_info *info);
    tsc_service_info_reply infoReply(int services);
    // A service of `instances` instances with nine state counts.
    tsc_service_info2 *serviceInfo2(int instances);
    tsc_service_info2_reply info2Reply(int services, int instances);
    tsc_service_filter filter();
    tsc_service_instance_location *location();
    tsc_service_instance_control_req controlReq();
    tsc_config_service_req configReq();
    tsc_service_statechange statechange();
    tsc_service_instance_statechange instanceStatechange();

  private:
    std::mt19937 rng_;
    int maxText_;
    int maxCount_;
};
