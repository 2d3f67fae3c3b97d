#pragma once
// What the region and ranging subscription tests set around each test: the device profile of a phone
// (a watch never sends the beacon records) and fresh platform caches, daemon statistics and metrics.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVTemporaryRoot.h"

namespace qjtest {

inline void startBeaconSubscriptionTest(const pvtest::TemporaryRoot& root) {
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Answers", PVDictionary::create({{"watch-companion", PVBoolean::trueValue()}})}}));
    QJPlatformInfo::resetCachesForTesting();
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
}

// After the subscription and its managers are gone.
inline void endBeaconSubscriptionTest() {
    QJDaemonStats::resetInstanceForTesting();
    mtx::testing::reset();
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace qjtest
