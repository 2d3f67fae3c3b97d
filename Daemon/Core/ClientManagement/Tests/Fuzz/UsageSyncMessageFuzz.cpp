// Fuzz target: a message of the paired phone on the location-usage channel (a property list), handled
// by the usage sync manager with a recording client manager.
#include "Daemon/Core/ClientManagement/QJUsageSyncManager.h"
#include "Platform/Core/PVPropertyList.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<QJUsageSyncManagerEngine> engine = [] {
        QJUsageSyncManagerEngine::Link link;
        link.devices = [] {
            PVCompanionDevice phone;
            phone.identifier = "paired-phone";
            phone.isDefaultPairedDevice = phone.isNearby = true;
            return std::vector<PVCompanionDevice>{phone};
        };
        link.send = [](const PVDictionaryRef&, int32_t, const PVDictionaryRef&, std::string* id, PVError*) {
            // (g++ 12 takes the assignment of a literal here for an overlapping copy, -Wrestrict)
            if (id)
                *id = std::string(1, 'm');
            return true;
        };
        QJUsageSyncManagerEngine::ClientSteps steps;
        steps.applyRemoteUsage = [](const std::string&, const PVDictionaryRef& usage) {
            return usage != nullptr;
        };
        steps.applyAllRemoteUsage = [](const PVDictionaryRef& all) { return all != nullptr; };
        steps.allUsage = [] { return PVDictionary::create(PVDictionary::Map{}); };
        auto e = QJUsageSyncManagerEngine::create(link, steps, QJDispatchSilo::create("UsageSyncFuzzSilo"));
        e->handlePair();
        return e;
    }();
    auto message = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, size));
    engine->incoming(message, "paired-phone");
    return 0;
}
