#pragma once
// QJSuplHelper: the SUPL (user-plane) side of network-initiated positioning for QJGpsControllerMerlin. It
// sets up the baseband's SUPL configuration through the QMI position service manager once per baseband
// life, relays the controller's answer to each SUPL request (turning an allow into a deny while disabled
// or already in a session), and follows an accepted session (communication events, fixes, statuses, the
// SUPL END) with a 60 s wait timer and counters until it ends; then its event-2 callback tells the
// controller why. Its own small state machine: a handler per state, exit then enter on every change.
// Runs on the owner's silo only; the timer fires there.
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerMerlin.h"
#include "Daemon/Positioning/GPS/Utilities/QJGpsApnUtilities.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QJPowerAssertion;
class QJServiceVendor;
class QJSilo;
class QJTimer;
class QJQmiPdsManagerProtocol;

class QJSuplHelper : public QJGpsControllerMerlin::SuplHelper {
public:
    enum SuplState : int32_t {
        kStateNotInitialized = -1,
        kStateIdle = 0,
        kStateSessionInProgress = 1,
        kStateDisabled = 2,
    };
    enum SuplEvent : int32_t {
        kEventNotInitialized = -1,
        kEventEnter = 0,
        kEventExit = 1,
        kEventTlvReceived = 2,
        kEventEmergencyCall = 3,
        kEventWaitTimer = 4,
        kEventPeriodicSessionProgress = 5,
        kEventBasebandReset = 6,
        kEventBasebandUp = 7,
        kEventSuplStart = 8,
        kEventSuplDone = 9,
        kEventCommEvent = 10,
        kEventUserResponse = 11,
        kEventFix = 12,
        kEventSessionStatus = 13,
        kEventEnable = 14,
        kEventDisable = 15,
        kEventAbort = 16,
    };
    enum SuplEndReason : int32_t {
        kEndNoError = 0,
        kEndTimeout = 1,
        kEndCommFailure = 2,
        kEndEnded = 3,
        kEndGeneralFailure = 4,
    };
    enum SuplCallbackEvent : int32_t { kCallbackSessionStarted = 1, kCallbackSessionEnded = 2 };
    union SuplEventCallbackData {
        const QJQmiClientManager_Type::SuplNiResponse* response; // event 1
        SuplEndReason endReason;                                 // event 2
    };
    using SuplEventCallbackHandler = std::function<void(int32_t event, SuplEventCallbackData* data)>;

    static constexpr double kWaitInterval = 60.0;
    static constexpr int kMaxWaitTimerCount = 5;
    static constexpr int kMaxInProgressCount = 300;
    static constexpr double kPowerAssertionTimeout = 300.0;
    // The baseband's "no error" SUPL END status, the values after a clear.
    static constexpr int32_t kSuplEndStatusNoError = 5;
    static constexpr uint32_t kCommTypeNone = 5;
    static constexpr int32_t kSessionStatusNone = 9;
    // The longest APN name the baseband is given (the 3GPP limit); a longer carrier entry is not used.
    static constexpr size_t kMaxApnNameLength = QJGpsUtilities::kMaxSuplApnNameLength;

    // vendor: where the QMI position service manager's proxy is fetched on each use (none: no requests).
    QJSuplHelper(std::shared_ptr<QJSilo> silo, std::shared_ptr<QJServiceVendor> vendor);
    ~QJSuplHelper() override;
    QJSuplHelper(const QJSuplHelper&) = delete;
    QJSuplHelper& operator=(const QJSuplHelper&) = delete;

    void setEventCallback(int32_t event, SuplEventCallbackHandler handler);
    void setEnabled(bool enabled) override;
    bool isEnabled() const { return fEnabled; }
    bool isActive() const override { return fState == kStateSessionInProgress; }
    void handleUserResponse(const QJQmiClientManager_Type::SuplNiResponse& response);
    void handleCommEvent(const QJQmiClientManager_Type::QJCommEvent& event) override;
    void handleFix(const QJQmiClientManager_Type::FixInfo_t& fix);
    void handleSessionStatus(int32_t status) override;
    void setSuplEndStatus(int32_t status) override { fSuplEndStatus = status; }
    void handleSuplEnd(bool success) override;
    void handleBasebandReset(bool inReset) override;
    void setSimulatorMode(bool simulator) override { fSimulatorMode = simulator; }
    void setUdpPortConfig(uint16_t config) override { fUdpPortConfig = config; }

    // The controller's side: its decision for a request, fixes, the end callback.
    void handleSuplInit(const QJQmiClientManager_Type::SuplInfo& info, int decision) override;
    void handleUserPlaneFix(const QJQmiClientManager_Type::FixInfo_t& fix) override { handleFix(fix); }
    void setEndCallback(std::function<void(int32_t)> callback) override;

    int currentState() const override { return fState; }
    bool isSuplInitialized() const { return fSuplInitialized; }
    int32_t endReason() const { return fEndReason; }
    int32_t suplEndStatus() const { return fSuplEndStatus; }
    int waitCount() const { return fWaitCount; }
    int inProgressCounter() const { return fInProgressCounter; }
    bool powerAssertionHeld() const;

    static const char* stateName(int32_t state);
    static const char* eventName(int32_t event);

protected:
    using Handler = SuplState (QJSuplHelper::*)(SuplEvent);
    virtual SuplState handleState_kStateIdle(SuplEvent event);
    virtual SuplState handleState_kStateSessionInProgress(SuplEvent event);
    virtual SuplState handleState_kStateDisabled(SuplEvent event);
    // The carrier's internet APNs; the daemon's network configuration (a seam for tests).
    virtual std::vector<QJGpsUtilities::ApnInfo> allowedApns();

private:
    void handleEvent(SuplEvent event);
    void clear();
    void initializeSupl();
    void setupWaitTimer(double seconds);
    void logState(const char* function, SuplEvent event) const;
    void unexpected(SuplEvent event) const;
    SuplState elapsedCheck(SuplState stay);
    SuplState sessionStatus();
    void callback(SuplCallbackEvent event, SuplEventCallbackData& data);
    std::shared_ptr<QJQmiPdsManagerProtocol> pds() const;
    double monotonicNow() const;

    std::shared_ptr<QJSilo> fSilo;
    std::weak_ptr<QJServiceVendor> fVendor;
    SuplState fState = kStateNotInitialized;
    bool fEnabled = false;
    bool fSuplInitialized = false;
    std::map<int32_t, Handler> fHandlers;
    std::map<int32_t, SuplEventCallbackHandler> fCallbacks;
    std::shared_ptr<QJTimer> fWaitTimer;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
    double fWaitInterval = kWaitInterval;

    QJQmiClientManager_Type::SuplNiResponse fResponse;
    int32_t fSuplEndStatus = kSuplEndStatusNoError;
    uint32_t fCommType = kCommTypeNone;
    int32_t fEndReason = kEndNoError;
    QJQmiClientManager_Type::FixInfo_t fFix;
    int32_t fSessionStatus = kSessionStatusNone;
    int fWaitCount = 0;
    double fStartTime = 0;
    int fInProgressCounter = 0;

    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    bool fSimulateSuplEndTimeout = false;
    bool fSimulatorMode = false;
    uint16_t fUdpPortConfig = 0;
};
