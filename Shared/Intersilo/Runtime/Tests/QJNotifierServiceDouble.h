#pragma once
// A notifier service reached by its service's name, publishing as the real one does, for tests whose real
// service needs more than the test has (the simulated coprocessor, the device's preferences). Type is the
// service's _Type namespace-struct; SiloName names the double's own silo. A test derives from it to give the
// registration name (kName) and registers the derived class.
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>
#include <string>
#include <utility>

template <class Type, const char* SiloName>
class QJNotifierServiceDouble : public QJNotifierServiceAdapter {
public:
    class Notifier final : public Type::Notifier {
    public:
        using Type::Notifier::Notifier;
        using Notification = typename Type::Notification;
        std::string notificationName(Notification n) override { return std::to_string(int(n)); }
        // Read on the double's silo: how many registrations are held.
        bool registerForNotificationInternal(Notification) override {
            ++registered;
            return true;
        }
        bool unregisterForNotificationInternal(Notification) override {
            --registered;
            return true;
        }
        int registered = 0;
    };
    static bool isSupported() { return true; }
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create(SiloName);
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {
        fNotifier = std::make_shared<Notifier>(std::string(Type::kServiceName), universe());
        setAdaptedNotifier(fNotifier.get());
        sInstance = fNotifier;
    }
    void endService() override {
        fNotifier->shutdown();
        universe()->silo()->async([notifier = std::move(fNotifier)] {});
    }
    static inline std::weak_ptr<Notifier> sInstance;

private:
    std::shared_ptr<Notifier> fNotifier;
};
