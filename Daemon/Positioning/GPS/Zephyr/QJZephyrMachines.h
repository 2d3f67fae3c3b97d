#pragma once
// The small machines of the baseband-integrated GNSS controller:
// - QJZephyrResetGnss resets the engine when location services are switched off while the baseband is
//   connected, retrying errors 3 and 23 four times at 0.25 s.
// - QJZephyrGnssIratState tells the telephony service how strongly a GNSS session needs the modem
//   (client 1): 3 from engage until a first fix + 60 s (or 300 s without one), 2 while running, 1 when
//   over; a dropped connection keeps the last level until 2 s after it is back.
// - QJZephyrXoCalib opens a crystal-oscillator calibration window every two days (a maintenance
//   background activity on external power): client 2 at level 3 for 60 s, then level 1.
// Each runs on its owner's serial queue (the reset and inter-RAT machines on QJStateMachine, timers on that
// queue); the telephony calls are fire-and-forget and skipped in an isolated universe (docs/Zephyr.md).
#include "Daemon/Positioning/GPS/Device/QJStateMachine.h"
#include "Platform/BackgroundActivity/PVBackgroundActivity.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <memory>

class QJIntersiloUniverse;

class QJZephyrResetGnss {
public:
    enum State : int { kDisconnected = 0, kConnected = 1, kResetPending = 2 };
    enum Event : int {
        kEnter = 0,
        kExit = 1,
        kBasebandConnected = 2,
        kBasebandDisconnected = 3,
        kLocationServiceEnabled = 4,
        kLocationServiceDisabled = 5,
        kResetRetry = 6,
        kResetComplete = 7,
        kRetryTimer = 8,
    };
    static constexpr double kRetryInterval = 0.25;
    static constexpr uint32_t kMaxRetries = 4;

    QJZephyrResetGnss(PVDispatchQueueRef queue, std::function<void()> resetCb);

    void setConnected(bool isConnected);
    void setLocationServicesEnabled(bool isEnabled);
    // error: the reset request's QMI error (0 for success); 3 and 23 are retried.
    void handleResetResponse(int error);

    int state() const { return fMachine.state(); }
    uint32_t resetCount() const { return fResetCount; }
    static const char* stateToString(int state);
    static const char* eventToString(int event);

private:
    int disconnected(int event);
    int connected(int event);
    int resetPending(int event);
    void spurious(int event);

    std::function<void()> fResetCb;
    QJStateMachine<QJZephyrResetGnss> fMachine;
    uint32_t fResetCount = 0;
};

class QJZephyrGnssIratState : public QJStateMachine<QJZephyrGnssIratState> {
public:
    enum State : int { kOff = 0, kWaitFirstFix = 1, kFirstFix = 2, kRunning = 3, kRetainAssertion = 4 };
    enum Event : int {
        kEnter = 0,
        kExit = 1,
        kEngage = 2,
        kDisengage = 3,
        kFix = 4,
        kLpmTrigger = 5,
        kNoFix = 6,
        kDisconnected = 7,
        kConnected = 8,
        kRelease = 9,
    };
    static constexpr int32_t kClient = 1;
    static constexpr double kNoFixTimeout = 300.0;
    static constexpr double kLpmTimeout = 60.0;
    static constexpr double kReleaseTimeout = 2.0;

    explicit QJZephyrGnssIratState(std::shared_ptr<QJIntersiloUniverse> universe);

    void engage() { handleEvent(kEngage); }
    void disengage() { handleEvent(kDisengage); }
    void handleFix() { handleEvent(kFix); }
    void handleDisconnected() { handleEvent(kDisconnected); }
    void handleConnected() { handleEvent(kConnected); }

    static const char* stateToString(int state);
    static const char* eventToString(int event);

private:
    void gnssAssert(int32_t level);
    void invalid(int event);
    int off(int event);
    int waitFirstFix(int event);
    int firstFix(int event);
    int running(int event);
    int retainAssertion(int event);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};

class QJZephyrXoCalib {
public:
    static constexpr const char* kActivityName = "com.veltrix.vantaged.Gnss.XoCalib";
    static constexpr int kIntervalBetweenCalibration = 172800;
    static constexpr int kDurationOfCalibration = 60;
    static constexpr int32_t kClient = 2;

    explicit QJZephyrXoCalib(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJZephyrXoCalib();
    QJZephyrXoCalib(const QJZephyrXoCalib&) = delete;
    QJZephyrXoCalib& operator=(const QJZephyrXoCalib&) = delete;

    // The activity handler (the scheduler's queue): a run opens one window and is done at once.
    void processActivity(const PVBackgroundActivityRef& activity) { processActivity(fUniverse, activity); }

private:
    // The handler and the posted assertions hold the universe, never the object: the scheduler may be
    // inside the handler while the owner destroys the object (unregistering does not wait for a run), and
    // a window opened before the destruction still closes at level 1 rather than leave the modem held.
    static void processActivity(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                const PVBackgroundActivityRef& activity);
    static void scheduleCalibration(const std::shared_ptr<QJIntersiloUniverse>& universe);
    static void assertModemhub(const std::shared_ptr<QJIntersiloUniverse>& universe, int32_t level);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};
