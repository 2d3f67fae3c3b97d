#pragma once
// The ski notifier's session controller: a plain QJSkiController, or the QJSkiSimulator when the motion
// setting "SimulateSkiWorkout" (default false) is true. The controller is a stand-in of the swimming and
// skiing subsystem's until that exists: it keeps the owner argument.
#include <memory>

class QJSkiController {
public:
    explicit QJSkiController(void* owner) : fOwner(owner) {}
    virtual ~QJSkiController() = default;
    void* owner() const { return fOwner; }

private:
    void* fOwner;
};

class QJSkiSimulator final : public QJSkiController {
public:
    static constexpr double kNotStarted = 1.7976931348623157e308;
    explicit QJSkiSimulator(void* owner) : QJSkiController(owner) {}
    // The run step: records the current absolute time as the start on the first run.
    void run();

    double simulatedSessionStartTime = kNotStarted;
    bool flag = false;
};

// Read where the ski notifier is constructed.
bool QJSkiSimulateWorkoutSetting();
// What the ski notifier builds when it needs its session controller.
std::unique_ptr<QJSkiController> QJSkiMakeSessionController(void* owner, bool simulate);
