/*
 * Converts typed messages to and from property-list dictionaries and hands decoded ones to the
 * handler registered for their type. Decoding checks the untrusted shape of the body first, so
 * dispatch() only has to look up the type.
 */
#include "Platform/Companion/PVCompanionTypedMessage.h"

#include "Platform/Core/PVNumber.h"

namespace {
constexpr const char* kType = "Type";
constexpr const char* kData = "Data";

bool failMessage(std::string* why, const char* text) {
    if (why)
        *why = text;
    return false;
}
} // namespace

PVDictionaryRef PVCompanionEncodeTypedMessage(const PVCompanionTypedMessage& message) {
    PVDictionary::Map map{{kType, PVNumber::createSInt32(message.type)}};
    if (message.data)
        map.emplace(kData, message.data);
    return PVDictionary::create(std::move(map));
}

bool PVCompanionDecodeTypedMessage(const PVDictionaryRef& body, PVCompanionTypedMessage& out,
                                   std::string* why) {
    // Clears what an earlier decode left; the result is meaningful only when true is returned.
    out = PVCompanionTypedMessage{};
    if (!body)
        return failMessage(why, "no message");
    auto type = body->valueForKeyAs<PVNumber>(kType);
    int64_t value = -1;
    // The number is read as 64 bits and checked before narrowing: 65536 is refused here, where a
    // bare cast would turn it into type 0.
    if (!type || type->isFloatType() || !type->getSInt64(value) || value < 0 || value > 0xFFFF)
        return failMessage(why, "bad type");
    out.type = uint16_t(value);
    if (PVTypeRef data = body->valueForKey(kData)) {
        out.data = PVCast<PVData>(data);
        if (!out.data)
            return failMessage(why, "bad data");
        // The limit is inclusive: 262144 bytes pass and 262145 do not.
        if (out.data->length() > kPVCompanionTypedMessageMaxData)
            return failMessage(why, "data too large");
    }
    return true;
}

void PVCompanionTypedHandlers::setHandler(uint16_t type, Handler handler) {
    if (handler)
        fHandlers[type] = std::move(handler);
    else
        fHandlers.erase(type);
}

bool PVCompanionTypedHandlers::dispatch(const PVCompanionTypedMessage& message) const {
    auto it = fHandlers.find(message.type);
    if (it == fHandlers.end())
        return false;
    it->second(message);
    return true;
}
