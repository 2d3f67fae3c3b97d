#pragma once
// The client end of the motion request tests: requests with a payload (and a descriptor) whose replies
// are kept whole, and readers of the motion framework's answers.
#include "Daemon/Core/ClientManagement/Tests/QJClientSessionTestSupport.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/MotionFramework/JXMotionKeys.h"

#include <cmath>
#include <optional>

namespace qjtest {

// Sends a request and keeps its reply (null when none came by the drain).
inline QJConnectionMessageRef ask(TestClient& client, const std::string& name, PVDictionary::Map payload = {},
                                  int fd = -1) {
    // A request that is never answered hears of its end later (when the connection closes): the slot
    // outlives this call.
    auto reply = std::make_shared<QJConnectionMessageRef>();
    client.queue->sync([&] {
        auto message = std::make_shared<QJConnectionMessage>(
            name, payload.empty() ? PVTypeRef() : PVTypeRef(PVDictionary::create(std::move(payload))));
        if (fd >= 0)
            message->addFileDescriptor(fd);
        client.connection->sendMessage(message, [reply](const QJConnectionMessageRef& r) {
            if (r)
                *reply = r;
        });
    });
    pvtest::drain();
    QJConnectionMessageRef result;
    client.queue->sync([&] { result = *reply; });
    return result;
}

inline PVDictionaryRef payloadOf(const QJConnectionMessageRef& message) {
    return message ? PVCast<PVDictionary>(message->getObject()) : nullptr;
}

// The value of key in a dictionary as a number (booleans as 0 or 1).
inline std::optional<double> numberOf(const PVDictionaryRef& d, const char* key) {
    PVTypeRef v = d ? d->valueForKey(key) : nullptr;
    if (auto b = PVCast<PVBoolean>(v))
        return b->value() ? 1 : 0;
    double out = 0;
    auto n = PVCast<PVNumber>(v);
    if (!n || !n->getDouble(out))
        return std::nullopt;
    return out;
}

inline std::optional<double> numberIn(const QJConnectionMessageRef& message, const char* key) {
    return numberOf(payloadOf(message), key);
}

inline std::optional<double> errorOf(const QJConnectionMessageRef& message) {
    return numberIn(message, kJXErrorMessage);
}

inline PVDictionary::Map entries(std::initializer_list<std::pair<const char*, double>> values) {
    PVDictionary::Map m;
    for (const auto& [key, value] : values) {
        // A whole number within int64's range travels as an integer; infinities and NaN stay doubles
        // (casting them would be undefined).
        const bool whole = std::isfinite(value) && std::fabs(value) < 9.2e18 && value == std::trunc(value);
        m.emplace(key, whole ? PVNumber::createSInt64(int64_t(value)) : PVNumber::createDouble(value));
    }
    return m;
}

} // namespace qjtest
