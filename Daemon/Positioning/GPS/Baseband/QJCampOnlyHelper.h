#pragma once
// QJCampOnlyHelper: asks the cellular baseband to be in camp-only mode (camped on a cell) while the screen
// (unlocked) or the GPS controller (a periodic session) votes for it, and withdraws the request otherwise.
// A seven-state machine turns the votes into the telephony service's camp-only requests, watches whether
// the device registers on a cell (150 s), backs off after a request that did not lead to registration
// (600 s with the GPS vote, 3600 s with the screen's alone), stops asking while location services are off
// or airplane mode is on, and stands still while the baseband is in reset. Enabled on camp-only hardware
// or with "GpsCampOnlyIgnoreHW"; "GpsDisableCampOnly" turns it off. Runs on the owner's silo; the
// baseband's reset messages arrive on the main run loop and are handed to that silo synchronously.
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>

class QJIntersiloUniverse;
class QJTimer;
class QJTelephonyServiceProtocol;
struct TelephonyBasebandController;
namespace PVRegistry {
class Interest;
}

class QJCampOnlyHelper {
public:
    enum CampingState : int32_t {
        kStateNotInitialized = -1,
        kStateNotCamped = 0,
        kStateCamped = 1,
        kStateWaitForCamped = 2,
        kStateWaitForNotCamped = 3,
        kStateBackingOff = 4,
        kStateSuspended = 5,
        kStateBasebandInReset = 6,
    };
    enum CampingEvent : int32_t {
        kEventNotInitialized = -1,
        kEventEnter = 0,
        kEventExit = 1,
        kEventVotesChanged = 2,
        kEventBackoffTimer = 3,
        kEventTelephonyNotification = 4,
        kEventSuspend = 5,
        kEventBasebandReset = 6,
    };
    enum CampingClient_Type : int32_t { kCampingClientScreen = 0, kCampingClientGps = 1 };
    enum CampingSuspendReason : int32_t {
        kSuspendReasonLocationServicesOff = 0,
        kSuspendReasonAirplaneMode = 1
    };

    static constexpr double kWaitForCampedInterval = 150.0;
    static constexpr uint32_t kBasebandResetMessage = 0xE3FF8000u;
    static constexpr uint32_t kBasebandUpMessage = 0xE3FF8001u;

    explicit QJCampOnlyHelper(std::shared_ptr<QJIntersiloUniverse> universe);
    virtual ~QJCampOnlyHelper();
    QJCampOnlyHelper(const QJCampOnlyHelper&) = delete;
    QJCampOnlyHelper& operator=(const QJCampOnlyHelper&) = delete;

    void voteForCamping(int32_t client, bool vote);
    void suspendCamping(bool suspend, int32_t reason);
    void enableCamping(bool enable);
    void requestCamping(bool camp);
    void basebandInReset(bool inReset);
    void setupBackoffTimer(double seconds);
    bool backOffInEffect();
    bool haveEnoughVotesForCamping();
    // The telephony service's answer (never registered with "FakeTimeoutCampOnly"); a seam for tests.
    virtual bool isRegisteredOnCell();
    int numVotes() const;
    CampingState handleEvent(CampingEvent event);

    // The inputs (the trampolines' targets; tests call them directly).
    void onDaemonStatusNotification(int client, const QJDaemonStatus_Type::Notification& n,
                                    const QJDaemonStatus_Type::NotificationData& data);
    void onManagerNotification(int client, const QJClientManager_Type::Notification& n,
                               const QJClientManager_Type::NotificationData& data);
    void onTelephonyNotification(int client, const QJTelephonyService_Type::Notification& n,
                                 const QJTelephonyService_Type::NotificationData& data);
    // From outside the silo (the main run loop); runs the work on the silo and waits for it.
    void onBaseBandMessage(uint32_t messageType, void* argument);
    // The silo's part of a baseband message; it does nothing once the helper is gone.
    std::function<void()> basebandMessageWork(uint32_t messageType);
    void onBackoffTimer();

    // What tests and the owner read.
    CampingState state() const;
    bool isCampingEnabled() const;
    bool isSuspended() const;
    bool isCampingWanted() const;
    // The client's last vote, or -1 before its first.
    int voteOf(int32_t client) const;

    static const char* stateName(int32_t state);
    static const char* eventName(int32_t event);

protected:
    using Handler = CampingState (QJCampOnlyHelper::*)(CampingEvent);
    virtual CampingState handleState_kStateNotCamped(CampingEvent event);
    virtual CampingState handleState_kStateCamped(CampingEvent event);
    virtual CampingState handleState_kStateWaitForCamped(CampingEvent event);
    virtual CampingState handleState_kStateWaitForNotCamped(CampingEvent event);
    virtual CampingState handleState_kStateBackingOff(CampingEvent event);
    virtual CampingState handleState_kStateSuspended(CampingEvent event);
    virtual CampingState handleState_kStateBasebandInReset(CampingEvent event);
    virtual void registerForNotifications();
    virtual void unregisterForNotifications();
    virtual void updateCampingStatus_deprecated(bool);
    virtual void registerStateHandlers();

private:
    struct Vote {
        double time = -1.0;
        bool vote = false;
    };
    std::shared_ptr<QJTelephonyServiceProtocol> telephony() const;
    CampingState reevaluate();
    void registerBasebandResets();

    // Recursive: the state handlers deliver nested events through the dispatcher while holding it.
    mutable BasicMutex fMutex{"QJCampOnlyHelper", true, true};
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    bool fCampingEnabled = false;
    bool fSuspend = false;
    std::unique_ptr<QJDaemonStatus_Type::Client> fDaemonStatusClient;
    bool fBasebandInReset = false;
    std::array<Vote, 2> fVotes{};
    std::bitset<2> fSuspendReasons;
    std::shared_ptr<TelephonyBasebandController> fBasebandController;
    std::shared_ptr<PVRegistry::Interest> fBasebandInterest;
    std::unique_ptr<QJClientManager_Type::Client> fClientManagerClient;
    std::unique_ptr<QJTelephonyService_Type::Client> fTelephonyClient;
    std::shared_ptr<QJTimer> fBackoffTimer;
    double fTimeOfCamping = -1.0;
    double fTimeOfRequest = -1.0;
    bool fFakeTimeout = false;
    CampingState fState = kStateNotInitialized;
    double fScreenBackOffDuration = 3600.0;
    double fGpsBackOffScreenDuration = 600.0;
    std::map<int32_t, Handler> fHandlers;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
