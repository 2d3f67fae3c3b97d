/*
 * Drives a controller from outside its queue, in a fixed order of calls. SetUp prepares the
 * simulated modem, make() builds the controller on the silo's queue, and advancing the virtual
 * clock lets the start-up requests go out and be answered. After that a test puts work in with
 * indicate() or onQueue(), and both drain before they return, so the recorded vectors, the log and
 * the modem's journal can be read straight afterwards. The controller's callbacks append to
 * members of the fixture, so TearDown destroys the controller first and only then undoes settings
 * and simulator state.
 */
#pragma once
// The shared fixture of the baseband-integrated GNSS controller's tests: a controller on its own serial
// queue against the simulated modem (pvsim::Modem) on the virtual clock, in a temporary root, with the
// facade's callbacks recorded and helpers that connect the PDS service, script indications and read the
// modem's journal. QJZephyrControllerTestAccess reaches the controller's private members and steps.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Baseband/QMIMessage.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// Reference accessors of the controller's state and forwarders of its private steps, for the tests.
class QJZephyrControllerTestAccess {
public:
// Returning by reference lets a test overwrite a member as well as read it. The type is deduced,
// so a field may change its type without an edit here, while a renamed field stops the build at
// the first use of its accessor. Touch a field inside onQueue(), where no handler can run at the
// same time.
#define QJ_ZEPHYR_TEST_FIELD(name)                                                                           \
    static auto& name(QJZephyrController& c) { return c.name; }
    QJ_ZEPHYR_TEST_FIELD(fQmiPdsController)
    QJ_ZEPHYR_TEST_FIELD(fIsStarted)
    QJ_ZEPHYR_TEST_FIELD(fBasebandTimeSync)
    QJ_ZEPHYR_TEST_FIELD(fTimeMarkBefore)
    QJ_ZEPHYR_TEST_FIELD(fTimeMarkAfter)
    QJ_ZEPHYR_TEST_FIELD(fXtraFilePath)
    QJ_ZEPHYR_TEST_FIELD(fXtraHeaderGpsNs)
    QJ_ZEPHYR_TEST_FIELD(fIsConformanceMode)
    QJ_ZEPHYR_TEST_FIELD(fIsSimulatorMode)
    QJ_ZEPHYR_TEST_FIELD(fErrorCountTrackingStateMismatch)
    QJ_ZEPHYR_TEST_FIELD(fErrorCountResponsePending)
    QJ_ZEPHYR_TEST_FIELD(fConnected)
    QJ_ZEPHYR_TEST_FIELD(fIsInEmergency)
    QJ_ZEPHYR_TEST_FIELD(fReinitRequested)
    QJ_ZEPHYR_TEST_FIELD(fErrorHandlingInProgress)
    QJ_ZEPHYR_TEST_FIELD(fSpoofingDetected)
    QJ_ZEPHYR_TEST_FIELD(fNilrLockout)
    QJ_ZEPHYR_TEST_FIELD(fAllowLocalClientsInEmergency)
    QJ_ZEPHYR_TEST_FIELD(fNilrSessionActive)
    QJ_ZEPHYR_TEST_FIELD(fLastEpoch)
    QJ_ZEPHYR_TEST_FIELD(fLastReliabilityTime)
    QJ_ZEPHYR_TEST_FIELD(fXoCalib)
    QJ_ZEPHYR_TEST_FIELD(fResetGnss)
    QJ_ZEPHYR_TEST_FIELD(fGnssIratState)
    QJ_ZEPHYR_TEST_FIELD(fSupl)
    QJ_ZEPHYR_TEST_FIELD(fCplane)
    QJ_ZEPHYR_TEST_FIELD(fBlacklist)
    QJ_ZEPHYR_TEST_FIELD(fErrorProcDelayTimer)
    QJ_ZEPHYR_TEST_FIELD(fResetReason)
    QJ_ZEPHYR_TEST_FIELD(fEnableHeron)
    QJ_ZEPHYR_TEST_FIELD(fMeasurementData)
    QJ_ZEPHYR_TEST_FIELD(fMeasurementMessageCount)
    QJ_ZEPHYR_TEST_FIELD(fMeasurementLastSeqNum)
    QJ_ZEPHYR_TEST_FIELD(fClockEpoch)
    QJ_ZEPHYR_TEST_FIELD(fReceiverClockNs)
    QJ_ZEPHYR_TEST_FIELD(fLastFineClockMs)
    QJ_ZEPHYR_TEST_FIELD(fLastSysClockValid)
    QJ_ZEPHYR_TEST_FIELD(fLastSysClockMs)
    QJ_ZEPHYR_TEST_FIELD(fLastEmergencyEpoch)
    QJ_ZEPHYR_TEST_FIELD(fEmergencySettings)
    QJ_ZEPHYR_TEST_FIELD(fQmiDiag)
    QJ_ZEPHYR_TEST_FIELD(fXtraInjector)
    QJ_ZEPHYR_TEST_FIELD(fRtiInjector)
#undef QJ_ZEPHYR_TEST_FIELD

// Forwards a private step: QJZephyrControllerTestAccess::onConnected(c), ...(c, arguments...).
#define QJ_ZEPHYR_TEST_STEP(name)                                                                            \
    template <class... A> static decltype(auto) name(QJZephyrController& c, A&&... a) {                      \
        return c.name(std::forward<A>(a)...);                                                                \
    }
    QJ_ZEPHYR_TEST_STEP(startTrackingSessionMonitor)
    QJ_ZEPHYR_TEST_STEP(stopTrackingSessionMonitor)
    QJ_ZEPHYR_TEST_STEP(onTrackingSessionMonitorTimeout)
    QJ_ZEPHYR_TEST_STEP(onConnected)
    QJ_ZEPHYR_TEST_STEP(onDisConnected)
    QJ_ZEPHYR_TEST_STEP(clearQmiPdsErrorRecovery)
    QJ_ZEPHYR_TEST_STEP(resetDevice)
    QJ_ZEPHYR_TEST_STEP(execute)
    QJ_ZEPHYR_TEST_STEP(epochTemplate)
    QJ_ZEPHYR_TEST_STEP(postInitConfig)
    QJ_ZEPHYR_TEST_STEP(initNmeaConfig)
    QJ_ZEPHYR_TEST_STEP(initNavigationConfig)
    QJ_ZEPHYR_TEST_STEP(sendGnssMeasurementConfig)
    QJ_ZEPHYR_TEST_STEP(updateEmergencyConfig)
    QJ_ZEPHYR_TEST_STEP(registerPds)
    QJ_ZEPHYR_TEST_STEP(handlePdsServiceState)
    QJ_ZEPHYR_TEST_STEP(handlePdsSpiStreamingStatus)
    QJ_ZEPHYR_TEST_STEP(handlePdsDpoState)
    QJ_ZEPHYR_TEST_STEP(handlePdsTimeTransfer)
    QJ_ZEPHYR_TEST_STEP(handlePdsTimeTransferPulse)
    QJ_ZEPHYR_TEST_STEP(handlePdsSpoofReport)
    QJ_ZEPHYR_TEST_STEP(handlePdsGnssEngineMonitorStatus)
    QJ_ZEPHYR_TEST_STEP(handlePdsEventReport)
    QJ_ZEPHYR_TEST_STEP(handlePositionData)
    QJ_ZEPHYR_TEST_STEP(injectXtra)
    QJ_ZEPHYR_TEST_STEP(publishEmergencyPathFix)
    QJ_ZEPHYR_TEST_STEP(checkSpeedAndCourse)
    QJ_ZEPHYR_TEST_STEP(correctAccuracy)
    QJ_ZEPHYR_TEST_STEP(sendResetGpsServiceState)
    QJ_ZEPHYR_TEST_STEP(handlePdsGnssMeasurementReport)
    QJ_ZEPHYR_TEST_STEP(resetMeasurementAssembly)
    QJ_ZEPHYR_TEST_STEP(onEmergencyEntered)
    QJ_ZEPHYR_TEST_STEP(onEmergencyLeft)
    QJ_ZEPHYR_TEST_STEP(onServiceStateResponse)
    QJ_ZEPHYR_TEST_STEP(checkSanity)
    QJ_ZEPHYR_TEST_STEP(reportTrackingStateError)
    QJ_ZEPHYR_TEST_STEP(reportInitError)
    QJ_ZEPHYR_TEST_STEP(handleError)
    QJ_ZEPHYR_TEST_STEP(injectBlacklist)
    QJ_ZEPHYR_TEST_STEP(forceBbToRequestXtra)
    QJ_ZEPHYR_TEST_STEP(handleRtiContents)
#undef QJ_ZEPHYR_TEST_STEP
};

namespace zephyrtest {

using Access = QJZephyrControllerTestAccess;
// The service number that responders are set for, indications are sent under and journal entries
// are filtered by.
constexpr uint8_t kPds = 6;

// A TLV from bytes.
inline TlvRef tlv(uint8_t type, std::vector<uint8_t> bytes) { return Tlv::create(type, bytes.data(), bytes.size()); }
// A TLV holding one little-endian value.
template <class T> TlvRef tlvOf(uint8_t type, T value) {
    // The type argument fixes the length of the TLV, so name it where the length matters:
    // tlvOf<uint64_t>(0x10, 4) makes the 8 bytes 04 00 00 00 00 00 00 00, and the uint32_t form
    // makes 4. The bytes are copied in the host's order, which is little-endian only on such a
    // host.
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return tlv(type, std::move(bytes));
}
// Appends little-endian values to a TLV value under construction.
template <class T> void put(std::vector<uint8_t>& bytes, T value) {
    // The old size is the offset of the new value and has to be taken before the resize. With 3
    // bytes present, a uint32_t lands on bytes 3 to 6 and the size becomes 7.
    const size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

class ZephyrControllerTest : public ::testing::Test {
protected:
    // These three are constructed before SetUp runs and outlive the controller, so all of its life
    // is spent in the temporary root, on virtual time and with its log captured.
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJDispatchSilo> silo;
    // The recording vectors below are declared later and would be destroyed first, while the
    // controller's callbacks still point at them. That is why TearDown calls destroy() instead of
    // leaving this to the member destructors.
    std::unique_ptr<QJZephyrController> controller;
    // What reached the facade's callbacks.
    std::vector<QJGnssDeviceFacade::QJGnssDeviceEvent> events;
    // One entry for each call of the location callback, each holding the epochs of that call:
    // locations[0][0] is the first epoch of the first call.
    std::vector<std::vector<GNSS::PerEpochData>> locations;
    std::vector<gnss::MeasurementData> measurements;
    int sleeps = 0;
    // The settings a test set; removed again at the end.
    std::vector<std::string> settingsSet;

    void SetUp() override {
        // The modem and the telephony simulation are shared by the whole process, so whatever an
        // earlier test left in them is dropped before a controller is built.
        pvsim::modem().reset();
        pvsim::Telephony::reset();
        // Called from SetUp and not from a constructor, so that a derived fixture's override of
        // hardware() takes effect.
        QJPlatformInfo::resetCachesForTesting(hardware());
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        silo = QJDispatchSilo::create("ZephyrControllerTestSilo");
        // Comes after the modem's reset, which could otherwise discard the responder. A controller
        // can then be built at once and finds the engine enabled with tracking state 0.
        answerServiceState(true, 0);
    }
    void TearDown() override {
        // The controller goes while its settings, modem and hardware are still in place; the drain
        // after it lets work that was already queued finish before they change.
        destroy();
        pvtest::drain();
        for (const std::string& key : settingsSet)
            QJDaemonSettings::instance()->remove(key);
        pvsim::modem().reset();
        // Drops the hardware chosen in SetUp, so that it does not carry over into the next test.
        QJPlatformInfo::resetCachesForTesting();
    }
    // Known watch hardware of the new GNSS architecture without the GNSS daemon.
    virtual QJPlatformInfo::Hardware hardware() const { return 96; }

    template <class T> void setting(const std::string& key, T value) {
        QJDaemonSettings::instance()->set(key.c_str(), value);
        // The key is kept until TearDown, so a setting survives destroy() and a second make(). A
        // test can therefore rebuild the controller under a changed setting.
        settingsSet.push_back(key);
    }

    void make(bool conformance = false, bool simulator = false) {
        // The controller is built on the same queue it is handed, so none of its queued work can
        // start before the constructor has returned.
        silo->sync([&] {
            std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback> callbacks;
            // Each callback copies its own event value, so one loop body serves all six events and
            // the vector shows their order of arrival. An event left out of this list would have
            // no callback and would go unrecorded.
            for (auto event : {QJGnssDeviceFacade::DeviceDisconnect, QJGnssDeviceFacade::DeviceConnect,
                               QJGnssDeviceFacade::ApSleep, QJGnssDeviceFacade::ApWake,
                               QJGnssDeviceFacade::NilrBegin, QJGnssDeviceFacade::NilrEnd})
                callbacks[event] = [this, event] { events.push_back(event); };
            // The constructor takes simulator before conformance, the reverse of make()'s own
            // parameters. Both are bool, so a swap would compile without a word.
            controller = std::make_unique<QJZephyrController>(
                silo->queue(), std::move(callbacks),
                [this](std::vector<GNSS::PerEpochData> epochs) { locations.push_back(std::move(epochs)); },
                [this](gnss::MeasurementData&& data) { measurements.push_back(std::move(data)); },
                [this](std::shared_ptr<PVDispatchGroup>) { ++sleeps; }, nullptr, nullptr, simulator,
                conformance);
        });
        pvtest::drain();
    }
    // A controller whose PDS service is up (its start-up sequence answered) and whose journal is empty.
    void makeConnected(bool conformance = false, bool simulator = false) {
        make(conformance, simulator);
        // Six seconds of virtual time cover connecting and the answers to the start-up requests.
        advance(6);
        // Cleared last, so that sent() and requests() list only what the test itself causes.
        pvsim::modem().clearJournal();
    }
    void destroy() {
        // Makes a second call harmless: a test may destroy the controller itself and TearDown will
        // still call this.
        if (!controller)
            return;
        // The destructor runs on the queue, so it cannot overlap with a handler that is still
        // working.
        silo->sync([&] { controller.reset(); });
        pvtest::drain();
    }
    template <class F> void onQueue(F&& f) {
        // Needs a live controller. The call blocks until f has returned, so f may capture the
        // test's locals by reference. A failed ASSERT inside f leaves only f, not the test.
        silo->sync([&] { f(*controller); });
        pvtest::drain();
    }
    void advance(double seconds) {
        // Moving the clock makes timers due; the drain then runs the work they queued, so the
        // caller sees its results.
        clock.advance(seconds);
        pvtest::drain();
    }

    // The engine's answer to get-service-state: TLV 0x01 {enabled, tracking state}.
    void answerServiceState(bool enabled, uint8_t trackingState) {
        // The values are captured by copy because the modem keeps the responder after this call
        // has returned.
        pvsim::modem().setResponder(kPds, 0x0020, [enabled, trackingState](const QMIServiceMsg&) {
            pvsim::Modem::Answer answer;
            answer.tlvs.push_back(tlv(0x01, {uint8_t(enabled), trackingState}));
            return answer;
        });
    }
    void answerError(uint16_t messageId, qmi::Error error) {
        pvsim::modem().setResponder(kPds, messageId, [error](const QMIServiceMsg&) {
            pvsim::Modem::Answer answer;
            // The answer carries the error alone, without TLVs.
            answer.error = error;
            return answer;
        });
    }
    // An indication of the PDS service, delivered and handled.
    void indicate(uint16_t messageId, const std::vector<TlvRef>& tlvs) {
        // Takes the modem's route, so it arrives only through the client's registration. Calling
        // deliverIndication() on the controller bypasses that part.
        pvsim::modem().indicate(kPds, messageId, tlvs);
        pvtest::drain();
    }

    // The PDS requests the modem has seen, in order.
    std::vector<uint16_t> sent() const {
        std::vector<uint16_t> ids;
        for (const auto& request : pvsim::modem().journal())
            if (request.service == kPds)
                ids.push_back(request.messageId);
        return ids;
    }
    // The decoded PDS requests of one message id, in order.
    std::vector<QMIServiceMsgRef> requests(uint16_t messageId) const {
        std::vector<QMIServiceMsgRef> out;
        // Frames are decoded afresh from the journal on each call, so clearing the journal also
        // empties later results.
        for (const auto& request : pvsim::modem().journal())
            if (request.service == kPds && request.messageId == messageId)
                out.push_back(qmi::decodeFrame(request.frame.data(), request.frame.size()));
        return out;
    }
    // The value of one TLV of a decoded request; empty when absent.
    static std::vector<uint8_t> tlvValue(const QMIServiceMsgRef& message, uint8_t type) {
        // A null message is treated like one without the TLV. A TLV that is present but has no
        // bytes gives the same empty result, so this cannot tell the two apart.
        TlvRef found = message ? message->getTlv(type) : nullptr;
        return found ? found->value() : std::vector<uint8_t>{};
    }
};

} // namespace zephyrtest
