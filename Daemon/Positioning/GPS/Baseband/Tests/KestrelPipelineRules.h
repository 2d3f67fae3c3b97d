/*
 * Turns a run of bytes into typed baseband records and hands them to real controllers, checking a
 * rule after the records that have one. check builds a Kestrel and then a Merlin controller on a
 * fresh silo, puts each into a running session and passes it to feed. There Reader cuts the bytes
 * into records, a switch picks the handler, and the controller's own accessors show what came of
 * it. Reading stops at the first broken rule, at the end of the input or after 64 records. The
 * session has to be running before feed starts and shutdown has to follow it, both on the silo.
 */
#pragma once
// The rules the QMI GPS controller's fix pipeline keeps whatever the baseband hands it, for the fuzz
// program and the bounded random-input test. The input is a run of records, each a kind byte and its
// bytes as the position-service manager passes them on: 0 a location response, 1 satellite information,
// 2 the satellites used in a fix, 3 a DPO status, 4 a time source, 5 a position reliability, 6 the
// sensor-data usage, 7 a time-transfer pulse and 8 an extended DPO status (both heard by the newer
// controller only). Both QMI controllers
// run a session in an isolated universe (no managers) and hear the same records. Each check returns the
// broken rule, or null.
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerKestrel.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerMerlin.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace kestrelrules {

// Opens a controller's protected state to the rules. It is a template so that both controller
// classes get the same accessors while the handlers stay their own.
template <class Base> class PipelineControllerOf : public Base {
public:
    using Base::Base;
    // The isolated universe has no managers, so no real client could report itself running; the
    // override answers for it.
    bool pdsClientRunning() override { return true; }
    const QJDaemonLocation& lastLocation() const { return this->fLastLocation; }
    // Sets the running state directly, without a start request. The mutex is held because the
    // controller's state is written from outside its own methods.
    void runSession() {
        MutexLock lock(this->mutex());
        this->fLocationState = QJGpsController::kRunning;
    }
};
using PipelineController = PipelineControllerOf<QJGpsControllerKestrel>;
using MerlinPipelineController = PipelineControllerOf<QJGpsControllerMerlin>;

// Hands out the input as values of the asked type. Input of any length works: missing bytes read
// as zero, so a cut-off record is still complete. The other rule headers read through this class
// too, so a change in how many bytes take consumes shifts their record layouts as well.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
    bool done() const { return fAt >= fSize; }
    template <class T> T take() {
        T value{};
        // The inner min keeps the subtraction from wrapping once fAt has passed the end. With 10
        // bytes and fAt at 8, a four-byte take copies 2 bytes, leaves the other 2 zero and moves
        // fAt to 12; the next take copies nothing and returns zero.
        const size_t n = std::min(sizeof(T), fSize - std::min(fAt, fSize));
        if (n)
            std::memcpy(&value, fData + fAt, n);
        // Advances by the full size even when fewer bytes were left, so that done() becomes true
        // and the record loops end.
        fAt += sizeof(T);
        return value;
    }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fAt = 0;
};

// The numbers go in as raw bit patterns, so NaN, infinities and coordinates far off the globe
// reach the controller. Only the session status (0 to 2) and the position mode (0 to 3) are folded
// into a small range.
inline QJQmiClientManager_Type::FixInfo_t readFix(Reader& in) {
    QJQmiClientManager_Type::FixInfo_t f;
    f.fSessionStatus = in.take<uint8_t>() % 3;
    f.fFixSource = in.take<uint32_t>();
    f.fValidityMask = in.take<uint32_t>();
    f.fUtcTime = in.take<uint64_t>();
    f.fLeapSeconds = in.take<int8_t>();
    f.fTimeUncertainty = in.take<int32_t>();
    f.fLatitude = in.take<double>();
    f.fLongitude = in.take<double>();
    for (float* v : {&f.fAltitudeWgs84, &f.fAltitudeSeaLevel, &f.fHorizontalSpeed, &f.fVerticalSpeed,
                     &f.fHeading, &f.fHorizontalUncertainty, &f.fSemiMajor, &f.fSemiMinor, &f.fEllipseAzimuth,
                     &f.fVerticalUncertainty, &f.fHorizontalSpeedUncertainty, &f.fVerticalSpeedUncertainty,
                     &f.fPdop, &f.fHdop, &f.fVdop, &f.fHeadingUncertainty[0]})
        *v = in.take<float>();
    // An odd byte gives a confidence of 95 and takes nothing more; an even byte is followed by a
    // second one holding the value, negative ones included. The record is therefore one byte
    // longer in the second case.
    f.fHorizontalConfidence = in.take<uint8_t>() & 1 ? 95 : in.take<int8_t>();
    f.fPositionMode = in.take<uint8_t>() % 4;
    return f;
}

inline QJQmiClientManager_Type::TimeTransfer readPulse(Reader& in) {
    QJQmiClientManager_Type::TimeTransfer p;
    // Elements of a braced list are evaluated left to right, so the bytes are taken in the order
    // written here.
    p.bbPulseTime = {in.take<uint16_t>(), in.take<uint32_t>(), in.take<float>(),  in.take<float>(),
                     in.take<int8_t>(),   in.take<int8_t>(),   in.take<uint8_t>()};
    p.apPulseTime = {in.take<uint64_t>(), in.take<uint64_t>()};
    return p;
}

inline const char* checkTimeTransfer(const QJGpsControllerMerlin& controller) {
    if (!std::isfinite(controller.bbTimeMinusMachTime()) || !std::isfinite(controller.meanMachTimeOfPulse()))
        return "a time-transfer offset is not finite";
    if (controller.bbTimeUncertaintyNs() < 0)
        return "a time-transfer uncertainty is negative";
    return nullptr;
}

// Judges the controller's last location, whether or not the latest response changed it.
inline const char* checkFix(const QJDaemonLocation& location) {
    // A negative accuracy marks a location without a valid fix, so the other rules don't apply to
    // it.
    if (location.horizontalAccuracy < 0)
        return nullptr;
    // Written as a negated comparison so that NaN breaks the rule too: NaN passes the test for
    // negative values above, but NaN <= 400 is false.
    if (!(location.horizontalAccuracy <= 400))
        return "a published fix is less accurate than 400 m";
    const double latitude = location.coordinate.latitude, longitude = location.coordinate.longitude;
    if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90 ||
        std::fabs(longitude) > 180)
        return "a published fix lies off the globe";
    if (location.type != kQJLocationTypeGPS && location.type != kQJLocationTypeGPSCoarse)
        return "a published fix is neither GPS nor coarse GPS";
    // Only the upper bound is checked; a negative value, meaning no valid altitude, passes.
    if (location.verticalAccuracy > 1200)
        return "a published vertical accuracy is above 1200 m";
    if (!std::isfinite(location.timestamp))
        return "a published fix has no finite time";
    return nullptr;
}

// Feeds the records to one controller; the rules are checked after each one.
template <class Controller> const char* feed(Controller& c, const uint8_t* data, size_t size) {
    auto* controller = &c;
    const char* broken = nullptr;
    {
        Reader in(data, size);
        for (int records = 0; !in.done() && records < 64 && !broken; ++records) {
            // The remainder maps any byte to a kind: 17 becomes 8, and 16 becomes 7, the
            // time-transfer pulse handled under default.
            switch (in.take<uint8_t>() % 9) {
            case 0:
                controller->processLocationResponse(readFix(in));
                broken = checkFix(controller->lastLocation());
                break;
            case 1: {
                QJQmiClientManager_Type::QJQmiSatInfo report;
                report.numSv = in.take<uint8_t>();
                // The number of entries read is separate from the count the report claims. A
                // report may say 200 satellites and carry data for 3, so the handler meets counts
                // that don't match the entries and counts beyond the array.
                const size_t listed = in.take<uint8_t>();
                for (size_t i = 0; i < listed && i < report.sv.size() && !in.done(); ++i) {
                    auto& sv = report.sv[i];
                    sv.cno = in.take<float>(), sv.valid = in.take<uint32_t>(),
                    sv.elevation = in.take<float>();
                    sv.azimuth = in.take<float>(), sv.prn = in.take<uint8_t>();
                    sv.processingStatus = in.take<uint8_t>();
                }
                controller->processSatelliteInfo(report);
                // The claimed count is capped by the array size, since the handler can have no
                // more entries than either. Fewer are fine.
                if (controller->satelliteInfoMap().size() > std::min<size_t>(report.numSv, report.sv.size()))
                    broken = "the satellite map holds more than the report's entries";
                break;
            }
            case 2: {
                QJQmiClientManager_Type::QJQmiExtSvInFixReport_t report;
                report.svCount = in.take<uint8_t>();
                const size_t listed = in.take<uint8_t>();
                for (size_t i = 0; i < listed && i < report.sv.size() && !in.done(); ++i) {
                    auto& sv = report.sv[i];
                    sv.svid = in.take<uint8_t>(), sv.svUsed = in.take<uint8_t>() != 0;
                    sv.svUsable = in.take<uint8_t>() != 0;
                }
                {
                    // populatePerEpochSatelliteInfo is called here with the controller's mutex
                    // held by the caller, unlike the process calls around it.
                    MutexLock lock(controller->mutex());
                    controller->populatePerEpochSatelliteInfo(report);
                }
                const auto& epoch = controller->perEpochSatelliteInfo();
                // Sums the four constellation lists, as one report entry may land in only one of
                // them: with svCount 5, three GPS and two Galileo entries are the most that fit.
                const size_t listedUsed =
                    epoch.gps.size() + epoch.glonass.size() + epoch.qzss.size() + epoch.galileo.size();
                if (listedUsed > std::min<size_t>(report.svCount, report.sv.size()))
                    broken = "the per-epoch satellites exceed the used-satellite report";
                else if (controller->powerState() < 0 || controller->powerState() > 3)
                    broken = "a power state outside 0 to 3";
                break;
            }
            case 3:
                controller->processDPOStatusResponse({in.take<uint8_t>() != 0});
                break;
            case 4:
                controller->processTimeSource({in.take<uint8_t>() != 0,
                                               in.take<uint8_t>(),
                                               in.take<float>(),
                                               in.take<uint16_t>(),
                                               {in.take<uint32_t>()}});
                break;
            case 5:
                controller->processPositionReliability(in.take<uint8_t>(), in.take<uint8_t>());
                break;
            case 6:
                controller->processSensorDataUsage(in.take<uint16_t>(), in.take<uint16_t>());
                break;
            case 8: {
                QJQmiClientManager_Type::DpoStatusInfo_t dpo;
                dpo.fDpoState = in.take<uint8_t>();
                dpo.fDisengageReasons = in.take<uint64_t>();
                // Only Merlin has this handler, so the call must not be compiled for Kestrel. The
                // bytes are taken before the branch, which keeps the record boundaries the same
                // for both controllers.
                if constexpr (std::is_base_of_v<QJGpsControllerMerlin, Controller>) {
                    controller->processExtendedDPOStatusResponse(dpo);
                    if (controller->signalQualityIndicator() < 0 || controller->signalQualityIndicator() > 2)
                        broken = "a signal-quality indicator outside 0 to 2";
                }
                break;
            }
            default: {
                // Read outside the branch for the same reason: Kestrel skips the pulse but still
                // consumes its bytes.
                const auto pulse = readPulse(in);
                if constexpr (std::is_base_of_v<QJGpsControllerMerlin, Controller>) {
                    {
                        MutexLock lock(controller->mutex());
                        controller->handleQmiTimeTransfer(pulse);
                    }
                    broken = checkTimeTransfer(*controller);
                }
                break;
            }
            }
        }
    }
    return broken;
}

// Feeds the records to each QMI controller on its own silo.
inline const char* check(const uint8_t* data, size_t size) {
    // A new silo and universe for each input keep state from one run out of the next, so a broken
    // rule can be reproduced from its input alone.
    auto silo = QJDispatchSilo::create("kestrel.rules");
    auto universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    const char* broken = nullptr;
    silo->sync([&] {
        auto kestrel = std::make_shared<PipelineController>(universe);
        kestrel->runSession();
        broken = feed(*kestrel, data, size);
        kestrel->shutdown();
        // Leaves only the block run on the silo. Kestrel is already shut down here, and its broken
        // rule is kept because Merlin doesn't run to overwrite it.
        if (broken)
            return;
        auto merlin = std::make_shared<MerlinPipelineController>(universe);
        merlin->runSession();
        broken = feed(*merlin, data, size);
        merlin->shutdown();
    });
    return broken;
}

} // namespace kestrelrules
