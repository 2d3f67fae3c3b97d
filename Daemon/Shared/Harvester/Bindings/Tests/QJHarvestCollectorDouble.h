#pragma once
// Test support: a collector over the controller with nothing of its own to keep, always supported and
// enabled by its rule; the tests give it the notifications it hears.
#include "Daemon/Shared/Harvester/QJHarvestController.h"
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"

#include <memory>

namespace harvestbindingstest {

class CollectorDouble : public QJSubHarvester {
public:
    CollectorDouble(const std::shared_ptr<QJHarvestController>& c, QJSubHarvesterIdentifier identifier)
        : QJSubHarvester(nullptr, identifier, c, c, c, nullptr, nullptr,
                         QJHarvestRule{true, 2, 2, 0, 600, 600}) {}
    void applyHarvestRules(const QJNameValuePair&) override {}
    bool isSupported() override { return true; }
    uint32_t getPointCount() override { return 0; }
    void prunePoints() override {}
    void clearPoints() override {}
};

} // namespace harvestbindingstest
