#pragma once
// The values in which the client manager expresses authorization, and the reading of a stored client
// record (one dictionary of the clients store) into its stored decision and its entity class.
//
// Registration result: how the client manager decides a client's authorization. Authorization status:
// what clients see. Authorization mask: the decision stored under "Authorization" (and the levels a
// client supports, "SupportedAuthorizationMask"). Plain values and pure functions; any thread (the bundle
// checks read Info dictionaries through the bundle key cache).
#include <cstdint>

class QJNameValuePair;

enum QJClientRegistrationResult : int32_t {
    kQJClientRegistrationResultAllowedAlways = 0,
    kQJClientRegistrationResultAllowedWhenInUse = 1,
    kQJClientRegistrationResultFailedUserDenied = 2,
    kQJClientRegistrationResultFailedBlacklisted = 3,
    kQJClientRegistrationResultFailedUnavailable = 4,
    kQJClientRegistrationResultFailedUnverified = 5,
    kQJClientRegistrationResultRequiresAgent = 6,
    kQJClientRegistrationResultMissing = 7,
};

enum QJClientAuthorizationStatus : int32_t {
    kQJClientAuthorizationStatusNotDetermined = 0,
    kQJClientAuthorizationStatusRestricted = 1,
    kQJClientAuthorizationStatusDenied = 2,
    kQJClientAuthorizationStatusAuthorizedAlways = 3,
    kQJClientAuthorizationStatusAuthorizedWhenInUse = 4,
};

// Bits of "Authorization" and "SupportedAuthorizationMask"; 0 is unset (the key is removed).
using QJDavezadaZictionaryUtilitiesAuthorizationMask = uint32_t;
constexpr QJDavezadaZictionaryUtilitiesAuthorizationMask kQJAuthorizationMaskNone = 0;
constexpr QJDavezadaZictionaryUtilitiesAuthorizationMask kQJAuthorizationMaskNever = 1;
constexpr QJDavezadaZictionaryUtilitiesAuthorizationMask kQJAuthorizationMaskWhenInUse = 2;
constexpr QJDavezadaZictionaryUtilitiesAuthorizationMask kQJAuthorizationMaskAlways = 4;

enum QJDavezadaZictionaryUtilitiesEntityClass : int32_t {
    kQJEntityClassUnknown = 0,
    kQJEntityClassApplication = 1,
    kQJEntityClassLocationBundle = 2,
    kQJEntityClassSystemService = 3,
    kQJEntityClassDeviceFinder = 4,
    kQJEntityClassRoutine = 5,
    kQJEntityClassMissingCapabilities = 6,
    kQJEntityClassEmergencyService = 7,
    kQJEntityClassCount = 8,
};

// Whether the bundle's required capabilities ("QJRequiredCapabilities") are present on this device.
using QJClientCapabilityCheck = bool (*)(const char* bundlePath);

// The stored decision of a record: kQJAuthorizationMaskNone, Never, WhenInUse or Always. A record without
// a decision of its own takes Always from its entity class (system service, device finder, routine,
// emergency service), so a bundle without its required capabilities gets none.
QJDavezadaZictionaryUtilitiesAuthorizationMask
QJClientAuthorizationFromDictionary(const QJNameValuePair& record, QJClientCapabilityCheck capabilities = nullptr);

// The entity class of a record. With registrationRequired an application record counts only when it
// holds "Registered", "Authorized" or "Authorization". capabilities may be null (every bundle has them);
// the device finder is one whatever its capabilities.
QJDavezadaZictionaryUtilitiesEntityClass
QJClientEntityClassFromDictionary(const QJNameValuePair& record, bool registrationRequired,
                                  QJClientCapabilityCheck capabilities);
