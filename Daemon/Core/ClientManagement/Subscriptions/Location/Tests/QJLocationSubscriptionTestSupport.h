/*
 * Stands in for two location services in tests, so that a test can drive what their clients
 * receive and check what they ask for. Each double is a notifier owned by an adapter, which
 * creates it when the service begins, shuts it down when the service ends and releases it on the
 * adapter's own silo. The filtered double keeps its records in process-wide state outside the
 * instance, so they can be read without reaching the adapter and must be reset between tests. A
 * test therefore installs the double first, then lets clients register, then publishes or reads
 * the records.
 */
#pragma once
// Test support of the location subscription: the filtered-controller double, a recording location
// provider served in place of "QJFilteredLocationController" through the vendor's replacement map. It
// lists the kinds registered with it ("+n", "-n"), keeps the last registration information of each kind and
// publishes on demand.
#include "Daemon/Motion/Workout/QJAutopauseProviderTypes.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qjtest {

// Selects the recording log: the double and the helpers that read or reset its log must use the
// same tag.
constexpr int kFilteredDoubleTag = 24;

struct FilteredDoubleRecord {
    std::mutex lock;
    std::map<int, QJLocationProvider_Type::RegInfo> infos;
};
inline FilteredDoubleRecord& filteredDoubleRecord() {
    static FilteredDoubleRecord r;
    return r;
}

class FilteredDouble : public pvtest::RecordingProvider<kFilteredDoubleTag> {
public:
    using RecordingProvider::RecordingProvider;
    using RecordingProvider::registerForNotification;
    // The info is stored before the base class handles the registration, and the lock is released
    // before that call. A second registration of the same kind overwrites the first.
    bool registerForNotification(int c, Notification n, const RegInfo& info) override {
        {
            std::lock_guard<std::mutex> g(filteredDoubleRecord().lock);
            filteredDoubleRecord().infos[n] = info;
        }
        return RecordingProvider::registerForNotification(c, n, info);
    }
};

class FilteredDoubleAdapter : public QJLocationProviderAdapter {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("FilteredDoubleSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    ~FilteredDoubleAdapter() override {
        // The adapter's reference moves into an empty block, so it is dropped on the silo rather
        // than on the destroying thread. The test skips an adapter whose service never began.
        if (provider)
            getSilo()->async([p = std::move(provider)] {});
    }
    void beginService() override {
        provider = std::make_shared<FilteredDouble>("filtered double", universe());
        // The notifier is handed over as a raw pointer; the provider member is what keeps it
        // alive.
        setAdaptedNotifier(provider.get());
    }
    void endService() override { provider->shutdown(); }
    void publish(QJLocationProvider_Type::Notification n,
                 const QJLocationProvider_Type::NotificationData& data) {
        // Capturing by reference works because sync returns only after the block has run.
        getSilo()->sync([&] { provider->publish(n, data); });
    }
    std::shared_ptr<FilteredDouble> provider;
};

// Serves the double under "QJFilteredLocationController" for the vendor's clients, with fresh records.
inline void useFilteredDouble(QJServiceVendor& vendor,
                              QJServiceVendor::ReplacementMap more = QJServiceVendor::ReplacementMap{}) {
    // This name is the replacement name below plus "Adapter"; change the two together.
    QJRegisterServiceClass<FilteredDoubleAdapter>("QJFilteredLocationControllerMockAdapter");
    // Overwrites an entry the caller passed for this key, while its other replacements are kept.
    more["QJFilteredLocationController"] = "QJFilteredLocationControllerMock";
    vendor.setServiceReplacementMap(more, QJServiceVendor::kMissBehaviorSameName);
    // The result is dropped on purpose: taking the log discards entries left by an earlier test.
    pvtest::RecordingProviderLog<kFilteredDoubleTag>::take();
    std::lock_guard<std::mutex> g(filteredDoubleRecord().lock);
    filteredDoubleRecord().infos.clear();
}

inline std::vector<std::string> filteredDoubleRegistrations() {
    return pvtest::RecordingProviderLog<kFilteredDoubleTag>::take();
}

inline QJLocationProvider_Type::RegInfo filteredDoubleRegistration(int n) {
    std::lock_guard<std::mutex> g(filteredDoubleRecord().lock);
    // For a kind with no stored info, the lookup inserts a default entry and returns a copy of it.
    return filteredDoubleRecord().infos[n];
}

// The integer under key of a client message's payload; -999 when there is none.
inline int64_t intOf(const PVDictionaryRef& d, const char* key) {
    auto n = d ? d->valueForKeyAs<PVNumber>(key) : nullptr;
    int64_t v = -999;
    if (n)
        n->getSInt64(v);
    return v;
}

inline void publishFromFilteredDouble(QJServiceVendor& vendor, QJLocationProvider_Type::Notification n,
                                      const QJLocationProvider_Type::NotificationData& data) {
    // The cast is unchecked, so useFilteredDouble must have been applied to this vendor first; the
    // assertion below catches only null, and its failure leaves this helper but not the calling
    // test.
    auto adapter = std::static_pointer_cast<FilteredDoubleAdapter>(
        vendor.getServiceWithName("QJFilteredLocationController"));
    ASSERT_NE(adapter, nullptr);
    adapter->publish(n, data);
    pvtest::drain();
}

// The auto-pause provider, served in place of "QJAutopauseProvider" (registered as its adapter class);
// publishes the pause states on demand.
class AutopauseDouble : public QJAutopauseProvider_Type::Notifier {
public:
    using QJAutopauseProvider_Type::Notifier::QJNotifier;
    std::string notificationName(int32_t n) override { return std::to_string(n); }
    bool registerForNotificationInternal(int32_t) override { return true; }
    bool unregisterForNotificationInternal(int32_t) override { return true; }
    void publish(const QJAutopauseProvider_Type::NotificationData& data) {
        MutexLock l(mutex());
        // Publishes as kind 0, the same kind that clients() counts, so a client registered for
        // another kind is not in that count.
        notifyClientsWithData(0, data, false);
    }
    size_t clients() {
        size_t n = 0;
        // The registrations are copied on the silo, and the wait ensures n is set before it is
        // returned.
        universe()->silo()->sync([&] { n = copyRegistrationsFor(0).size(); });
        return n;
    }
};
class AutopauseDoubleAdapter : public QJNotifierServiceAdapter {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("AutopauseDoubleSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    ~AutopauseDoubleAdapter() override {
        if (provider)
            getSilo()->async([p = std::move(provider)] {});
    }
    void beginService() override {
        provider = std::make_shared<AutopauseDouble>("autopause double", universe());
        setAdaptedNotifier(provider.get());
    }
    void endService() override { provider->shutdown(); }
    std::shared_ptr<AutopauseDouble> provider;
};

} // namespace qjtest
