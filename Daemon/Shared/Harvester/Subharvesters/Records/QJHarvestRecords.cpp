#include "Daemon/Shared/Harvester/Subharvesters/Records/QJHarvestRecords.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cmath>
#include <limits>

namespace {
std::shared_ptr<const PVDictionary> objectOf(const PVTypeRef& object, const char* className) {
    auto dictionary = PVCast<PVDictionary>(object);
    if (!dictionary)
        return nullptr;
    auto name = dictionary->valueForKeyAs<PVString>(kPVKeyedArchiveClassKey);
    return name && name->str() == className ? dictionary : nullptr;
}

// Fields read leniently: absent, of another kind or not representable gives 0.
struct Reader {
    const PVDictionary& d;
    int32_t int32(const char* key) const {
        int32_t v = 0;
        auto n = d.valueForKeyAs<PVNumber>(key);
        return n && n->getSInt32(v) ? v : 0;
    }
    int64_t int64(const char* key) const {
        int64_t v = 0;
        auto n = d.valueForKeyAs<PVNumber>(key);
        return n && n->getSInt64(v) ? v : 0;
    }
    double real(const char* key) const {
        double v = 0;
        auto n = d.valueForKeyAs<PVNumber>(key);
        return n && n->getDouble(v) && std::isfinite(v) ? v : 0;
    }
    // A double beyond a float's range would be undefined to narrow: 0, like any value not representable.
    float real32(const char* key) const {
        const double v = real(key);
        return std::fabs(v) <= std::numeric_limits<float>::max() ? static_cast<float>(v) : 0.0f;
    }
    bool flag(const char* key) const {
        if (auto b = d.valueForKeyAs<PVBoolean>(key))
            return b->value();
        return int64(key) != 0;
    }
    std::string text(const char* key) const {
        auto s = d.valueForKeyAs<PVString>(key);
        return s ? s->str() : std::string();
    }
};

PVDictionary::Map classed(const char* className) {
    PVDictionary::Map m;
    m.emplace(kPVKeyedArchiveClassKey, PVString::create(className));
    return m;
}
} // namespace

PVDictionaryRef QJHarvestDataMotionActivity::encodeWithCoder() const {
    const QJMotionActivity& a = fActivity;
    PVDictionary::Map m = classed(kQJHarvestDataMotionActivityClass);
    m.emplace("TypeKey", PVNumber::createSInt32(a.type));
    m.emplace("ConfidenceKey", PVNumber::createSInt32(a.confidence));
    m.emplace("MountedStateKey", PVNumber::createSInt32(a.mountedState));
    m.emplace("MountedConfidenceKey", PVNumber::createSInt32(a.mountedConfidence));
    m.emplace("StandingKey", PVBoolean::create(a.standing));
    m.emplace("TiltKey", PVNumber::createDouble(a.tilt));
    m.emplace("TimestampKey", PVNumber::createDouble(a.timestamp));
    m.emplace("VehicleConnectedKey", PVBoolean::create(a.flag));
    m.emplace("ExitStateKey", PVNumber::createSInt32(a.exitC));
    m.emplace("ExtExitTimeKey", PVNumber::createDouble(a.exitTime));
    m.emplace("StartTimeKey", PVNumber::createDouble(a.startTime));
    m.emplace("RawTypeKey", PVNumber::createSInt32(a.rawMotionType));
    m.emplace("kRawConfidenceKey", PVNumber::createSInt32(a.rawConfidence));
    return PVDictionary::create(std::move(m));
}

std::optional<QJHarvestDataMotionActivity> QJHarvestDataMotionActivity::initWithCoder(const PVTypeRef& object) {
    auto d = objectOf(object, kQJHarvestDataMotionActivityClass);
    if (!d)
        return std::nullopt;
    const Reader r{*d};
    QJMotionActivity a{};
    a.type = static_cast<QJMotionActivity::Type>(r.int32("TypeKey"));
    a.confidence = static_cast<QJMotionActivity::Confidence>(r.int32("ConfidenceKey"));
    a.mountedState = static_cast<QJMotionActivity::MountedState>(r.int32("MountedStateKey"));
    a.mountedConfidence = static_cast<QJMotionActivity::Confidence>(r.int32("MountedConfidenceKey"));
    a.standing = r.flag("StandingKey");
    a.tilt = r.real32("TiltKey");
    a.timestamp = r.real("TimestampKey");
    a.flag = r.flag("VehicleConnectedKey");
    a.exitC = r.int32("ExitStateKey");
    a.exitTime = r.real("ExtExitTimeKey");
    a.startTime = r.real("StartTimeKey");
    a.rawMotionType = r.int32("RawTypeKey");
    a.rawConfidence = r.int32("kRawConfidenceKey");
    return QJHarvestDataMotionActivity(a);
}

QJHarvestDataAccessPoint QJHarvestDataAccessPoint::initWithAccessPoint(const QJWifiService_Type::AccessPoint& ap) {
    QJHarvestDataAccessPoint r;
    r.fMacAddress = ap.mac().toUInt64();
    r.fSsid = ap.ssid();
    r.fRssi = ap.rssi();
    r.fMode = ap.mode();
    r.fChannel = ap.channel();
    r.fAge = ap.age();
    r.fTimestamp = ap.timestamp();
    r.fIsVeltrixPersonalHotspot = ap.isVeltrixPersonalHotspot();
    return r;
}

PVDictionaryRef QJHarvestDataAccessPoint::encodeWithCoder() const {
    PVDictionary::Map m = classed(kQJHarvestDataAccessPointClass);
    // Hardware addresses are 48 bits: the signed archive kind holds every one.
    m.emplace("MacAddressKey", PVNumber::createSInt64(static_cast<int64_t>(fMacAddress)));
    m.emplace("SsidKey", PVString::create(fSsid));
    m.emplace("RssiKey", PVNumber::createSInt32(fRssi));
    m.emplace("ModeKey", PVNumber::createSInt32(fMode));
    m.emplace("ChannelKey", PVNumber::createSInt32(fChannel));
    m.emplace("AgeKey", PVNumber::createDouble(fAge));
    m.emplace("ScanTimestampKey", PVNumber::createDouble(fTimestamp));
    m.emplace("VeltrixPersonalHotspotKey", PVBoolean::create(fIsVeltrixPersonalHotspot));
    return PVDictionary::create(std::move(m));
}

std::optional<QJHarvestDataAccessPoint> QJHarvestDataAccessPoint::initWithCoder(const PVTypeRef& object) {
    auto d = objectOf(object, kQJHarvestDataAccessPointClass);
    if (!d)
        return std::nullopt;
    const Reader r{*d};
    QJHarvestDataAccessPoint a;
    a.fMacAddress = static_cast<uint64_t>(r.int64("MacAddressKey"));
    a.fSsid = r.text("SsidKey");
    a.fRssi = r.int32("RssiKey");
    a.fMode = r.int32("ModeKey");
    a.fChannel = r.int32("ChannelKey");
    a.fAge = r.real("AgeKey");
    a.fTimestamp = r.real("ScanTimestampKey");
    a.fIsVeltrixPersonalHotspot = r.flag("VeltrixPersonalHotspotKey");
    return a;
}

PVDictionaryRef QJHarvestDataAccessPoint::jsonObject() const {
    PVDictionary::Map m;
    m.emplace("macAddress", PVNumber::createUInt64(fMacAddress));
    m.emplace("ssid", PVString::create(fSsid));
    m.emplace("rssi", PVNumber::createSInt32(fRssi));
    m.emplace("mode", PVNumber::createSInt32(fMode));
    m.emplace("channel", PVNumber::createSInt32(fChannel));
    m.emplace("age", PVNumber::createDouble(fAge));
    m.emplace("scanTimestamp", PVNumber::createDouble(fTimestamp));
    m.emplace("isVeltrixPersonalHotspot", PVBoolean::create(fIsVeltrixPersonalHotspot));
    return PVDictionary::create(std::move(m));
}

std::string QJHarvestDataAccessPoint::description() const {
    std::string out;
    return PVJSONWrite(jsonObject(), out) ? out : std::string();
}
