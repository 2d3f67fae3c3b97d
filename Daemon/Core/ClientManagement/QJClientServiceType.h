#pragma once
// The client service types. A value is a bit index into an authorization context's allowable service
// mask (values of 32 and above have no bit).
#include <cstdint>

enum QJClientServiceType : int32_t {
    kQJClientServiceTypeBeaconRegion = 0,
    kQJClientServiceTypeFence = 1,
    kQJClientServiceTypeRange = 2,
    kQJClientServiceTypeSignificantLocationChange = 3,
    kQJClientServiceTypeLocation = 4,
    kQJClientServiceTypeBackgroundLocation = 5,
    kQJClientServiceTypeVisit = 6,
    kQJClientServiceTypeRemoteLocation = 7,
    kQJClientServiceTypeMicroLocation = 8,
    kQJClientServiceTypeRemoteFence = 9,
    kQJClientServiceTypeReceivingLocationInformation = 10,
    kQJClientServiceTypeNonPersistentSignificantLocationChange = 11,
};

// The mask bit of a service type; 0 for types without a bit.
constexpr uint32_t QJClientServiceTypeMask(int32_t type) {
    return type >= 0 && type < 32 ? uint32_t(1) << type : 0;
}
