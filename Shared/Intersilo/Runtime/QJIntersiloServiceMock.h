#pragma once
// QJIntersiloServiceMock: a service that answers calls with payloads set in advance, for tests that put a
// mock in place of a real service. Payloads are property-list values (immutable, so one may be handed
// out on any silo), stored by string key or by selector name, and exist only while the service runs:
// the table is made by beginService and dropped by endService. A concrete mock derives from it, names
// its silo and synchronous strategy (getSilo, performSyncOnSilo) and, to stand in for a real service,
// serves that service's protocol too (the protected constructor), answering from getPayloadForKey.
//
// Everything runs on the service's silo. Its name contains "Mock", so the vendor hands it out only
// through a replacement map. Misuse by a test (a payload set twice, read or removed when absent, set
// outside beginService..endService) is an assertion.
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJIntersiloServiceMockProtocol.h"

#include <map>
#include <optional>
#include <string>

class QJIntersiloServiceMock : public QJIntersiloService, public virtual QJIntersiloServiceMockProtocol {
public:
    using Payload = std::shared_ptr<const PVType>;

    // Serves QJIntersiloServiceMockProtocol, with the base client protocol outbound.
    QJIntersiloServiceMock();

    void beginService() override;
    void endService() override;

    // A null payload stores nothing (the key stays free).
    void setPayloadForKey(Payload payload, std::string key) override;
    Payload getPayloadForKey(const std::string& key) const;
    Payload syncgetPayloadForKey(std::string key) override;
    void removePayloadForKey(std::string key) override;
    // The same, keyed by a selector's name ("fetchStateWithReply:").
    void setPayloadForSelector(Payload payload, std::string selector) override;
    Payload getPayloadForSelector(const std::string& selector) const;
    Payload syncgetPayloadForSelector(std::string selector) override;
    void removePayloadForSelector(std::string selector) override;

    // Present only between beginService and endService.
    bool hasKeyedPayloads() const { return fKeyedPayloads.has_value(); }

protected:
    // For a mock that serves another protocol (which should adopt QJIntersiloServiceMockProtocol, so the
    // payload methods stay reachable through a proxy).
    QJIntersiloServiceMock(const QJIntersiloProtocolDescriptor* inbound,
                           const QJIntersiloProtocolDescriptor* outbound);

private:
    std::optional<std::map<std::string, Payload>> fKeyedPayloads;
};
