#pragma once
// Test support: a location provider service that lists the kinds registered with it (first "+n", last
// "-n"), and apart from them every registration call ("rn") and update of one ("un") that reached it,
// and publishes on demand, for the tests of its clients. Tag tells apart several in one test
// program; Names gives the silo's name. Kinds 1 and 2 are kinds of their own and every client of a kind
// hears what is published under it.
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <mutex>
#include <string>
#include <vector>

namespace pvtest {

template <int Tag> struct RecordingProviderLog {
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    // The first and last registrations of kinds ("+n", "-n"), and every registration and update call.
    static std::vector<std::string>& events() {
        static std::vector<std::string> e;
        return e;
    }
    static std::vector<std::string>& callList() {
        static std::vector<std::string> c;
        return c;
    }
    static std::vector<std::string> take() { return takeAll(events()); }
    static std::vector<std::string> takeCalls() { return takeAll(callList()); }
    static void add(std::string event) { append(events(), std::move(event)); }
    static void call(std::string what) { append(callList(), std::move(what)); }

private:
    static std::vector<std::string> takeAll(std::vector<std::string>& list) {
        std::lock_guard<std::mutex> g(lock());
        auto out = std::move(list);
        list.clear();
        return out;
    }
    static void append(std::vector<std::string>& list, std::string entry) {
        std::lock_guard<std::mutex> g(lock());
        list.push_back(std::move(entry));
    }
};

template <int Tag> class RecordingProvider : public QJLocationProvider {
public:
    using Notification = QJLocationProvider_Type::Notification;
    using NotificationData = QJLocationProvider_Type::NotificationData;
    using RegInfo = QJLocationProvider_Type::RegInfo;
    using QJLocationProvider::QJLocationProvider;

    bool registerForNotification(int c, Notification n, const RegInfo& info) override {
        RecordingProviderLog<Tag>::call("r" + std::to_string(n));
        return QJLocationProvider_Type::Notifier::registerForNotification(c, n, info);
    }
    bool updateRegistrationInfoForClient(int c, Notification n, const RegInfo& info) override {
        RecordingProviderLog<Tag>::call("u" + std::to_string(n));
        return QJLocationProvider::updateRegistrationInfoForClient(c, n, info);
    }
    bool registerForNotification(int c, Notification n) override {
        return registerForNotification(c, n, QJLocationProvider_Type::defaultRegInfo());
    }
    bool unregisterForNotification(int c, Notification n) override {
        return QJLocationProvider_Type::Notifier::unregisterForNotification(c, n);
    }
    bool registerForNotificationInternal(Notification n) override {
        RecordingProviderLog<Tag>::add("+" + std::to_string(n));
        return true;
    }
    bool unregisterForNotificationInternal(Notification n) override {
        RecordingProviderLog<Tag>::add("-" + std::to_string(n));
        return true;
    }
    bool shouldNotifyClient(int, Notification, const NotificationData&, char&, RegInfo&) override {
        return true;
    }
    void publish(Notification n, const NotificationData& data) {
        MutexLock l(mutex());
        QJLocationProvider_Type::Notifier::notifyClientsWithData(n, data, false);
    }
};

template <int Tag> class RecordingProviderAdapter : public QJLocationProviderAdapter {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("RecordingProviderSilo" + std::to_string(Tag));
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    ~RecordingProviderAdapter() override {
        if (provider)
            getSilo()->async([p = std::move(provider)] {});
    }
    void beginService() override {
        if (!provider)
            provider =
                std::make_shared<RecordingProvider<Tag>>("recording" + std::to_string(Tag), universe());
        setAdaptedNotifier(provider.get());
    }
    void endService() override { provider->shutdown(); }
    // Publishes on the provider's silo.
    void publish(QJLocationProvider_Type::Notification n,
                 const QJLocationProvider_Type::NotificationData& data) {
        getSilo()->sync([&] { provider->publish(n, data); });
    }
    std::shared_ptr<RecordingProvider<Tag>> provider;
};

} // namespace pvtest
