#pragma once
// What the stand-in notifier services share. QJStandInNotifier: the notifier of Type::kServiceName with
// the notifications it knows by name; registering for another is refused with an error line.
// QJStandInNotifierAdapter: its service object, which makes the notifier on the service's first start,
// shuts it down when the service is retired and releases it on the service's silo (Names::kSiloName),
// where the notifier's mutex is bound.
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Logs "<service>: invalid notification <n>" (error).
void QJStandInLogInvalidNotification(const char* service, int notification);

template <class Type> class QJStandInNotifier : public Type::Notifier {
public:
    using Notification = typename Type::Notification;

    QJStandInNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                      std::initializer_list<std::pair<Notification, const char*>> names)
        : Type::Notifier(Type::kServiceName, universe), fNames(names) {}
    ~QJStandInNotifier() override { this->shutdown(); }

    std::string notificationName(Notification n) override {
        for (const auto& [known, name] : fNames)
            if (known == n)
                return name;
        return std::to_string(int(n));
    }
    bool registerForNotificationInternal(Notification n) override { return known(n); }
    bool unregisterForNotificationInternal(Notification n) override { return known(n); }

private:
    bool known(Notification n) const {
        for (const auto& entry : fNames)
            if (entry.first == n)
                return true;
        QJStandInLogInvalidNotification(Type::kServiceName, int(n));
        return false;
    }
    std::vector<std::pair<Notification, const char*>> fNames;
};

template <class Notifier, class Names> class QJStandInNotifierAdapter : public QJNotifierServiceAdapter {
public:
    using QJNotifierServiceAdapter::QJNotifierServiceAdapter;
    ~QJStandInNotifierAdapter() override {
        if (fNotifier)
            getSilo()->async([notifier = std::move(fNotifier)] {});
    }

    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create(Names::kSiloName);
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }

    void beginService() override {
        if (!fNotifier)
            fNotifier = std::make_shared<Notifier>(universe());
        setAdaptedNotifier(fNotifier.get());
        PV_ASSERT(nullptr != notifier());
    }
    void endService() override {
        if (fNotifier)
            fNotifier->shutdown();
    }
    Notifier* adaptee() const { return fNotifier.get(); }

private:
    std::shared_ptr<Notifier> fNotifier;
};
