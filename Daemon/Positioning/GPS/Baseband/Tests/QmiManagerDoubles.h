/*
 * Requests and answers travel in opposite directions through process-wide objects. A request to a
 * double becomes a string such as "pds.stop" in the one Journal, where a test collects it with
 * take(), and the PDS queries read PdsAnswers at the moment they are asked. registerDoubles() has
 * to run before the code under test looks its services up. Because the journal, the answers and
 * the current PDS notifier outlive a single test, each test has to reset them.
 */
#pragma once
// Doubles of the two QMI managers and the time manager, registered with a test's vendor as
// "QJQmiPdsManager", "QJQmiDmsManager" and "QJTimeManager": all keep a journal of the selectors they
// receive (with their arguments), the PDS double answers its syncget queries from values a test sets and
// posts QJQmiClientManager_Type notifications to its clients.
#include "Daemon/Positioning/GPS/Baseband/QJBasebandServiceTypes.h"
#include "Daemon/Shared/TimeManager/QJTimeManagerProtocol.h"
#include "Daemon/Shared/TimeManager/QJTimeManager_Type.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManagerProtocol.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qmitest {

// One list for all doubles, so the order of calls across services can be checked too. Each double
// has its own silo and the test reads from its own thread, hence the mutex.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> take() {
        // Lets calls still on their way arrive first. It has to happen before the lock is taken,
        // since a double that is adding its call needs the same mutex and the drain would wait for
        // it in vain.
        pvtest::drain();
        std::lock_guard<std::mutex> lock(mutex);
        // Leaves the journal empty, so each take() returns only the calls made since the one
        // before.
        return std::exchange(calls, {});
    }
    static Journal& shared() {
        static Journal journal;
        return journal;
    }
};
// Compares whole strings, arguments included: "pds.sendSuplNiResponse" does not match an entry
// "pds.sendSuplNiResponse:0".
inline bool has(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// What the PDS double answers; a test sets it before it makes the controller.
struct PdsAnswers {
    // Read afresh at every query, so a test may also change it between two calls to see a deferred
    // action retried.
    bool clientRunning = true;
    bool dpoConfig = false;
    bool timeTransferEnabled = false;
    // Answers of syncgetIsGpsServiceEnabled in turn; the last one repeats.
    std::deque<bool> serviceEnabled{false};
    int trackingState = 0;
    // Returns a reference, so assigning PdsAnswers{} to it restores every default. There is no
    // lock here as there is in Journal: change values only while no request is running.
    static PdsAnswers& shared() {
        static PdsAnswers answers;
        return answers;
    }
};

// Accepts every registration, so that the double needs no baseband behind it.
class PdsNotifier : public QJQmiPdsManager_Type::Notifier {
public:
    PdsNotifier(std::string name, std::shared_ptr<QJIntersiloUniverse> universe)
        : QJQmiPdsManager_Type::Notifier(std::move(name), std::move(universe)) {}
    bool registerForNotificationInternal(QJQmiClientManager_Type::Notification n) override {
        // Goes to the journal directly and not through PdsDouble::add, so the entry has no "pds."
        // prefix: notification 25 gives "register:25".
        Journal::shared().add("register:" + std::to_string(n));
        return true;
    }
    // Accepted but not journalled, unlike in TimeNotifier, so a test cannot check for it here.
    bool unregisterForNotificationInternal(QJQmiClientManager_Type::Notification) override { return true; }
    std::string notificationName(QJQmiClientManager_Type::Notification n) override {
        return std::to_string(n);
    }
};

// Stands in for the PDS manager. Commands are only journalled and have no effect on the answers:
// after sendSetGpsServiceState(true), for instance, syncgetIsGpsServiceEnabled still returns what
// the test put in PdsAnswers.
class PdsDouble : public QJNotifierServiceAdapter, public virtual QJQmiPdsManagerProtocol {
public:
    PdsDouble()
        : QJNotifierServiceAdapter(&QJQmiPdsManagerProtocol::protocolDescriptor(),
                                   &QJQmiPdsManagerClientProtocol::protocolDescriptor()) {}
    // One silo for all instances, created on first use. Being static, it can be reached by tests
    // and post() without an instance of the service.
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("test.qmi.pds");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // The notifier of the service begun last, or null if there is none. It is returned by
    // reference so that beginService can set it and a test can clear it; both belong on getSilo().
    static std::shared_ptr<PdsNotifier>& current() {
        static std::shared_ptr<PdsNotifier> notifier;
        return notifier;
    }
    // Posts one notification to the double's clients.
    static void post(QJQmiClientManager_Type::Notification n,
                     const QJQmiPdsManager_Type::NotificationData& data) {
        getSilo()->sync([&] {
            // Without a begun service the notification is dropped silently, so the client has to
            // be connected before a test posts.
            if (auto notifier = current()) {
                // The notifier's own mutex is held for the whole delivery to its clients.
                MutexLock lock(notifier->mutex());
                notifier->notifyClientsWithData(n, data, false);
            }
        });
        // By the time post() returns, the clients' handling should be done, so a test can check
        // its effects directly.
        pvtest::drain();
    }

    void beginService() override {
        // current() holds the owning pointer, while the adapter is handed only the raw one.
        // Replacing or clearing it while the service is in use would leave the adapter pointing at
        // a destroyed notifier.
        current() = std::make_shared<PdsNotifier>("QJQmiPdsManager", universe());
        setAdaptedNotifier(current().get());
    }
    void endService() override {
        // Shuts the notifier down but leaves it in current(); releasing it is left to the test.
        if (auto notifier = current())
            notifier->shutdown();
    }

    void startClient() override { add("start"); }
    void stop() override { add("stop"); }
    void enablePingTimer(bool enable) override { add(std::string("enablePingTimer:") + yn(enable)); }
    void releaseClient() override { add("releaseClient"); }
    bool syncgetIsClientRunning() override { return PdsAnswers::shared().clientRunning; }
    bool syncgetIsGpsServiceEnabled() override {
        // A reference, not a copy, because the pop below has to use up the test's own queue.
        auto& answers = PdsAnswers::shared().serviceEnabled;
        const bool value = answers.front();
        // Keeps the last element: {true, false} answers true once and then false for good. The
        // queue must never be set empty, since front() needs an element.
        if (answers.size() > 1)
            answers.pop_front();
        return value;
    }
    int32_t syncgetAutoTrackingSessionState() override { return PdsAnswers::shared().trackingState; }
    bool syncgetIsDpoConfigEnabled() override { return PdsAnswers::shared().dpoConfig; }
    void setOkToSleep(bool ok) override { add(std::string("setOkToSleep:") + yn(ok)); }
    void setGnssDeleteMask(uint32_t gnss, uint32_t cell) override {
        add("setGnssDeleteMask:" + std::to_string(gnss) + ":" + std::to_string(cell));
    }
    void enableCellDbControl(bool enable) override { add(std::string("enableCellDbControl:") + yn(enable)); }
    void clearGnssData() override { add("clearGnssData"); }
    void sendSetGpsServiceState(bool enable) override {
        add(std::string("sendSetGpsServiceState:") + yn(enable));
    }
    void sendSetGpsServiceStateWithMask(bool enable, uint64_t mask) override {
        // The extra ":mask" keeps this apart from the plain call. Enabling with mask 2 gives
        // "pds.sendSetGpsServiceState:mask:YES:2", though a count by the common prefix includes
        // both.
        add(std::string("sendSetGpsServiceState:mask:") + yn(enable) + ":" + std::to_string(mask));
    }
    void startTrackingSessionWithTimeout(int32_t timeout, int32_t period, int32_t accuracy,
                                         uint8_t mode) override {
        // The order is timeout, period, accuracy, mode. The mode is a uint8_t, but to_string
        // writes it as a number and not as a character.
        add("startTrackingSession:" + std::to_string(timeout) + ":" + std::to_string(period) + ":" +
            std::to_string(accuracy) + ":" + std::to_string(mode));
    }
    void sendGetGpsServiceVersion() override { add("sendGetGpsServiceVersion"); }
    void sendInjectAbsoluteTimeRef(uint64_t utcMs, uint32_t uncMs, uint8_t base, bool force) override {
        add("sendInjectAbsoluteTimeRef:" + std::to_string(utcMs) + ":" + std::to_string(uncMs) + ":" +
            std::to_string(base) + ":" + yn(force));
    }
    // Neither the data nor the flag is recorded; a test can only see that a push took place.
    void pushDownloadedXtra(std::string, bool) override { add("pushDownloadedXtra"); }
    // Parameters without a name are not journalled, so a test cannot notice a wrong value in them.
    void sendInjectPositionData(uint64_t utcMs, double latitude, double longitude, double, double,
                                double horzUnc, double vertUnc, uint8_t horzRel, uint8_t vertRel,
                                int32_t source, int32_t, int32_t, int32_t) override {
        char text[200];
        // Coordinates are rounded to four decimals and uncertainties to whole numbers: 37.33182 is
        // written as 37.3318 and 12.6 as 13. Expected strings have to be rounded the same way. A
        // text longer than the buffer would be cut short, not written past its end.
        std::snprintf(text, sizeof text, "sendInjectPositionData:%llu:%.4f:%.4f:%.0f:%.0f:%d:%d:%d",
                      static_cast<unsigned long long>(utcMs), latitude, longitude, horzUnc, vertUnc, horzRel,
                      vertRel, source);
        add(text);
    }
    void sendInjectPositionDataWithEllipse(uint64_t utcMs, double latitude, double longitude, double, double,
                                           double semiMajor, double semiMinor, double azimuth, double vertUnc,
                                           uint8_t horzRel, uint8_t vertRel, int32_t source, int32_t, int32_t,
                                           int32_t) override {
        char text[200];
        // The ellipse takes the place of the single horizontal uncertainty: semi-major axis,
        // semi-minor axis, azimuth, and then the vertical uncertainty, all as whole numbers.
        std::snprintf(text, sizeof text,
                      "sendInjectPositionDataWithEllipse:%llu:%.4f:%.4f:%.0f:%.0f:%.0f:%.0f:%d:%d:%d",
                      static_cast<unsigned long long>(utcMs), latitude, longitude, semiMajor, semiMinor,
                      azimuth, vertUnc, horzRel, vertRel, source);
        add(text);
    }
    void sendSetSpiStatus(uint8_t status, uint8_t confidence) override {
        add("sendSetSpiStatus:" + std::to_string(status) + ":" + std::to_string(confidence));
    }
    void sendSensorCfgMountState(uint8_t state, uint8_t confidence) override {
        add("sendSensorCfgMountState:" + std::to_string(state) + ":" + std::to_string(confidence));
    }
    void sendInjectSensorData(PVDataRef samples, int32_t type, int32_t reverse, int32_t count) override {
        // Records the length of the samples, not their bytes. A null reference counts as 0 and so
        // looks the same as empty data.
        add("sendInjectSensorData:" + std::to_string(samples ? samples->length() : 0) + ":" +
            std::to_string(type) + ":" + std::to_string(reverse) + ":" + std::to_string(count));
    }
    void sendInjectSignalEnvironment(int32_t) override { add("sendInjectSignalEnvironment"); }
    void applyEmergencyState(int32_t) override { add("applyEmergencyState"); }
    void applyNilrLockoutStatus(bool locked) override {
        add(std::string("applyNilrLockoutStatus:") + yn(locked));
    }
    void applyNilrCoexStatus(bool allowed) override {
        add(std::string("applyNilrCoexStatus:") + yn(allowed));
    }
    // The manager's other selectors: journalled by name, with the argument the newer controller's tests read.
    void sendSetEventReport(uint32_t mask) override { add("sendSetEventReport:" + std::to_string(mask)); }
    void sendCancelOngoingSession() override { add("sendCancelOngoingSession"); }
    void setLowPowerMode(bool enable) override { add(std::string("setLowPowerMode:") + yn(enable)); }
    void setDpoStatusReport(bool enable) override { add(std::string("setDpoStatusReport:") + yn(enable)); }
    void allowApBbTimeSync(bool allow) override { add(std::string("allowApBbTimeSync:") + yn(allow)); }
    // The argument is dropped, here and in the other entries that are a bare name, so on and off
    // look alike in the journal.
    void sendSetForceReceiverOff(bool) override { add("sendSetForceReceiverOff"); }
    void sendSetTimeTransferConfig(uint8_t config) override {
        add("sendSetTimeTransferConfig:" + std::to_string(config));
    }
    void sendSetSpoofingReportConfig(uint8_t) override { add("sendSetSpoofingReportConfig"); }
    void sendSetGnssEngineMonitorConfig(bool) override { add("sendSetGnssEngineMonitorConfig"); }
    void setUseEnhancedNavConfig(bool enable) override {
        add(std::string("setUseEnhancedNavConfig:") + yn(enable));
    }
    void initializeSupl() override { add("initializeSupl"); }
    void sendGetSuplHslpAddress() override { add("sendGetSuplHslpAddress"); }
    void sendSetSuplUdpConfig(uint32_t config) override {
        add("sendSetSuplUdpConfig:" + std::to_string(config));
    }
    void sendSetSuplApnProfiles(QJQmiClientManager_Type::SuplApnProfiles profile) override {
        // A profile of type 2 for web.sim becomes "pds.sendSetSuplApnProfiles:2:web.sim".
        add("sendSetSuplApnProfiles:" + std::to_string(profile.pdnType) + ":" + profile.apnName);
    }
    bool syncgetIsTimeTransferEnabled() override { return PdsAnswers::shared().timeTransferEnabled; }
    // The newer controller's assistance requests, with the values its tests read.
    void sendSetBlackList(qmi::pds::BlackListSv list) override {
        // Writes one count per constellation in index order. An empty list still adds ":0", so the
        // position of a number always tells which constellation it belongs to.
        std::string text = "sendSetBlackList";
        for (int c = 0; c < qmi::pds::kConstellationCount; ++c)
            text += ":" + std::to_string(list.blacklist[c].size());
        add(text);
    }
    void sendInjectMotionData(QJQmiPdsManager_Type::MotionDataInfo info) override {
        char text[120];
        // The casts give each variadic argument exactly the type its format expects, whatever the
        // width of the struct's field. Confidence is rounded to two decimals.
        std::snprintf(text, sizeof text, "sendInjectMotionData:%d:%d:%d:%.2f:%u:%u", int(info.state),
                      int(info.mode), int(info.subMode), double(info.confidence), unsigned(info.age),
                      unsigned(info.timeout));
        add(text);
    }
    void sendInjectDirectionOfTravel(QJQmiPdsManager_Type::DirectionOfTravelInfo info) override {
        char text[120];
        // Course and its uncertainty keep one decimal, so smaller differences do not show in a
        // comparison.
        std::snprintf(text, sizeof text, "sendInjectDirectionOfTravel:%llu:%.1f:%.1f:%d",
                      static_cast<unsigned long long>(info.utcMs), double(info.course),
                      double(info.courseUncertainty), int(info.reliability));
        add(text);
    }
    void sendInjectVehicleData(QJQmiPdsManager_Type::VehicleSensorData data) override {
        char text[160];
        // Gives the number of odometer and gyro samples with the flags and axes beside them. The
        // sample values themselves are not recorded.
        std::snprintf(text, sizeof text, "sendInjectVehicleData:odometer:%zu:%llu:gyro:%zu:%llu",
                      data.odometer.size(), static_cast<unsigned long long>(data.odometerFlags),
                      data.gyro.size(), static_cast<unsigned long long>(data.gyroAxes));
        add(text);
    }
    void applyCarrierBundleLocationSettings(QJEmergencyController::LocationSettings) override {
        add("applyCarrierBundleLocationSettings");
    }
    void sendSuplNiResponse(QJQmiClientManager_Type::SuplNiResponse response) override {
        add("sendSuplNiResponse:" + std::to_string(response.response));
    }
    // The pedometer and dwell requests, floats with all their digits.
    void sendInjectSpeedData(uint32_t timeType, uint64_t timestamp, float speed, float uncertainty) override {
        char text[120];
        // Nine significant digits tell any two floats apart, so a comparison is exact. The price
        // is that 0.1f appears as 0.100000001, and expected strings have to be written that way.
        std::snprintf(text, sizeof text, "sendInjectSpeedData:%u:%llu:%.9g:%.9g", timeType,
                      static_cast<unsigned long long>(timestamp), double(speed), double(uncertainty));
        add(text);
    }
    void sendInjectSpeedInequalityConstraint(uint32_t timeType, uint64_t timestamp, uint32_t duration,
                                             float minBound, float maxBound) override {
        char text[140];
        // The order is time type, timestamp, duration, lower bound, upper bound, with the bounds
        // as exact as in the speed entry above.
        std::snprintf(text, sizeof text, "sendInjectSpeedInequalityConstraint:%u:%llu:%u:%.9g:%.9g", timeType,
                      static_cast<unsigned long long>(timestamp), duration, double(minBound), double(maxBound));
        add(text);
    }
    // The last flag has no name and is left out of the entry.
    void sendWlanBlankingData(bool blanking, bool btJam, int32_t channel, bool simulate, bool) override {
        add(std::string("sendWlanBlankingData:") + yn(blanking) + ":" + yn(btJam) + ":" + std::to_string(channel) +
            ":" + yn(simulate));
    }
    void sendInjectGNSSMeasurementControl(bool enable, uint32_t duration) override {
        add(std::string("sendInjectGNSSMeasurementControl:") + yn(enable) + ":" + std::to_string(duration));
    }

private:
    static const char* yn(bool b) { return b ? "YES" : "NO"; }
    // Puts the "pds." prefix on every command of this double, which keeps its "stop" apart from
    // the "dms.stop" of the other manager.
    static void add(std::string call) { Journal::shared().add("pds." + std::move(call)); }
};

// A plain service without a notifier: it takes commands and answers no queries, and there is
// nothing to post to its clients. Its entries start with "dms.".
class DmsDouble : public QJIntersiloService, public virtual QJQmiDmsManagerProtocol {
public:
    DmsDouble()
        : QJIntersiloService(&QJQmiDmsManagerProtocol::protocolDescriptor(),
                             &QJQmiDmsManagerClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("test.qmi.dms");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void startClient() override { Journal::shared().add("dms.start"); }
    void stop() override { Journal::shared().add("dms.stop"); }
    void enablePingTimer(bool enable) override {
        // Spells the flag out itself, because yn() is private to PdsDouble; the words have to stay
        // the same in both.
        Journal::shared().add(std::string("dms.enablePingTimer:") + (enable ? "YES" : "NO"));
    }
    void releaseClient() override { Journal::shared().add("dms.releaseClient"); }
};

// Journals registering and unregistering alike, so a test can check that a client gives back each
// notification it asked for.
class TimeNotifier : public QJTimeManager_Type::Notifier {
public:
    using QJTimeManager_Type::Notifier::Notifier;
    bool registerForNotificationInternal(QJTimeManager_Type::Notification n) override {
        Journal::shared().add("time.register:" + std::to_string(n));
        return true;
    }
    bool unregisterForNotificationInternal(QJTimeManager_Type::Notification n) override {
        Journal::shared().add("time.unregister:" + std::to_string(n));
        return true;
    }
    std::string notificationName(QJTimeManager_Type::Notification n) override { return std::to_string(n); }
};

// Keeps its notifier in a member and not in a static, so the notifier's life is tied to the
// service and a test has nothing to clear afterwards.
class TimeDouble : public QJNotifierServiceAdapter, public virtual QJTimeManagerProtocol {
public:
    TimeDouble()
        : QJNotifierServiceAdapter(&QJTimeManagerProtocol::protocolDescriptor(),
                                   &QJTimeManagerClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("test.time");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {
        // The member owns the notifier, and the adapter gets only a raw pointer to it. It
        // therefore has to stay set until endService.
        fNotifier = std::make_shared<TimeNotifier>("QJTimeManager", universe());
        setAdaptedNotifier(fNotifier.get());
    }
    // The notifier's lock belongs to the service's silo: it ends there.
    void endService() override {
        // Null if the service never began. The shutdown comes before the release, while the
        // notifier still exists.
        if (fNotifier)
            fNotifier->shutdown();
        fNotifier.reset();
    }
    void setGpsTime(uint64_t utcMs) override {
        // The time is written in full as an integer, so a difference of one millisecond shows.
        Journal::shared().add("time.setGpsTime:" + std::to_string(utcMs));
    }

private:
    std::shared_ptr<TimeNotifier> fNotifier;
};

// The strings are the names under which the services are looked up, so they have to match the code
// under test exactly. No vendor is passed in: the registration is not tied to one, and a fixture
// may repeat the call before each test.
inline void registerDoubles() {
    QJRegisterServiceClass<PdsDouble>("QJQmiPdsManager");
    QJRegisterServiceClass<DmsDouble>("QJQmiDmsManager");
    QJRegisterServiceClass<TimeDouble>("QJTimeManager");
}

} // namespace qmitest
