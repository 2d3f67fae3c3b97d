#pragma once
// The data trace of the trace and indoor sub-harvesters, as it starts: not subscribed, no events, not
// started. Its operations, and what each field means beyond its first value, are the harvesting's; its
// owner calls it from its own queue, so it takes no lock.
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <limits>
#include <memory>

class QJHarvestingContext;   // the harvesting's clock and notification registration
class QJHarvestTraceStarter; // given by the sub-harvester; the trace calls it when it starts
class QJSubHarvesterSettings;

class QJHarvestDataTrace {
public:
    QJHarvestDataTrace(const QJSubHarvesterSettings* settings, std::shared_ptr<QJHarvestingContext> context,
                       std::shared_ptr<QJHarvestTraceStarter> second, uint32_t subHarvester)
        : context(std::move(context)), starter(std::move(second)), settings(settings),
          subHarvester(subHarvester), events(PVMutableArray::create()), info(PVMutableDictionary::create()) {}

    std::shared_ptr<QJHarvestingContext> context;
    std::shared_ptr<QJHarvestTraceStarter> starter;
    const QJSubHarvesterSettings* settings;
    uint32_t subHarvester;
    bool subscribed = false;
    PVMutableArrayRef events;
    PVMutableDictionaryRef info;
    double startTime = std::numeric_limits<double>::max(); // the largest finite double: not started
    double startTimeOffset = 0;
    bool flagA = false;
    bool flagB = false;

    bool started() const { return startTime != std::numeric_limits<double>::max(); }
};
