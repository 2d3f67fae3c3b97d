// The per-SIM network-initiated location controller on the virtual clock, with the real control-plane
// session (over a fake of the device and the baseband) and a fake SUPL session: the states and their
// timers, the arbitration between the two planes, the lock-out, the emergency settings and the
// constellation mask, the cell information, the status report, and one or two instances side by side.
#include "Daemon/Positioning/GPS/NILR/QJNilrController.h"

#include "Daemon/Positioning/GPS/NILR/QJNilrCplane.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselController.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_nilr_controller_tests {

namespace {

namespace Cp = gnss::Emergency::Cplane;
using C = QJNilrController;
using Status = QJNilrTypes::SessionStatus;
using Settings = QJEmergencyController::LocationSettings;
using Usage = Settings::Emergency::Settings;

// Stands in for the device and baseband side of the real control-plane session. Each call adds a
// short text to calls, which gives the tests the order; requests, locations and acquisitions are
// also kept whole, so that their fields can be compared. The pointers lead into the Rig's vectors
// and have to be set before the first call.
struct FakeCplaneLinks final : QJNilrCplane::Links {
    std::vector<std::string>* calls;
    std::vector<Cp::PositionRequest>* starts;
    std::vector<Cp::ReferenceLocation>* locations;
    std::vector<Cp::GpsAcqAssistance>* acquisitions;
    void startEmergencyPositionRequest(const Cp::PositionRequest& r, const Cp::Context&) override {
        starts->push_back(r);
        calls->push_back("start " + std::to_string(r.sessionId));
    }
    void stopEmergencyPositionRequest(uint32_t id) override { calls->push_back("stop " + std::to_string(id)); }
    void deleteGnssData(uint64_t) override { calls->push_back("delete"); }
    void setNwAssistanceGpsEphemeris(const Cp::GpsNavigationModel&) override { calls->push_back("eph"); }
    void setNwAssistanceGpsRefTime(const Cp::GpsReferenceTime&) override { calls->push_back("time"); }
    void setNwAssistanceRefPosition(const Cp::ReferenceLocation& l) override {
        locations->push_back(l);
        calls->push_back("refloc");
    }
    void setNwAssistanceGpsAcq(const Cp::GpsAcqAssistance& a) override {
        acquisitions->push_back(a);
        calls->push_back("acq");
    }
    void injectFt1xAssistance(const Cp::CellFTAssistance&) override { calls->push_back("ft"); }
    void send(const Cp::PositionReport& r) override { calls->push_back("pos " + std::to_string(r.sessionInfo.sessionId)); }
    void send(const Cp::MeasurementReport&) override { calls->push_back("meas"); }
    void send(const Cp::AssistanceNeededReport&) override { calls->push_back("assist"); }
    void send(const Cp::GnssAbortCnfParams&) override { calls->push_back("abortcnf"); }
    void send(const Cp::CellFTAssistanceRequest&) override { calls->push_back("timestamp"); }
};

// What the controller told its SUPL session, in order ("enable 1", "abort", "emergency 1", ...).
struct FakeSupl final : C::SuplSession {
    // Like the links fake, these point into the Rig and own nothing. The recorded calls therefore
    // stay readable while the controller holds the fake itself.
    std::vector<std::string>* calls;
    std::vector<QJCell>* cells;
    std::optional<Settings>* settings;
    void setSuplEnable(bool enable) override { calls->push_back("enable " + std::to_string(enable)); }
    void requestAbort() override { calls->push_back("abort"); }
    void setInCellularEmergency(bool e) override { calls->push_back("emergency " + std::to_string(e)); }
    void setLockOutNILR(bool lock) override { calls->push_back("lock " + std::to_string(lock)); }
    // Keeps a copy of the settings besides the text. The optional stays empty until the first
    // call, so a test can tell "not delivered" from "delivered with defaults".
    void handleEmergencySettingsChange(const Settings& s, QJEmergencyController::SettingsChangedReason r) override {
        *settings = s;
        calls->push_back("settings " + std::to_string(int(r)));
    }
    void onTelephonyNotification(const QJTelephonyService_Type::Notification& n,
                                 const QJTelephonyService_Type::NotificationData&) override {
        calls->push_back("telephony " + n.name());
    }
    void updateCellData(std::vector<QJCell>&& c) override {
        *cells = std::move(c);
        // Counted from the stored vector, because c has been moved from by now.
        calls->push_back("cells " + std::to_string(cells->size()));
    }
    void setServingIsOnLte(bool lte) override { calls->push_back("lte " + std::to_string(lte)); }
    // Records no call, being const. The fixed number shows up in the controller's emergencyConfig,
    // which is how the settings test sees that the SUPL session was asked.
    void getImsi(gnss::Emergency::Config& config) const override { config.imsi = "001010123456789"; }
    void updateSessionStatus(const gnss::Emergency::Supl::SessionStatus&) override { calls->push_back("status"); }
    void dispatch_decodedSuplInit(gnss::Emergency::Supl::SuplInitIndex index,
                                  const gnss::Emergency::Supl::Init&) override {
        calls->push_back("decoded " + std::to_string(int(index)));
    }
    void dispatch_requestLocationId() override { calls->push_back("locationId"); }
};

// A bare status record: the fields not set here keep their initial values, such as -1 for start
// and end. The default result is Success even for a Start, where the tests do not look at it.
Status status(QJNilrTypes::Status s, QJNilrTypes::Result result = QJNilrTypes::Success) {
    Status st;
    st.status = s;
    st.result = result;
    return st;
}

// The usual request of these tests. Just the session id varies, so that the text "start <id>"
// tells which request reached the baseband.
Cp::PositionRequestFromModem request(uint32_t id) {
    Cp::PositionRequestFromModem r;
    r.sessionId = id;
    r.method = Cp::MethodTypeValues::kMethodMsbased;
    r.posProtocol = Cp::PosProtocolValues::kLpp;
    r.reportAmount = 1;
    r.horizontalAccuracy = 20;
    r.responseTime = 0; // the session's own timer: 30 s
    return r;
}

// The tests use 0 for the start of a baseband session, 1 for its end and 2 as a value the
// controller does not know. The session id stays 7, whatever id the request carries.
Cp::PosLocationRequestStatusIndParams baseband(int locationRequestStatus) {
    Cp::PosLocationRequestStatusIndParams ind;
    ind.locationRequestStatus = Cp::LocationRequestStatus(locationRequestStatus);
    ind.sessionInfo.sessionId = 7;
    return ind;
}

// One controller with its fakes; several can live side by side.
struct Rig {
    // These records come before the controller in the class, so they are destroyed after it, and
    // the fakes' raw pointers stay valid through the controller's destruction. The pointers and
    // the lambdas' captured this also mean that a Rig must not be moved or copied, which is why
    // the fixture holds each one by unique_ptr.
    std::vector<std::string> supl, links;
    std::vector<Cp::PositionRequest> starts;
    std::vector<Cp::ReferenceLocation> locations;
    std::vector<Cp::GpsAcqAssistance> acquisitions;
    std::vector<QJCell> cells;
    std::optional<Settings> suplSettings;
    std::vector<std::pair<int, bool>> active; // (instance, active)
    int deviceCalls = 0;
    std::vector<Emergency::QJEmergencySessionReport> reports;
    std::unique_ptr<C> controller;

    Rig(QJEmergencyController::SimInstance instance, PVDispatchQueueRef queue, bool conformance) {
        // Builds the two sessions when the controller asks for them. The control-plane callback
        // goes to the real session, so its statuses come back to the controller unaided. The SUPL
        // callback is dropped, and a test has to call process_SuplStatus itself.
        auto make = [this, instance, queue, conformance](QJNilrTypes::StatusCb cp, QJNilrTypes::StatusCb) { // the tests report SUPL statuses themselves
            // The fake is wired up before it is moved into the session, since the Rig keeps no
            // pointer to it afterwards.
            auto fakeLinks = std::make_unique<FakeCplaneLinks>();
            fakeLinks->calls = &links;
            fakeLinks->starts = &starts;
            fakeLinks->locations = &locations;
            fakeLinks->acquisitions = &acquisitions;
            auto fakeSupl = std::make_unique<FakeSupl>();
            fakeSupl->calls = &supl;
            fakeSupl->cells = &cells;
            fakeSupl->settings = &suplSettings;
            C::Sessions sessions;
            sessions.cplane =
                std::make_unique<QJNilrCplane>(instance, queue, conformance, std::move(fakeLinks), std::move(cp));
            sessions.supl = std::move(fakeSupl);
            return sessions;
        };
        // Built last, once the records above exist, because the constructor already writes to
        // them: "enable 1" is in supl before a test makes its first call.
        controller = std::make_unique<C>(
            instance, queue, conformance,
            [this](std::function<void(QJGnssDaemonDevice&)>) {
                ++deviceCalls; // no device here: nothing runs
                return false;
            },
            make, [this](QJEmergencyController::SimInstance i, bool a) { active.emplace_back(int(i), a); },
            [this](Emergency::QJEmergencySessionReport r) { reports.push_back(std::move(r)); });
    }
    // Counts exact matches, where a test cares how often something was said and not when. The
    // comparison adds 1 or 0.
    size_t count(const std::vector<std::string>& calls, const std::string& call) const {
        size_t n = 0;
        for (const std::string& c : calls)
            n += c == call;
        return n;
    }
};

// Runs the controllers on a serial queue under a virtual clock, so that waits of minutes pass at
// once and at exact times. Tests reach a controller through on(), which puts the work on that
// queue and waits for it.
class QJNilrControllerTests : public pvtest::VirtualClockTest {
protected:
    // The controllers are destroyed on the queue they were built and used on, and before the
    // fixture's own members go.
    void TearDown() override { on([&] { rigs.clear(); }); }

    // Returns a reference that stays valid when more rigs are added: the vector may move its
    // unique_ptrs, but not the rigs behind them. Rigs made earlier in a test live on until
    // TearDown.
    Rig& make(bool conformance = false, QJEmergencyController::SimInstance instance = QJEmergencyController::kEmgSim1) {
        on([&] { rigs.push_back(std::make_unique<Rig>(instance, queue, conformance)); });
        return *rigs.back();
    }
    // Waits for the work, so what it wrote is there for the test to read on the next line. A block
    // that is already on the queue asks the controller directly instead of calling on() or state()
    // again.
    void on(const std::function<void()>& work) { queue->sync([&] { work(); }); }
    int state(Rig& rig) {
        // Overwritten by the block below; -1 would show that it did not run.
        int s = -1;
        on([&] { s = rig.controller->state(); });
        return s;
    }
    // An emergency-mode controller in Ready.
    Rig& ready() {
        Rig& rig = make();
        on([&] { rig.controller->process_EmergencyMode(true); });
        return rig;
    }

    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("com.veltrix.vantaged.test.nilrcontroller");
    std::vector<std::unique_ptr<Rig>> rigs;
};

// Follows one emergency from start to end in both modes. In conformance mode the controller is in
// Ready from the outset and stays there; otherwise it goes from Idle to Ready and back.
TEST_F(QJNilrControllerTests, StartStateAndTheEndOfTheEmergency) {
    struct Case {
        bool conformance;
        int initial, inEmergency, afterEmergency;
        bool softAssertion; // the emergency's start in Ready is unexpected outside conformance only
    };
    const Case cases[] = {{true, C::Ready, C::Ready, C::Ready, false}, {false, C::Idle, C::Ready, C::Idle, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conformance);
        // A fresh capture in each pass, so that a line logged for the first case can't satisfy the
        // second.
        pvtest::LogCapture logs;
        Rig& rig = make(c.conformance);
        EXPECT_EQ(state(rig), c.initial);
        EXPECT_EQ(rig.supl, (std::vector<std::string>{"enable 1"})); // SUPL enabled at the end of construction
        on([&] { rig.controller->process_EmergencyMode(true); });
        EXPECT_EQ(state(rig), c.inEmergency);
        on([&] { rig.controller->process_EmergencyMode(true); }); // no change: nothing more
        EXPECT_TRUE(logs.contains("#ins0,#nilr,#nict,noChangeInEmg,fIsCellularEmergency,1,enable,1"));
        on([&] { rig.controller->process_EmergencyMode(false); });
        EXPECT_EQ(state(rig), c.afterEmergency);
        // The repeated start has left no second "emergency 1": the SUPL session hears about
        // changes only.
        EXPECT_EQ(rig.supl, (std::vector<std::string>{"enable 1", "emergency 1", "emergency 0"}));
        EXPECT_EQ(logs.contains("Assert Failed"), c.softAssertion);
        // An emergency by itself is not a network session, so the active callback stays silent.
        EXPECT_TRUE(rig.active.empty());
    }
}

// Enters Cplane by each of its three ways and brackets the moment it is left: still there at
// stillCplaneAt, back in Ready by readyBy.
TEST_F(QJNilrControllerTests, ControlPlaneEntriesAndTheirTimers) {
    struct Case {
        const char* name;
        std::function<void(C&)> enter;
        bool suplDisabled;
        double stillCplaneAt; // seconds after entering
        double readyBy;
    };
    // The expected ends are 60 s for the request (30 s of the session and 30 s after it), 120 s
    // for a baseband start that no request follows, and 60 s for assistance alone. Each pair of
    // times lies on both sides of its end.
    const Case cases[] = {
        // The request starts the session from Enter, no controller timer: the session's own 30 s response
        // timer ends it, then the 30 s after a finished session.
        {"request", [](C& c) { c.process_CplaneRequest(request(7)); }, true, 59.0, 61.5},
        {"baseband start", [](C& c) { c.process_BasebandCplaneInd(baseband(0)); }, true, 119.5, 120.6},
        {"assistance first",
         [](C& c) {
             Cp::ReferenceLocationFromModem loc;
             loc.shapeType = 3;
             c.process_AssistanceLocation(loc);
         },
         false, 59.5, 60.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig& rig = ready();
        // Drops the "enable 1" of the construction and the "emergency 1", so that what is counted
        // below comes from the entry alone.
        rig.supl.clear();
        on([&] { c.enter(*rig.controller); });
        EXPECT_EQ(state(rig), C::Cplane);
        // Early assistance leaves SUPL enabled, since it does not yet say which plane the session
        // will use. The other two entries settle it for the control plane.
        EXPECT_EQ(rig.count(rig.supl, "enable 0"), c.suplDisabled ? 1u : 0u);
        EXPECT_EQ(rig.active, (std::vector<std::pair<int, bool>>{{0, true}}));
        clock.advance(c.stillCplaneAt);
        EXPECT_EQ(state(rig), C::Cplane);
        // advance() takes a step and not a point in time, hence the difference: for the request
        // 61.5 − 59.0, a further 2.5 s.
        clock.advance(c.readyBy - c.stillCplaneAt);
        EXPECT_EQ(state(rig), C::Ready);
        EXPECT_EQ(rig.active, (std::vector<std::pair<int, bool>>{{0, true}, {0, false}}));
        EXPECT_EQ(rig.supl.back(), "enable 1"); // leaving Cplane enables SUPL again
    }
}

TEST_F(QJNilrControllerTests, TheRequestAfterABasebandStartCancelsTheWaitAndStartsTheSession) {
    Rig& rig = ready();
    on([&] { rig.controller->process_BasebandCplaneInd(baseband(0)); });
    clock.advance(100);
    on([&] { rig.controller->process_CplaneRequest(request(9)); });
    EXPECT_EQ(rig.links, (std::vector<std::string>{"start 9"}));
    // Now 125 s after the baseband's start, so a wait still running would have ended at 120 s. The
    // session's own 30 s timer has used up 25 s, so it can't be what decides the state here.
    clock.advance(25); // past the 120 s wait
    EXPECT_EQ(state(rig), C::Cplane);
    // The baseband's end indication closes the session.
    on([&] { rig.controller->process_BasebandCplaneInd(baseband(1)); });
    EXPECT_EQ(state(rig), C::Ready);
    // A second start indication outside a session is out of sequence only inside Cplane.
    pvtest::LogCapture logs;
    // The first of the two opens Cplane from Ready; the second finds the controller there already
    // and draws the log line.
    on([&] { rig.controller->process_BasebandCplaneInd(baseband(0)); });
    on([&] { rig.controller->process_BasebandCplaneInd(baseband(0)); });
    EXPECT_TRUE(logs.contains("#nilr,#nict,Got out of sequence baseband indication and a control plane request"));
    // A value outside start and end is logged with its number.
    on([&] { rig.controller->process_BasebandCplaneInd(baseband(2)); });
    EXPECT_TRUE(logs.contains("#nilr,#nict,Unrecognized indication type,2"));
}

// Early assistance opens Cplane with SUPL still allowed; the baseband's start that follows makes it a
// control-plane session: SUPL disabled, the wait for the request 120 s from then, no handover to SUPL.
TEST_F(QJNilrControllerTests, ABasebandStartAfterEarlyAssistanceBecomesTheControlPlaneSession) {
    Rig& rig = ready();
    rig.supl.clear();
    Cp::GpsAcqAssistanceFromModem acquisition;
    on([&] { rig.controller->process_AssistanceAcquisition(acquisition); });
    EXPECT_EQ(state(rig), C::Cplane);
    EXPECT_EQ(rig.count(rig.supl, "enable 0"), 0u);
    // Short of the 60 s that assistance alone is given, so the controller is still in Cplane when
    // the baseband's start arrives.
    clock.advance(50);
    on([&] { rig.controller->process_BasebandCplaneInd(baseband(0)); });
    EXPECT_EQ(rig.count(rig.supl, "enable 0"), 1u);
    // After assistance alone the same status would hand the session to SUPL, as the arbitration
    // test shows. After the baseband's start it is answered with an abort.
    on([&] { rig.controller->process_SuplStatus(status(QJNilrTypes::Start)); });
    EXPECT_EQ(state(rig), C::Cplane);
    EXPECT_EQ(rig.supl.back(), "abort");
    // 169.5 s since the assistance but 119.5 s since the baseband's start, which shows that the
    // wait was started anew and not extended. One more second takes it past 120 s.
    clock.advance(119.5); // past the 60 s of the assistance, short of the new 120 s
    EXPECT_EQ(state(rig), C::Cplane);
    clock.advance(1.0);
    EXPECT_EQ(state(rig), C::Ready);
    // One session for the outside, although two events opened it in turn.
    EXPECT_EQ(rig.active, (std::vector<std::pair<int, bool>>{{0, true}, {0, false}}));
}

// The statuses are handed to the controller directly, with no control-plane session running, so
// the controller's own timer is all that can end Cplane here.
TEST_F(QJNilrControllerTests, SessionEndTimerDependsOnTheResult) {
    struct Case {
        QJNilrTypes::Result result;
        int stateAfter31s;
    };
    // Overridden leaves the 120 s wait as it was, so after 31 s the state is still Cplane. The
    // other three results replace it with 30 s, which have passed by then.
    const Case cases[] = {{QJNilrTypes::Overridden, C::Cplane},
                          {QJNilrTypes::Success, C::Ready},
                          {QJNilrTypes::Timeout, C::Ready},
                          {QJNilrTypes::BasebandAbort, C::Ready}};
    for (const Case& c : cases) {
        SCOPED_TRACE(QJNilrTypes::resultToString(c.result));
        Rig& rig = ready();
        // Waiting for the request (120 s); the status re-arms the timer or leaves it.
        on([&] { rig.controller->process_BasebandCplaneInd(baseband(0)); });
        on([&] { rig.controller->process_CplaneStatus(status(QJNilrTypes::End, c.result)); });
        // Together the two steps bracket the 30 s timer: 29.5 s is before it and 31.0 s after.
        clock.advance(29.5);
        EXPECT_EQ(state(rig), C::Cplane);
        clock.advance(1.5);
        EXPECT_EQ(state(rig), c.stateAfter31s);
    }
}

// Goes through the cases where one plane meets the other. Each block has its own Rig; the earlier
// ones live on under the same clock but write to their own records.
TEST_F(QJNilrControllerTests, ArbitrationBetweenThePlanes) {
    {
        SCOPED_TRACE("SUPL start in Cplane without early assistance is aborted");
        Rig& rig = ready();
        // A request has disabled SUPL and started a session, so the SUPL start that follows is
        // refused and the state stays.
        on([&] { rig.controller->process_CplaneRequest(request(1)); });
        on([&] { rig.controller->process_SuplStatus(status(QJNilrTypes::Start)); });
        EXPECT_EQ(state(rig), C::Cplane);
        EXPECT_EQ(rig.supl.back(), "abort");
    }
    {
        SCOPED_TRACE("early assistance then SUPL: handover without a second active call");
        Rig& rig = ready();
        Cp::GpsReferenceTimeFromModem time;
        // Assistance without a request leaves it open which plane will carry the session, and so
        // the SUPL start below may take it over.
        on([&] { rig.controller->process_AssistanceTime(time); });
        on([&] { rig.controller->process_SuplStatus(status(QJNilrTypes::Start)); });
        EXPECT_EQ(state(rig), C::Supl);
        // The session is the same one to the outside, so moving from Cplane to Supl neither ends
        // it nor starts a second.
        EXPECT_EQ(rig.active, (std::vector<std::pair<int, bool>>{{0, true}}));
        EXPECT_EQ(rig.count(rig.supl, "enable 0"), 0u);
        // Ten seconds past the timer of the assistance. Had it survived the handover, it would
        // have thrown the controller out of Supl.
        clock.advance(70); // the 60 s timer went with Cplane
        EXPECT_EQ(state(rig), C::Supl);
        on([&] { rig.controller->process_EmergencyMode(false); }); // SUPL runs to its end
        // Unlike Cplane, which the end of the emergency closes at once, Supl waits for the
        // session's own End.
        EXPECT_EQ(state(rig), C::Supl);
        on([&] { rig.controller->process_SuplStatus(status(QJNilrTypes::End)); });
        EXPECT_EQ(state(rig), C::Idle); // the emergency ended meanwhile
        EXPECT_EQ(rig.active, (std::vector<std::pair<int, bool>>{{0, true}, {0, false}}));
    }
    {
        SCOPED_TRACE("a control-plane request takes over from SUPL and is started by Cplane's Enter");
        Rig& rig = ready();
        on([&] { rig.controller->process_SuplStatus(status(QJNilrTypes::Start)); });
        EXPECT_EQ(state(rig), C::Supl);
        rig.supl.clear();
        on([&] { rig.controller->process_CplaneRequest(request(3)); });
        EXPECT_EQ(state(rig), C::Cplane);
        // The request that caused the handover is not lost on the way: it starts exactly one
        // session, with its own id.
        EXPECT_EQ(rig.links, (std::vector<std::string>{"start 3"}));
        EXPECT_EQ(rig.count(rig.supl, "enable 0"), 2u); // before the handover and again on entering
        EXPECT_EQ(rig.active, (std::vector<std::pair<int, bool>>{{0, true}}));
        // The control-plane session ends with the emergency, without waiting for a timer, and the
        // controller goes to Idle and not to Ready.
        on([&] { rig.controller->process_EmergencyMode(false); });
        EXPECT_EQ(state(rig), C::Idle);
        EXPECT_EQ(rig.active, (std::vector<std::pair<int, bool>>{{0, true}, {0, false}}));
    }
    {
        SCOPED_TRACE("a baseband start takes over from SUPL; SUPL's end in Ready is reported");
        Rig& rig = ready();
        on([&] { rig.controller->process_SuplStatus(status(QJNilrTypes::Start)); });
        // No request has come yet; the baseband's start indication alone is enough to take the
        // session from SUPL.
        on([&] { rig.controller->process_BasebandCplaneInd(baseband(0)); });
        EXPECT_EQ(state(rig), C::Cplane);
        on([&] { rig.controller->process_BasebandCplaneInd(baseband(1)); });
        EXPECT_EQ(state(rig), C::Ready);
        // One pair for the whole course, from SUPL's start to the baseband's end indication.
        EXPECT_EQ(rig.active, (std::vector<std::pair<int, bool>>{{0, true}, {0, false}}));
    }
}

// In Idle the control plane gets nowhere: neither the request nor the baseband's start changes the
// state or reaches the links. A SUPL start is let in with a warning, and its end leads back to
// Idle, since no emergency holds the controller in Ready.
TEST_F(QJNilrControllerTests, OutsideAnEmergencyRequestsAreDroppedAndSuplIsNonEmergency) {
    pvtest::LogCapture logs;
    Rig& rig = make();
    on([&] { rig.controller->process_CplaneRequest(request(5)); });
    on([&] { rig.controller->process_BasebandCplaneInd(baseband(0)); });
    EXPECT_EQ(state(rig), C::Idle);
    EXPECT_TRUE(rig.links.empty());
    EXPECT_TRUE(logs.contains("dropping control plane request"));
    on([&] { rig.controller->process_SuplStatus(status(QJNilrTypes::Start)); });
    EXPECT_EQ(state(rig), C::Supl);
    EXPECT_TRUE(logs.contains("#Warning,#nilr,#nict,Starting non-emergency SUPL"));
    on([&] { rig.controller->process_SuplStatus(status(QJNilrTypes::End)); });
    EXPECT_EQ(state(rig), C::Idle);
}

// The lock-out in both orders: set before the emergency, and set during one.
TEST_F(QJNilrControllerTests, LockOut) {
    Rig& rig = make();
    on([&] { rig.controller->handleNilrLockoutStatus(true); });
    EXPECT_EQ(rig.supl.back(), "lock 1");
    on([&] { rig.controller->process_EmergencyMode(true); });
    EXPECT_EQ(state(rig), C::Idle);
    // Filled in on the queue and checked after the block has finished.
    bool inEmergency = false;
    on([&] { inEmergency = rig.controller->isCellularEmergency(); });
    EXPECT_TRUE(inEmergency); // stored, not acted on
    // The SUPL session was told of the lock, but not of an emergency that began under it.
    EXPECT_EQ(rig.count(rig.supl, "emergency 1"), 0u);
    on([&] { rig.controller->handleNilrLockoutStatus(false); });
    EXPECT_EQ(state(rig), C::Idle); // not replayed
    on([&] { rig.controller->process_EmergencyMode(true); });
    EXPECT_EQ(state(rig), C::Idle); // no change of the stored flag: still nothing

    // Here the emergency came first, so the controller is already in Ready when the lock-out
    // arrives. It stays there, and neither a baseband start nor a request gets through.
    Rig& other = ready();
    on([&] { other.controller->handleNilrLockoutStatus(true); });
    on([&] { other.controller->process_BasebandCplaneInd(baseband(0)); });
    on([&] { other.controller->process_CplaneRequest(request(2)); });
    EXPECT_EQ(state(other), C::Ready);
    EXPECT_TRUE(other.links.empty());
}

// Checks what the settings turn into: the mask of constellations to leave out, the configuration
// offered to the device, and the copy for the SUPL session.
TEST_F(QJNilrControllerTests, SettingsOfInstance255AndTheConstellationMask) {
    Rig& rig = make();
    // Starts with its low 16 bits set, so the 0x04 below shows that the call replaces the value
    // and does not merely add bits to it.
    uint32_t mask = 0xFFFF;
    gnss::Emergency::Config config;
    on([&] {
        EXPECT_EQ(rig.controller->locationSettings().simInstance, QJEmergencyController::kEmgSimUnknown);
        rig.controller->getConstellationBlacklistMask(mask);
        config = rig.controller->emergencyConfig();
    });
    EXPECT_EQ(mask, 0x04u); // BeiDou alone before any settings
    EXPECT_TRUE(config.vesperEnabled);
    EXPECT_EQ(config.suplPort, 7275u);
    EXPECT_EQ(config.imsi, "001010123456789");

    struct Case {
        std::function<void(Settings&)> edit;
        uint32_t mask;
    };
    // A constellation is masked when either plane disables it. In the second case GLONASS is off
    // on the control plane alone, Galileo and SBAS on the user plane alone, and together they give
    // 0x2A. The third case adds BeiDou (0x04) and QZSS (0x10) to these and gives 0x3E.
    const Case cases[] = {
        {[](Settings& s) { s.emergency.controlPlane.beidou = s.emergency.userPlane.beidou = Usage::kDeviceBased; }, 0},
        {[](Settings& s) {
             s.emergency.controlPlane.beidou = s.emergency.userPlane.beidou = Usage::kNetworkAssisted;
             s.emergency.controlPlane.glonass = Usage::kDisabled;
             s.emergency.userPlane.galileo = Usage::kDisabled;
             s.emergency.userPlane.sbas = Usage::kDisabled;
         },
         0x2A},
        {[](Settings& s) {
             // Switches the same five off on both planes. A constellation disabled twice still
             // sets one bit.
             for (Usage* u : {&s.emergency.controlPlane, &s.emergency.userPlane})
                 u->glonass = u->galileo = u->qzss = u->sbas = u->beidou = Usage::kDisabled;
         },
         0x3E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        Settings s;
        s.simInstance = QJEmergencyController::kEmgSim1;
        // Different from the 7275 seen before any settings, so that the checks below can't pass on
        // an old or initial value.
        s.supl.port = 7276;
        s.supl.hslpAddress = "slp.example.net";
        s.enableCpiDuringEmergencyMode = false;
        s.enableEarlyReturnDuringEmergencyMode = true;
        s.emergency.userPlane.enableMSAssisted = 2;
        c.edit(s);
        // The rig is shared by all cases, so the device calls are compared with the count just
        // before this change.
        const int before = rig.deviceCalls;
        on([&] {
            rig.controller->handleEmergencySettingsChange(s, QJEmergencyController::SettingsChangedReason(3));
            rig.controller->getConstellationBlacklistMask(mask);
            config = rig.controller->emergencyConfig();
        });
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(rig.deviceCalls, before + 1); // the configuration was offered to the device
        // Stops the test here if nothing was delivered, because the next line reads through the
        // optional.
        ASSERT_TRUE(rig.suplSettings);
        EXPECT_EQ(rig.suplSettings->supl.port, 7276);
        // The reason given above reaches the SUPL session unchanged, as the last thing it was
        // told.
        EXPECT_EQ(rig.supl.back(), "settings 3");
        EXPECT_FALSE(config.vesperEnabled);
        EXPECT_TRUE(config.cplaneEarlyReturnEnabled);
        EXPECT_EQ(config.suplPort, 7276u);
        EXPECT_EQ(config.suplServer, "slp.example.net");
        EXPECT_TRUE(config.suplEnableMsa);
    }
}

// One serving LTE cell in the form the cell monitor delivers, with the network codes chosen by the
// caller; the area code and cell id are fixed.
PVDictionaryRef lteServing(int32_t mcc, int32_t mnc) {
    auto cell = PVMutableDictionary::create();
    cell->setValue(kYVCellMonitorCellRadioAccessTechnology, PVString::create(kYVCellMonitorRadioAccessTechnologyLTE));
    cell->setValue(kYVCellMonitorCellType, PVString::create(kYVCellMonitorCellTypeServing));
    cell->setValue(kYVCellMonitorMCC, PVNumber::createSInt32(mcc));
    cell->setValue(kYVCellMonitorMNC, PVNumber::createSInt32(mnc));
    cell->setValue(kYVCellMonitorTAC, PVNumber::createSInt32(301));
    cell->setValue(kYVCellMonitorCellId, PVNumber::createSInt32(40110));
    return cell;
}

// Cell information counts when its slot is one the controller accepts. Each case delivers the same
// cell and varies the slot alone.
TEST_F(QJNilrControllerTests, CellInformationBySlot) {
    using QJTelephonyService_Type::Notification;
    using QJTelephonyService_Type::NotificationData;
    struct Case {
        std::optional<int32_t> slot;
        bool forwarded;
    };
    // Slots 0 and 2 are accepted; 3 and a missing slot are not.
    const Case cases[] = {{2, true}, {0, true}, {3, false}, {std::nullopt, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot ? *c.slot : -1);
        pvtest::LogCapture logs;
        Rig& rig = make();
        PVDictionaryRef info;
        if (c.slot) {
            info = QJTelvoxUtils::createCellInfoDictionary(uint32_t(*c.slot), PVArray::create({lteServing(310, 260)}));
        } else {
            // The helper takes a slot number, so the dictionary without one is put together by
            // hand.
            auto noSlot = PVMutableDictionary::create();
            noSlot->setValue(QJTelephonyService_Type::kCellInfoValidKey, PVBoolean::create(false));
            noSlot->setValue(QJTelephonyService_Type::kCellRefreshNotification, PVArray::create({lteServing(310, 260)}));
            info = noSlot;
        }
        rig.supl.clear();
        on([&] { rig.controller->onTelephonyNotification(Notification("kCellInfoNotification"), NotificationData(info)); });
        if (!c.forwarded) {
            EXPECT_TRUE(rig.supl.empty());
            EXPECT_TRUE(logs.contains("#ins0,#nilr,#nict,#ci,cellInfo,error fetching cell info"));
            // Nothing was stored, so the checks on the cell and on its erasure apply to the
            // accepted slots alone.
            continue;
        }
        // The order is part of the check: first the cells, then whether the serving cell is LTE,
        // and the notification itself last, when the SUPL session already has the new cells.
        EXPECT_EQ(rig.supl, (std::vector<std::string>{"cells 1", "lte 1", "telephony kCellInfoNotification"}));
        EXPECT_TRUE(logs.contains("#ins0,#nilr,#nict,#ci,cellInfo,refreshed,cellcount,1,inst," +
                                  std::to_string(*c.slot)));
        // The serving cell's network codes reach the status report of the next session.
        on([&] { rig.controller->process_CplaneStatus(status(QJNilrTypes::None, QJNilrTypes::MethodNotSupported)); });
        QJGnssControlPlaneStatusReport report;
        on([&] { rig.controller->getControlPlaneStatusReport(report); });
        const int mcc = report.first, mnc = report.second;
        EXPECT_EQ(mcc, 310);
        EXPECT_EQ(mnc, 260);
        // Telephony gone: the cells are erased.
        rig.supl.clear();
        on([&] {
            rig.controller->onTelephonyNotification(Notification("kQJTelephonyServiceDisconnectedNotification"),
                                                    NotificationData());
        });
        // The same three steps as for a delivery, with no cells and LTE off.
        EXPECT_EQ(rig.supl, (std::vector<std::string>{"cells 0", "lte 0",
                                                      "telephony kQJTelephonyServiceDisconnectedNotification"}));
    }
}

TEST_F(QJNilrControllerTests, SimStatusChangeResendsTheConfiguration) {
    Rig& rig = make();
    // Taken after construction, so that just the call caused by the SIM change is counted.
    const int before = rig.deviceCalls;
    on([&] {
        rig.controller->onTelephonyNotification(
            QJTelephonyService_Type::Notification("kSimStatusChangeNotification"),
            QJTelephonyService_Type::NotificationData(QJTelvoxUtils::createSetIDInfoDictionary(1, "001010123456789", "")));
    });
    EXPECT_EQ(rig.deviceCalls, before + 1);
    EXPECT_EQ(rig.supl.back(), "telephony kSimStatusChangeNotification");
}

// Follows the status report through a control-plane session, a SUPL session and a reset. Bits are
// added as statuses arrive within one session, while the start of the next clears the report.
TEST_F(QJNilrControllerTests, StatusReportMerge) {
    Rig& rig = ready();
    QJGnssControlPlaneStatusReport report;
    on([&] {
        // Brings the controller into Cplane first, so that the Start below belongs to a session.
        rig.controller->process_BasebandCplaneInd(baseband(0));
        rig.controller->process_CplaneStatus(status(QJNilrTypes::Start)); // sets 0x100
        rig.controller->getControlPlaneStatusReport(report);
    });
    EXPECT_EQ(report.statusMask, 0x100u);
    Status end = status(QJNilrTypes::End, QJNilrTypes::Success);
    end.start = 100;
    end.end = 112;
    end.lat = 37.5;
    end.lon = -122.25;
    // The two axes combine as the root of their squares: √(30² + 40²) = 50 m. That is within the
    // 60 m set as reqAcc, hence the bit for accuracy met.
    end.uncSmj = 30;
    end.uncSmn = 40;
    end.conf = 68;
    end.reqAcc = 60;
    end.refTimeProvided = true;
    on([&] {
        rig.controller->process_CplaneStatus(end);
        rig.controller->getControlPlaneStatusReport(report);
    });
    // Start, end, reference time, accuracy met (50 m against 60 m asked).
    EXPECT_EQ(report.statusMask, 0x100u | 0x010u | 0x001u | 0x020u);
    const double accuracy = report.accuracy, lat = report.latitude, time = report.time;
    EXPECT_DOUBLE_EQ(accuracy, 50.0);
    EXPECT_DOUBLE_EQ(lat, 37.5);
    EXPECT_DOUBLE_EQ(time, 100.0);
    // The next session starts a fresh report; the device may also reset it.
    clock.advance(31);
    EXPECT_EQ(state(rig), C::Ready);
    on([&] { rig.controller->process_SuplStatus(status(QJNilrTypes::Start)); });
    on([&] { rig.controller->getControlPlaneStatusReport(report); });
    // The SUPL start has cleared the old bits but sets none of its own, in contrast to the control
    // plane's 0x100.
    EXPECT_EQ(report.statusMask, 0u);
    on([&] {
        rig.controller->process_SuplStatus(status(QJNilrTypes::End, QJNilrTypes::Timeout));
        rig.controller->getControlPlaneStatusReport(report);
    });
    // The end bit alone: with a timeout there is no reference time and no accuracy that was met.
    EXPECT_EQ(report.statusMask, 0x010u);
    EXPECT_EQ(state(rig), C::Ready);
    on([&] {
        rig.controller->resetControlPlaneStatus();
        rig.controller->getControlPlaneStatusReport(report);
    });
    EXPECT_EQ(report.statusMask, 0u);
    const int mcc = report.first;
    // After the reset the network code is -1, which can't be taken for a real one.
    EXPECT_EQ(mcc, -1);
}

// Several controllers on one queue, one per SIM. What happens to the second must not show in the
// first.
TEST_F(QJNilrControllerTests, TwoInstancesKeepApart) {
    pvtest::LogCapture logs;
    Rig& first = make(false, QJEmergencyController::kEmgSim1);
    Rig& second = make(false, QJEmergencyController::kEmgSim2);
    Rig& unknown = make(false, QJEmergencyController::kEmgSimUnknown); // its machine is named "Unknown"
    EXPECT_EQ(state(unknown), C::Idle);
    on([&] { second.controller->process_EmergencyMode(true); });
    on([&] { second.controller->process_BasebandCplaneInd(baseband(0)); });
    EXPECT_EQ(state(first), C::Idle);
    EXPECT_EQ(state(second), C::Cplane);
    // The callback names the instance, and kEmgSim2 arrives as 1; the log line below carries the
    // same number.
    EXPECT_EQ(second.active, (std::vector<std::pair<int, bool>>{{1, true}}));
    EXPECT_TRUE(first.active.empty());
    EXPECT_TRUE(logs.contains("#ins1,#nilr,#nict,PosLocationRequestStatusIndParams"));
    on([&] { second.controller->process_EmergencyMode(false); });
    // The end of the emergency closes the second controller's Cplane and is reported under its
    // number again.
    EXPECT_EQ(second.active, (std::vector<std::pair<int, bool>>{{1, true}, {1, false}}));
}

// The modem's records are turned into the types the session works with. The values are picked so
// that a field cut short, mixed up or stripped of its sign would show.
TEST_F(QJNilrControllerTests, BasebandRecordsReachTheSessionWidened) {
    Rig& rig = ready();
    Cp::PositionRequestFromModem r = request(11);
    r.interval = 0;
    // Not 0 this time, so the session has to use the request's own response time, and the 20 must
    // arrive.
    r.responseTime = 20;
    r.horizontalAccuracy = 200;
    r.requestedGnss = 0x1234;
    on([&] { rig.controller->process_CplaneRequest(r); });
    ASSERT_EQ(rig.starts.size(), 1u);
    const Cp::PositionRequest started = rig.starts[0];
    EXPECT_EQ(started.sessionId, 11u);
    EXPECT_EQ(started.responseTime, 20u);
    EXPECT_EQ(started.horizontalAccuracy, 200u);
    EXPECT_EQ(started.requestedGnss, 0x1234u);
    EXPECT_EQ(started.posProtocol, Cp::PosProtocolValues::kLpp);

    Cp::ReferenceLocationFromModem loc;
    loc.shapeType = 9;
    // Negative, to check the sign: read as an unsigned 32-bit number it would become 4290967296.
    loc.longitude = -4000000;
    loc.latitude = 3000000;
    loc.semiMajorUncert = 80;
    loc.sessionInfo.sessionId = 11;
    Cp::GpsAcqAssistanceFromModem acq;
    acq.nrOfSats = 2;
    // The second entry and not the first, which shows that the conversion goes through the array.
    // The negative Doppler value checks the sign here as well.
    acq.acquisition[1].doppler0 = -300;
    acq.acquisition[1].satId = 17;
    on([&] {
        rig.controller->process_AssistanceLocation(loc);
        rig.controller->process_AssistanceAcquisition(acq);
    });
    ASSERT_EQ(rig.locations.size(), 1u);
    const int32_t lon = rig.locations[0].longitude;
    const uint32_t lat = rig.locations[0].latitude, shape = rig.locations[0].shapeType;
    EXPECT_EQ(lon, -4000000);
    EXPECT_EQ(lat, 3000000u);
    EXPECT_EQ(shape, 9u);
    ASSERT_EQ(rig.acquisitions.size(), 1u);
    EXPECT_EQ(int32_t(rig.acquisitions[0].acquisition[1].doppler0), -300);
    EXPECT_EQ(rig.acquisitions[0].acquisition[1].satId, 17u);
    EXPECT_EQ(state(rig), C::Cplane); // assistance during a session changes nothing
}

// The GNSS daemon sums a session up once it is over, when the control-plane session has already gone
// back to idle and cleared its status: the report takes the network's reference location from the
// session's snapshot.
TEST_F(QJNilrControllerTests, TheSummaryAfterTheSessionKeepsTheNetworksReferenceLocation) {
    Rig& rig = ready();
    on([&] { rig.controller->process_CplaneRequest(request(11)); });
    Cp::ReferenceLocationFromModem loc;
    loc.shapeType = 3;
    loc.latitude = 3000000;
    loc.longitude = -4000000;
    loc.confidence = 90;
    loc.sessionInfo.sessionId = 11;
    on([&] { rig.controller->process_AssistanceLocation(loc); });
    ASSERT_EQ(rig.locations.size(), 1u);
    clock.advance(61.5); // the session's response timer, then the controller's wait after it
    // Without Ready the summary would be taken during the session, and the snapshot would not be
    // what is tested.
    ASSERT_EQ(state(rig), C::Ready);
    gnss::Emergency::SummaryReport summary;
    on([&] { rig.controller->nilrReportHandler(&summary, "", false); });
    ASSERT_EQ(rig.reports.size(), 1u);
    EXPECT_TRUE(rig.reports[0].isNWRefLocAvailable);
    // The codes come out in degrees, about 32.19 and -85.83, by the same conversions that
    // QJNilrTypes offers.
    EXPECT_NEAR(rig.reports[0].nwRefLocLat, QJNilrTypes::latitudeFromCode(3000000), 1e-9);
    EXPECT_NEAR(rig.reports[0].nwRefLocLon, QJNilrTypes::longitudeFromCode(-4000000), 1e-9);
}

// The handlers must take a null record without sending anything to the baseband, while the three
// SUPL calls go straight through to the SUPL session.
TEST_F(QJNilrControllerTests, ReportsWithoutARecordAndTheSuplPassThrough) {
    pvtest::LogCapture logs;
    Rig& rig = ready();
    on([&] {
        rig.controller->nilrPositionHandler(nullptr, gnss::Fix{});
        rig.controller->nilrMeasurementHandler(nullptr);
        rig.controller->nilrAssistanceRequestHandler(nullptr);
        rig.controller->processFineTimeAssistance1x(nullptr);
        rig.controller->suplLocationIdRequestHandler();
        rig.controller->dispatch_decodedSuplInit(65535, gnss::Emergency::Supl::Init{});
        rig.controller->updateSessionStatus(gnss::Emergency::Supl::SessionStatus{});
    });
    EXPECT_EQ(state(rig), C::Ready);
    EXPECT_TRUE(rig.links.empty());
    // ready() has already left its own entries in the list, so the comparison covers the last
    // three, in the order of the calls above.
    const std::vector<std::string> tail(rig.supl.end() - 3, rig.supl.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"locationId", "decoded 65535", "status"}));
    EXPECT_TRUE(logs.contains("#ins0,#nilr,#nict,#supl,dispatch_decodedSuplInit,index,65535"));
}

// Values beyond the known ones give a fixed text and not a null pointer; for events this is
// checked at both ends, with 12 and -1.
TEST_F(QJNilrControllerTests, StateAndEventNames) {
    EXPECT_STREQ(C::stateToString(C::Supl), "Supl");
    EXPECT_STREQ(C::stateToString(4), "StateUnknown");
    EXPECT_STREQ(C::eventToString(C::NetworkAssistanceReceived), "NetworkAssistanceReceived");
    EXPECT_STREQ(C::eventToString(12), "EventUnknown");
    EXPECT_STREQ(C::eventToString(-1), "EventUnknown");
}

// The owner's form with the real SUPL session: disabling SUPL for a control-plane request ends the SUPL
// session at once, and its end status comes back inside the request. The interface controller must
// still see one network session, from SUPL's start to the control-plane session's end.
TEST_F(QJNilrControllerTests, AControlPlaneRequestTakingOverFromTheRealSuplKeepsTheSessionActive) {
    // Declared before the controller, which is given it by reference, and so destroyed after it.
    // The same holds for the active list that the callback writes to.
    QJTesselController tessel(queue, false);
    std::vector<std::pair<int, bool>> active;
    std::unique_ptr<C> controller;
    on([&] {
        controller = std::make_unique<C>(
            QJEmergencyController::kEmgSim1, queue, false,
            [](std::function<void(QJGnssDaemonDevice&)>) { return false; }, tessel,
            [&](QJEmergencyController::SimInstance i, bool a) { active.emplace_back(int(i), a); }, nullptr);
        // What the real SUPL session is given before the request arrives: SUPL supported, a home
        // server with its certificate and port. The emergency follows, since the SUPL INIT is sent
        // during one.
        Settings settings;
        settings.simInstance = QJEmergencyController::kEmgSim1;
        settings.suplSupported = true;
        settings.supl.hslpAddress = "h-slp.carrier.example";
        settings.supl.hslpCARootCert = "0A0b";
        settings.supl.port = 7275;
        controller->handleEmergencySettingsChange(settings, QJEmergencyController::kCarrierChanged);
        controller->process_EmergencyMode(true);
        // The raw payload comes first and its decoded form second, as two separate calls. The
        // bytes are not decoded here; the decoded record is made by hand below.
        const uint8_t body[] = {0x01, 0x02, 0x03};
        controller->onTelephonyNotification(
            QJTelephonyService_Type::Notification("kSuplInitPayloadNotification"),
            QJTelephonyService_Type::NotificationData(
                QJTelvoxUtils::createSuplPayloadDictionary(1, PVData::create(body, sizeof body))));
        gnss::Emergency::Supl::Init init;
        init.posMethod = gnss::Emergency::PositionMethodValues::kAgps_SetBased;
        controller->dispatch_decodedSuplInit(gnss::Emergency::Supl::SuplInitIndex(0), init);
    });
    int s = -1;
    on([&] { s = controller->state(); });
    // Stops the test unless SUPL is really running, because the takeover below would otherwise
    // prove nothing.
    ASSERT_EQ(s, C::Supl);
    on([&] {
        controller->process_CplaneRequest(request(3));
        // Read in the same block, right after the request returns, so the SUPL end that comes back
        // inside the request has been dealt with and nothing queued later can have changed the
        // state.
        s = controller->state();
    });
    EXPECT_EQ(s, C::Cplane);
    // No false in between: had the nested SUPL end been taken for the end of the network session,
    // the list would hold three entries here.
    EXPECT_EQ(active, (std::vector<std::pair<int, bool>>{{0, true}}));
    on([&] {
        controller->process_EmergencyMode(false);
        s = controller->state();
    });
    EXPECT_EQ(s, C::Idle);
    EXPECT_EQ(active, (std::vector<std::pair<int, bool>>{{0, true}, {0, false}}));
    // Destroyed on its queue, as the fixture does for its rigs; this controller is not among them,
    // so TearDown would not reach it.
    on([&] { controller.reset(); });
}

} // namespace

namespace {
TEST(QJNilrControllerDeathTest, AControllerWithoutAQueueEndsTheProcess) {
    // The threadsafe style runs the test program anew for the death check instead of continuing
    // from a fork, which matters when other threads may exist by then.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            QJNilrController controller(
                QJEmergencyController::kEmgSim1, nullptr, false, [](auto) { return false; },
                [](QJNilrTypes::StatusCb, QJNilrTypes::StatusCb) { return QJNilrController::Sessions{}; },
                [](QJEmergencyController::SimInstance, bool) {}, nullptr);
        },
        "");
}
} // namespace

}  // namespace qj_nilr_controller_tests
