/*
 * Answers the calls of the session interface with fixed values, so a subscription under test can
 * run with no client behind it. The double holds no state of its own, and an override in a derived
 * class replaces one answer without touching the others, except that the once-form of sending
 * passes through sendMessage.
 */
#pragma once
// A subscription's session for tests that need none of it: every request is allowed and does nothing,
// the client is entitled and authorized. Derive and override what a test watches.
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"

namespace qjtest {

class SubscriptionDelegateDouble : public QJTransientSubscriptionBase::Delegate {
public:
    void sendMessage(const std::shared_ptr<QJConnectionMessage>&, bool) override {}
    void sendMessageOnce(const std::shared_ptr<QJConnectionMessage>& m, const std::string&, bool l) override {
        // Forwarded so that a derived sendMessage sees both kinds of message; the string argument
        // is dropped.
        sendMessage(m, l);
    }
    bool modifySubscription(const char*, bool) override { return true; }
    bool isEntitled(const std::string&) override { return true; }
    bool isSubscribed(const std::string&) override { return true; }
    void fetchLocationSystemStateWithReply(
        std::function<void(const QJDaemonStats_Type::LocationSystemState&)> reply) override {
        // The reply runs before this call returns, with a default-built state.
        reply(QJDaemonStats_Type::LocationSystemState());
    }
    int davezadaZataToNvp(const QJLocationProvider_Type::NotificationData&, QJNameValuePair&) override {
        return 0;
    }
    void markClientServiceUsed(int32_t) override {}
    void ensureTechnologyEnabled(int32_t) override {}
    bool mayTakeProcessAssertion() override { return true; }
    int32_t refreshClientState() override { return 0; }
    void noteAuthorizationUse(const QJClientManager_Type::Name&, uint32_t,
                              const QJClientManagerAuthorizationContextRef&) override {}
    std::unique_ptr<QJInUseAssertionLogic::Assertion>
    takeInUseAssertion(std::string, std::string, QJClientManager_Type::ClientInUseLevel) override {
        // The caller gets an empty pointer and so holds no assertion.
        return nullptr;
    }
    bool isConnectedToCompanion() override { return false; }
    bool isAuthorizedForMotionActivity() override { return true; }
};

} // namespace qjtest
