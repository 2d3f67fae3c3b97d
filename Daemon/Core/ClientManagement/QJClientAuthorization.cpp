/*
 * Reads one stored client record and works out its authorization mask and its entity class. The
 * mask comes from the first source that can be read: the number under "Authorization", then the
 * boolean "Authorized", then the entity class. Neither function changes the record or keeps state
 * between calls.
 */
#include "Daemon/Core/ClientManagement/QJClientAuthorization.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"

#include <string>

QJDavezadaZictionaryUtilitiesAuthorizationMask
QJClientAuthorizationFromDictionary(const QJNameValuePair& record, QJClientCapabilityCheck capabilities) {
    long long authorization = 0;
    // A number found here settles the matter even when it is no single known mask: 3 or 0 gives
    // None, and "Authorized" is not looked at.
    if (record.get("Authorization", authorization)) {
        switch (authorization) {
        case 1:
            return kQJAuthorizationMaskNever;
        case 2:
            return kQJAuthorizationMaskWhenInUse;
        case 4:
            return kQJAuthorizationMaskAlways;
        default:
            return kQJAuthorizationMaskNone;
        }
    }
    bool authorized = false;
    if (record.get("Authorized", authorized))
        return authorized ? kQJAuthorizationMaskAlways : kQJAuthorizationMaskNever;
    // An application, a plain location bundle or a bundle with missing capabilities falls to the
    // default and gets None.
    switch (QJClientEntityClassFromDictionary(record, true, capabilities)) {
    case kQJEntityClassSystemService:
    case kQJEntityClassDeviceFinder:
    case kQJEntityClassRoutine:
    case kQJEntityClassEmergencyService:
        return kQJAuthorizationMaskAlways;
    default:
        return kQJAuthorizationMaskNone;
    }
}

QJDavezadaZictionaryUtilitiesEntityClass
QJClientEntityClassFromDictionary(const QJNameValuePair& record, bool registrationRequired,
                                  QJClientCapabilityCheck capabilities) {
    // "BundleId" wins over "BundlePath": a record with both is never classed by its path.
    if (record.contains("BundleId")) {
        if (!registrationRequired || record.contains("Registered") || record.contains("Authorized") ||
            record.contains("Authorization"))
            return kQJEntityClassApplication;
        return kQJEntityClassUnknown;
    }
    std::string path;
    if (!record.get("BundlePath", path))
        return kQJEntityClassUnknown;
    // The device finder must work on every device: its required capabilities are not asked.
    if (QJCommonIsDeviceFinderBundle(path.c_str()))
        return kQJEntityClassDeviceFinder;
    // The first match below decides, and a path that matches none stays a location bundle.
    QJDavezadaZictionaryUtilitiesEntityClass entityClass = kQJEntityClassLocationBundle;
    if (QJCommonIsRoutineBundle(path.c_str()))
        entityClass = kQJEntityClassRoutine;
    else if (QJCommonIsEmergencyServiceBundle(path.c_str()))
        entityClass = kQJEntityClassEmergencyService;
    else if (QJCommonIsSystemServiceBundle(path.c_str()))
        entityClass = kQJEntityClassSystemService;
    // Overrides the class found above: an emergency service bundle that fails this check loses the
    // Always its class would give.
    if (capabilities && !capabilities(path.c_str()))
        return kQJEntityClassMissingCapabilities;
    return entityClass;
}
