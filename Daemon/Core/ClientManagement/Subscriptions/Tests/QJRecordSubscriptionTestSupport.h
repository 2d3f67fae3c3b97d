#pragma once
// Shared by the tests of the record subscriptions (ski and swim data): a notifier double of a record
// service that counts its clients and publishes records, a session marked registered, and a fixture that
// runs sessions over real sockets with the motion subscriptions entered, on hardware of the test's choice.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJMotionTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qjtest {

// The working notifier of a record service double: nothing behind it, its clients counted.
template <class Type> class RecordNotifier : public Type::Notifier {
public:
    RecordNotifier(std::string name, std::shared_ptr<QJIntersiloUniverse> universe)
        : Type::Notifier(std::move(name), std::move(universe)) {}
    std::string notificationName(int32_t n) override { return std::to_string(n); }
    bool registerForNotificationInternal(int32_t) override { return true; }
    bool unregisterForNotificationInternal(int32_t) override { return true; }
    size_t clients(int32_t n) { return this->copyRegistrationsFor(n).size(); }
};

// The service object of a record notifier double (Derived serves Protocol's own calls, and keeps the
// statics apart per double); supported while present is set. Its notifier is made at the service's start
// under Type::kServiceName.
template <class Derived, class Type, class Protocol, class ClientProtocol>
class RecordNotifierDouble : public QJNotifierServiceAdapter, public virtual Protocol {
public:
    RecordNotifierDouble()
        : QJNotifierServiceAdapter(&Protocol::protocolDescriptor(), &ClientProtocol::protocolDescriptor()) {}
    static inline std::atomic<bool> present{false};
    static inline std::weak_ptr<RecordNotifier<Type>> latest;
    static bool isSupported() { return present.load(); }
    static QJSiloRef getSilo() {
        static QJSiloRef silo =
            QJDispatchSilo::create((std::string(Type::kServiceName) + "DoubleSilo").c_str());
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }

    void beginService() override {
        fNotifier = std::make_shared<RecordNotifier<Type>>(Type::kServiceName, this->universe());
        this->setAdaptedNotifier(fNotifier.get());
        latest = fNotifier;
    }
    void endService() override {
        if (fNotifier)
            fNotifier->shutdown();
        getSilo()->async([notifier = std::move(fNotifier)] {});
    }

    // Publishes data as notification n to the registered clients and waits until it is delivered.
    static void publish(int32_t n, const typename Type::NotificationData& data) {
        getSilo()->sync([&] {
            if (auto notifier = latest.lock()) {
                MutexLock lock(notifier->mutex());
                notifier->notifyClientsWithData(n, data, false);
            }
        });
        pvtest::drain();
    }
    static size_t clients(int32_t n) {
        size_t count = 0;
        getSilo()->sync([&] {
            if (auto notifier = latest.lock())
                count = notifier->clients(n);
        });
        return count;
    }

private:
    std::shared_ptr<RecordNotifier<Type>> fNotifier;
};

class RegisteredSession : public QJDaemonClient {
public:
    using QJDaemonClient::QJDaemonClient;
    void markRegistered() { setRegistrationReceived(true); }
};

// Hardware whose motion capabilities have (or lack) the bit; 0 when there is none.
inline QJPlatformInfo::Hardware hardwareWithCapability(unsigned bit, bool has) {
    for (QJPlatformInfo::Hardware h = 1; h < 128; ++h)
        if (QJPlatformInfo::motionCapsForHardware(h).bit(bit) == has)
            return h;
    return 0;
}

inline PVDictionary::Map subscribePayload(bool on) {
    return {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(on)}};
}

// A query's payload: the record under key (none without a record).
inline PVDictionary::Map queryPayload(const char* key, PVTypeRef record) {
    PVDictionary::Map m;
    if (record)
        m.emplace(key, std::move(record));
    return m;
}

// Sessions of a client manager double serving `service`, every one registered.
class RecordSubscriptionTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::unique_ptr<ClientManagerDouble> manager;

    void startSessions(const char* service, QJPlatformInfo::Hardware hardware) {
        chmod(root.path().c_str(), 0755);
        QJMotionSubscriptionsRegister();
        QJPlatformInfo::resetCachesForTesting(hardware);
        manager = std::make_unique<ClientManagerDouble>(service);
        manager->makeSession = [](QJConnectionPtr& connection, ClientManagerDouble* m) {
            auto session = std::make_unique<RegisteredSession>(connection, m, m->mutex(), m->universe());
            session->markRegistered();
            return std::unique_ptr<QJDaemonClient>(std::move(session));
        };
    }
    void TearDown() override {
        manager.reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    // The payloads of the client's messages of that name, decoded allowing the record class.
    static std::vector<PVDictionaryRef> receivedUnder(TestClient& client, const std::string& name,
                                                      const char* recordClass) {
        std::vector<PVDictionaryRef> out;
        client.queue->sync([&] {
            for (const auto& m : client.messages)
                if (m->name() == name)
                    out.push_back(PVCast<PVDictionary>(m->getObjectOfAdditionalClasses({recordClass})));
        });
        return out;
    }
    // The records of Record in the payload's array under key.
    template <class Record>
    static std::vector<Record> recordsOf(const PVDictionaryRef& payload, const char* key) {
        std::vector<Record> out;
        auto array = payload ? payload->valueForKeyAs<PVArray>(key) : nullptr;
        if (array)
            for (const PVTypeRef& v : array->values())
                if (auto d = Record::fromArchiveObject(v))
                    out.push_back(*d);
        return out;
    }
};

} // namespace qjtest
