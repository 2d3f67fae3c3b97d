#include "Platform/MotionFramework/JXAnomalyEvent.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cmath>

namespace {
constexpr const char* kIdentifier = "identifier";
constexpr const char* kTimestamp = "timestamp";
constexpr const char* kState = "state";
constexpr const char* kResponse = "response";
constexpr const char* kResolution = "resolution";
constexpr const char* kAcknowledgement = "acknowledgement";

bool readByte(const PVDictionary& d, const char* key, uint8_t& out) {
    auto n = d.valueForKeyAs<PVNumber>(key);
    uint64_t v = 0;
    if (!n || n->isFloatType() || !n->getUInt64(v) || v > 255)
        return false;
    out = uint8_t(v);
    return true;
}
} // namespace

PVDictionaryRef JXAnomalyEvent::toArchiveObject() const {
    return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kJXAnomalyEventClass)},
                                 {kIdentifier, PVNumber::createUInt64(identifier)},
                                 {kTimestamp, PVNumber::createDouble(timestamp)},
                                 {kState, PVNumber::createSInt32(state)},
                                 {kResponse, PVNumber::createSInt32(response)},
                                 {kResolution, PVNumber::createSInt32(resolution)},
                                 {kAcknowledgement, PVBoolean::create(acknowledgement)}});
}

std::optional<JXAnomalyEvent> JXAnomalyEvent::fromArchiveObject(const PVTypeRef& object) {
    auto d = PVCast<PVDictionary>(object);
    if (!d)
        return std::nullopt;
    auto name = d->valueForKeyAs<PVString>(kPVKeyedArchiveClassKey);
    if (!name || name->str() != kJXAnomalyEventClass)
        return std::nullopt;
    JXAnomalyEvent e;
    auto id = d->valueForKeyAs<PVNumber>(kIdentifier);
    if (!id || id->isFloatType() || !id->getUInt64(e.identifier))
        return std::nullopt;
    auto time = d->valueForKeyAs<PVNumber>(kTimestamp);
    if (!time || !time->getDouble(e.timestamp) || !std::isfinite(e.timestamp))
        return std::nullopt;
    if (!readByte(*d, kState, e.state) || !readByte(*d, kResponse, e.response) ||
        !readByte(*d, kResolution, e.resolution))
        return std::nullopt;
    auto ack = d->valueForKeyAs<PVBoolean>(kAcknowledgement);
    if (!ack)
        return std::nullopt;
    e.acknowledgement = ack->value();
    return e;
}
