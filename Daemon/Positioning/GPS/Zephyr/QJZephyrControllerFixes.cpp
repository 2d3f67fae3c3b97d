// QJZephyrController: the engine's event reports and the fixes they carry. One report builds at most one
// epoch, which goes to the location clients or, outside a session of ours, in an emergency or in
// conformance-test mode, to the emergency positioning machines. Every TLV is outside input and is read
// by the rules of QJZephyrControllerTlvs.h.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Positioning/GPS/Baseband/QJParseXtra.h"
#include "Daemon/Positioning/GPS/Components/Nmea.h"
#include "Daemon/Positioning/GPS/Zephyr/QJGpsUtilities.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrControlPlane.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrControllerTlvs.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrMachines.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrSupl.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>
#include <fstream>

namespace {

// The __VA_OPT__ drops the comma when a message has no arguments, so a bare format string compiles
// as well as one with values.
#define QJ_ZEPHYR_EMERGENCY(format, ...)                                                                     \
    QJ_COMMON_LOG(QJZephyrEmergencyLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

// Either of the two bits is enough: convertPositionData tests for a nonzero overlap, not for both
// bits set.
constexpr uint32_t kMaskPosition = 1u << 4 | 1u << 5;
constexpr uint32_t kMaskAltitudeEllipsoid = 1u << 6;
constexpr uint32_t kMaskAltitudeSeaLevel = 1u << 7;
constexpr uint32_t kMaskSpeed = 1u << 8;
constexpr uint32_t kMaskHeading = 1u << 10;
constexpr uint32_t kMaskHorizontalUncertainty = 1u << 11;
constexpr uint32_t kMaskSemiMajor = 1u << 12;
constexpr uint32_t kMaskSemiMinor = 1u << 13;
constexpr uint32_t kMaskOrientation = 1u << 14;
constexpr uint32_t kMaskVerticalUncertainty = 1u << 15;
constexpr uint32_t kMaskHorizontalConfidence = 1u << 18;

// Subtracting this moves a Unix time to the zero of PVAbsoluteTime, 1 January 2001. A UTC of
// 978307200000 ms gives a pvTime of 0.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
// UTC times the GPS week count can take: from the GPS epoch through 65536 weeks.
constexpr uint64_t kGpsEpochUtcMs = 315964800000ull;
// An exclusive bound of 39952137600000 ms, the first time whose week number would be 65536 and so
// no longer fit 16 bits. The ull suffixes keep the product in 64 bits.
constexpr uint64_t kLastGpsUtcMs = kGpsEpochUtcMs + 65536ull * 604800000ull;
// Nanoseconds from the GPS epoch fit 64 bits for some 30000 weeks only.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Inclusive: an uncertainty of exactly 12 m/s keeps the speed, anything above it drops speed and
// course together.
constexpr double kMaxSpeedUncertainty = 12.0;     // m/s
constexpr double kStillSpeed = 0.1;               // m/s
// A cap and not a gate: a larger vertical uncertainty is lowered to this and the fix stays valid,
// while a horizontal one above its own limit costs the fix its position.
constexpr double kMaxVerticalUncertainty = 1200;  // m
constexpr double kMaxHorizontalUncertainty = 400; // m, outside an emergency
// The age up to which a received reliability may still be passed on. handlePositionReliability
// takes the time stamp and handlePdsEventReport compares it.
constexpr double kReliabilityLifetime = 0.5;      // s
// The circular uncertainty of a 95 % ellipse: its axes' root sum of squares over 2.45.
constexpr double kEllipse95ToCircular = 0.4081632653061224;
// Indexed by the engine's horizontal reliability: 0 gives 0, 1 and 2 both give 2, 3 gives 3 and 4
// gives 4. The index has to be range checked first, as handlePositionReliability does.
constexpr int32_t kReliabilityByEngine[] = {0, 2, 2, 3, 4};
// A sentence longer than any the engine writes is cut before the log and the NMEA pipe see it.
constexpr size_t kMaxNmeaSentence = 511;
// The position-source bits of the emergency path's own fixes (as remapped: engine bits 0, 5 and 4).
constexpr uint32_t kEmergencyPublishedSources = 1u << 0 | 1u << 2 | 1u << 5 | 1u << 6 | 1u << 7;

// The sentence ends at its first NUL or after 511 characters, whichever comes first. With no NUL,
// find() returns npos, the largest size_t, so the minimum picks 511, and substr() stops at the end
// of a shorter string.
void logNmea(const std::string& sentence) {
    std::string text = sentence.substr(0, std::min(sentence.find('\0'), kMaxNmeaSentence));
    Nmea::logSentence(text);
}

} // namespace

// Each TLV is read on its own: some act at once (assistance data, SUPL, control plane), others
// only fill the local epoch. The epoch is routed at the end, when no TLV can change it any more.
void QJZephyrController::handlePdsEventReport(const qmi::MessageBase& indication) {
    using QJZephyrTlv::readIndicationTlv;
    using namespace pds::tlv;
    // Every report starts from a fresh template, so no field of an earlier report's fix leaks into
    // this one. What no TLV sets keeps the template's value.
    GNSS::PerEpochData epoch = epochTemplate();
    bool positionReceived = false;
    int32_t sessionStatus = 0;
    // Needed beside the status itself because 0 is both the initial value and the value of
    // success. Without the flag a report lacking the TLV would look like a session that succeeded.
    bool sessionStatusReceived = false;
    uint8_t positionMode = 0;
    uint8_t horizontalConfidence = 0;
    // Collected over three TLVs. The trigger (0x29) and the URL (0x2A) are read before the prompt
    // (0x19), because only the prompt's reader hands the whole record to fSupl.
    QJZephyrNilrTypes::SuplInit suplInfo;

    // In this order: a TLV sees what the ones before it wrote.
    readIndicationTlv<nmeaSentence>(indication, 0x10, [](const nmeaSentence& n) { logNmea(n.sentence); });
    readIndicationTlv<extendedNmeaSentence>(indication, 0x11,
                                            [](const extendedNmeaSentence& n) { logNmea(n.sentence); });
    readIndicationTlv<pds::tlv::sessionStatus>(
        indication, 0x12, [&](const pds::tlv::sessionStatus& s) {
            sessionStatus = s.value;
            sessionStatusReceived = true;
        });
    // Must precede the source, reliability, time and heading uncertainty TLVs: convertPositionData
    // resets the validity flags and writes the epoch's time, and would undo what they wrote.
    readIndicationTlv<positionData>(indication, 0x13, [&](const positionData& p) {
        positionReceived = true;
        // The confidence is kept out of the epoch and goes to correctAccuracy, which needs it to
        // know what kind of ellipse the axes describe.
        horizontalConfidence = convertPositionData(p, epoch);
        positionMode = p.positionMode;
    });
    readIndicationTlv<xtraRequest>(indication, 0x14, [&](const xtraRequest& r) {
        QJ_QMI_DEFAULT(
            "{\"msg%{public}.0s\":\"#ee,bbRequest\", \"request\":\"handleExternalXtraDataBaseRequest\", "
            "\"maxSize\":%{public}u}",
            "", unsigned(r.maxSize));
        injectXtra(r.maxSize);
    });
    readIndicationTlv<satelliteInfo>(indication, 0x17,
                                     [&](const satelliteInfo& s) { handleSatelliteInfo(s); });
    readIndicationTlv<umtsCpNetworkPrompt>(
        indication, 0x1A, [&](const umtsCpNetworkPrompt& p) { handleUmtsCpNetworkPrompt(p); });
    readIndicationTlv<commEvent>(indication, 0x1B, [&](const commEvent& e) { handleCommEvent(e); });
    // Fills epoch.source, on which publishEmergencyPathFix later decides whether the fix may go
    // out.
    readIndicationTlv<positionSource>(indication, 0x1C,
                                      [&](const positionSource& s) { handlePositionSource(s, epoch); });
    readIndicationTlv<accelerometerStreamingReady>(
        indication, 0x1D,
        [&](const accelerometerStreamingReady& r) { handleAccelerometerStreamingReady(r); });
    readIndicationTlv<gyroStreamingReady>(indication, 0x1E,
                                          [&](const gyroStreamingReady& r) { handleGyroStreamingReady(r); });
    readIndicationTlv<referenceCounter>(indication, 0x1F,
                                        [&](const referenceCounter& c) { handleReferenceCounter(c); });
    readIndicationTlv<positionReliability>(
        indication, 0x20, [&](const positionReliability& r) { handlePositionReliability(r, epoch); });
    readIndicationTlv<sensorUsage>(indication, 0x21, [&](const sensorUsage& u) { handleSensorUsage(u); });
    // Replaces the time that convertPositionData took from the UTC field, so a report with both
    // TLVs carries the time of this one.
    readIndicationTlv<timeSource>(indication, 0x22, [&](const timeSource& t) { handleTimeSource(t, epoch); });
    // The engine gives radians and the epoch holds degrees: 0.1 becomes about 5.73. The negated
    // test also catches NaN, so a zero, negative or undefined uncertainty invalidates the course
    // instead of being stored.
    readIndicationTlv<headingUncertainty>(indication, 0x24, [&](const headingUncertainty& h) {
        const double radians = h.values[0];
        if (!(radians > 0))
            epoch.courseValid = false;
        else
            epoch.courseUnc = radians * 180.0 / M_PI;
    });
    readIndicationTlv<nmeaSentence>(indication, 0x25, [](const nmeaSentence& n) { logNmea(n.sentence); });
    // Ends in the same injection as TLV 0x14. A report with both requests feeds the file twice,
    // each time with that TLV's own maximum.
    readIndicationTlv<xtraRequestExtended>(indication, 0x26, [&](const xtraRequestExtended& r) {
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#ee,bbRequest\", "
                       "\"request\":\"handleExtendedExternalXtraDataBaseRequest\", \"maxSize\":%{public}u}",
                       "", unsigned(r.maxSize));
        injectXtra(r.maxSize);
    });
    readIndicationTlv<resetState>(indication, 0x27, [&](const resetState& s) { handleResetState(s); });
    readIndicationTlv<sessionEndReason>(indication, 0x28,
                                        [&](const sessionEndReason& r) { handleSessionEndReason(r); });
    readIndicationTlv<vehicleAccelerometerStreamingReady>(
        indication, 0x2C,
        [&](const vehicleAccelerometerStreamingReady& r) { handleVehicleAccelerometerStreamingReady(r); });
    readIndicationTlv<vehicleAngularRateStreamingReady>(
        indication, 0x2D,
        [&](const vehicleAngularRateStreamingReady& r) { handleVehicleAngularRateStreamingReady(r); });
    readIndicationTlv<vehicleOdometerStreamingReady>(
        indication, 0x2E,
        [&](const vehicleOdometerStreamingReady& r) { handleVehicleOdometerStreamingReady(r); });
    readIndicationTlv<onDeviceSensorBiasEstimate>(
        indication, 0x2F, [&](const onDeviceSensorBiasEstimate& e) { handleOnDeviceSensorBiasEstimate(e); });
    readIndicationTlv<CdmaCpNiFailureReason>(
        indication, 0x30, [&](const CdmaCpNiFailureReason& r) { handleCdmaCpNiFailureReason(r); });
    readIndicationTlv<emergencyEvent>(indication, 0x32,
                                      [&](const emergencyEvent& e) { handleEmergencyEvent(e); });
    readIndicationTlv<pds::tlv::odometer>(indication, 0xFF,
                                          [&](const pds::tlv::odometer& o) { handleOdometer(o); });

    readIndicationTlv<suplInitSource>(indication, 0x2B, [](const suplInitSource& s) {
        QJ_ZEPHYR_EMERGENCY("{\"msg%{public}.0s\":\"#supl,SuplInitSource\", \"suplinitsource\":%{public}d}",
                            "", s.value);
    });
    // Only recorded and logged here. Without a prompt TLV in the same report the trigger goes no
    // further, as suplInfo is local to the call.
    readIndicationTlv<suplTrigger>(indication, 0x29, [&](const suplTrigger& t) {
        suplInfo.isTriggerValid = true;
        suplInfo.trigger = uint32_t(t.value);
        QJ_ZEPHYR_EMERGENCY("{\"msg%{public}.0s\":\"#supl,suplTriggerType\", \"supltriggertype\":%{public}d}",
                            "", t.value);
    });
    // The URL is logged as private data, unlike the trigger type, since it can tell where the
    // device is.
    readIndicationTlv<suplEmergencyNotification>(indication, 0x2A, [&](const suplEmergencyNotification& n) {
        suplInfo.isUrlValid = true;
        suplInfo.url = n.url;
        QJ_ZEPHYR_EMERGENCY("{\"msg%{public}.0s\":\"#supl,suplEmergencyNotification\", "
                            "\"suplemergencynotification\":%{private, location:escape_only}s}",
                            "", n.url.c_str());
    });
    // Has to stay the last of the three SUPL TLVs. Moved ahead of 0x29 or 0x2A, it would hand over
    // a record whose trigger and URL are still marked invalid.
    readIndicationTlv<suplInit>(indication, 0x19, [&](const suplInit& init) {
        const QJZephyrNilrTypes::SuplPrompt& p = init.prompt;
        suplInfo.isPromptValid = true;
        suplInfo.suplPrompt = p;
        QJ_ZEPHYR_EMERGENCY(
            "{\"msg%{public}.0s\":\"#supl,SuplInit\", \"validmask\":%{public}u, \"privacy\":%{public}u, "
            "\"mode\":%{public}u, \"sessionid\":%{private}u, \"slpserveripv4port\":%{public}u, "
            "\"slpserveripv4addr\":%{private}u, \"slpserveripv6port\":%{public}u, \"dcs\":%{public}u, "
            "\"requestoriddcs\":%{public}u, \"clientnamedcs\":%{public}u, \"qophorizacc\":%{public}u, "
            "\"qopvertzacc\":%{public}u, \"qopmaxlocage\":%{public}u, \"qopdelay\":%{public}u}",
            "", p.validMask, unsigned(p.suplPrivacy), unsigned(p.suplMode), p.suplSessionId,
            p.suplSlpServerIpv4Port, p.suplSlpServerIpv4Addr, p.suplSlpServerIpv6Port, unsigned(p.suplDcs),
            unsigned(p.suplRequestorIdDcs), unsigned(p.suplClientNameDcs), unsigned(p.suplQopHorizAcc),
            unsigned(p.suplQopVertzAcc), unsigned(p.suplQopMaxLocAge), unsigned(p.suplQopDelay));
        // On a device without SUPL support the prompt is logged and then dropped.
        if (fSupl)
            fSupl->handleSuplInit(suplInfo);
    });
    readIndicationTlv<suplEndReason>(indication, 0x31, [&](const suplEndReason& r) {
        QJ_ZEPHYR_EMERGENCY("{\"msg%{public}.0s\":\"#supl,suplEndReason\", \"suplendreason\":%{public}d}", "",
                            r.value);
        // Leaves only this reader, not the method: a position in the same report is still routed
        // below.
        if (!fSupl)
            return;
        fSupl->handleSuplEnd(r.value);
        // The epoch of an earlier report: this one's is routed only after all its TLVs.
        fSupl->printSessionStatus(fLastEmergencyEpoch);
    });

    // A report of NMEA, satellites or requests alone ends here. Its TLVs have had their effect,
    // but no epoch goes out and the last epochs stay as they were.
    if (!positionReceived)
        return;
    // The usual route needs a session of ours, no emergency and no conformance test. If any one of
    // these fails, the fix skips the speed and accuracy checks below and takes the emergency path.
    if (!fIsStarted || fIsInEmergency || fIsConformanceMode) {
        // A position without a session status is no outcome of the network's session: counting it as
        // status 0 would close the session as a success the engine never reported.
        if (fCplane && sessionStatusReceived)
            fCplane->handleSessionStatus(epoch, uint32_t(sessionStatus), positionMode);
        // Called even without a status TLV, so sessionStatus may be the initial 0 here, which this
        // path accepts. Only the control plane insists on a received status.
        publishEmergencyPathFix(sessionStatus, epoch, positionMode);
        // Kept whether or not the fix was published, because a later report with a SUPL end reason
        // prints the session status from it.
        fLastEmergencyEpoch = epoch;
        return;
    }
    // The flag comes from the last spoof report, a separate indication, so it marks every fix
    // until another spoof report changes it.
    epoch.imag = fSpoofingDetected ? 2 : 0;
    checkSpeedAndCourse(epoch);
    correctAccuracy(horizontalConfidence, epoch);
    const double now = QJCommonGetMachContinuousTimeSeconds();
    // A reliability counts only if it was stamped within the last 0.5 s. With a stamp of 100.0, a
    // fix at 100.3 keeps its value and one at 100.6 gets 0. A stamp of 0 or less means none has
    // come yet, and one in the future is not trusted either.
    if (now - fLastReliabilityTime > kReliabilityLifetime || fLastReliabilityTime <= 0 ||
        now < fLastReliabilityTime)
        epoch.reliability = 0;
    // The cast passes the raw status on; handlePositionData compares it with the success value and
    // treats every other number as no fix. The last argument is ignored there.
    handlePositionData(qmi::pds::SessionFixStatus(sessionStatus), epoch, 0);
}

// Writes only the epoch, never the controller's state, and returns the horizontal confidence for
// correctAccuracy. A field whose mask bit is clear keeps its template value, except for the
// altitude that comes with a position.
uint8_t QJZephyrController::convertPositionData(const pds::tlv::positionData& p,
                                                GNSS::PerEpochData& epoch) const {
    QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"PositionDataEvent\", \"utc\":%{private}llu, \"valid\":%{public}u, "
                 "\"lat\":\"%{private}f\", \"lon\":\"%{private}f\", \"alt\":\"%{private}f\", "
                 "\"horAcc\":\"%{private}f\", \"uncMaj\":\"%{private}f\", \"uncMinor\":\"%{private}f\", "
                 "\"horzSpeed\":\"%{private}f\", \"horzSpeedUnc\":\"%{private}f\", \"horzConf\":%{private}u}",
                 "", static_cast<unsigned long long>(p.utcTimeMs), p.validMask, p.latitude, p.longitude,
                 double(p.altitudeEllipsoid), double(p.horizontalUncertainty), double(p.semiMajor),
                 double(p.semiMinor), double(p.horizontalSpeed), double(p.horizontalSpeedUncertainty),
                 unsigned(p.horizontalConfidence));
    // Says which fields of the record the engine really filled. The UTC time and the leap seconds
    // are used without asking it.
    const uint32_t mask = p.validMask;
    GNSS::TimeInfo& time = epoch.time;
    time.receptionTime = PVAbsoluteTimeGetCurrent();
    time.leapSeconds = p.leapSeconds;
    // The fix's time is the location's time stamp (pvTime) and the receiver's time of the fix.
    time.pvTime = double(p.utcTimeMs) * 0.001 - kSecondsFrom1970To2001;
    epoch.pvTimeGps = time.pvTime;
    time.machTime = QJCommonGetMachAbsoluteTimeSeconds();
    time.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
    // handleTimeSource refreshes machContinuousTime but not this copy, so the copy keeps the
    // moment at which the position itself was converted.
    time.machContinuousTimeCopy = time.machContinuousTime;
    // A time the GPS week count cannot hold has no GPS time (the engine's clock is not set).
    if (p.utcTimeMs >= kGpsEpochUtcMs && p.utcTimeMs < kLastGpsUtcMs) {
        int week = 0;
        int msOfWeek = 0;
        QJCommonPVTimeToGpsTime(time.pvTime, week, msOfWeek);
        // Week and milliseconds are joined in floating point, so a late week cannot wrap: 30501
        // weeks are about 1.84470e19 ns, just past 2 to the 64th.
        const double ns = double(week) * 604800.0 * 1e9 + double(msOfWeek) * 1e6;
        // Converting a double outside the range of uint64_t is undefined behaviour, so the range
        // is tested first. Week 30500 at its start still fits, week 30501 gives 0, which stands
        // for no GPS time.
        time.gpsNs = ns > 0 && ns < kTwoTo64 ? uint64_t(ns) : 0;
    }
    // The flags are cleared first, whatever the template holds, so that each becomes true only
    // through a mask bit in this record.
    epoch.posValid = false;
    epoch.speedValid = false;
    epoch.courseValid = false;
    // A coordinate that is no place on Earth is no position.
    const bool placed = std::isfinite(p.latitude) && std::isfinite(p.longitude) &&
                        std::fabs(p.latitude) <= 90 && std::fabs(p.longitude) <= 180;
    // Three conditions: the engine claims a position, the numbers lie on Earth, and the pair is
    // not the zero coordinate. NaN and infinity already fail in placed. Otherwise posValid stays
    // false and the later steps publish nothing.
    if ((mask & kMaskPosition) && placed && !QJCommonIsZeroCoordinate(p.latitude, p.longitude)) {
        epoch.posValid = true;
        epoch.lat = p.latitude;
        epoch.lon = p.longitude;
        epoch.altitude = p.altitudeEllipsoid;
    }
    // Independent of the position: the altitude is taken even when the coordinates were refused.
    if (mask & kMaskAltitudeEllipsoid) {
        epoch.altitude = p.altitudeEllipsoid;
        // The undulation is the height of sea level above the ellipsoid, so it needs both
        // altitudes: 50 m over the ellipsoid and 20 m over the sea give 30 m. Hence the test sits
        // inside the ellipsoid branch.
        if (mask & kMaskAltitudeSeaLevel)
            epoch.undulation = double(p.altitudeEllipsoid) - double(p.altitudeSeaLevel);
    }
    if (mask & kMaskHorizontalUncertainty)
        epoch.hunc = p.horizontalUncertainty;
    if (mask & kMaskSemiMajor)
        epoch.semiMaj = p.semiMajor;
    if (mask & kMaskSemiMinor)
        epoch.semiMin = p.semiMinor;
    if (mask & kMaskOrientation)
        epoch.semiMajAz = p.orientation;
    if (mask & kMaskVerticalUncertainty)
        epoch.vunc = p.verticalUncertainty;
    // One bit covers the speed and its uncertainty. Neither is judged here; checkSpeedAndCourse
    // does that on the usual route.
    if (mask & kMaskSpeed) {
        epoch.speedValid = true;
        epoch.speed = p.horizontalSpeed;
        epoch.speedUnc = p.horizontalSpeedUncertainty;
    }
    // The course can still be lost later, to a useless heading uncertainty or to a rejected speed.
    if (mask & kMaskHeading) {
        epoch.courseValid = true;
        epoch.course = p.heading;
    }
    epoch.powerMode = QJPlatformInfo::isHardware96Or97() ? 0 : 3;
    // 0 means that the engine gave no confidence. correctAccuracy acts on exactly 95, so with 0
    // the engine's own uncertainty stands.
    return (mask & kMaskHorizontalConfidence) ? p.horizontalConfidence : 0;
}

// Reorders the engine's bits: position n in the table names the engine bit that becomes epoch bit
// n. A value of 0x11 has engine bits 0 and 4, which become epoch bits 0 and 5, so the source is
// 0x21.
void QJZephyrController::handlePositionSource(const pds::tlv::positionSource& source,
                                              GNSS::PerEpochData& epoch) {
    const uint32_t m = source.value;
    QJ_QMI_DEBUG("Recvd pds::tlv::positionSource,%d", int32_t(m));
    // The engine's source bits in the order of the epoch's.
    static constexpr int kEngineBit[] = {0, 2, 5, 7, 6, 4};
    // Built from zero, so engine bits that the table does not name, such as 1 and 3, are dropped
    // and not passed on under a wrong meaning.
    uint32_t mask = 0;
    for (int bit = 0; bit < int(std::size(kEngineBit)); ++bit)
        if (m & (1u << kEngineBit[bit]))
            mask |= 1u << bit;
    epoch.source = mask;
}

void QJZephyrController::handlePositionReliability(const pds::tlv::positionReliability& reliability,
                                                   GNSS::PerEpochData& epoch) {
    // Stamped before the value is checked: an unknown value still counts as received, only with
    // reliability 0.
    fLastReliabilityTime = QJCommonGetMachContinuousTimeSeconds();
    const int r = reliability.horizontal;
    // The value is outside input and serves as an array index, so both ends are tested. An engine
    // value of 1 gives 2, while -1 or 5 gives 0.
    epoch.reliability = r >= 0 && r < int(std::size(kReliabilityByEngine)) ? kReliabilityByEngine[r] : 0;
}

// Overwrites all the times that convertPositionData set, except the leap seconds and
// machContinuousTimeCopy, so it has to run after the position TLV.
void QJZephyrController::handleTimeSource(const pds::tlv::timeSource& source, GNSS::PerEpochData& epoch) {
    QJ_QMI_DEBUG("Recvd pds::tlv::timeSource,source,%d,unc,%.2f,week,%d,tow,%d", int(source.source),
                 double(source.uncertainty), int(source.week), int(source.towMs));
    // The time of the fix from the engine's clock; the leap seconds of the position stay.
    GNSS::TimeInfo& time = epoch.time;
    // A time past the nanosecond range is no GPS time (as for the position's own), not a wrapped one.
    uint64_t gpsNs = 0;
    time.gpsNs = QJGpsUtilities::gpsTimeNs(source.week, source.towMs, gpsNs) ? gpsNs : 0;
    time.receptionTime = PVAbsoluteTimeGetCurrent();
    // The milliseconds arrive unsigned in 32 bits and the conversion is given an int. The clamp
    // keeps a value above 2147483647 from turning negative.
    time.pvTime = QJCommonGpsTimeToPVTime(int(source.week), int(std::min<uint32_t>(source.towMs, INT32_MAX)));
    epoch.pvTimeGps = time.pvTime;
    time.machTime = QJCommonGetMachAbsoluteTimeSeconds();
    time.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
}

// Validates speed and course as a pair: a course without a usable speed is worth nothing, so every
// rejection clears courseValid. The position is left alone.
void QJZephyrController::checkSpeedAndCourse(GNSS::PerEpochData& epoch) {
    if (!epoch.speedValid) {
        QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"Reject Speed/Course\", \"reason\":\"InvalidSpeed\"}", "");
        epoch.courseValid = false;
        return;
    }
    // Written as a negated range so that NaN, for which every comparison is false, is rejected
    // along with negative values and those above 12 m/s.
    if (!(epoch.speedUnc >= 0 && epoch.speedUnc <= kMaxSpeedUncertainty)) {
        QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"Reject Speed/Course\", \"reason\":\"OutOfRangeSpeedUnc\", "
                     "\"speed\":\"%{public}f\", \"speedUnc\":\"%{public}f\", \"course\":\"%{public}f\", "
                     "\"courseUnc\":\"%{public}f\"}",
                     "", epoch.speed, epoch.speedUnc, epoch.course, epoch.courseUnc);
        epoch.courseValid = false;
        epoch.speedValid = false;
        return;
    }
    // Standing still after moving: the engine's uncertainty of a still receiver is too optimistic.
    const GNSS::PerEpochData& last = fLastEpoch;
    // Raises the uncertainty to the last fix's: after 1.5 m/s with 0.8, a fix of 0.05 m/s with 0.2
    // gets 0.8. This acts on the first still fix only, since the next one finds a last speed that
    // is not above 0.1.
    if (epoch.speed < kStillSpeed && last.posValid && last.speedValid && last.speedUnc > 0 &&
        last.speedUnc > epoch.speedUnc && last.speed > kStillSpeed)
        epoch.speedUnc = last.speedUnc;
}

// Adjusts the uncertainties and may withdraw the position, so it must run before
// handlePositionData looks at posValid.
void QJZephyrController::correctAccuracy(uint8_t horizontalConfidence, GNSS::PerEpochData& epoch) {
    // All the steps below depend on a valid position and two positive axes. NaN axes fail the
    // negated tests too and leave the epoch as it is.
    if (!epoch.posValid || !(epoch.semiMaj > 0) || !(epoch.semiMin > 0))
        return;
    // Axes of 30 m and 40 m have a root sum of squares of 50, and 50 over 2.45 gives an
    // uncertainty of about 20.4 m. The result replaces the engine's own value before the 400 m
    // gate below reads it.
    if (horizontalConfidence == 95)
        epoch.hunc =
            std::sqrt(epoch.semiMaj * epoch.semiMaj + epoch.semiMin * epoch.semiMin) * kEllipse95ToCircular;
    if (epoch.vunc > kMaxVerticalUncertainty)
        epoch.vunc = kMaxVerticalUncertainty;
    // An uncertainty that is no number fails the gate too.
    if (!(epoch.hunc <= kMaxHorizontalUncertainty) && !fIsInEmergency)
        epoch.posValid = false;
}

// Publishes a fix outside the usual route without touching fLastEpoch, so the emergency path never
// affects the speed check of later sessions.
void QJZephyrController::publishEmergencyPathFix(int32_t status, const GNSS::PerEpochData& epoch,
                                                 uint8_t positionMode) {
    // In conformance mode the fix reaches the control plane and fLastEmergencyEpoch but never the
    // location callback.
    if (status != 0 || !epoch.posValid || fIsSimulatorMode || positionMode == 2 || fIsConformanceMode ||
        !fLocationEventCallback)
        return;
    bool forceAsGnss = false;
    QJDaemonSettings::instance()->getExact("GpsForceMSBFixAsGnss", forceAsGnss);
    // At least one accepted source bit is enough. An epoch with source 0, or with bit 1 alone, is
    // held back unless the setting forces it through.
    if (!forceAsGnss && !(epoch.source & kEmergencyPublishedSources))
        return;
    fLocationEventCallback(std::vector<GNSS::PerEpochData>{epoch});
}

// The last step of the usual route: sends out a good fix and remembers it. A failed one leaves
// just a log line.
void QJZephyrController::handlePositionData(qmi::pds::SessionFixStatus status,
                                            const GNSS::PerEpochData& epoch, uint8_t) {
    // posValid may have been cleared by correctAccuracy, so a session that succeeded can still end
    // here without a fix.
    if (status != qmi::pds::kSessionFixSucceeded || !epoch.posValid) {
        QJ_COMMON_LOG(QJZephyrQjxLog(), kPVLogTypeDefault, 2, "@QjxGps, Fix, 0, ll, N/A");
        return;
    }
    // Told of every good fix, even when no location callback is set.
    if (fGnssIratState)
        fGnssIratState->handleFix();
    if (fLocationEventCallback) {
        QJ_COMMON_LOG(
            QJZephyrQjxLog(), kPVLogTypeDefault, 2,
            "@QjxGps, Fix, 1, ll, %{private}.7f, %{private}.7f, acc, %{public}.2f, course, %{private}.1f, "
            "imag, %{public}d",
            epoch.lat, epoch.lon, epoch.hunc, epoch.course, epoch.imag);
        fLocationEventCallback(std::vector<GNSS::PerEpochData>{epoch});
    }
    // Stored for good fixes only. checkSpeedAndCourse compares the next speed with it, and
    // timeTransferSource grades the time of a pulse by it.
    fLastEpoch = epoch;
}

// Feeds the assistance file to the engine when the engine asks for it. Without a configured path
// the request is dropped without a log line.
void QJZephyrController::injectXtra(uint32_t maxSize) {
    if (fXtraFilePath.empty())
        return;
    const std::string path = fXtraFilePath;
    // A missing file only skips the header, so the time of the earlier header stays. The injector
    // is called either way.
    if (QJCommonFileExists(path.c_str())) {
        std::ifstream stream(path, std::ios::binary);
        // The file is binary. Formatted reading would otherwise skip bytes that happen to equal
        // white space and shift all that follows.
        stream >> std::noskipws;
        // Kept in the controller because every later time transfer pulse reports it as its
        // extended ephemeris time.
        fXtraHeaderGpsNs = QJParseXtra::getXtraHeaderGpsNs(stream);
        QJ_QMI_DEFAULT("#tt,fXtraHeaderGpsNs,%{public}llu",
                       static_cast<unsigned long long>(fXtraHeaderGpsNs));
    }
    QJ_QMI_DEFAULT(
        "{\"msg%{public}.0s\":\"#ee,feeding assistance\", \"file\":%{private, location:escape_only}s, "
        "\"maxSize\":%{public}u}",
        "", path.c_str(), unsigned(maxSize));
    // The engine's maximum comes in 32 bits; the injector counts in 16 (and takes an int).
    const int maximum = int(std::min<uint32_t>(maxSize, uint32_t(QJXtraInjector::kMaxFileSize)));
    // Remembered once, so that unlock and lock stay a pair. While a session runs, the engine's
    // lock is not touched, as locking it afterwards would cut into that session.
    const bool wasStopped = !fIsStarted;
    if (wasStopped)
        unlockGps();
    fXtraInjector.injectXtraDataFromFile(path, maximum);
    if (wasStopped)
        lockGps();
}

// Only logs the satellites; nothing of the list enters the epoch.
void QJZephyrController::handleSatelliteInfo(const pds::tlv::satelliteInfo& info) {
    QJ_QMI_DEBUG("satelliteInfo,validMask,%d", int32_t(info.validMask));
    for (const auto& s : info.satellites) {
        // An entry without a single valid field would only log noise.
        if (s.validMask == 0)
            continue;
        // The value is logged as an int, and converting a double beyond the int range is undefined
        // behaviour. NaN and infinity become 0, and 1e7 is logged as 1000000.
        const double elevation =
            std::isfinite(s.elevation) ? std::clamp(double(s.elevation), -1e6, 1e6) : 0.0;
        QJ_QMI_DEBUG("valid,%d,system,%d,prn,%d,health,%d,processingStatus,%d,ephemerisAvailable,%d,"
                     "almanacAvailable,%d,elevation,%d,azimuth,%d,cno,%d",
                     int32_t(s.validMask), int(s.system), int(s.prn), int(s.health), int(s.processingStatus),
                     int(s.ephemerisAvailable), int(s.almanacAvailable), int(elevation), int(s.azimuth),
                     int(s.cno));
    }
}

void QJZephyrController::handleUmtsCpNetworkPrompt(const pds::tlv::umtsCpNetworkPrompt&) {
    QJ_QMI_DEFAULT("Recvd pds::tlv::umtsCpNetworkPrompt");
}

void QJZephyrController::handleCommEvent(const pds::tlv::commEvent& event) {
    QJ_QMI_DEFAULT("Recvd pds::tlv::commEvent");
    // The control plane exists only on some configurations. Without it the event is just logged.
    if (fCplane)
        fCplane->handleCommEvent(QJZephyrNilrTypes::CommEvent{event.eventType, event.protocol});
}

// This and the other handlers that just log a name take an unnamed record: the TLV is still
// decoded, so a malformed one is noticed, but its content has no effect.
void QJZephyrController::handleAccelerometerStreamingReady(const pds::tlv::accelerometerStreamingReady&) {
    QJ_QMI_DEBUG("Recvd pds::tlv::accelerometerStreamingReady");
}
void QJZephyrController::handleGyroStreamingReady(const pds::tlv::gyroStreamingReady&) {
    QJ_QMI_DEBUG("Recvd pds::tlv::gyroStreamingReady");
}
void QJZephyrController::handleReferenceCounter(const pds::tlv::referenceCounter&) {
    QJ_QMI_DEBUG("Recvd pds::tlv::referenceCounter");
}
void QJZephyrController::handleSensorUsage(const pds::tlv::sensorUsage&) {
    QJ_QMI_DEBUG("Recvd pds::tlv::sensorUsage");
}
void QJZephyrController::handleResetState(const pds::tlv::resetState&) {
    QJ_QMI_DEBUG("Recvd pds::tlv::resetState");
}
void QJZephyrController::handleSessionEndReason(const pds::tlv::sessionEndReason&) {
    QJ_QMI_DEBUG("Recvd pds::tlv::sessionEndReason");
}
void QJZephyrController::handleVehicleAccelerometerStreamingReady(
    const pds::tlv::vehicleAccelerometerStreamingReady&) {
    QJ_QMI_DEBUG("Recvd pds::tlv::vehicleAccelerometerStreamingReady");
}
void QJZephyrController::handleVehicleAngularRateStreamingReady(
    const pds::tlv::vehicleAngularRateStreamingReady&) {
    QJ_QMI_DEBUG("Recvd pds::tlv::vehicleAngularRateStreamingReady");
}
void QJZephyrController::handleVehicleOdometerStreamingReady(const pds::tlv::vehicleOdometerStreamingReady&) {
    QJ_QMI_DEBUG("Recvd pds::tlv::vehicleOdometerStreamingReady");
}
void QJZephyrController::handleOnDeviceSensorBiasEstimate(const pds::tlv::onDeviceSensorBiasEstimate&) {
    QJ_QMI_DEBUG("Recvd pds::tlv::onDeviceSensorBiasEstimate");
}
void QJZephyrController::handleCdmaCpNiFailureReason(const pds::tlv::CdmaCpNiFailureReason&) {
    QJ_QMI_DEBUG("Recvd pds::tlv::CdmaCpNiFailureReason");
}
// Only the low byte is logged, so a negative value such as -1 shows as 0xff and not with its sign
// extended.
void QJZephyrController::handleEmergencyEvent(const pds::tlv::emergencyEvent& event) {
    QJ_ZEPHYR_EMERGENCY("@EmergencyGps Emergency Event ,EmergencyEvent,0x%{public}x",
                        unsigned(event.value & 0xFFu));
}
void QJZephyrController::handleOdometer(const pds::tlv::odometer&) {
    QJ_QMI_DEBUG("Recvd pds::tlv::odometer");
}
