#pragma once
// Small records that carry harvested facts between the harvest components and into stored records:
//   QJHarvestDataMotionActivity  a motion activity as a keyed-archive object (the tracks record keeps three)
//   QJHarvestDataAccessPoint     one scanned access point as a keyed-archive object with a JSON form
// Archived objects are dictionaries naming their class under "$class" (Platform/IPC/PVKeyedArchive.h);
// decoding reads every key of the record, and a key that is absent, of another kind or beyond its field's
// range leaves its field 0 (false for flags, empty for text). Both hold private values (a hardware address,
// a network name): their JSON form is for private log slots only. Plain values, any thread.
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstdint>
#include <optional>
#include <string>

constexpr const char* kQJHarvestDataMotionActivityClass = "QJHarvestDataMotionActivity";
constexpr const char* kQJHarvestDataAccessPointClass = "QJHarvestDataAccessPoint";

class QJHarvestDataMotionActivity {
public:
    QJHarvestDataMotionActivity() = default;
    explicit QJHarvestDataMotionActivity(const QJMotionActivity& activity) : fActivity(activity) {}
    static QJHarvestDataMotionActivity initWithMotionActivity(const QJMotionActivity& activity) {
        return QJHarvestDataMotionActivity(activity);
    }

    QJMotionActivity activity() const { return fActivity; }
    void setActivity(const QJMotionActivity& activity) { fActivity = activity; }

    // "TypeKey", "ConfidenceKey", "MountedStateKey", "MountedConfidenceKey", "StandingKey", "TiltKey",
    // "TimestampKey", "VehicleConnectedKey" (the activity's flag), "ExitStateKey", "ExtExitTimeKey",
    // "StartTimeKey", "RawTypeKey", "kRawConfidenceKey"; the hint bits and likelihoods are not archived.
    PVDictionaryRef encodeWithCoder() const;
    // None when the object is not a dictionary of this class.
    static std::optional<QJHarvestDataMotionActivity> initWithCoder(const PVTypeRef& object);

private:
    QJMotionActivity fActivity{};
};

class QJHarvestDataAccessPoint {
public:
    QJHarvestDataAccessPoint() = default;
    static QJHarvestDataAccessPoint initWithAccessPoint(const QJWifiService_Type::AccessPoint& accessPoint);

    uint64_t macAddress() const { return fMacAddress; }
    const std::string& ssid() const { return fSsid; }
    int32_t rssi() const { return fRssi; }
    int32_t mode() const { return fMode; }
    int32_t channel() const { return fChannel; }
    double age() const { return fAge; }
    double timestamp() const { return fTimestamp; }
    bool isVeltrixPersonalHotspot() const { return fIsVeltrixPersonalHotspot; }

    // "MacAddressKey" (int64), "SsidKey", "RssiKey", "ModeKey", "ChannelKey", "AgeKey",
    // "ScanTimestampKey", "VeltrixPersonalHotspotKey".
    PVDictionaryRef encodeWithCoder() const;
    static std::optional<QJHarvestDataAccessPoint> initWithCoder(const PVTypeRef& object);

    // {"macAddress", "ssid", "rssi", "mode", "channel", "age", "scanTimestamp", "isVeltrixPersonalHotspot"}.
    PVDictionaryRef jsonObject() const;
    // jsonObject as compact JSON text; empty when it cannot be written (a non-finite age or time).
    std::string description() const;

    bool operator==(const QJHarvestDataAccessPoint&) const = default;

private:
    uint64_t fMacAddress = 0;
    std::string fSsid;
    int32_t fRssi = 0;
    int32_t fMode = 0;
    int32_t fChannel = 0;
    double fAge = 0;
    double fTimestamp = 0;
    bool fIsVeltrixPersonalHotspot = false;
};
