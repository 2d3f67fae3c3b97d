// The CDMA pilot phase measurement report (indication 0x0045) and the satellites used in a fix (0x555A).
// Reads past the end of a value yield 0 and never leave the TLV; the pilot and satellite counts are
// limited to what the records hold.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"

#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"

#include <cstring>

namespace {
using namespace QJQmiClientManager_Type;

constexpr size_t kMeasurementFixedLength = 13;
constexpr size_t kPilotLength = 6;
constexpr size_t kSvEntryLength = 23;
constexpr uint32_t kMaxSvUse = 32;

template <class T> T get(Tlv& tlv) {
    uint8_t bytes[sizeof(T)] = {};
    for (uint8_t& b : bytes)
        tlv.getByte(b);
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}
} // namespace

bool QJQmiPdsManager::unpackPpmPageReport(Tlv& tlv, QJPpmPageReport& page) {
    page.fPageTimeMs = get<uint32_t>(tlv);
    page.fPagePnOffset = get<uint16_t>(tlv);
    page.fPageBandClass = get<uint8_t>(tlv);
    page.fPageCdmaFreq = get<uint16_t>(tlv);
    page.fPageBaseId = get<uint16_t>(tlv);
    page.fPageSid = get<uint16_t>(tlv);
    page.fPageNid = get<uint16_t>(tlv);
    QJ_QMI_DEBUG("PPM_PAGE_REPORT fPageSid %d fPageNid %d", page.fPageSid, page.fPageNid);
    return true;
}

bool QJQmiPdsManager::unpackPpmMeasurementReport(Tlv& tlv, QJPpmMeasurementReport& m) {
    m = QJPpmMeasurementReport{};
    QJ_QMI_DEBUG("PPM_MEAS_REPORT");
    const size_t length = tlv.getValueLength();
    if (length < kMeasurementFixedLength) {
        QJ_QMI_FAULT("Tlv len < minimum %{public}d < %{public}d", int(length), int(kMeasurementFixedLength));
        return false;
    }
    m.fRefTimeMs = get<uint32_t>(tlv);
    m.fRefBandClass = get<uint8_t>(tlv);
    m.fRefCdmaFreq = get<uint16_t>(tlv);
    m.fRefTotalRxPower = get<uint8_t>(tlv);
    m.fRefPnOffset = get<uint16_t>(tlv);
    m.fRefStrength = get<uint8_t>(tlv);
    m.fRefRmsErrPhase = get<uint8_t>(tlv);
    m.fNumPilots = get<uint8_t>(tlv);
    QJ_QMI_DEBUG("PPM_MEAS_REPORT fNumPilots %d", m.fNumPilots);
    if (m.fNumPilots > QJPpmMeasurementReport::kMaxPilots) {
        QJ_QMI_FAULT("More pilots than expected max: %d > %d", m.fNumPilots,
                     QJPpmMeasurementReport::kMaxPilots);
        m.fNumPilots = QJPpmMeasurementReport::kMaxPilots;
    }
    const size_t required = kMeasurementFixedLength + kPilotLength * m.fNumPilots;
    if (length < required) {
        QJ_QMI_FAULT("TLV length shorter than expected for data read. %{public}d %{public}d %{public}d",
                     m.fNumPilots, int(length), int(required));
        m.fNumPilots = 0;
        return false;
    }
    for (int i = 0; i < m.fNumPilots; ++i) {
        QJPpmPilot& pilot = m.fPilots[i];
        pilot.fPilotPnOffset = get<uint16_t>(tlv);
        pilot.fPilotStrength = get<uint8_t>(tlv);
        pilot.fPilotRmsErrPhase = get<uint8_t>(tlv);
        pilot.fPilotPhase = get<uint16_t>(tlv);
        QJ_QMI_DEBUG("PPM_MEAS_REPORT %3d fPilotPhase %d", i, pilot.fPilotPhase);
    }
    return true;
}

void QJQmiPdsManager::parsePpmReportIndication(QMIServiceMsg& indication) {
    QJQmiPdsManager_Type::NotificationData data;
    QJQmiPpmReport& report = data.ppm;
    report = QJQmiPpmReport{};
    TlvRef page = indication.getTlv(uint8_t(0x10));
    if (!page || !unpackPpmPageReport(*page, report.page))
        QJ_QMI_DEFAULT("#Warning No paging TLV in PPM report indication.");
    TlvRef measurement = indication.getTlv(uint8_t(0x11));
    if (!measurement || !unpackPpmMeasurementReport(*measurement, report.measurement))
        QJ_QMI_DEFAULT("#Warning No measurement TLV in PPM report indication.");
    int counted = 0;
    for (const TlvRef& tlv : indication.tlvs()) {
        if (tlv->getType() == 0x10 || tlv->getType() == 0x11)
            ++counted;
        else
            QJ_QMI_DEFAULT("#Warning Unhandled TLV type in PPM report: %d", tlv->getType());
    }
    if (counted > 2)
        QJ_QMI_DEFAULT("#Warning Unexpected extra TLV's in PPM report %d", counted);
    if (clientsFor(kNotificationPpmReport))
        raiseWith(kNotificationPpmReport, data);
}

void QJQmiPdsManager::logPpmInformation(const QJQmiPpmReport& report) {
    const QJPpmPageReport& p = report.page;
    const QJPpmMeasurementReport& m = report.measurement;
    QJ_QMI_DEBUG(
        "PAGE:,page_time_ms,%d,page_pn_offset,%d,page_band_class,%d,page_cdma_freq,%d,page_base_id,%d,"
        "page_sid,%d,page_nid,%d",
        int(p.fPageTimeMs), p.fPagePnOffset, p.fPageBandClass, int(int16_t(p.fPageCdmaFreq)), p.fPageBaseId,
        p.fPageSid, p.fPageNid);
    QJ_QMI_DEBUG(
        "REF:,ref_time_ms,%d,ref_band_class,%d,ref_cdma_freq,%d,ref_total_rx_power,%d,ref_pn_offset,%d,"
        "ref_strength,%d,ref_rms_err_phase,%d",
        int(m.fRefTimeMs), m.fRefBandClass, int(int16_t(m.fRefCdmaFreq)), m.fRefTotalRxPower, m.fRefPnOffset,
        m.fRefStrength, m.fRefRmsErrPhase);
    const int pilots = std::min<int>(m.fNumPilots, QJPpmMeasurementReport::kMaxPilots);
    QJ_QMI_DEBUG("PPM Measurements: %d", pilots);
    for (int i = 0; i < pilots; ++i)
        QJ_QMI_DEBUG("PILOT:,pilot_pn_offset,%d,pilot_strength,%d,pilot_rms_err_phase,%d,pilot_phase,%d",
                     m.fPilots[i].fPilotPnOffset, m.fPilots[i].fPilotStrength, m.fPilots[i].fPilotRmsErrPhase,
                     m.fPilots[i].fPilotPhase);
}

bool QJQmiPdsManager::unpackSvUseReport(QMIServiceMsg& indication, QJQmiExtSvInFixReport_t& report) {
    report = QJQmiExtSvInFixReport_t{};
    TlvRef time = indication.getTlv(uint8_t(0x01));
    TlvRef list = indication.getTlv(uint8_t(0x02));
    if (!time || !list) {
        QJ_QMI_FAULT("GPS_SV_USE,Malformed message,missing mandatory tlv");
        return false;
    }
    time->rewind();
    list->rewind();
    report.fixTime = get<uint64_t>(*time);
    uint32_t count = get<uint8_t>(*list);
    if (count > kMaxSvUse) {
        QJ_QMI_DEFAULT("#Warning GPS_SV_USE,Received more svs,%u,than can be handled,%u", count, kMaxSvUse);
        count = kMaxSvUse;
    }
    static_assert(kMaxSvUse <= QJQmiExtSvInFixReport_t::kCapacity);
    // The count is not checked against the bytes: entries past the end of the value read as 0.
    for (uint32_t i = 0; i < count; ++i) {
        QJQmiExtSvInFixReport_t::Entry& e = report.sv[i];
        e.svid = get<uint8_t>(*list);
        e.psrResidual = get<float>(*list);
        e.psrUnc = get<float>(*list);
        e.dopperResidual = get<float>(*list);
        e.dopplerUnc = get<float>(*list);
        e.parityErrCount = get<uint16_t>(*list);
        e.svUsed = get<uint8_t>(*list) != 0;
        e.svUsable = get<uint8_t>(*list) != 0;
        e.isFineSpeed = get<uint8_t>(*list) != 0;
        e.isGoodParity = get<uint8_t>(*list) != 0;
    }
    static_assert(kSvEntryLength == 1 + 4 * 4 + 2 + 4);
    report.svCount = uint8_t(count);
    return count > 0;
}

void QJQmiPdsManager::parseSvUseIndication(QMIServiceMsg& indication) {
    QJQmiPdsManager_Type::NotificationData data;
    if (unpackSvUseReport(indication, data.svInFix) && clientsFor(kNotificationSvUseInFix))
        raiseWith(kNotificationSvUseInFix, data);
}
