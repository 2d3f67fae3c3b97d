#pragma once
// Reading and answering the motion framework's payloads: the client's dictionaries are outside input, so
// every value is read by kind (a missing or mistyped value reads as absent), and every refusal has the
// one shape {JXErrorMessage: code}.
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Shared/IPC/QJConnectionMessage.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace QJMotionPayload {

inline PVDictionaryRef dictionary(const PVTypeRef& object) {
    return PVCast<PVDictionary>(object);
}

// A number (or a boolean, as 0 or 1); absent for anything else and for a value that is not finite.
inline std::optional<double> number(const PVDictionaryRef& d, const char* key) {
    if (!d)
        return std::nullopt;
    PVTypeRef value = d->valueForKey(key);
    if (auto b = PVCast<PVBoolean>(value))
        return b->value() ? 1.0 : 0.0;
    double out = 0;
    auto n = PVCast<PVNumber>(value);
    if (!n || !n->getDouble(out) || !std::isfinite(out))
        return std::nullopt;
    return out;
}

inline std::optional<int64_t> integer(const PVDictionaryRef& d, const char* key) {
    if (!d)
        return std::nullopt;
    PVTypeRef value = d->valueForKey(key);
    if (auto b = PVCast<PVBoolean>(value))
        return b->value() ? 1 : 0;
    int64_t out = 0;
    auto n = PVCast<PVNumber>(value);
    if (!n || !n->getSInt64(out))
        return std::nullopt;
    return out;
}

inline std::optional<bool> boolean(const PVDictionaryRef& d, const char* key) {
    auto n = number(d, key);
    if (!n)
        return std::nullopt;
    return *n != 0;
}

inline PVDictionaryRef errorPayload(uint32_t code) {
    return PVDictionary::create({{kJXErrorMessage, PVNumber::createUInt64(code)}});
}

inline PVDictionaryRef one(const char* key, PVTypeRef value) {
    return PVDictionary::create({{key, std::move(value)}});
}

// The reply forms: a result under the request's name, an error under the request's name, an error under
// "kQJConnectionMessageError".
inline void replyResult(QJConnectionMessage& m, const PVTypeRef& object) {
    m.sendReply(m.name(), object);
}
inline void replyError(QJConnectionMessage& m, uint32_t code) {
    m.sendReply(m.name(), errorPayload(code));
}
inline void replyConnectionError(QJConnectionMessage& m, uint32_t code) {
    m.sendReply("kQJConnectionMessageError", errorPayload(code));
}

// A message under name carrying payload (the subscriptions' outbound messages).
inline std::shared_ptr<QJConnectionMessage> message(const std::string& name, PVTypeRef payload) {
    return std::make_shared<QJConnectionMessage>(name, payload);
}

} // namespace QJMotionPayload
