#pragma once
// The paired phone of tests, in the process: it reads what the daemon sent on the sync channel of the
// simulated companion service and answers through it, sealing and opening with the pairing key it was
// given, as the real phone would.
#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "Platform/Companion/PVCompanionService.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qjtest {

class FakePairedPhone {
public:
    explicit FakePairedPhone(PVDataRef key) : fKey(std::move(key)) {}

    // The daemon's messages since the last call that open under the phone's key, oldest first.
    std::vector<PVDictionaryRef> received() {
        std::vector<PVDictionaryRef> out;
        const auto sent = PVCompanionSim::sent();
        for (size_t i = fSeen; i < sent.size(); ++i) {
            if (sent[i].service != QJPairedSyncTransport::kServiceIdentifier)
                continue;
            QJPairedSyncTransport::Opened opened;
            if (QJPairedSyncTransport::unseal(sent[i].message, fKey, opened, nullptr) &&
                opened.sender == "watch")
                out.push_back(opened.message);
            else
                ++refused;
        }
        fSeen = sent.size();
        return out;
    }
    // A sealed message of the phone, as it would go out (not delivered).
    PVDictionaryRef seal(const PVDictionaryRef& message) {
        return QJPairedSyncTransport::seal(message, "phone", ++fSequence, fKey);
    }
    // Seals and delivers a message to the daemon; the envelope is returned for replays.
    PVDictionaryRef send(const PVDictionaryRef& message) {
        PVDictionaryRef envelope = seal(message);
        deliver(envelope);
        return envelope;
    }
    static void deliver(const PVDictionaryRef& envelope) {
        PVCompanionSim::deliver(QJPairedSyncTransport::kServiceIdentifier, envelope);
    }
    // Seals and delivers on another channel, as from fromID.
    PVDictionaryRef sendOn(const std::string& service, const PVDictionaryRef& message,
                           const std::string& fromID = "paired-phone") {
        PVDictionaryRef envelope = seal(message);
        PVCompanionSim::deliverFrom(service, envelope, fromID);
        return envelope;
    }
    // The daemon's messages on another channel since the last call, opened, with their identifiers.
    std::vector<std::pair<std::string, PVDictionaryRef>> receivedOn(const std::string& service) {
        std::vector<std::pair<std::string, PVDictionaryRef>> out;
        const auto sent = PVCompanionSim::sent();
        for (size_t i = fSeenOn[service]; i < sent.size(); ++i) {
            QJPairedSyncTransport::Opened opened;
            if (sent[i].service == service &&
                QJPairedSyncTransport::unseal(sent[i].message, fKey, opened, nullptr) &&
                opened.sender == "watch")
                out.emplace_back(sent[i].identifier, opened.message);
        }
        fSeenOn[service] = sent.size();
        return out;
    }

    int refused = 0;

private:
    PVDataRef fKey;
    uint64_t fSequence = 1000;
    size_t fSeen = 0;
    std::map<std::string, size_t> fSeenOn;
};

} // namespace qjtest
