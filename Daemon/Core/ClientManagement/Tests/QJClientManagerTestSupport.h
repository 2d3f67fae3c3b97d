/*
 * Runs a real client manager on its own silo and replaces its collaborators with recorders. The
 * static factories set in SetUp capture the fixture, so whatever the manager builds between
 * start() and stop() is owned by the manager and also reachable here through borrowed raw
 * pointers. A test seeds the clients file first, then calls start(), goes through onSilo() for
 * calls into the manager, and drains before it looks at results delivered asynchronously. TearDown
 * undoes this in reverse: manager first, then factories, then services.
 */
#pragma once
// The client manager under test: a fresh QJClientManager on a silo of its own, in a temporary root, on the
// virtual clock, with a recording authorization publisher and location clients that are test doubles
// (FakeLocationClient) made by the manager's factory for every connection.
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/ClientManagement/QJDaemonGenericClient.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qjtest {

using Name = QJClientManager_Type::Name;
using Context = QJClientManagerAuthorizationContextRef;

// Mirrors what has been published: contexts is the current set by client key, while cleared and
// setAllCount are a history that keeps growing.
class RecordingPublisher final : public QJClientManagerAuthorizationPublisher {
public:
    // A full publication replaces the map instead of merging, so a client missing from the new set
    // disappears. A null map counts as an empty one.
    void setAllClients(const QJClientAuthorizationContextMapRef& all) override {
        contexts = all ? *all : QJClientAuthorizationContextMap{};
        ++setAllCount;
    }
    void setClient(const std::string& key, const Context& context) override { contexts[key] = context; }
    // The key is logged even if no context was held for it, so cleared shows the requests made,
    // not the entries removed.
    void clearAuthorizationOfClient(const std::string& key) override {
        contexts.erase(key);
        cleared.push_back(key);
    }
    void clearAuthorizationOfClients() override { contexts.clear(); }

    std::map<std::string, Context> contexts;
    std::vector<std::string> cleared;
    int setAllCount = 0;
};

// A location client: holds its connection (started), answers with the name and entitlements it was given.
class FakeLocationClient final : public QJClientManagerLocationClient {
public:
    // A null connection is accepted, which lets tests build a client on the stack just to pass an
    // identity and entitlements to the manager.
    FakeLocationClient(QJConnectionPtr connection, Name name, pid_t pid)
        : fConnection(std::move(connection)), name(std::move(name)), pid(pid) {
        if (fConnection)
            fConnection->start();
    }
    // Counts for the whole process and is not reset between tests, so compare differences, not
    // absolute values.
    ~FakeLocationClient() override { ++destroyed(); }

    const Name& getClientName() const override { return name; }
    pid_t getPid() const override { return pid; }
    bool isEntitled(const std::string& entitlement) override { return entitlements.count(entitlement) != 0; }
    void setAuthorizationContext(const Context& context) override { contexts.push_back(context); }
    void setBackgroundIndicatorEnabled(bool enabled) override { backgroundIndicator = enabled; }
    void handleMessage(const std::shared_ptr<QJConnectionMessage>& message) override {
        messages.push_back(message ? message->name() : "");
    }
    // Reads and clears the mark: the first call answers true, later ones false until a test sets
    // watchdog again.
    bool checkWatchdog() override {
        const bool mark = watchdog;
        watchdog = false;
        return mark;
    }
    static int& destroyed() {
        static int count = 0;
        return count;
    }

    QJConnectionPtr fConnection;
    Name name;
    pid_t pid;
    std::set<std::string> entitlements;
    std::vector<Context> contexts;
    std::vector<std::string> messages;
    bool backgroundIndicator = true;
    bool watchdog = true;
};

// A generic client that only records its messages.
class FakeGenericClient final : public QJDaemonGenericClient {
public:
    FakeGenericClient(std::string kind, QJConnectionPtr connection,
                      std::shared_ptr<QJIntersiloUniverse> universe)
        : QJDaemonGenericClient(std::move(connection), std::move(universe)), kind(std::move(kind)) {}
    void handleMessage(const std::shared_ptr<QJConnectionMessage>& message) override {
        messages.push_back(message ? message->name() : "");
    }
    std::string kind;
    std::vector<std::string> messages;
};

// The same helper for code outside the fixture; inside ClientManagerFixture and its subclasses the
// static member of the same name hides it.
inline void setLocationServices(bool enabled) {
    PVPreferences::setValue("LocationServicesEnabledIn8.0", PVBoolean::create(enabled),
                            "com.veltrix.vantaged", "mobile");
    PVPreferences::synchronize("com.veltrix.vantaged", "mobile");
}

class ClientManagerFixture : public ::testing::Test {
protected:
    // The preference and the factories are put in place before a manager exists, because start()
    // constructs one that may use them at once.
    void SetUp() override {
        setLocationServices(true);
        QJClientManager::setAuthorizationPublisherFactory([this](QJClientManager&) {
            auto publisher = std::make_unique<RecordingPublisher>();
            // Borrowed: the returned unique_ptr hands ownership to the manager, so fPublisher is
            // good only while that manager lives.
            fPublisher = publisher.get();
            return publisher;
        });
        // Takes over the connection and gives out pids in sequence: 1000 for the first client,
        // 1001 for the next. Name and entitlements are copied at this moment, so set nextName and
        // nextEntitlements before connecting.
        QJClientManager::setLocationClientFactory([this](QJConnectionPtr& connection, QJClientManager&) {
            Name name = nextName;
            auto client = std::make_unique<FakeLocationClient>(std::move(connection), name, nextPid++);
            client->entitlements = nextEntitlements;
            fLastClient = client.get();
            return client;
        });
        QJClientManager::setGenericClientFactory(
            [this](const std::string& kind, QJConnectionPtr& connection,
                   const std::shared_ptr<QJIntersiloUniverse>& universe) {
                auto client = std::make_unique<FakeGenericClient>(kind, std::move(connection), universe);
                fLastGeneric = client.get();
                return client;
            });
    }
    // The manager goes first, while its factories and services still exist. The factories must
    // then be cleared because they are static and hold this fixture's address.
    void TearDown() override {
        stop();
        QJClientManager::setAuthorizationPublisherFactory(nullptr);
        QJClientManager::setLocationClientFactory(nullptr);
        QJClientManager::setGenericClientFactory(nullptr);
        fVendor->retireAllServices();
        pvtest::drain();
    }

    static void setLocationServices(bool enabled) {
        PVPreferences::setValue("LocationServicesEnabledIn8.0", PVBoolean::create(enabled),
                                "com.veltrix.vantaged", "mobile");
        PVPreferences::synchronize("com.veltrix.vantaged", "mobile");
    }
    static std::string clientsPath() {
        return QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + "clients.plist";
    }
    // Writes the clients file before the manager is made.
    void seedClients(const std::string& dictionaryXML) {
        // Makes the parent directory from everything before the last slash, since the fresh
        // temporary root need not contain it.
        const std::string path = clientsPath();
        PVRoot::makeDirectories(path.substr(0, path.rfind('/')), 0755);
        FILE* file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // The text is inserted unescaped, so a test can pass a broken fragment on purpose to get
        // an unreadable file.
        fprintf(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">%s</plist>\n",
                dictionaryXML.c_str());
        fclose(file);
    }

    // The manager made here tells no status-bar icon manager unless the test asks for one (registering
    // its class first); the real one's own client of "QJClientManager" would start a second client manager
    // through the vendor, so with it that name is refused instead.
    void withStatusBarIconManager() { fWithStatusBarIconManager = true; }
    void start() {
        fVendor->retireServiceWithName(fWithStatusBarIconManager ? "QJClientManager"
                                                                 : "QJStatusBarIconManager");
        // Constructed on the silo it will run on. The sync means fManager is set on return, and
        // the drain lets work the constructor queued finish before the test goes on.
        fSilo->sync([this] { fManager = std::make_unique<QJClientManager>(fUniverse); });
        pvtest::drain();
    }
    // Does nothing without a manager, so a test may stop early and TearDown can still call it.
    // Shutdown and destruction share one silo block, so no other silo work runs between them.
    void stop() {
        if (!fManager)
            return;
        fSilo->sync([this] {
            fManager->shutdown();
            fManager.reset();
        });
        pvtest::drain();
    }
    // Runs f on the silo and waits. A non-void result travels through a local, so its type must be
    // default-constructible and assignable.
    template <class F> auto onSilo(F&& f) {
        if constexpr (std::is_void_v<decltype(f())>) {
            fSilo->sync([&] { f(); });
        } else {
            decltype(f()) result{};
            fSilo->sync([&] { result = f(); });
            return result;
        }
    }
    // Valid only between start() and stop(); there is no null check.
    QJClientManager& manager() { return *fManager; }
    bool record(const std::string& key, QJNameValuePair& out) {
        return onSilo([&] { return fManager->getClientRecord(key, out); });
    }
    // A number of a client's record, -1 when the record or the field is absent.
    double recordValue(const std::string& key, const char* field) {
        // The -1 survives both a missing record and a missing field, as get() is expected to leave
        // it untouched.
        QJNameValuePair out;
        double value = -1;
        if (record(key, out))
            out.get(field, value);
        return value;
    }
    bool recordHas(const std::string& key, const char* field) {
        QJNameValuePair out;
        return record(key, out) && out.contains(field);
    }

    // Declaration order matters: the root is made first and destroyed last, and fSilo and fVendor
    // must precede fUniverse, whose initializer uses them.
    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{pvtest::LogFilter{}, kPVLogTypeDebug};
    QJSiloRef fSilo = QJDispatchSilo::create("QJClientManagerTestSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::unique_ptr<QJClientManager> fManager;
    bool fWithStatusBarIconManager = false;
    RecordingPublisher* fPublisher = nullptr;
    FakeLocationClient* fLastClient = nullptr;
    FakeGenericClient* fLastGeneric = nullptr;
    Name nextName = Name::fromBundleIdentifier("com.example.app");
    std::set<std::string> nextEntitlements;
    pid_t nextPid = 1000;
};

} // namespace qjtest
