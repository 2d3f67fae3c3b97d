#pragma once
// QJSkiController: follows one skiing session from the vertical speed the elevation records give (in
// centimetres per second, from records 4 to 6 s apart): a descent at or beyond the threshold is a run,
// five of nine climbs at or beyond it a lift, and 300 s without a run a sedentary stop. A lift or a stop
// ends the run in progress (stored through the ski data store) and sends the controller to low power:
// its tick answers 3 (start of lift) or 4 (sedentary) until it is resumed, and it drops its inputs. The
// end of the session (destruction) stores the run in progress.
//
// Made by the ski notifier for a skiing workout and driven only by it, on its silo: the 5.12-s tick,
// the odometer notifier's elevation and odometer records, resume after a ski alarm. No locks.
#include "Daemon/Motion/Odometer/QJElevationChangeEntry.h"
#include "Daemon/Motion/Odometer/QJOdometerEntry.h"
#include "Juniper/Math/JXFiniteStateMachine.h"

#include <cfloat>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class QJSkiDataStore;
struct QJSkiEntry;
template <class T> class QJVerbenaInput;

class QJSkiController : public JXFiniteStateMachine {
public:
    enum State : uint8_t { kIdle = 0, kLowPower = 1, kTracking = 2 };
    enum Event : uint8_t {
        kEInRun = 0,
        kEStartOfWorkout = 1,
        kEEndOfWorkout = 2,
        kELift = 3,
        kESedentaryTimeout = 4,
        kEResume = 6,
    };
    // The codes of tick (and the notifier's transitions to the coprocessor).
    enum Code : int32_t { kNothing = 0, kResume = 2, kStartOfLift = 3, kSedentary = 4, kEndOfSession = 5 };
    // The single-precision 39.9288 widened.
    static constexpr double kRateThreshold = 39.92879867553711;
    static constexpr double kSedentaryTimeout = 300;
    static constexpr size_t kRateBufferSize = 9;
    static constexpr size_t kLiftCount = 5;
    static constexpr double kUnset = DBL_MIN;

    // A newest rate at or below the negated threshold is a run; rates at or above it count for a lift.
    static bool isDescent(double rate) { return rate <= -kRateThreshold; }
    static bool isClimb(double rate) { return rate >= kRateThreshold; }

    explicit QJSkiController(QJSkiDataStore* dataStore);
    virtual ~QJSkiController();
    QJSkiController(const QJSkiController&) = delete;
    QJSkiController& operator=(const QJSkiController&) = delete;

    virtual int32_t tick();
    virtual void resume();
    virtual void addElevation(const QJElevationChangeEntry& entry);
    virtual void addOdometer(const QJOdometerEntry& entry);

    uint8_t state() const { return currentState; }
    int32_t transitionCode() const { return fTransitionCode; }
    const std::deque<double>& elevationRates() const { return fRates; }
    bool hasInputs() const { return fElevation && fOdometer; }
    double runStartTime() const { return fRunStartTime; }

protected:
    QJSkiDataStore* dataStore() const { return fDataStore; }

private:
    static const JXFiniteStateMachine::Transition kTable[];
    static void doStartSession(JXFiniteStateMachine* machine, const void*);
    static void restartTracking(JXFiniteStateMachine* machine, const void*);
    static void doRun(JXFiniteStateMachine* machine, const void*);
    static void doLowPowerLift(JXFiniteStateMachine* machine, const void*);
    static void doLowPowerSedentary(JXFiniteStateMachine* machine, const void*);
    static void doEndSession(JXFiniteStateMachine* machine, const void*);

    void createInputs();
    void refreshInputs();
    bool inputsReady() const;
    bool processInputsAndTransition();
    bool isLift() const;
    void updateElevationRateBuffer();
    void logElevationRateBuffer() const;
    void run();
    void lowPower(bool lift);
    void finalizeRun();
    void resetRun();

    QJSkiDataStore* fDataStore;
    std::unique_ptr<QJVerbenaInput<QJElevationChangeEntry>> fElevation;
    std::unique_ptr<QJVerbenaInput<QJOdometerEntry>> fOdometer;
    std::deque<double> fPendingTimes;
    double fLastInRunTime = kUnset;
    double fSedentaryReference = kUnset;
    double fProcessingTime = kUnset;
    int32_t fTransitionCode = kNothing;
    std::deque<double> fRates;
    QJElevationChangeEntry fPreviousElevation{};
    QJElevationChangeEntry fRunStartElevation{};
    QJOdometerEntry fRunStartOdometer{};
    // The records at the run's last in-run time: its end when the inputs no longer hold them (a resume
    // replaced them).
    QJElevationChangeEntry fLastInRunElevation{};
    QJOdometerEntry fLastInRunOdometer{};
    double fRunStartTime = kUnset;
    double fMaxSpeed = kUnset;
};
