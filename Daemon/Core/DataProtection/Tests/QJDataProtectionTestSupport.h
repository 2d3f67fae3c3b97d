#pragma once
// For tests whose services ask the data-protection manager, as they do in the daemon: the real manager
// ("QJDataProtectionManager", started by the vendor on the first request) on an unlocked device, for the
// scope's life. Make it before the vendor the services run in, and retire that vendor's services before
// it goes. Without a manager to ask, data counts as protected.
#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Testing/PVDrain.h"

namespace dataprotectiontest {

class UnlockedDataProtection {
public:
    UnlockedDataProtection() {
        // Whatever an earlier test left: a fresh manager, an unlocked key bag.
        QJDataProtectionManager::resetSharedInstanceForTesting();
        pvsim::KeyBag::reset();
        QJDataProtectionManagerAdapter::registerServiceClass();
    }
    ~UnlockedDataProtection() {
        QJDataProtectionManager::resetSharedInstanceForTesting();
        pvtest::drain();
        pvsim::KeyBag::reset();
    }
    UnlockedDataProtection(const UnlockedDataProtection&) = delete;
    UnlockedDataProtection& operator=(const UnlockedDataProtection&) = delete;
};

} // namespace dataprotectiontest
