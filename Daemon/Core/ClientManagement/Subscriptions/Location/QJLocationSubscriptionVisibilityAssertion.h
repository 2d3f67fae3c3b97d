#pragma once
// The visibility assertion of a location client in the background. The protocol has two implementations:
// the super-sticky one, which keeps an app session of the watch shell open for the client's bundle while it
// is held (the one the subscription makes), and the status-bar one, which holds the home-screen shell's
// status-bar override for the client process and records a visibility metric. Both report their state
// changes as the power-log event "StatusBarOverride" {"Status", "Pid"}. Each must be invalidated before it
// is destroyed. Made and used on the session's silo; the shells' completions run on a queue of their own
// and touch only the object's own fields.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class PVAppSession;
class PVStatusBarOverrideAssertion;

class QJLocationSubscriptionVisibilityAssertion {
public:
    virtual ~QJLocationSubscriptionVisibilityAssertion() = default;
    virtual void invalidate(int reason) = 0;
    virtual void setDesiredEnablementState(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    virtual void setBackgrounded(bool backgrounded) = 0;
    virtual void checkAssertion() = 0;
};

class QJLocationSubscriptionSuperStickyAssertion final : public QJLocationSubscriptionVisibilityAssertion {
public:
    // Null (with a fault line) when the object cannot be made; an empty bundle identifier is a broken
    // invariant.
    static std::shared_ptr<QJLocationSubscriptionSuperStickyAssertion>
    initWithBundleId(const std::string& bundleId, int32_t pid);
    QJLocationSubscriptionSuperStickyAssertion(const std::string& bundleId, int32_t pid);
    ~QJLocationSubscriptionSuperStickyAssertion() override;

    void invalidate(int reason) override;
    void setDesiredEnablementState(bool) override {}
    bool isEnabled() const override { return !fBundleId.empty(); }
    void setBackgrounded(bool) override {}
    void checkAssertion() override {}

    const std::string& bundleId() const { return fBundleId; }
    int32_t pid() const { return fPid; }
    const std::shared_ptr<PVAppSession>& session() const { return fSession; }

private:
    std::string fBundleId;
    std::shared_ptr<PVAppSession> fSession;
    int32_t fPid;
};

class QJLocationSubscriptionStatusBarAssertion final : public QJLocationSubscriptionVisibilityAssertion {
public:
    QJLocationSubscriptionStatusBarAssertion(int32_t pid, const std::string& name, PVDispatchQueueRef queue,
                                             bool backgrounded, int32_t registration);
    ~QJLocationSubscriptionStatusBarAssertion() override;

    void invalidate(int reason) override;
    void setDesiredEnablementState(bool enabled) override;
    bool isEnabled() const override { return fAssertion != nullptr; }
    void setBackgrounded(bool backgrounded) override;
    void checkAssertion() override;
    // Submits the open metric interval with the reason; a closed one is a broken invariant.
    void submit(int reason);

    bool metricValid() const { return false; }
    bool metricIntervalOpen() const { return fTimeStarted != 0; }
    bool everBackgrounded() const { return fEverBackgrounded; }
    // The last record submitted (tests).
    const QJDaemonStats_Type::LocationVisibilityAssertion& lastSubmitted() const { return fLastSubmitted; }

private:
    std::shared_ptr<PVStatusBarOverrideAssertion> fAssertion;
    int32_t fPid;
    std::string fName;
    PVDispatchQueueRef fQueue;
    uint64_t fTimeStarted;
    bool fStartedInBackground;
    bool fEverBackgrounded;
    bool fBackgrounded;
    int32_t fRegistration;
    QJDaemonStats_Type::LocationVisibilityAssertion fLastSubmitted;
};
