// The pedometer assistance controller: the factory's setting, the state machine's main roads, the
// statistics and the commands. Notifications are handed to the entry points directly; the notifier
// links are a double that counts registrations.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Motion/PedometerAssistance/QJGNSSPedometerAssistanceController.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/DeviceState/PVSystemPower.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Intersilo/Runtime/Tests/QJNotifierServiceDouble.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace {
using Controller = QJGNSSPedometerAssistanceController;

// Lives in the test rather than in the links, because the controller owns the links and the counts
// must still be readable from outside.
struct Registrations {
    int registered = 0;
    int unregistered = 0;
};

// Reports every source as present, so enabling the controller is expected to count all six
// registrations. It keeps only a reference, so the Registrations object has to outlive the
// controller that owns these links.
class CountingLinks : public Controller::NotifierLink {
public:
    explicit CountingLinks(Registrations& r) : fR(r) {}
    bool exists(Controller::Source) const override { return true; }
    void registerFor(Controller::Source) override { ++fR.registered; }
    void unregisterFrom(Controller::Source) override { ++fR.unregistered; }

private:
    Registrations& fR;
};

// Sets an integer setting for one scope (absent when empty) and puts the old value back.
class IntSetting {
public:
    // Reads the old value before changing anything. A key that was absent leaves fOld empty, which
    // is different from an old value of 0: the first is removed again at the end, the second is
    // written back. The key pointer is kept, not copied, so pass a string literal.
    IntSetting(const char* key, std::optional<int> value) : fKey(key) {
        auto s = QJDaemonSettings::instance();
        int old = 0;
        if (s->get(key, old))
            fOld = old;
        if (value)
            s->set(key, *value);
        else
            s->remove(key);
    }
    // Runs on early exits too, so a failed ASSERT in a test does not leak its setting into the
    // next one.
    ~IntSetting() {
        auto s = QJDaemonSettings::instance();
        if (fOld)
            s->set(fKey, *fOld);
        else
            s->remove(fKey);
    }

private:
    const char* fKey;
    std::optional<int> fOld;
};

// Builds a step-count entry from a speed, though the entry stores pace, the reciprocal. The bounds
// therefore swap: 1.4 m/s gives a pace of about 0.714 s/m, a lower bound of 1 / 1.54 = 0.649 from
// the faster speed and an upper bound of 1 / 1.26 = 0.794 from the slower one. A speed of 0 yields
// zero pace and zero bounds instead of a division by zero.
QJStepCountEntry entry(double t, double speed, double rawDistance) {
    QJStepCountEntry e;
    e.timestamp = t;
    e.startTime = t;
    e.rawDistance = rawDistance;
    e.accelerometerPace.calibrated = speed > 0 ? 1 / speed : 0;
    e.accelerometerPace.lowerBound = speed > 0 ? 1 / (speed * 1.1) : 0;
    e.accelerometerPace.upperBound = speed > 0 ? 1 / (speed * 0.9) : 0;
    return e;
}

// Derives both time stamps from one argument, so the location's time and the private machine time
// always advance together. The default type is one the controller stores in its GNSS history; pass
// another type to test a fix that it must not store.
std::pair<QJDaemonLocation, QJDaemonLocationPrivate> fix(double machTime, double speed, int32_t type = 1) {
    QJDaemonLocation l;
    l.type = type;
    l.timestamp = 700000000 + machTime;
    l.speed = speed;
    l.speedAccuracy = 0.3;
    QJDaemonLocationPrivate p;
    p.machTime = machTime;
    return {l, p};
}

// A controller with recorded output. The controller is declared last and so destroyed first, while
// the counters and vectors its callbacks write to still exist. Those callbacks capture this, so a
// Fixture must not be moved.
struct Fixture {
    Registrations registrations;
    std::vector<QJGNSSPedometerAssistanceCommand> speeds;
    std::vector<QJGNSSPedometerConstraintAssistanceCommand> constraints;
    std::unique_ptr<Controller> controller;

    Fixture() {
        controller = std::make_unique<Controller>(
            QJIntersiloUniverse::newIsolatedUniverse(QJDispatchSilo::create("PedometerAssistanceTestSilo")),
            [this](const QJGNSSPedometerAssistanceCommand& c) { speeds.push_back(c); },
            [this](const QJGNSSPedometerConstraintAssistanceCommand& c) { constraints.push_back(c); },
            [this](Controller&, const std::shared_ptr<QJIntersiloUniverse>&) {
                return std::unique_ptr<Controller::NotifierLink>(
                    std::make_unique<CountingLinks>(registrations));
            });
    }
    // Enabled and awake: a pedestrian activity opens the gate.
    void wake() {
        // Enabling leads only to Asleep; the confident walking activity is what moves the machine
        // on to Awake. Enabling twice has no further effect, so a test may call wake() again to
        // try to rouse a sleeping controller.
        controller->EnablePedometerAssistance();
        QJMotionActivity walking;
        walking.type = QJMotionActivity::kTypeWalking;
        walking.confidence = QJMotionActivity::kConfidenceHigh;
        controller->HandleMotionStateNotification(walking);
    }
    void location(const std::pair<QJDaemonLocation, QJDaemonLocationPrivate>& f) {
        controller->HandleLocationNotification(f.first, f.second);
    }
    // Five entries one second apart at the given speed, with fixes at the GNSS speed after the first.
    void walk(double pedometerSpeed, double gnssSpeed, double t0 = 100) {
        // Five entries fill the pedometer history (kPedometerHistory). With t0 = 100 they come at
        // 100 to 104 and the fixes at 103 and 104. Each fix goes in ahead of the entry of the same
        // second, so the newest GNSS speed is already known when that entry is judged. The raw
        // distance grows by 1.3 per entry.
        for (int i = 0; i < 5; ++i) {
            if (i >= 3)
                location(fix(t0 + i, gnssSpeed));
            controller->HandleStepCountNotification(entry(t0 + i, pedometerSpeed, 1.3 * i));
        }
    }
};
} // namespace

// Absent and 1 both produce a controller; 0 and also 2 do not, so the setting is not read as "any
// non-zero value". The link factory may return null here because the controller is never enabled.
TEST(QJGNSSPedometerAssistanceControllerTest, TheFactoryFollowsTheSetting) {
    pvtest::TemporaryRoot root;                // what the settings and the daemon cache write lies below it
    QJPlatformInfo::resetCachesForTesting(80); // hardware with pedometer assistance
    ASSERT_TRUE(QJPlatformInfo::supportsGnssPedometerAssistance());
    struct Case {
        std::optional<int> value;
        bool made;
    } cases[] = {{std::nullopt, true}, {1, true}, {0, false}, {2, false}};
    // Setting and log capture are made afresh for each case and before the factory call, since the
    // factory consults the setting and writes its log line during that call.
    for (const Case& c : cases) {
        IntSetting setting("GpsEnablePedometerAssistance", c.value);
        pvtest::LogCapture capture({}, kPVLogTypeDebug);
        auto controller = Controller::CreatePedometerAssistanceController(
            QJIntersiloUniverse::newIsolatedUniverse(QJDispatchSilo::create("PedometerAssistanceTestSilo")),
            [](const QJGNSSPedometerAssistanceCommand&) {},
            [](const QJGNSSPedometerConstraintAssistanceCommand&) {},
            [](Controller&, const std::shared_ptr<QJIntersiloUniverse>&) { return nullptr; });
        // An absent setting is printed as -1 in a failure message, which none of the cases uses as
        // a real value.
        EXPECT_EQ(controller != nullptr, c.made) << c.value.value_or(-1);
        EXPECT_EQ(capture.contains("Pedometer Assistance: feature disabled"), !c.made);
    }
    // Drops the hardware chosen at the top, which would otherwise stay cached for later tests in
    // the same process.
    QJPlatformInfo::resetCachesForTesting();
}

// The second enable must not register again: the count stays at 6 rather than 12. Disabling then
// has to give back the same six.
TEST(QJGNSSPedometerAssistanceControllerTest, EnablingRegistersOnceAndDisablingDeregisters) {
    Fixture f;
    EXPECT_EQ(f.controller->stateName(), "PedometerAssistanceDisabledState");
    EXPECT_FALSE(f.controller->registeredForNotifications());
    f.controller->EnablePedometerAssistance();
    f.controller->EnablePedometerAssistance();
    EXPECT_EQ(f.controller->stateName(), "PedometerAssistanceAsleepState");
    EXPECT_EQ(f.registrations.registered, 6);
    f.controller->DisablePedometerAssistance();
    EXPECT_EQ(f.registrations.unregistered, 6);
    EXPECT_EQ(f.controller->stateName(), "PedometerAssistanceDisabledState");
}

// Entering Active already sends a command, so the five entries of the walk give exactly one, not
// one per entry. From then on each accepted entry may add one more.
TEST(QJGNSSPedometerAssistanceControllerTest, AgreeingSpeedsGoActiveWithOneSpeedCommand) {
    Fixture f;
    f.wake();
    ASSERT_EQ(f.controller->stateName(), "PedometerAssistanceAwakeState");
    f.walk(1.4, 1.4);
    EXPECT_EQ(f.controller->stateName(), "PedometerAssistanceActiveState");
    ASSERT_EQ(f.speeds.size(), 1u) << "one command on entering Active";
    // Compared with a tolerance because the speed has been turned into a pace and back again,
    // which can lose the last bits.
    EXPECT_NEAR(f.speeds[0].speed, 1.4, 1e-9);
    EXPECT_TRUE(f.constraints.empty());
    // A sixth consistent entry: one more command.
    f.location(fix(105, 1.4));
    // Continues the walk's series: one second after the last entry, and 6.5 = 1.3 * 5 as the next
    // distance. A larger time step could trip the gap rule instead of testing the second command.
    f.controller->HandleStepCountNotification(entry(105, 1.4, 6.5));
    EXPECT_EQ(f.speeds.size(), 2u);
}

// The controller turns Active in both cases. Setting the key to 0 only withholds the constraint
// command, and the speed command is not sent in its place.
TEST(QJGNSSPedometerAssistanceControllerTest, DisagreeingGnssSpeedSendsAConstraintInstead) {
    pvtest::TemporaryRoot root; // what the settings and the daemon cache write lies below it
    // 1.4 m/s walking against a GNSS speed 0.3 m/s away: more than 0.6745 combined sigmas, still within the
    // equivalence tests of the consistency check.
    struct Case {
        std::optional<int> constraintsSetting;
        std::size_t constraints;
    } cases[] = {{std::nullopt, 1}, {0, 0}};
    for (const Case& c : cases) {
        // In place before the Fixture builds its controller and restored only after that
        // controller is gone, as locals are destroyed in reverse order.
        IntSetting setting("GpsEnablePedometerConstraintAssistanceCommands", c.constraintsSetting);
        Fixture f;
        f.wake();
        f.walk(1.4, 1.7);
        EXPECT_EQ(f.controller->stateName(), "PedometerAssistanceActiveState");
        EXPECT_TRUE(f.speeds.empty());
        // Fatal on a mismatch, so the indexing below cannot run on an empty vector.
        ASSERT_EQ(f.constraints.size(), c.constraints);
        if (c.constraints) {
            EXPECT_EQ(f.constraints[0].duration, 3.84);
            // The bounds enclose the pedometer's 1.4 m/s, not the GNSS speed of 1.7 m/s: on
            // disagreement the constraint is built around the steps.
            EXPECT_LT(f.constraints[0].minSpeed, 1.4);
            EXPECT_GT(f.constraints[0].maxSpeed, 1.4);
        }
    }
}

// 4.5 m/s lies just above kMaxAssistedSpeed (4.4704) but far below kMaxPedestrianSpeed (about
// 11.48). The entries are thus accepted and the machine goes Active, yet no command of either kind
// may leave, even though both speeds agree.
TEST(QJGNSSPedometerAssistanceControllerTest, TooFastForAssistanceSendsNothing) {
    Fixture f;
    f.wake();
    f.walk(4.5, 4.5);
    EXPECT_EQ(f.controller->stateName(), "PedometerAssistanceActiveState");
    EXPECT_TRUE(f.speeds.empty());
    EXPECT_TRUE(f.constraints.empty());
}

TEST(QJGNSSPedometerAssistanceControllerTest, AGapOrAStrollerZeroPaceSendsTheMachineToSleep) {
    Fixture f;
    f.wake();
    f.controller->HandleStepCountNotification(entry(100, 1.4, 0));
    // The step from 100 to 103.85 is 3.85 s, just over kMaxEntryGap (3.84 s). The entry after the
    // gap is not kept as the start of a new history either: the size is 0, not 1.
    f.controller->HandleStepCountNotification(entry(103.85, 1.4, 1));
    EXPECT_EQ(f.controller->stateName(), "PedometerAssistanceAsleepState");
    EXPECT_EQ(f.controller->pedometerHistorySize(), 0u);

    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    // Only 0.15 s after the previous entry, so the gap rule cannot be what rejects it; the zero
    // pace together with the constrained-arm state is.
    QJStepCountEntry stroller = entry(104, 0, 1);
    stroller.pedometerArmConstrainedState = 1;
    f.controller->HandleStepCountNotification(stroller);
    EXPECT_TRUE(capture.contains("Pedometer Assistance: ignoring zero pace in stroller cases"));
    EXPECT_EQ(f.controller->pedometerHistorySize(), 0u);
}

// Calls the static function directly, so no controller is needed. Zero pace is a valid result, not
// an error: speed 0 with the hardware's floor as sigma and an upper bound of three floors, which
// is 0.75 m/s on group B hardware and 0.3 m/s elsewhere.
TEST(QJGNSSPedometerAssistanceControllerTest, ZeroPaceStatistics) {
    // Clears any hardware number cached earlier, so that the floor read on the next line and the
    // one used by the function come from the same platform.
    QJPlatformInfo::resetCachesForTesting();
    const double floor = QJPlatformInfo::isHardwareGnssGroupB() ? 0.25 : 0.1;
    // Starts at -1 so that the zeros expected for speed and lower bound prove that the function
    // wrote them.
    double v = -1, sigma = -1, lower = -1, upper = -1;
    ASSERT_TRUE(Controller::GetPedometerStatistics(entry(100, 0, 0), v, sigma, lower, upper));
    EXPECT_EQ(v, 0);
    EXPECT_NEAR(sigma, floor, 1e-12);
    EXPECT_EQ(lower, 0);
    EXPECT_NEAR(upper, 3 * floor, 1e-12);
    QJStepCountEntry bad = entry(100, 1, 0);
    // Only the start time is spoiled; the time stamp remains 100. One bad time is enough for
    // refusal.
    bad.startTime = std::nan("");
    EXPECT_FALSE(Controller::GetPedometerStatistics(bad, v, sigma, lower, upper));
}

// Two ways out of assistance that differ in how long they last. After system sleep the next
// walking activity wakes the controller again, whereas a cycling session keeps it asleep through
// the same activity until the session flag is cleared.
TEST(QJGNSSPedometerAssistanceControllerTest, SleepAndNonPedestrianSessionsStopAssistance) {
    Fixture f;
    f.wake();
    f.walk(1.4, 1.4);
    ASSERT_EQ(f.controller->stateName(), "PedometerAssistanceActiveState");
    f.controller->HandleStatusNotification(Controller::kStatusSleep);
    EXPECT_EQ(f.controller->stateName(), "PedometerAssistanceAsleepState");
    EXPECT_EQ(f.controller->gnssHistorySize(), 0u);

    f.wake();
    ASSERT_EQ(f.controller->stateName(), "PedometerAssistanceAwakeState");
    f.controller->HandleMotionStateObserverNotification(0, 500, QJMotionActivity::kTypeCycling);
    EXPECT_TRUE(f.controller->nonPedestrianFitnessSession());
    // An ordinary GNSS fix that would otherwise be welcome; with the session flag set, the machine
    // must be asleep once it has been handled.
    f.location(fix(200, 1.4));
    EXPECT_EQ(f.controller->stateName(), "PedometerAssistanceAsleepState");
    f.wake();
    EXPECT_EQ(f.controller->stateName(), "PedometerAssistanceAsleepState") << "the session blocks waking";
}

// The history size goes 0, 1, 1: the Wi-Fi fix is not stored, the GNSS fix is, and the fix with a
// NaN speed is refused without disturbing what is already there.
TEST(QJGNSSPedometerAssistanceControllerTest, AWifiFixOnlyFeedsTheEstimator) {
    Fixture f;
    f.controller->EnablePedometerAssistance();
    f.location(fix(100, 1.4, kQJLocationTypeWifi));
    EXPECT_EQ(f.controller->gnssHistorySize(), 0u);
    f.location(fix(101, 1.4));
    EXPECT_EQ(f.controller->gnssHistorySize(), 1u);
    QJDaemonLocation nan = fix(102, 1.4).first;
    nan.speed = std::nan("");
    // The private half is taken from a good fix, so the NaN speed is the only thing wrong with
    // this input.
    f.controller->HandleLocationNotification(nan, fix(102, 1.4).second);
    EXPECT_EQ(f.controller->gnssHistorySize(), 1u);
}

// The estimator's verdict counts only for an input with a time: a walking activity or a fix whose time
// stamp is NaN neither wakes the controller nor keeps it awake.
TEST(QJGNSSPedometerAssistanceControllerTest, AnInputWithoutATimeShutsTheGate) {
    QJMotionActivity untimedWalking;
    untimedWalking.type = QJMotionActivity::kTypeWalking;
    untimedWalking.confidence = QJMotionActivity::kConfidenceHigh;
    untimedWalking.timestamp = std::nan("");
    auto untimedFix = fix(100, 1.4);
    // The machine time stays at 100 and the speed stays valid, so the location's own time stamp
    // alone decides the outcome.
    untimedFix.first.timestamp = std::nan("");
    struct Case {
        const char* name;
        bool awakeFirst;
        bool motion; // else a fix
    } cases[] = {{"asleep, untimed activity", false, true},
                 {"awake, untimed activity", true, true},
                 {"awake, untimed fix", true, false}};
    for (const Case& c : cases) {
        // A new controller for each case, so that neither the estimator nor the histories carry
        // anything over from the previous one.
        Fixture f;
        if (c.awakeFirst) {
            f.wake();
            ASSERT_EQ(f.controller->stateName(), "PedometerAssistanceAwakeState") << c.name;
        } else {
            f.controller->EnablePedometerAssistance();
        }
        if (c.motion)
            f.controller->HandleMotionStateNotification(untimedWalking);
        else
            f.location(untimedFix);
        // One expectation covers two behaviours: the first case must stay asleep, while the other
        // two must fall back from Awake.
        EXPECT_EQ(f.controller->stateName(), "PedometerAssistanceAsleepState") << c.name;
    }
}

// Through the controller's own notifier clients: the daemon status service's sleep notification, sent
// when the system is about to sleep, sends an awake controller to sleep; once disabled it hears nothing.
TEST(QJGNSSPedometerAssistanceControllerTest, TheDaemonStatusSleepReachesTheController) {
    // The service class has to be registered before the controller's client looks the service up
    // through the vendor. The simulated system power is shared by the process, hence the reset
    // here and again at the end.
    QJDaemonStatusAdapter::registerServiceClass();
    pvsim::SystemPower::reset();
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("PedometerAssistanceSeamSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<Controller> controller;
    // Reads the state on the controller's silo and copies the name out, as notifications may be
    // changing the state there at the same time.
    auto state = [&] {
        std::string name;
        silo->sync([&] { name = controller->stateName(); });
        return name;
    };
    // Construction, enabling and the first activity all run on the silo, since the controller may
    // be used nowhere else and the real clients assert it in every callback.
    silo->sync([&] {
        controller = std::make_unique<Controller>(
            universe, [](const QJGNSSPedometerAssistanceCommand&) {},
            [](const QJGNSSPedometerConstraintAssistanceCommand&) {}, Controller::defaultLinks());
        controller->EnablePedometerAssistance();
        QJMotionActivity walking;
        walking.type = QJMotionActivity::kTypeWalking;
        walking.confidence = QJMotionActivity::kConfidenceHigh;
        controller->HandleMotionStateNotification(walking);
    });
    // Lets the pending registrations settle first; a sleep message sent earlier could go out
    // before the controller is listening.
    pvtest::drain();
    ASSERT_EQ(state(), "PedometerAssistanceAwakeState");

    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    EXPECT_EQ(state(), "PedometerAssistanceAsleepState");

    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillPowerOn);
    pvtest::drain();
    // Destroyed on its own silo and before the vendor retires the services, so the clients are
    // gone before the services they talk to.
    silo->sync([&] { controller.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    pvsim::SystemPower::reset();
}

namespace {
// The motion-state observer reached by name, publishing sessions as the observer does (the real one
// needs the simulated coprocessor): the controller hears it through its own observer client.
inline constexpr char kObserverDoubleSilo[] = "QJMotionStateObserverSilo";
// The silo name is passed as a named array because a string literal cannot be used directly as a
// pointer template argument.
class ObserverDouble final : public QJNotifierServiceDouble<QJMotionStateObserver_Type, kObserverDoubleSilo> {
};
} // namespace

// The session's type is its user type: a session the user has not started (user type 0, only a
// predicted type) is no fitness session, whatever it is predicted to be.
TEST(QJGNSSPedometerAssistanceControllerTest, TheObserversSessionTypeIsTheUserType) {
    // Service registration is process-wide, so it is done once even when the test is repeated in
    // the same process.
    static std::once_flag once;
    std::call_once(once,
                   [] { QJRegisterServiceClass<ObserverDouble>(QJMotionStateObserver_Type::kServiceName); });
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("PedometerAssistanceSeamSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<Controller> controller;
    silo->sync([&] {
        controller = std::make_unique<Controller>(
            universe, [](const QJGNSSPedometerAssistanceCommand&) {},
            [](const QJGNSSPedometerConstraintAssistanceCommand&) {}, Controller::defaultLinks());
        controller->EnablePedometerAssistance();
    });
    pvtest::drain();
    std::shared_ptr<ObserverDouble::Notifier> observer;
    // The instance is held weakly and exists only once a client has connected, which is why this
    // follows enabling and a drain. The strong reference taken here keeps it alive until it is
    // released at the end.
    ObserverDouble::getSilo()->sync([&] { observer = ObserverDouble::sInstance.lock(); });
    ASSERT_TRUE(observer);

    // Each session below lists its start time, then the user type, then the predicted type. Rows
    // two and three show that the prediction is ignored, and the last row shows that a cycling
    // user type does not block without a valid start.
    constexpr int32_t kCycling = QJMotionActivity::kTypeCycling, kWalking = QJMotionActivity::kTypeWalking;
    struct Case {
        const char* name;
        QJWorkoutUpdate session;
        bool blocking;
    } cases[] = {
        {"a cycling workout", {500, kCycling, kCycling}, true},
        {"only predicted to be cycling", {500, 0, kCycling}, false},
        {"a walking workout predicted as cycling", {500, kWalking, kCycling}, false},
        {"no session", {std::numeric_limits<double>::max(), 0, 0}, false},
        {"a cycling workout without a start", {-1, kCycling, kCycling}, false},
    };
    for (const Case& c : cases) {
        // Published from the observer's own silo with its mutex held. The final false means that
        // the session is not kept for clients that register later.
        ObserverDouble::getSilo()->sync([&] {
            QJMotionStateObserver_Type::NotificationData data{};
            data.session = c.session;
            MutexLock lock(observer->mutex());
            observer->notifyClientsWithData(QJMotionStateObserver_Type::kNotificationSession, data, false);
        });
        // Delivery crosses from the observer's silo to the controller's, so the flag can be read
        // only after both have run dry.
        pvtest::drain();
        // Starts as the opposite of the expected answer, so the check can pass only if the flag
        // has really been read.
        bool blocking = !c.blocking;
        silo->sync([&] { blocking = controller->nonPedestrianFitnessSession(); });
        EXPECT_EQ(blocking, c.blocking) << c.name;
    }

    // Disabling forgets the blocking flags; enabling again registers anew, and the observer hands the
    // new registration its kept session, so a cycling workout under way still blocks waking up.
    ObserverDouble::getSilo()->sync([&] {
        QJMotionStateObserver_Type::NotificationData data{};
        data.session = {500, kCycling, kCycling};
        MutexLock lock(observer->mutex());
        // The final true keeps this session with the notifier, which the restart below depends on.
        observer->notifyClientsWithData(QJMotionStateObserver_Type::kNotificationSession, data, true);
    });
    pvtest::drain();
    // Disabling clears the flag set by the first delivery, so a true value read afterwards can
    // only come from the kept session being delivered to the new registration.
    silo->sync([&] {
        controller->DisablePedometerAssistance();
        controller->EnablePedometerAssistance();
    });
    pvtest::drain();
    bool blocking = false;
    silo->sync([&] { blocking = controller->nonPedestrianFitnessSession(); });
    EXPECT_TRUE(blocking) << "a kept cycling session after a restart";

    // The controller goes first, then the test's own reference to the observer; still held, that
    // reference would keep the notifier alive while the vendor retires its service.
    silo->sync([&] { controller.reset(); });
    ObserverDouble::getSilo()->sync([&] { observer.reset(); }); // its mutex belongs to that silo
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}
