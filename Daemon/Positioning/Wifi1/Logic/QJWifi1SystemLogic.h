#pragma once
// QJWifi1SystemLogic: the Wi-Fi positioning logic, one pure function from (event, whole state) to (next
// state, decisions). It keeps nothing between calls; its only outside calls are the platform query and
// the access-point lookup it is built with. Called by the Wi-Fi location provider on its silo, one call
// at a time; its input and output are logged.
#include "Daemon/Positioning/Wifi1/Logic/QJWifi1Types.h"

#include <memory>

class QJICachedLookupWifiAccessPointLocationService;

class QJWifi1SystemLogic {
public:
    QJWifi1SystemLogic(std::shared_ptr<QJ::Wifi1::IPlatformInfo> platform,
                       std::shared_ptr<QJICachedLookupWifiAccessPointLocationService> accessPoints);

    QJ::Wifi1::Output apply(const QJ::Wifi1::Input& input) const;

    // The event with the access points a scan or link change reported that cannot be used taken out
    // (no hardware address or one beyond 48 bits, a key that is not the entry's address, a time stamp
    // that is not finite, a NaN age or a negative one other than -1 for "none given"), each with a log
    // line; everything else as given. apply runs the policies on this form.
    static QJ::Wifi1::Events::EventUnion sanitizedEvent(const QJ::Wifi1::Events::EventUnion& event);
    static bool needsSanitizing(const QJ::Wifi1::Events::EventUnion& event);

private:
    std::shared_ptr<QJ::Wifi1::IPlatformInfo> fPlatform;
    std::shared_ptr<QJICachedLookupWifiAccessPointLocationService> fAccessPoints;
};
