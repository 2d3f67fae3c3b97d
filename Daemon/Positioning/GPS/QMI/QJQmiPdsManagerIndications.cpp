// The receiving half of the position-service manager: the engine's indications decoded into the records
// of QJQmiClientManagerRecords.h and raised to the subscribed controllers. Every read stays inside its
// TLV: a TLV of the wrong length is logged and refused, never read past its end.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiClientAdapter.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"

#include <cmath>
#include <cstring>

namespace {
constexpr uint16_t kEventReport = 0x0001;
constexpr uint16_t kGpsServiceStateInd = 0x0020;
constexpr uint16_t kInjectTimeSync = 0x0053;
constexpr uint16_t kSpiStreamingReport = 0x0046;
constexpr uint16_t kSpoofingReport = 0x009F;
constexpr uint16_t kEngineMonitorReport = 0x00A1;
constexpr size_t kFixLength = 105;
constexpr size_t kMaxSatellites = 32;
constexpr size_t kNmeaMax = 511;

uint32_t u32(Tlv& tlv) {
    uint32_t v = 0;
    tlv.getDWord(v);
    return v;
}
uint16_t u16(Tlv& tlv) {
    uint16_t v = 0;
    tlv.getWord(v);
    return v;
}
uint8_t u8(Tlv& tlv) {
    uint8_t v = 0;
    tlv.getByte(v);
    return v;
}
float f32(Tlv& tlv) {
    const uint32_t bits = u32(tlv);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
double f64(Tlv& tlv) {
    uint64_t bits = 0;
    tlv.getQWord(bits);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

const char* failureName(int32_t reason) {
    static const char* const names[] = {"kExtendedFailureReasonNoService",
                                        "kExtendedFailureReasonNoConnection",
                                        "kExtendedFailureReasonConnectionFail",
                                        "kExtendedFailureReasonPdeReject",
                                        "kExtendedFailureReasonStaleBsInfo",
                                        "kExtendedFailureReasonNormalEnding",
                                        "kExtendedFailureReasonResetLocationService",
                                        "kExtendedFailureReasonPpmPostFixTimeout",
                                        "kExtendedFailureReasonPpmPreFixTimeout",
                                        "kExtendedFailureReasonIs801ServerTimeout",
                                        "kExtendedFailureReasonIs801PayloadError",
                                        "kExtendedFailureReasonVxAuthFail",
                                        "kExtendedFailureReasonFixMethodFailure"};
    return reason >= 0 && reason < int32_t(std::size(names)) ? names[reason] : nullptr;
}
} // namespace

void QJQmiPdsManager::raiseWith(QJQmiClientManager_Type::Notification n,
                                const QJQmiPdsManager_Type::NotificationData& data, bool cache) {
    MutexLock lock(mutex());
    notifyClientsWithData(n, data, cache);
}

void QJQmiPdsManager::handleIndication(QMIServiceMsg& indication) {
    MutexLock lock(mutex());
    for (const TlvRef& tlv : indication.tlvs())
        tlv->rewind();
    switch (indication.getMessageId()) {
    case kEventReport:
        handleEventReport(indication);
        break;
    case kGpsServiceStateInd:
        handleGpsServiceStateIndication(indication);
        break;
    case kSpiStreamingReport:
        parseSpiStreamingReportIndication(indication);
        break;
    case kSpoofingReport:
        parseSpoofReportIndication(indication);
        break;
    case kEngineMonitorReport:
        parseGnssEngineMonitorStatusIndication(indication);
        break;
    case 0x0045:
        parsePpmReportIndication(indication);
        break;
    case 0x555A:
        parseSvUseIndication(indication);
        break;
    case 0x5558:
        handleDpoStateIndication(indication);
        break;
    case 0x0085:
        handleTimeTransferIndication(indication);
        break;
    case 0x0086:
        handleTimeTransferPulseIndication(indication);
        break;
    default:
        QJ_QMI_FAULT("Unhandled indication type: %{public}d", indication.getMessageId());
        break;
    }
}

// ---- event report

void QJQmiPdsManager::handleEventReport(QMIServiceMsg& indication) {
    using namespace QJQmiClientManager_Type;
    if (TlvRef sync = indication.getTlv(uint8_t(0x1F))) {
        if (sync->remaining() < 4)
            QJ_QMI_FAULT("GPS_SEN_AID: corrupted TLV %{public}d", int(sync->remaining()));
        else
            sendInjectTimeSync(u32(*sync));
    }
    int source = 0;
    std::string sourceText = "unknown";
    int sessionStatus = -1;
    QJQmiPdsManager_Type::NotificationData fixData;
    fixData.fix = QJQmiFixResult{};
    fixData.fTime = 0.0;
    fixData.fResult = 0;
    QJQmiFixResult& fix = fixData.fix;
    fix.fLatitude = -1.0;
    fix.fLongitude = -1.0;
    fix.fHeadingUncertainty[0] = -1.0f;
    fix.fHeadingUncertainty[1] = -1.0f;
    bool notifyFix = false;

    if (TlvRef status = indication.getTlv(uint8_t(0x12))) {
        unpackSessionStatus(*status, sessionStatus);
        if (clientsFor(kNotificationSessionStatus)) {
            QJQmiPdsManager_Type::NotificationData data;
            data.sessionStatus = sessionStatus;
            raiseWith(kNotificationSessionStatus, data);
        }
    }
    if (TlvRef fixSource = indication.getTlv(uint8_t(0x1C)))
        unpackFixSource(*fixSource, source, sourceText);
    if (TlvRef position = indication.getTlv(uint8_t(0x13))) {
        fix.fSessionStatus = sessionStatus;
        fix.fFixSource = source;
        if (unpackTlvToFixData(*position, fix)) {
            QJ_QMI_DEBUG("GPS_LOC: status(%d) source(0x%x - %{public}s) loc(%{private}.8lf %{private}.8lf) "
                         "accur(%.4lf %.4lf)",
                         sessionStatus, source, sourceText.c_str(), fix.fLatitude, fix.fLongitude,
                         double(fix.fHorizontalUncertainty), double(fix.fVerticalUncertainty));
            notifyFix = true;
        } else {
            QJ_QMI_FAULT("Error parsing fix.");
        }
    }
    if (TlvRef heading = indication.getTlv(uint8_t(0x24))) {
        if (heading->getValueLength() == 16) {
            for (float& value : fix.fHeadingUncertainty)
                value = f32(*heading);
            notifyFix = true;
        } else {
            QJ_QMI_FAULT("Corrupted Heading Uncertainty Indicator TLV %{public}d", int(heading->remaining()));
        }
    }
    // The network's SUPL request and end reach the controllers before the fix of the same report.
    handleNetworkSuplTlvs(indication);
    if (notifyFix && clientsFor(kNotificationFix))
        raiseWith(kNotificationFix, fixData);

    for (const TlvRef& tlv : indication.tlvs()) {
        tlv->rewind();
        handleEventReportTlv(*tlv);
    }
}

void QJQmiPdsManager::handleEventReportTlv(Tlv& tlv) {
    using namespace QJQmiClientManager_Type;
    const uint8_t type = tlv.getType();
    switch (type) {
    case 0x10:
    case 0x25: {
        std::string sentence;
        if (!unpackNmea(tlv, sentence)) {
            QJ_QMI_DEFAULT("#Warning could not unpack NMEA data");
        } else if (clientsFor(kNotificationNmea)) {
            QJQmiPdsManager_Type::NotificationData data;
            data.sentence = sentence.substr(0, kNmeaMax);
            raiseWith(kNotificationNmea, data);
        } else {
            QJ_QMI_DEBUG("NMEA: %{private}s", sentence.c_str());
        }
        break;
    }
    case 0x11: {
        if (tlv.remaining() < 3) {
            QJ_QMI_DEFAULT("#Warning could not unpack extended position NMEA data");
            break;
        }
        const uint8_t mode = u8(tlv);
        u16(tlv);
        std::vector<uint8_t> bytes;
        tlv.getData(tlv.remaining(), bytes);
        std::string sentence(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
        if (clientsFor(kNotificationExtendedPositionNmea)) {
            QJQmiPdsManager_Type::NotificationData data;
            data.extendedPosMode = mode;
            data.sentence = sentence.substr(0, kNmeaMax);
            raiseWith(kNotificationExtendedPositionNmea, data);
        } else {
            QJ_QMI_DEBUG("Extended Pos NMEA: mode %02X, %{private}s", mode, sentence.c_str());
        }
        break;
    }
    case 0x14:
    case 0x26:
        parseExternalXtraIndication(tlv);
        break;
    case 0x15:
        QJ_QMI_DEBUG("Time injection request");
        break;
    case 0x17: {
        QJQmiPdsManager_Type::NotificationData data;
        if (!unpackSatelliteInfoData(tlv, data.satInfo))
            QJ_QMI_DEFAULT("#Warning Can't parse Satellite data");
        else if (clientsFor(kNotificationSatelliteInfo))
            raiseWith(kNotificationSatelliteInfo, data);
        break;
    }
    case 0x18: {
        QJQmiPdsManager_Type::NotificationData data;
        if (!unpackNetworkPromptInfoVx(tlv, data.promptVx))
            QJ_QMI_DEFAULT("#Warning Can't parse network prompt data");
        else if (clientsFor(kNotificationNetworkPromptVx))
            raiseWith(kNotificationNetworkPromptVx, data);
        break;
    }
    case 0x1A: {
        QJQmiPdsManager_Type::NotificationData data;
        if (!unpackNetworkPromptInfo(tlv, data.prompt))
            QJ_QMI_DEFAULT("#Warning Can't parse network prompt data");
        else if (clientsFor(kNotificationNetworkPrompt))
            raiseWith(kNotificationNetworkPrompt, data);
        break;
    }
    case 0x1B: {
        QJ_QMI_DEBUG("QMI_PDS_IND_TLV_PDS_COM_EVT");
        QJQmiPdsManager_Type::NotificationData data;
        if (!unpackPdsCommEvents(tlv, data.commEvent))
            QJ_QMI_FAULT("invalid CommEvent message");
        else if (clientsFor(kNotificationCommEvent))
            raiseWith(kNotificationCommEvent, data);
        else
            QJ_QMI_DEBUG("ignoring QMI_PDS_IND_TLV_PDS_COM_EVT 0x%x 0x%x", data.commEvent.fPdsCommEventType,
                         data.commEvent.fPdsCommEventProtocol);
        break;
    }
    case 0x1D:
    case 0x1E: {
        bool& flag = type == 0x1D ? fAccelStreamingReady : fGyroStreamingReady;
        if (tlv.getValueLength() == 1)
            flag = u8(tlv) != 0;
        else
            QJ_QMI_FAULT("GPS_SEN_AID: corrupted TLV %{public}d", int(tlv.remaining()));
        if (type == 0x1D)
            QJ_QMI_DEBUG("GPS_SEN_AID: AccelReady,%d", flag);
        else
            QJ_QMI_DEBUG("GPS_SEN_AID: GyroReady,%d", flag);
        break;
    }
    case 0x20:
        if (tlv.getValueLength() != 2) {
            QJ_QMI_FAULT("Corrupted Position Reliability Indicator TLV %{public}d", int(tlv.remaining()));
        } else if (clientsFor(kNotificationPositionReliability)) {
            QJQmiPdsManager_Type::NotificationData data;
            data.horizontalReliability = u8(tlv);
            data.verticalReliability = u8(tlv);
            raiseWith(kNotificationPositionReliability, data);
        }
        break;
    case 0x21:
        if (tlv.getValueLength() != 4) {
            QJ_QMI_FAULT("Corrupted Sensor Data Usage Indicator TLV %{public}d", int(tlv.remaining()));
        } else if (clientsFor(kNotificationSensorDataUsage)) {
            QJQmiPdsManager_Type::NotificationData data;
            data.sensorUsage = u16(tlv);
            data.sensorAiding = u16(tlv);
            raiseWith(kNotificationSensorDataUsage, data);
        }
        break;
    case 0x22:
        if (tlv.getValueLength() != 32) {
            QJ_QMI_FAULT("Corrupted Time Source Indicator TLV %{public}d", int(tlv.remaining()));
        } else if (clientsFor(kNotificationTimeSource)) {
            QJQmiPdsManager_Type::NotificationData data;
            data.timeSource.fIsValid = u8(tlv) != 0;
            data.timeSource.fSource = u8(tlv);
            data.timeSource.fUncertainty = f32(tlv);
            data.timeSource.fExtra16 = u16(tlv);
            for (uint32_t& extra : data.timeSource.fExtra32)
                extra = u32(tlv);
            raiseWith(kNotificationTimeSource, data);
        }
        break;
    case 0x28: {
        QJQmiPdsManager_Type::NotificationData data;
        if (!unpackExtendedPositionStatusFailureReason(tlv, data.value))
            QJ_QMI_DEFAULT("#Warning Can't parse extended position status failures");
        else if (clientsFor(kNotificationExtendedPositionStatusFailure))
            raiseWith(kNotificationExtendedPositionStatusFailure, data);
        break;
    }
    case 0x30: {
        bool state = false;
        unpackDPO(tlv, state);
        fLastDpoActive = state;
        if (clientsFor(kNotificationDpoStatus)) {
            QJQmiPdsManager_Type::NotificationData data;
            data.dpo.fDpoState = state;
            raiseWith(kNotificationDpoStatus, data);
        }
        break;
    }
    case 0x12:
    case 0x13:
    case 0x16:
    case 0x1C:
    case 0x1F:
    case 0x24:
        break;
    case 0x19:
    case 0x29:
    case 0x2A:
    case 0x2B:
    case 0x31:
    case 0x32:
        QJ_QMI_DEBUG("SUPL: skipping TLV %d since it should already have been handled ", type);
        break;
    default:
        QJ_QMI_ERROR("Unhandled TLV type %{public}d for indication: QMI_PDS_EVENT_REPORT_IND", type);
        break;
    }
}

void QJQmiPdsManager::sendInjectTimeSync(unsigned int referenceCounter) {
    MutexLock lock(mutex());
    if (!isClientReady()) {
        QJ_QMI_DEFAULT("#Warning GPS_SEN_AID: QMI_PDS_INJECT_TIME_SYNC_DATA,not sent");
        return;
    }
    const uint32_t ms = uint32_t(uint64_t(QJCommonGetCurrentMachTime() * 1000.0));
    QJ_QMI_DEBUG("GPS_SEN_AID: QMI_PDS_INJECT_TIME_SYNC_DATA,ref count,%u,sensor time,%u", referenceCounter,
                 ms);
    auto message = QMIServiceMsg::create(kInjectTimeSync);
    auto tlv = message->createTlv(0x01, 12);
    tlv.putDWord(referenceCounter);
    tlv.putDWord(ms);
    tlv.putDWord(ms);
    sendQmiMessage(message);
}

// ---- GPS service state

void QJQmiPdsManager::handleGpsServiceStateIndication(QMIServiceMsg& indication) {
    using namespace QJQmiClientManager_Type;
    QJ_QMI_DEBUG("Received service state indication: %d", indication.getMessageId());
    TlvRef state = indication.getTlv(uint8_t(0x01));
    if (!state) {
        QJ_QMI_FAULT("Gps service state TLV is missing");
        return;
    }
    bool serviceOn = false;
    uint8_t tracking = 0;
    const bool decoded = unpackGpsServiceStateInd(*state, serviceOn, tracking);
    QJ_QMI_DEBUG("QMI_PDS_GPS_SERVICE_STATE_IND state(%d) tracking(%d)", serviceOn, tracking);
    if (tracking == 1 && !serviceOn && fState != Initializing) {
        notifyClients(kNotificationEngineOff, false);
        fResetAttempts = 0;
        retryGnssDataReset();
    } else if (tracking == 2 && serviceOn && fTimeTransferAllowed) {
        QJ_QMI_DEBUG("GPSTT,sendSetTimeTransferConfig,TimeTransferConfig::kEnable,in,%.1lf s",
                     fTimeTransferInterval);
        afterOnSilo(fTimeTransferInterval, [](QJQmiPdsManager& m) { m.sendSetTimeTransferConfig(1); });
    }
    if (decoded) {
        if (TlvRef services = indication.getTlv(uint8_t(0x10)); services && services->getValueLength() >= 8) {
            uint64_t mask = 0;
            services->getQWord(mask);
            serviceOn = (mask & 1u) != 0;
        }
        fGpsServiceEnabled = serviceOn;
        fReportedTrackingState = tracking;
    }
    QJQmiPdsManager_Type::NotificationData data;
    data.value = tracking;
    raiseWith(kNotificationGpsServiceState, data, true);
}

void QJQmiPdsManager::parseSpiStreamingReportIndication(QMIServiceMsg& indication) {
    TlvRef tlv = indication.getTlv(uint8_t(0x10));
    if (!tlv) {
        QJ_QMI_FAULT("tlv == NULL");
        return;
    }
    if (tlv->getValueLength() != 1) {
        QJ_QMI_FAULT("Strange tlv length from SPI streaming report %{public}d.", int(tlv->getValueLength()));
        return;
    }
    fSpiStreamingEnabled = u8(*tlv) != 0;
    QJ_QMI_DEBUG("Received,SPI streaming report status,isEnabled,%d", fSpiStreamingEnabled);
}

int32_t QJQmiPdsManager::spoofStatusFromEngine(uint64_t status) {
    // The controllers know five states; anything else the engine may add later is carried as "none"
    // rather than as a truncated number they would misread.
    switch (status) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
        return int32_t(status);
    default:
        return 0;
    }
}

void QJQmiPdsManager::parseSpoofReportIndication(QMIServiceMsg& indication) {
    TlvRef tlv = indication.getTlv(uint8_t(0x10));
    uint64_t status = 0;
    if (!tlv || !tlv->getQWord(status)) {
        QJ_QMI_FAULT("tlv == NULL");
        return;
    }
    QJ_QMI_DEBUG("Received,Spoofing report,spoofStatus, %llu", static_cast<unsigned long long>(status));
    if (clientsFor(QJQmiClientManager_Type::kNotificationSpoofingReport)) {
        QJQmiPdsManager_Type::NotificationData data;
        data.value = spoofStatusFromEngine(status);
        raiseWith(QJQmiClientManager_Type::kNotificationSpoofingReport, data, true);
    }
}

void QJQmiPdsManager::parseGnssEngineMonitorStatusIndication(QMIServiceMsg& indication) {
    TlvRef tlv = indication.getTlv(uint8_t(0x10));
    uint64_t status = 0;
    if (!tlv || !tlv->getQWord(status)) {
        QJ_QMI_FAULT("tlv == NULL");
        return;
    }
    QJ_QMI_DEFAULT("GNSS Engine Monitor Status,%llX", static_cast<unsigned long long>(status));
    if (status & 1)
        QJ_QMI_DEBUG("#Warning, GNSS Engine Monitor Status, measurement report unavailable");
    if (status & 2)
        QJ_QMI_DEBUG("#Warning, GNSS Engine Monitor Status, position report unavailable");
}

void QJQmiPdsManager::handleDpoStateIndication(QMIServiceMsg& indication) {
    MutexLock lock(mutex());
    // From here on the typed readers of every message log a TLV of the wrong size through the manager.
    qmi::MessageBase::setParsingErrorHandler(&QJQmiPdsManager::tlvParsingErrorHandler);
    QJQmiClientManager_Type::DpoStatusInfo_t status;
    auto exact = [&](uint8_t type, size_t size) -> TlvRef {
        TlvRef tlv = indication.getTlv(type);
        if (!tlv)
            return nullptr;
        if (tlv->getValueLength() != size) {
            tlvParsingErrorHandler(indication.getMessageId(), type, tlv->getValue(), tlv->getValueLength());
            return nullptr;
        }
        tlv->rewind();
        return tlv;
    };
    if (TlvRef state = exact(0x01, 1))
        status.fDpoState = u8(*state) != 0;
    fLastDpoActive = status.fDpoState;
    if (TlvRef time = exact(0x10, 6)) {
        status.fGpsWeek = u16(*time);
        status.fGpsMilliseconds = u32(*time);
    }
    if (TlvRef reasons = exact(0x11, 8)) {
        const uint64_t low = u32(*reasons);
        const uint64_t high = u32(*reasons);
        status.fDisengageReasons = low | (high << 32);
    }
    QJ_QMI_DEBUG("DPO indication: %{public}s time: %d %u - 0x%08llX",
                 status.fDpoState ? "ENGAGED" : "DISENGAGED", status.fGpsWeek, status.fGpsMilliseconds,
                 static_cast<unsigned long long>(status.fDisengageReasons));
    if (status.fDisengageReasons & ~uint64_t(0x7FF))
        QJ_QMI_DEFAULT("#Warning DPO: unhandled DPO disengage reasons 0x%08llX",
                       static_cast<unsigned long long>(status.fDisengageReasons & ~uint64_t(0x7FF)));
    if (clientsFor(QJQmiClientManager_Type::kNotificationDpoState)) {
        QJQmiPdsManager_Type::NotificationData data;
        data.dpo = status;
        raiseWith(QJQmiClientManager_Type::kNotificationDpoState, data);
    }
}

// ---- unpackers

bool QJQmiPdsManager::unpackSessionStatus(Tlv& tlv, int& status) {
    if (tlv.getValueLength() == 0) {
        QJ_QMI_ERROR("Session status Tlv isn't even minimum length %{public}d %{public}d", 0, 1);
        return false;
    }
    tlv.rewind();
    status = u8(tlv);
    QJ_QMI_DEBUG("session status 0x%08x", status);
    return true;
}

bool QJQmiPdsManager::unpackFixSource(Tlv& tlv, int& mask, std::string& letters) {
    if (tlv.getType() != 0x1C) {
        letters = "no fix source";
        mask = 0;
        return false;
    }
    tlv.rewind();
    uint32_t bits = 0;
    if (!tlv.getDWord(bits)) {
        letters = "no fix source";
        mask = 0;
        return false;
    }
    mask = int(bits);
    static const std::pair<int, const char*> kLetters[] = {{0, "G"}, {1, "C"}, {2, "L"}, {3, "N"}, {4, "P"},
                                                           {5, "B"}, {6, "Q"}, {7, "A"}, {31, "O"}};
    letters.clear();
    for (auto [bit, letter] : kLetters)
        if ((bits >> bit) & 1u)
            letters += letter;
    if (letters.empty())
        letters = "invalid source";
    return true;
}

void QJQmiPdsManager::headingRangeCheck(unsigned int& validityMask, float& heading) {
    if (!(validityMask & QJQmiClientManager_Type::kFixHeadingValid))
        return;
    const double value = heading;
    if (std::isnan(value) || (value >= 0 && value <= 359.99))
        return;
    if (value > 359.99 && value <= 360.0) {
        heading = 0;
        QJ_QMI_DEBUG("Invalid course value %.2f [range 0..359.99], using 0", double(heading));
        return;
    }
    validityMask &= ~QJQmiClientManager_Type::kFixHeadingValid;
    QJ_QMI_FAULT("Invalid course value %{public}.2f [range 0..359.99]", value);
}

bool QJQmiPdsManager::unpackTlvToFixData(Tlv& tlv, QJQmiClientManager_Type::QJQmiFixResult& fix) {
    if (tlv.getValueLength() != kFixLength) {
        QJ_QMI_FAULT("PDS fix data Tlv length incorrect %{public}d %{public}d", int(tlv.getValueLength()),
                     int(kFixLength));
        return false;
    }
    tlv.rewind();
    fix.fValidityMask = u32(tlv);
    fix.fGpsTime = {};
    fix.fGpsTime.tm_year = u16(tlv);
    fix.fGpsTime.tm_mon = u8(tlv);
    fix.fGpsTime.tm_wday = u8(tlv);
    fix.fGpsTime.tm_mday = u8(tlv);
    fix.fGpsTime.tm_hour = u8(tlv);
    fix.fGpsTime.tm_min = u8(tlv);
    fix.fGpsTime.tm_sec = u8(tlv);
    fix.fGpsTime.tm_yday = -1;
    fix.fMilliseconds = u16(tlv);
    fix.fLeapSeconds = u8(tlv);
    tlv.getQWord(fix.fUtcTime);
    fix.fTimeUncertainty = u32(tlv);
    fix.fLatitude = f64(tlv);
    fix.fLongitude = f64(tlv);
    fix.fAltitudeWgs84 = f32(tlv);
    fix.fAltitudeSeaLevel = f32(tlv);
    fix.fHorizontalSpeed = f32(tlv);
    fix.fVerticalSpeed = f32(tlv);
    fix.fHeading = f32(tlv);
    headingRangeCheck(fix.fValidityMask, fix.fHeading);
    fix.fHorizontalUncertainty = f32(tlv);
    fix.fSemiMajor = f32(tlv);
    fix.fSemiMinor = f32(tlv);
    fix.fEllipseAzimuth = f32(tlv);
    fix.fVerticalUncertainty = f32(tlv);
    fix.fHorizontalSpeedUncertainty = f32(tlv);
    fix.fVerticalSpeedUncertainty = f32(tlv);
    fix.fHorizontalConfidence = u8(tlv);
    fix.fPdop = f32(tlv);
    fix.fHdop = f32(tlv);
    fix.fVdop = f32(tlv);
    fix.fPositionMode = u8(tlv);
    QJ_QMI_DEBUG(
        "GPS_LOC: validity:%08x:GPSTime:%02d:%02d:%02d.%03d-%02d/%02d/%d,-wday=%d,leap:%d,utc,%llu,"
        "tunc,%d,lat,%{private}.10f,lon,%{private}.10f,alt(wgs84),%{private}.3f,alt(sl),%{private}.3f,"
        "hunc,%.3f,hconf,%d,pdop,%.1f,hdop,%.1f,vdop,%.1f,semimaj,%.3f,semimin,%.3f,haz,%.4f,vunc,%.3f,"
        "hspeed,%.3f,vspeed,%.3f,heading,%.4f,hspdunc,%.3f,vvspdunc,%.3f,mode,%d",
        fix.fValidityMask, fix.fGpsTime.tm_hour, fix.fGpsTime.tm_min, fix.fGpsTime.tm_sec, fix.fMilliseconds,
        fix.fGpsTime.tm_mon, fix.fGpsTime.tm_mday, fix.fGpsTime.tm_year, fix.fGpsTime.tm_wday,
        fix.fLeapSeconds, static_cast<unsigned long long>(fix.fUtcTime), int(fix.fTimeUncertainty),
        fix.fLatitude, fix.fLongitude, double(fix.fAltitudeWgs84), double(fix.fAltitudeSeaLevel),
        double(fix.fHorizontalUncertainty), fix.fHorizontalConfidence, double(fix.fPdop), double(fix.fHdop),
        double(fix.fVdop), double(fix.fSemiMajor), double(fix.fSemiMinor), double(fix.fEllipseAzimuth),
        double(fix.fVerticalUncertainty), double(fix.fHorizontalSpeed), double(fix.fVerticalSpeed),
        double(fix.fHeading), double(fix.fHorizontalSpeedUncertainty), double(fix.fVerticalSpeedUncertainty),
        fix.fPositionMode);
    return true;
}

bool QJQmiPdsManager::unpackNmea(Tlv& tlv, std::string& sentence) {
    if (tlv.getType() != 0x10 && tlv.getType() != 0x25)
        return false;
    const auto& value = tlv.value();
    sentence.assign(value.begin(), std::find(value.begin(), value.end(), 0));
    return true;
}

bool QJQmiPdsManager::unpackSatelliteInfoData(Tlv& tlv, QJQmiClientManager_Type::QJQmiSatInfo& info) {
    info = QJQmiClientManager_Type::QJQmiSatInfo{};
    const size_t length = tlv.getValueLength();
    if (length < 6) {
        QJ_QMI_ERROR("QMI,SAT_INFO,length,%{public}d,minLength,%{public}d", int(length), 6);
        return false;
    }
    tlv.rewind();
    info.validMask = u32(tlv);
    info.ionoValid = u8(tlv);
    const size_t count = u8(tlv);
    if (length != 6 + 18 * count) {
        QJ_QMI_ERROR("QMI,SAT_INFO,length,%{public}d,minLength,%{public}d,numSv,%{public}d,perSat,%{public}d",
                     int(length), 6, int(count), 18);
        info = QJQmiClientManager_Type::QJQmiSatInfo{};
        return false;
    }
    if (count > kMaxSatellites)
        QJ_QMI_ERROR("QMI,SAT_INFO,numSv,%{public}d,max,%{public}d", int(count), int(kMaxSatellites));
    info.numSv = uint8_t(std::min(count, kMaxSatellites));
    QJ_QMI_DEBUG("QMI,SAT_INFO,validMask,0x%08x,ionoValid,%d,numSv,%d", info.validMask, info.ionoValid,
                 info.numSv);
    if (info.validMask & 0x2) {
        for (size_t i = 0; i < info.numSv; ++i) {
            auto& sat = info.sv[i];
            sat.valid = u32(tlv);
            sat.system = u8(tlv);
            sat.prn = u8(tlv);
            sat.health = u8(tlv);
            sat.processingStatus = u8(tlv);
            sat.ephemerisAvailable = u8(tlv);
            sat.almanacAvailable = u8(tlv);
            sat.elevation = f32(tlv);
            sat.azimuth = float(u16(tlv) * 360.0 / 65535.0);
            sat.cno = float(u16(tlv) / 10.0);
        }
    }
    return true;
}

bool QJQmiPdsManager::unpackPdsCommEvents(Tlv& tlv, QJQmiClientManager_Type::QJCommEvent& event) {
    QJ_QMI_DEBUG("TLV length %d", int(tlv.getValueLength()));
    if (tlv.getValueLength() < 2) {
        QJ_QMI_FAULT("invalid QMI_PDS_IND_TLV_PDS_COM_EVT msg");
        return false;
    }
    tlv.rewind();
    event.fPdsCommEventType = u8(tlv);
    if (event.fPdsCommEventType > 4)
        QJ_QMI_FAULT("invalid fPdsCommEventType 0x%{public}x", event.fPdsCommEventType);
    event.fPdsCommEventProtocol = u8(tlv);
    const bool valid = event.fPdsCommEventType <= 4 && event.fPdsCommEventProtocol <= 11;
    if (!valid)
        QJ_QMI_FAULT("invalid fPdsCommEventProtocol 0x%{public}x", event.fPdsCommEventProtocol);
    QJ_QMI_DEBUG("pds_comm_event_type         = 0x%x", event.fPdsCommEventType);
    QJ_QMI_DEBUG("pds_comm_event_protocol     = 0x%x", event.fPdsCommEventProtocol);
    return valid;
}

bool QJQmiPdsManager::unpackDPO(Tlv& tlv, bool& state) {
    tlv.rewind();
    const uint8_t value = u8(tlv);
    QJ_QMI_DEBUG("QMI_PDS_IND_TLV_DPO_STATUS = %d", value);
    state = value != 0;
    return true;
}

bool QJQmiPdsManager::unpackExtendedPositionStatusFailureReason(
    Tlv& tlv, QJQmiClientManager_Type::ExtendedPositionStatusFailureReason& reason) {
    if (tlv.getType() != 0x28) {
        QJ_QMI_FAULT("SUPL: wrong TLV type for QMI_PDS_IND_TLV_EXTENDED_POSITION_FAILURE_REASONS %{public}d",
                     tlv.getType());
        return false;
    }
    tlv.rewind();
    uint32_t value = 0;
    if (!tlv.getDWord(value)) {
        QJ_QMI_FAULT(
            "SUPL: not enough bytes left in tlv for QMI_PDS_IND_TLV_EXTENDED_POSITION_FAILURE_REASONS");
        return false;
    }
    const char* name = value <= 12 ? failureName(int32_t(value)) : nullptr;
    if (!name) {
        QJ_QMI_FAULT("SUPL unhandled failure %{public}d", int32_t(value));
        reason = 12;
        return false;
    }
    reason = int32_t(value);
    QJ_QMI_DEBUG("SUPL: failure %{public}s", name);
    return true;
}

bool QJQmiPdsManager::unpackGpsServiceStateInd(Tlv& tlv, bool& serviceOn, uint8_t& trackingState) {
    QJ_QMI_DEBUG("TLV length %d type %d", int(tlv.getValueLength()), tlv.getType());
    tlv.rewind();
    uint8_t service = 0;
    uint8_t tracking = 0;
    const bool read = tlv.getByte(service) && tlv.getByte(tracking);
    if (!read || (tracking != 1 && tracking != 2)) {
        serviceOn = false;
        trackingState = 0;
        return false;
    }
    serviceOn = service != 0;
    trackingState = tracking;
    return true;
}
