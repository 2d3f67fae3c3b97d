// Fuzz target of the companion activity cache as read back from the daemon cache: any property list is
// refused or read into an identifier that is not empty and an identifier time within its lifetime, and
// every day entry read survives the round trip to its dictionary unchanged.
#include "Daemon/Analytics/QJCompanionActivityMTXAggregator.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Aggregator = QJCompanionActivityMTXAggregator;
    PVPropertyListLimits limits;
    limits.maxBytes = size_t(1) << 20;
    limits.maxDepth = 16;
    limits.maxElements = 65536;
    PVTypeRef stored = PVPropertyListCreateWithData(data, size, nullptr, nullptr, limits);
    const double now = 800000000;
    auto cache = Aggregator::parseStoredCache(stored, now);
    if (!cache)
        return 0;
    if (cache->uuid.empty() || !Aggregator::isIDValid(cache->uuidTimestamp, now))
        std::abort();
    for (const auto& [key, record] : cache->days) {
        const auto back = Aggregator::dictionaryToDailyRecord(Aggregator::dailyRecordToDictionary(record));
        if (back.wearableType != record.wearableType || back.accessoryModel != record.accessoryModel ||
            back.watchConnectedTime != record.watchConnectedTime ||
            back.coarseLocationLat != record.coarseLocationLat ||
            back.fitnessAppUser != record.fitnessAppUser ||
            back.companionStepsPerDay != record.companionStepsPerDay)
            std::abort();
    }
    return 0;
}
