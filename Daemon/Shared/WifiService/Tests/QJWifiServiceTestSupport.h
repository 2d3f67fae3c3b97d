/*
 * Prepares a simulated radio, a service vendor and recording clients for a test, and reads back
 * what the service did. SetUp clears the simulator and the service's process state, the test
 * arranges the radio, and start() then brings the service up. Notifications travel through onHeard
 * into a Heard, while scan requests are read from the simulator's journal. TearDown goes the other
 * way, clients first, and drains between the stages.
 */
#pragma once
// The Wi-Fi service tests' fixture: the service started through a vendor of its own on the simulated
// manager (pvsim::WiFi) and the virtual clock, clients on a silo of their own.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/WifiService/QJWifiServiceAdapter.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/WiFi/PVWiFiSim.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace wifitest {

using Type = QJWifiService_Type;

// Keeps notifications in arrival order. The readers return copies made under the lock, so a test
// can walk a result while later callbacks append.
struct Heard {
    std::mutex mutex;
    std::vector<std::pair<Type::Notification, Type::NotificationData>> items;
    std::vector<Type::Notification> numbers() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Type::Notification> out;
        for (const auto& item : items)
            out.push_back(item.first);
        return out;
    }
    std::vector<Type::NotificationData> of(Type::Notification n) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Type::NotificationData> out;
        for (const auto& item : items) {
            if (item.first == n)
                out.push_back(item.second);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        items.clear();
    }
};

inline void onHeard(int, const Type::Notification& n, const Type::NotificationData& data, void* context) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->items.push_back({n, data});
}

// The age is in the unit of the "WifiMaxAge" setting: against a limit of 5.0, an age of 5.0 is
// kept and 5.1 is dropped.
inline pvsim::WiFi::FixtureAccessPoint ap(const char* mac, const char* ssid, int rssi, int channel,
                                          double age = 0) {
    return {mac, ssid, rssi, channel, age};
}

class WifiServiceTest : public pvtest::VirtualClockTest {
protected:
    // Does not start the service, so that a test can first choose the radio the attach will find,
    // for example setPresent(false).
    void SetUp() override {
        pvsim::WiFi::reset();
        QJWifiService::resetProcessStateForTesting();
        QJWifiService::setScanBufferSupportForTesting(true);
        QJCommonSetRunLoop(PVRunLoop::main());
        QJWifiServiceAdapter::registerServiceClass();
        QJDaemonSettings::instance()->synchronize();
    }
    // The working object outlives a retired service, and a service of another vendor would adopt
    // it, so it is forgotten as a step of its own after the retirement.
    void TearDown() override {
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        QJWifiServiceAdapter::forgetWorkingObjectForTesting();
        pvtest::drain();
        QJWifiService::setScanBufferSupportForTesting(std::nullopt);
        pvsim::WiFi::reset();
    }
    // A failed ASSERT_NE leaves start() but not the calling test. The drain lets the attach finish
    // before the test looks.
    void start() {
        fService = fVendor->proxyForService<QJWifiServiceProtocol>("QJWifiService");
        ASSERT_NE(fService, nullptr);
        pvtest::drain();
    }
    // The reference survives later calls: growing the vector moves the unique_ptrs, not the
    // clients.
    Type::Client& client(Heard& heard) {
        fClients.push_back(Type::Client::create(&onHeard, &heard, fUniverse));
        return *fClients.back();
    }
    // Runs work with the working object on its silo and waits.
    template <class F> void withService(F&& work) {
        fService->syncgetDoSync([&work](QJWifiService& service) { work(service); });
    }
    std::vector<pvsim::WiFi::Call> scans() { return pvsim::WiFi::journalOf("WiFiDeviceClientScanAsync"); }
    static std::vector<int> channelsOf(const PVTypeRef& options) {
        std::vector<int> out;
        auto dict = PVCast<PVDictionary>(options);
        auto list = dict ? dict->valueForKeyAs<PVArray>("SCAN_CHANNELS") : nullptr;
        if (!list)
            return out;
        for (const auto& entry : *list) {
            int32_t c = 0;
            PVCast<PVDictionary>(entry)->valueForKeyAs<PVNumber>("CHANNEL")->getSInt32(c);
            out.push_back(c);
        }
        return out;
    }
    // A boolean reads as 1 or 0, so flags and numbers compare alike. -999 means that the key is
    // absent or holds neither kind.
    static int64_t intOf(const PVTypeRef& options, const char* key) {
        auto value = PVCast<PVDictionary>(options)->valueForKey(key);
        if (auto b = PVCast<PVBoolean>(value))
            return b->value();
        int64_t out = -999;
        if (auto n = PVCast<PVNumber>(value))
            n->getSInt64(out);
        return out;
    }

    pvtest::TemporaryRoot fRoot;
    // Declared before fUniverse, whose initializer uses it: members are initialized in declaration
    // order.
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("WifiClientSilo"), fVendor);
    std::shared_ptr<QJWifiServiceProtocol> fService;
    std::vector<std::unique_ptr<Type::Client>> fClients;
};

} // namespace wifitest
