/*
 * Drives a Merlin controller with vehicle, barometer, fix, SUPL and assistant records and compares
 * its state before and after each. AidingController stands between feed and the controller: it
 * catches the vehicle data that would be injected and counts the emergency reports. feed reads a
 * record, notes the state a rule depends on, calls the handler and tests the outcome, and
 * checkSent then examines newly sent vehicle data. State carries over between records of one
 * input, which is what lets a speed set meet an earlier fix or a SUPL INIT meet a running session.
 */
#pragma once
// The rules the newer QMI GPS controller keeps whatever a connected vehicle or the barometer hands it, for
// the fuzz program and the bounded random-input test. The input is a run of records, each a kind byte and
// its bytes: 0 a vehicle-speed set, 1 a vehicle-gyro set, 2 a barometer batch, 3 a position report (so
// that speed sets meet fixes), 4 a network SUPL INIT with the carrier's SUPL settings, 5 a SUPL end, 6 a
// GPS assistant notification (its number and the raw bytes of its record). The controller runs a session in
// an isolated universe. Each check returns the broken rule, or null.
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/KestrelPipelineRules.h"

#include <vector>

namespace merlinrules {

using kestrelrules::Reader;

class AidingController : public kestrelrules::MerlinPipelineController {
public:
    using kestrelrules::MerlinPipelineController::MerlinPipelineController;
    // Vehicle data in sending order; feed compares its size before and after a record to see
    // whether that record sent something.
    std::vector<VehicleData> sent;
    void sendInjectVehicleData(const VehicleData& data) override { sent.push_back(data); }
    const std::vector<PressureSample>& pressureWindow() const { return fPressureWindow; }
    // Spreads one byte over the SUPL settings and the emergency state, bit 0 to bit 6. 33 (32 +
    // 1), for example, gives SUPL supported, the wildcard address and no flag set. The address bit
    // is independent of the wildcard flag, so a wildcard address also occurs where wildcards
    // aren't allowed.
    void setSupl(uint8_t bits) {
        auto& supl = fEmergencySettings.supl;
        fEmergencySettings.suplSupported = bits & 1,
        supl.setFlag(QJEmergencyController::SuplSettings::kAllowNonEmergencySupl, bits & 2);
        supl.setFlag(QJEmergencyController::SuplSettings::kAllowSuplWithoutEmergencyNotification, bits & 4),
            supl.setFlag(QJEmergencyController::SuplSettings::kAllowHslpMismatch, bits & 8);
        supl.setFlag(QJEmergencyController::SuplSettings::kAllowHslpWildCard, bits & 16);
        supl.hslpAddress = bits & 32 ? "*.example.net" : "h-slp.example.net";
        fInCellularEmergency = bits & 64;
    }
    // Counts emergency reports and still passes them to the base class, so the controller behaves
    // as it would without the counter.
    int reports = 0;
    void submitUpdatedEmergencyMetric(Emergency::QJEmergencySessionReport report) override {
        ++reports;
        QJGpsControllerMerlin::submitUpdatedEmergencyMetric(report);
    }
};

// A SUPL INIT as the manager hands it on: the lengths are the network's, the addresses' bytes follow.
inline QJQmiClientManager_Type::SuplInfo readSuplInit(Reader& in) {
    QJQmiClientManager_Type::SuplInfo info;
    info.receiveTlvs.bitMask = in.take<uint8_t>() & 0xF;
    info.triggerType = in.take<int8_t>();
    auto& init = info.suplInitInfo;
    init.ucSupl_mode = in.take<uint8_t>();
    init.ucSupl_qop_hor_acc = in.take<uint8_t>();
    init.ucSupl_qop_delay = in.take<uint8_t>();
    // The length stays as claimed, up to 255, while at most 24 address bytes are read from the
    // input. The controller thus sees lengths that exceed the text present.
    init.ucSupl_slp_server_url_len = in.take<uint8_t>();
    for (size_t i = 0; i < std::min<size_t>(init.ucSupl_slp_server_url_len, 24); ++i)
        init.supl_slp_server_url[i] = in.take<char>();
    auto& eslp = info.emergencyNotification;
    eslp.eslpUrlLength = in.take<uint8_t>();
    for (size_t i = 0; i < std::min<size_t>(eslp.eslpUrlLength, 24); ++i)
        eslp.eslpUrl[i] = in.take<char>();
    return info;
}

// Checks one vehicle set as it was handed over for injection, after the controller's own
// filtering.
inline const char* checkSent(const QJGpsControllerMerlin::VehicleData& data) {
    if (data.odometer.size() > size_t(QJGpsControllerMerlin::kMaxVehicleSamples) ||
        data.yawRates.size() > size_t(QJGpsControllerMerlin::kMaxVehicleSamples))
        return "a vehicle set sent more than 50 entries";
    // Equal times are allowed. The negated comparison makes a NaN time break the rule as well.
    for (size_t i = 1; i < data.odometer.size(); ++i)
        if (!(data.odometer[i].first >= data.odometer[i - 1].first))
            return "odometer entries out of time order";
    // The limit is in degrees and the sent rates are in radians, hence the conversion; 1e-9 leaves
    // room for rounding at the limit itself. A NaN rate fails the negated test.
    for (const auto& [time, rate] : data.yawRates)
        if (!(std::fabs(rate) <= QJGpsControllerMerlin::kMaxVehicleYawRate * M_PI / 180.0 + 1e-9))
            return "a yaw rate beyond the limit was sent";
    if (data.odometer.empty() && data.yawRates.empty())
        return "an empty vehicle set was sent";
    return nullptr;
}

inline const char* feed(AidingController& controller, const uint8_t* data, size_t size) {
    Reader in(data, size);
    const char* broken = nullptr;
    // At most 32 records are read, which bounds the time one input can take.
    for (int records = 0; !in.done() && records < 32 && !broken; ++records) {
        const size_t sentBefore = controller.sent.size();
        switch (in.take<uint8_t>() % 7) {
        case 0: {
            QJGpsControllerMerlin::VehicleSpeedSet set;
            set.baseTime = in.take<double>();
            set.speedType = in.take<uint8_t>() & 1 ? QJGpsControllerMerlin::kCombinedVehicleSpeed : 0;
            set.gear = in.take<uint8_t>();
            set.flags = in.take<uint8_t>();
            // The count is signed and passed on as read. With -1 no samples are read but the
            // controller still gets -1; with 100 the loop stops at kMaxVehicleSamples, the size it
            // may fill, and the controller still gets 100.
            set.sampleCount = in.take<int8_t>();
            for (int i = 0; i < QJGpsControllerMerlin::kMaxVehicleSamples && i < set.sampleCount; ++i) {
                set.offsets[i] = in.take<float>();
                set.speeds[i] = in.take<float>();
            }
            // Taken before the call, because the rule concerns sets that arrive after the speed
            // was found bad, not the one that leads to that finding.
            const bool wasBad = controller.badVehicleSpeed();
            controller.processGpsAssistantVehicleSpeed(set);
            if (wasBad && controller.sent.size() > sentBefore)
                broken = "a vehicle speed sent after it was found bad";
            if (controller.sent.size() > sentBefore && !std::isfinite(controller.vehicleOdometer()))
                broken = "an odometer that is not finite was sent";
            break;
        }
        case 1: {
            QJGpsControllerMerlin::VehicleGyroSet set;
            set.baseTime = in.take<double>();
            set.sampleCount = in.take<int8_t>();
            // The low three bits say which axes are present: 5 means the first and the third.
            // Values for all three are read regardless, so the sample layout doesn't depend on
            // this byte.
            const uint8_t axes = in.take<uint8_t>();
            for (int a = 0; a < 3; ++a)
                set.axisPresent[a] = (axes >> a) & 1;
            for (int i = 0; i < QJGpsControllerMerlin::kMaxVehicleSamples && i < set.sampleCount; ++i)
                set.samples[i] = {in.take<float>(), {in.take<float>(), in.take<float>(), in.take<float>()}};
            const bool wasBad = controller.badVehicleGyro();
            controller.processGpsAssistantVehicleGyro(set);
            if (wasBad && controller.sent.size() > sentBefore)
                broken = "gyro data sent after it was found bad";
            break;
        }
        case 2: {
            // Batches hold 0 to 39 samples, so they can be empty or larger than the whole
            // 20-sample window.
            std::vector<QJPressure::Sample> batch(in.take<uint8_t>() % 40);
            for (auto& sample : batch)
                sample = {in.take<double>(), in.take<float>(), in.take<float>()};
            controller.setPressureSensorData(batch.data(), batch.size());
            if (controller.pressureWindow().size() > QJGpsControllerMerlin::kPressureWindow)
                broken = "the pressure window holds more than 20 samples";
            // Starts as a pair of zeros, which satisfies the rule if the controller has no
            // pressure to give.
            std::pair<double, double> pressure;
            controller.getPressureFromSampleWindow(pressure);
            if (!std::isfinite(pressure.first) || !std::isfinite(pressure.second) || pressure.second < 0)
                broken = "a window pressure or its uncertainty is not a finite non-negative value";
            break;
        }
        case 3:
            // No fix rule is checked here; the record is there to give later speed sets a position
            // and speed to be compared with.
            controller.processLocationResponse(kestrelrules::readFix(in));
            break;
        case 4: {
            // The settings change with every SUPL INIT, and the emergency state set here stays for
            // the records that follow.
            controller.setSupl(in.take<uint8_t>());
            QJQmiPdsManager_Type::NotificationData n;
            n.supl = readSuplInit(in);
            // Both values are noted first, as the handler may change them. An INIT during a
            // session must add exactly one report; one that leaves no session was denied and must
            // also add exactly one. For an accepted INIT only the agreement between session and
            // user-plane request is checked.
            const bool wasActive = controller.suplNiSessionActive();
            const int reportsBefore = controller.reports;
            controller.handleQmiNotificationInternal(
                0, QJQmiClientManager_Type::kNotificationNetworkInitiatedSupl, n);
            if (wasActive && controller.reports != reportsBefore + 1)
                broken = "a SUPL INIT during a session was not denied with a report";
            else if (!controller.suplNiSessionActive() && controller.reports != reportsBefore + 1)
                broken = "a denied SUPL INIT left no report";
            else if (controller.suplNiSessionActive() != controller.userPlaneRequestActive())
                broken = "the user-plane request disagrees with the SUPL session";
            break;
        }
        case 5: {
            QJQmiPdsManager_Type::NotificationData n;
            n.suplEnd.success = in.take<uint8_t>() & 1;
            // The session and the user-plane request must both be gone whether the end reports
            // success or failure.
            controller.handleQmiNotificationInternal(0, QJQmiClientManager_Type::kNotificationSuplEnd, n);
            if (controller.suplNiSessionActive() || controller.userPlaneRequestActive())
                broken = "a SUPL end left the session running";
            break;
        }
        case 6: {
            const int notification = in.take<uint8_t>() % 6;
            QJGpsAssistant_Type::NotificationData record;
            // Fills the whole record from raw bytes, so its fields can hold any bit pattern; past
            // the end of the input they are zero.
            for (auto& byte : record.bytes)
                byte = in.take<uint8_t>();
            // This internal handler is called with the controller's mutex held; the lock ends with
            // the case block, before the sent data is checked.
            MutexLock lock(controller.mutex());
            controller.onGpsAssistantNotificationInternal(notification, record);
            break;
        }
        }
        // Skipped when the record sent nothing, so an older set isn't examined again, and when a
        // rule is already broken, so the first finding is kept.
        if (!broken && controller.sent.size() > sentBefore)
            broken = checkSent(controller.sent.back());
    }
    return broken;
}

inline const char* check(const uint8_t* data, size_t size) {
    auto silo = QJDispatchSilo::create("merlin.rules");
    auto universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    const char* broken = nullptr;
    silo->sync([&] {
        auto merlin = std::make_shared<AidingController>(universe);
        merlin->runSession();
        broken = feed(*merlin, data, size);
        merlin->shutdown();
    });
    // The rules are string literals, so the pointer stays valid after the controller and its silo
    // are gone.
    return broken;
}

} // namespace merlinrules
