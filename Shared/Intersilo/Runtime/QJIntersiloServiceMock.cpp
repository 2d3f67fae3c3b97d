/*
 * Keeps one optional table of payloads, and whether that table exists is what marks the service as
 * running. The key and selector methods all end in the same map, so a payload set by selector is
 * also found by key. A payload must be set before it is read and removed before its key can be set
 * again.
 */
#include "Shared/Intersilo/Runtime/QJIntersiloServiceMock.h"

#include "Platform/Log/PVAssert.h"

QJIntersiloServiceMock::QJIntersiloServiceMock()
    : QJIntersiloServiceMock(&QJIntersiloServiceMockProtocol::protocolDescriptor(),
                             &QJIntersiloClientProtocol::protocolDescriptor()) {}

QJIntersiloServiceMock::QJIntersiloServiceMock(const QJIntersiloProtocolDescriptor* inbound,
                                               const QJIntersiloProtocolDescriptor* outbound)
    : QJIntersiloService(inbound, outbound) {}

void QJIntersiloServiceMock::beginService() {
    // An override must call up to this, or the first set asserts. Emplacing over an existing table
    // replaces it with an empty one.
    fKeyedPayloads.emplace();
}

void QJIntersiloServiceMock::endService() {
    fKeyedPayloads.reset();
}

void QJIntersiloServiceMock::setPayloadForKey(Payload payload, std::string key) {
    PV_ASSERT_MSG(fKeyedPayloads.has_value(), "Overrider didn't call up to super for beginService?");
    // An occupied key asserts even when the new payload is null, so passing null does not clear an
    // entry; removePayloadForKey does.
    PV_ASSERT_MSG(fKeyedPayloads->find(key) == fKeyedPayloads->end(), "Only one payload per key at at time");
    if (payload)
        fKeyedPayloads->emplace(std::move(key), std::move(payload));
}

QJIntersiloServiceMock::Payload QJIntersiloServiceMock::getPayloadForKey(const std::string& key) const {
    // Stays null both when there is no table and when the key is absent, so the one assertion
    // below covers both cases.
    Payload payload;
    if (fKeyedPayloads) {
        auto it = fKeyedPayloads->find(key);
        if (it != fKeyedPayloads->end())
            payload = it->second;
    }
    PV_ASSERT_MSG(payload != nullptr, "A payload must be ready for this key");
    return payload;
}

QJIntersiloServiceMock::Payload QJIntersiloServiceMock::syncgetPayloadForKey(std::string key) {
    return getPayloadForKey(key);
}

void QJIntersiloServiceMock::removePayloadForKey(std::string key) {
    // The table is tested first because erase may not be called through an empty optional. A map
    // erases 0 or 1 entries, so 1 means the key was there.
    const bool present = fKeyedPayloads && fKeyedPayloads->erase(key) == 1;
    PV_ASSERT_MSG(present, "A payload must be around to remove for this key");
}

void QJIntersiloServiceMock::setPayloadForSelector(Payload payload, std::string selector) {
    setPayloadForKey(std::move(payload), std::move(selector));
}

QJIntersiloServiceMock::Payload
QJIntersiloServiceMock::getPayloadForSelector(const std::string& selector) const {
    return getPayloadForKey(selector);
}

QJIntersiloServiceMock::Payload QJIntersiloServiceMock::syncgetPayloadForSelector(std::string selector) {
    return getPayloadForKey(selector);
}

void QJIntersiloServiceMock::removePayloadForSelector(std::string selector) {
    removePayloadForKey(std::move(selector));
}
