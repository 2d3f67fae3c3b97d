#pragma once
// A registered location-client session of the test process, for the tests of the session's feature
// handlers and subscriptions: the client-manager double listening on a service of the test's own, the
// entitlements granted to the test process, the client end, and a context given to the session.
#include "Daemon/Core/ClientManagement/QJClientManagerAuthorizationContext.h"
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientSessionTestSupport.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qjtest {

inline QJClientManagerAuthorizationContextRef contextWithMask(uint32_t mask, int32_t result = 1) {
    return QJClientManagerAuthorizationContext::initWithInUseLevel(0, result, mask);
}

class SessionFeatureTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::unique_ptr<ClientManagerDouble> manager;
    std::unique_ptr<TestClient> client;

    // The service of the test's double; each test program names its own.
    virtual const char* serviceName() const = 0;

    void SetUp() override {
        chmod(root.path().c_str(), 0755);
        manager = std::make_unique<ClientManagerDouble>(serviceName());
    }
    void TearDown() override {
        client.reset();
        manager.reset();
        pvsim::AppState::reset();
    }
    // Connects and, unless told otherwise, registers; the entitlements are granted first.
    void connect(const std::vector<std::string>& entitlements, bool registered = true) {
        grantEntitlements(root, entitlements);
        client = std::make_unique<TestClient>(serviceName());
        client->send("kQJConnectionMessageWatchdog");
        if (registered)
            client->send("LocationManager/kQJConnectionMessageRegistration");
    }
    template <class F> void onSession(F&& f) {
        manager->onSilo([&] {
            QJDaemonClient* session = manager->onlySession();
            ASSERT_NE(session, nullptr);
            f(*session);
        });
    }
    void setContext(uint32_t mask, int32_t result = 1) {
        onSession([&](QJDaemonClient& s) { s.setAuthorizationContext(contextWithMask(mask, result)); });
        pvtest::drain();
    }
    void subscribe(const std::string& name, bool on, PVDictionary::Map extra = {}) {
        extra.emplace("kQJConnectionMessageSubscribeKey", PVBoolean::create(on));
        client->send(name, std::move(extra));
    }
    // The received messages of that name, in order.
    std::vector<QJConnectionMessageRef> receivedNamed(const std::string& name) const {
        std::vector<QJConnectionMessageRef> out;
        for (const auto& m : client->messages)
            if (m->name() == name)
                out.push_back(m);
        return out;
    }
};

inline PVDictionaryRef payloadOf(const QJConnectionMessageRef& message,
                                 const QJConnectionMessageClassSet& extra = {}) {
    return PVCast<PVDictionary>(message->getObjectOfAdditionalClasses(extra));
}

} // namespace qjtest
