#pragma once
// Service doubles for the session tests: a notifier that publishes what the test hands it, and a
// notifier service on a silo of its own whose running notifier the test reaches through onNotifier.
// Register a double with QJRegisterServiceClass<Double>("<ServiceName>") before the first session.
#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace qjtest {

template <class Kinds, class Data, class Info = char>
class PublishingNotifier : public QJNotifier<Kinds, Data, char, Info> {
public:
    using Base = QJNotifier<Kinds, Data, char, Info>;
    PublishingNotifier(std::string name, std::shared_ptr<QJIntersiloUniverse> universe)
        : Base(std::move(name), std::move(universe)) {}
    std::string notificationName(Kinds n) override { return std::to_string(static_cast<int>(n)); }
    bool registerForNotificationInternal(Kinds) override { return true; }
    bool unregisterForNotificationInternal(Kinds) override { return true; }
    void publish(Kinds n, const Data& data) {
        MutexLock lock(this->mutex());
        this->notifyClientsWithData(n, data, false);
    }
    std::vector<Info> registrationsOf(Kinds n) {
        std::vector<Info> out;
        for (const auto& [client, info] : this->copyRegistrationsFor(n))
            out.push_back(info);
        return out;
    }
};

// The class-level silo of a double (one per double class).
template <class Self> struct OwnSilo {
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create(std::string(typeid(Self).name()) + "Silo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
};

template <class Notifier, class Protocol, class Self>
class NotifierDouble : public QJNotifierServiceAdapter, public virtual Protocol, public OwnSilo<Self> {
public:
    using OwnSilo<Self>::getSilo;
    using OwnSilo<Self>::performSyncOnSilo;
    NotifierDouble()
        : QJNotifierServiceAdapter(&Protocol::protocolDescriptor(),
                                   &QJNotifierServiceClientProtocol::protocolDescriptor()) {}
    void beginService() override {
        fNotifier = std::make_shared<Notifier>("double", this->universe());
        setAdaptedNotifier(fNotifier.get());
        latest = fNotifier;
    }
    void endService() override { fNotifier->shutdown(); }
    ~NotifierDouble() override {
        if (fNotifier)
            getSilo()->async([notifier = std::move(fNotifier)] {});
    }
    // Runs f with the running notifier on its silo, then drains.
    template <class F> static void onNotifier(F&& f) {
        getSilo()->sync([&] {
            auto notifier = latest.lock();
            ASSERT_NE(notifier, nullptr);
            f(*notifier);
        });
        pvtest::drain();
    }
    static inline std::weak_ptr<Notifier> latest;

private:
    std::shared_ptr<Notifier> fNotifier;
};

} // namespace qjtest
