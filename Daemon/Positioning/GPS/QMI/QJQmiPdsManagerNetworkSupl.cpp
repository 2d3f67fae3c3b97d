// Network-initiated SUPL: the event report's SUPL INIT (TLV 0x19) with its source (0x2B), emergency server
// (0x2A) and trigger (0x29), the session end (0x31), and the controller's answer, which hands the request
// back to the engine unchanged. Requestor ids and client names stay the network's bytes throughout.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"

#include <cstring>

namespace {
using namespace QJQmiClientManager_Type;

constexpr uint16_t kNiResponse = 0x003C;
constexpr size_t kSuplInitMinLength = 54;

// Reads the SUPL INIT fields in wire order; the first field that does not fit fails the whole record.
class SuplFieldReader {
public:
    explicit SuplFieldReader(Tlv& tlv) : fTlv(tlv) {}

    bool fits(const char* name, size_t size) {
        if (fTlv.remaining() < size) {
            QJ_QMI_FAULT("SUPL: invalid number of bytes reamining %{public}d, expected %{public}d",
                         int(fTlv.remaining()), int(size));
            return false;
        }
        QJ_QMI_DEBUG("SUPL: about to get %{public}s, len, %d, bytesRead, %d, bytesRemain, %d", name,
                     int(size), int(fTlv.readPosition()), int(fTlv.remaining()));
        return true;
    }
    template <class T> bool number(const char* name, T& out) {
        if (!fits(name, sizeof(T)))
            return false;
        uint8_t bytes[sizeof(T)];
        for (uint8_t& b : bytes)
            fTlv.getByte(b);
        std::memcpy(&out, bytes, sizeof(T));
        QJ_QMI_DEBUG("SUPL: read 0x%x", unsigned(out));
        return true;
    }
    bool bytes(const char* name, void* out, size_t size) {
        if (!fits(name, size))
            return false;
        std::vector<uint8_t> data;
        fTlv.getData(size, data);
        if (size)
            std::memcpy(out, data.data(), size);
        QJ_QMI_DEBUG("SUPL: read array [%{private}s]", QJCommonBytesToHexString(data.data(), size).c_str());
        return true;
    }
    // A counted string read only when its validity bit is set; otherwise its count becomes 0.
    bool string(const char* name, bool valid, uint8_t& length, char* out) {
        if (!valid) {
            length = 0;
            return true;
        }
        return bytes(name, out, length);
    }

private:
    Tlv& fTlv;
};

std::string hex(const void* bytes, size_t size) {
    return QJCommonBytesToHexString(bytes, size);
}

const char* endStatusName(uint32_t code) {
    static const char* const names[] = {"SUPL_SESSION_END_STATUS_SUCCESS",
                                        "SUPL_SESSION_END_STATUS_FAILURE",
                                        "SUPL_SESSION_END_STATUS_FAILURE_COMM_ERROR",
                                        "SUPL_SESSION_END_STATUS_FAILURE_VER_MISMATCH",
                                        "SUPL_SESSION_END_STATUS_FAILURE_DECODE_ERROR",
                                        "SUPL_SESSION_END_STATUS_FAILURE_MESSAGE_INVALID_SESSION_ID",
                                        "SUPL_SESSION_END_STATUS_FAILURE_UNEXPECTED_MESSAGE",
                                        "SUPL_SESSION_END_STATUS_FAILURE_POS_METHOD_MISMATCH",
                                        "SUPL_SESSION_END_STATUS_FAILURE_PROTOCOL_ERROR",
                                        "SUPL_SESSION_END_STATUS_FAILURE_NO_POS_FROM_SLP",
                                        "SUPL_SESSION_END_STATUS_FAILURE_NO_CELL_ID_FROM_SLP",
                                        "SUPL_SESSION_END_STATUS_FAILURE_METHOD_NOT_SUPPORTED",
                                        "SUPL_SESSION_END_STATUS_FAILURE_NOT_ENOUGH_SAT"};
    return code < std::size(names) ? names[code] : "unknown";
}

uint32_t readU32(Tlv& tlv) {
    uint32_t v = 0;
    tlv.getDWord(v);
    return v;
}

bool decodeSuplInit(Tlv& tlv, SuplInitInfo& info) {
    QJ_QMI_DEBUG("SUPL: Init TLV length %d", int(tlv.getValueLength()));
    if (tlv.getType() != 0x19 || tlv.getValueLength() < kSuplInitMinLength) {
        QJ_QMI_FAULT(
            "SUPL: invalid tlv %{public}d, expected,%{public}d,length,%{public}d,minlength,%{public}d",
            tlv.getType(), 0x19, int(tlv.getValueLength()), int(kSuplInitMinLength));
        return false;
    }
    QJ_QMI_DEBUG("SUPL: tlv.getLength(),%d,bytesRead,%d,bytesRemain,%d", int(tlv.getValueLength()), 0,
                 int(tlv.remaining()));
    SuplFieldReader r(tlv);
    const bool ok = r.number("info.uiValid_mask", info.uiValid_mask) &&
                    r.number("info.ucSupl_privacy", info.ucSupl_privacy) &&
                    r.bytes("info.supl_hash", info.supl_hash, sizeof info.supl_hash) &&
                    r.number("info.ucSupl_mode", info.ucSupl_mode) &&
                    r.number("info.uiSupl_slp_session_id", info.uiSupl_slp_session_id) &&
                    r.number("info.uiSupl_slp_server_ipv4_port", info.uiSupl_slp_server_ipv4_port) &&
                    r.number("info.uiSupl_slp_server_ipv4_addr", info.uiSupl_slp_server_ipv4_addr) &&
                    r.number("info.uiSupl_slp_server_ipv6_port", info.uiSupl_slp_server_ipv6_port) &&
                    r.bytes("info.supl_slp_server_ipv6_addr", info.supl_slp_server_ipv6_addr,
                            sizeof info.supl_slp_server_ipv6_addr) &&
                    r.number("info.ucSupl_slp_server_url_len", info.ucSupl_slp_server_url_len) &&
                    r.string("info.supl_slp_server_url", info.uiValid_mask & 0x40,
                             info.ucSupl_slp_server_url_len, info.supl_slp_server_url) &&
                    r.number("info.ucSupl_dcs", info.ucSupl_dcs) &&
                    r.number("info.ucSupl_requestor_id_dcs", info.ucSupl_requestor_id_dcs) &&
                    r.number("info.ucSupl_requestor_id_len", info.ucSupl_requestor_id_len) &&
                    r.string("info.supl_requestor_id", info.uiValid_mask & 0x100,
                             info.ucSupl_requestor_id_len, info.supl_requestor_id) &&
                    r.number("info.ucSupl_client_name_dcs", info.ucSupl_client_name_dcs) &&
                    r.number("info.ucSupl_client_name_len", info.ucSupl_client_name_len) &&
                    r.string("info.supl_client_name", info.uiValid_mask & 0x200, info.ucSupl_client_name_len,
                             info.supl_client_name) &&
                    r.number("info.ucSupl_qop_hor_acc", info.ucSupl_qop_hor_acc) &&
                    r.number("info.ucSupl_qop_vert_acc", info.ucSupl_qop_vert_acc) &&
                    r.number("info.ucSupl_qop_max_loc_age", info.ucSupl_qop_max_loc_age) &&
                    r.number("info.ucSupl_qop_delay", info.ucSupl_qop_delay);
    if (!ok)
        return false;
    QJ_QMI_DEBUG("SUPL: uiValid_mask                        = 0x%x", info.uiValid_mask);
    QJ_QMI_DEBUG("SUPL: ucSupl_privacy                      = 0x%x", info.ucSupl_privacy);
    QJ_QMI_DEBUG("SUPL: sup_hash                            = [%s]",
                 hex(info.supl_hash, sizeof info.supl_hash).c_str());
    QJ_QMI_DEBUG("SUPL: ucSupl_mode                         = 0x%x", info.ucSupl_mode);
    QJ_QMI_DEBUG("SUPL: uiSupl_slp_session_id               = 0x%x", info.uiSupl_slp_session_id);
    QJ_QMI_DEBUG("SUPL: uiSupl_slp_server_ipv4_port         = 0x%x", info.uiSupl_slp_server_ipv4_port);
    QJ_QMI_DEBUG("SUPL: info.uiSupl_slp_server_ipv4_addr         = 0x%x", info.uiSupl_slp_server_ipv4_addr);
    QJ_QMI_DEBUG("SUPL: info.uiSupl_slp_server_ipv6_port         = 0x%x", info.uiSupl_slp_server_ipv6_port);
    QJ_QMI_DEBUG("SUPL: supl_slp_server_ipv6_addr           = 0x%s",
                 hex(info.supl_slp_server_ipv6_addr, sizeof info.supl_slp_server_ipv6_addr).c_str());
    QJ_QMI_DEBUG("SUPL: info.ucSupl_slp_server_url_len\t\t= 0x%x", info.ucSupl_slp_server_url_len);
    QJ_QMI_DEBUG("SUPL: supl_slp_server_url                 = %{private}s",
                 info.ucSupl_slp_server_url_len ? info.supl_slp_server_url : "not received");
    QJ_QMI_DEBUG("SUPL: info.ucSupl_dcs                          = 0x%x", info.ucSupl_dcs);
    QJ_QMI_DEBUG("SUPL: info.ucSupl_requestor_id_dcs             = 0x%x", info.ucSupl_requestor_id_dcs);
    QJ_QMI_DEBUG("SUPL: info.ucSupl_requestor_id_len             = 0x%x", info.ucSupl_requestor_id_len);
    if (info.ucSupl_requestor_id_len)
        QJ_QMI_DEBUG("SUPL: supl_requestor_id                   = %{private}s",
                     hex(info.supl_requestor_id, info.ucSupl_requestor_id_len).c_str());
    QJ_QMI_DEBUG("SUPL: info.ucSupl_client_name_dcs              = 0x%x", info.ucSupl_client_name_dcs);
    QJ_QMI_DEBUG("SUPL: info.ucSupl_client_name_len              = 0x%x", info.ucSupl_client_name_len);
    if (info.ucSupl_client_name_len)
        QJ_QMI_DEBUG("SUPL: supl_client_name                    = %{private}s",
                     hex(info.supl_client_name, info.ucSupl_client_name_len).c_str());
    QJ_QMI_DEBUG("SUPL: info.ucSupl_qop_vert_acc                 = 0x%x", info.ucSupl_qop_vert_acc);
    QJ_QMI_DEBUG("SUPL: info.ucSupl_qop_max_loc_age              = 0x%x", info.ucSupl_qop_max_loc_age);
    QJ_QMI_DEBUG("SUPL: info.ucSupl_qop_delay                    = 0x%x", info.ucSupl_qop_delay);
    return true;
}
} // namespace

bool QJQmiPdsManager::unpackNetworkSupl(Tlv& tlv, SuplInitInfo& info) {
    info = SuplInitInfo{};
    const bool ok = decodeSuplInit(tlv, info);
    QJ_QMI_DEBUG("end");
    return ok;
}

bool QJQmiPdsManager::unpackSuplInitSource(Tlv& tlv, SuplInitSource& source) {
    static const char* const names[] = {"kSuplInitSource_SMS_1x", "kSuplInitSource_SMS_GSM",
                                        "kSuplInitSource_WAP_Push", "kSuplInitSource_UDP"};
    if (tlv.getType() != 0x2B) {
        QJ_QMI_FAULT("SUPL: wrong TLV type %{public}d", tlv.getType());
        return false;
    }
    if (tlv.remaining() < 4) {
        QJ_QMI_FAULT("SUPL: not enough bytes left in tlv for QMI_PDS_IND_TLV_SUPL_INIT_SOURCE");
        return false;
    }
    const uint32_t value = readU32(tlv);
    if (value >= std::size(names)) {
        QJ_QMI_FAULT("SUPL unhandled init source %{public}d", int(value));
        return false;
    }
    source = SuplInitSource(value);
    QJ_QMI_DEBUG("SUPL: got source QJQmiClientManager_Type::%{public}s", names[value]);
    return true;
}

bool QJQmiPdsManager::unpackSuplEmergencyNotification(Tlv& tlv, SuplEmergencyNotification& notification) {
    if (tlv.getType() != 0x2A) {
        QJ_QMI_FAULT("SUPL: wrong TLV type %{public}d", tlv.getType());
        return false;
    }
    notification.eslpUrlLength = 0;
    if (tlv.remaining() == 0) {
        QJ_QMI_DEFAULT("#Warning SUPL: emergency notification without any ESLP URL");
        std::memset(notification.eslpUrl, 0, sizeof notification.eslpUrl);
        return true;
    }
    tlv.getByte(notification.eslpUrlLength);
    const size_t length = notification.eslpUrlLength;
    std::memset(notification.eslpUrl, 0, sizeof notification.eslpUrl);
    QJ_QMI_DEBUG("SUPL: ESLP URL len,%d", int(length));
    if (tlv.remaining() < length) {
        QJ_QMI_FAULT("SUPL: corrupted TLV QMI_PDS_IND_TLV_SUPL_EMERGENCY_NOTIFICATION, length %{public}d",
                     int(tlv.remaining()));
        return false;
    }
    if (tlv.remaining() > length) {
        QJ_QMI_FAULT("SUPL: Error in SLP URL byte array length %{public}d, bytes remainig, %{public}d",
                     int(length), int(tlv.remaining()));
        return false;
    }
    std::vector<uint8_t> url;
    tlv.getData(length, url);
    if (length)
        std::memcpy(notification.eslpUrl, url.data(), length);
    QJ_QMI_DEBUG("SUPL: supl url,%{private}s", notification.eslpUrl);
    return true;
}

bool QJQmiPdsManager::unpackSuplTriggerType(Tlv& tlv, SuplTriggerType& trigger) {
    if (tlv.getType() != 0x29) {
        QJ_QMI_FAULT("SUPL: wrong TLV type for QMI_PDS_IND_TLV_SUPL_TRIGGER_TYPE %{public}d", tlv.getType());
        return false;
    }
    if (tlv.remaining() < 4) {
        QJ_QMI_FAULT("SUPL: not enough bytes left in tlv for QMI_PDS_IND_TLV_SUPL_TRIGGER_TYPE");
        return false;
    }
    const int32_t value = int32_t(readU32(tlv));
    switch (value) {
    case kSupleTriggerSingleShot:
        QJ_QMI_DEBUG("SUPL: got trigger QJQmiClientManager_Type::kSupleTriggerSingleShot");
        break;
    case kSuplTriggerPeriodic:
        QJ_QMI_DEBUG("SUPL: got trigger QJQmiClientManager_Type::kSuplTriggerPeriodic");
        break;
    case kSuplTriggerAreaEvent:
        QJ_QMI_DEBUG("SUPL: got trigger QJQmiClientManager_Type::kSuplTriggerAreaEvent");
        break;
    default:
        QJ_QMI_FAULT("SUPL unhandled trigger %{public}d", value);
        return false;
    }
    trigger = value;
    return true;
}

bool QJQmiPdsManager::unpackNetworkSuplEnd(Tlv& tlv, SuplEndInfo& end) {
    end.success = false;
    if (tlv.getType() != 0x31) {
        QJ_QMI_FAULT("SUPL: wrong TLV type for QMI_PDS_IND_TLV_SUPL_END_STATUS %{public}d", tlv.getType());
        return false;
    }
    if (tlv.remaining() < 4) {
        QJ_QMI_FAULT("SUPL: not enough bytes left in tlv for QMI_PDS_IND_TLV_SUPL_END_STATUS");
        return false;
    }
    const uint32_t code = readU32(tlv);
    end.success = code == 0;
    QJ_QMI_DEBUG("SUPL: got SUPL_END, code,%d,%{public}s,success,%d", int(code), endStatusName(code),
                 end.success);
    return true;
}

void QJQmiPdsManager::handleNetworkSuplTlvs(QMIServiceMsg& indication) {
    if (TlvRef init = indication.getTlv(uint8_t(0x19))) {
        QJQmiPdsManager_Type::NotificationData data;
        SuplInfo& info = data.supl;
        info = SuplInfo{};
        const bool decoded = unpackNetworkSupl(*init, info.suplInitInfo);
        info.receiveTlvs.set(kSuplInitInfoValid, decoded);
        if (!decoded) {
            QJ_QMI_FAULT("SUPL: failed to decode SUPL init prompt correctly ");
        } else {
            if (TlvRef source = indication.getTlv(uint8_t(0x2B)))
                info.receiveTlvs.set(kSuplInitSourceValid, unpackSuplInitSource(*source, info.initSource));
            if (TlvRef emergency = indication.getTlv(uint8_t(0x2A)))
                info.receiveTlvs.set(kSuplEmergencyNotificationValid,
                                     unpackSuplEmergencyNotification(*emergency, info.emergencyNotification));
            if (TlvRef trigger = indication.getTlv(uint8_t(0x29)))
                info.receiveTlvs.set(kSuplTriggerTypeValid,
                                     unpackSuplTriggerType(*trigger, info.triggerType));
            if (info.receiveTlvs.triggerTypeValid() && info.triggerType != kSupleTriggerSingleShot)
                QJ_QMI_FAULT("SUPL: unexpected trigger type %{public}d", info.triggerType);
            if (clientsFor(kNotificationNetworkInitiatedSupl))
                raiseWith(kNotificationNetworkInitiatedSupl, data);
        }
    }
    if (TlvRef end = indication.getTlv(uint8_t(0x31))) {
        if (!fEmergencySuplShouldBeActive)
            QJ_QMI_DEFAULT(
                "#Warning SUPL: SUPL_END received when fEmergencySuplShouldBeActive already inactive");
        fEmergencySuplShouldBeActive = false;
        if (clientsFor(kNotificationSuplEnd)) {
            QJQmiPdsManager_Type::NotificationData data;
            if (unpackNetworkSuplEnd(*end, data.suplEnd))
                raiseWith(kNotificationSuplEnd, data);
        }
    }
}

void QJQmiPdsManager::fillSuplPrompt(const SuplInitInfo& info, pds::tlv::suplPrompt& prompt) {
    auto bytes = [](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        return std::vector<uint8_t>(b, b + n);
    };
    prompt.validMask = info.uiValid_mask;
    prompt.suplPrivacy = info.ucSupl_privacy;
    prompt.suplHash = bytes(info.supl_hash, sizeof info.supl_hash);
    prompt.suplMode = info.ucSupl_mode;
    prompt.suplSessionId = info.uiSupl_slp_session_id;
    prompt.suplSlpServerIpv4Port = info.uiSupl_slp_server_ipv4_port;
    prompt.suplSlpServerIpv4Addr = info.uiSupl_slp_server_ipv4_addr;
    prompt.suplSlpServerIpv6Port = info.uiSupl_slp_server_ipv6_port;
    // The record keeps the address as eight groups that lie in memory as the engine's 16 bytes.
    std::memcpy(prompt.suplSlpServerIpv6Addr.data(), info.supl_slp_server_ipv6_addr,
                sizeof info.supl_slp_server_ipv6_addr);
    prompt.suplSlpServerUrl = bytes(info.supl_slp_server_url, info.ucSupl_slp_server_url_len);
    prompt.suplDcs = info.ucSupl_dcs;
    prompt.suplRequestorIdDcs = info.ucSupl_requestor_id_dcs;
    prompt.suplRequestorId = bytes(info.supl_requestor_id, info.ucSupl_requestor_id_len);
    prompt.suplClientNameDcs = info.ucSupl_client_name_dcs;
    prompt.suplClientName = bytes(info.supl_client_name, info.ucSupl_client_name_len);
    prompt.suplQopHorizAcc = info.ucSupl_qop_hor_acc;
    prompt.suplQopVertzAcc = info.ucSupl_qop_vert_acc;
    prompt.suplQopMaxLocAge = info.ucSupl_qop_max_loc_age;
    prompt.suplQopDelay = info.ucSupl_qop_delay;
}

void QJQmiPdsManager::sendSuplNiResponse(const SuplNiResponse& answer) {
    MutexLock lock(mutex());
    const SuplInfo& info = answer.info;
    const SuplEmergencyNotification& emergency = info.emergencyNotification;
    logRequest(kNiResponse, "SUPL: NiResponse");
    QJ_QMI_DEBUG("SUPL: response,%d,receiveTlvs.bitMask,0x%x,trigger,%d,url-len,%lu,url,[%{private}s]",
                 answer.response, info.receiveTlvs.bitMask, info.triggerType,
                 (unsigned long)emergency.eslpUrlLength,
                 std::string(emergency.eslpUrl, emergency.eslpUrlLength).c_str());
    qmi::MutableMessageBase message(kNiResponse);
    getOrAddTlv<pds::tlv::clientResponse>(message, pds::tlv::clientResponse::kType).response =
        uint8_t(answer.response);
    if (info.receiveTlvs.triggerTypeValid())
        getOrAddTlv<pds::tlv::suplTriggerType>(message, pds::tlv::suplTriggerType::kType).triggerType =
            uint32_t(info.triggerType);
    if (info.receiveTlvs.emergencyNotificationValid())
        getOrAddTlv<pds::tlv::suplUrlData>(message, pds::tlv::suplUrlData::kType)
            .url.assign(emergency.eslpUrl, emergency.eslpUrl + emergency.eslpUrlLength);
    if (info.receiveTlvs.initInfoValid())
        fillSuplPrompt(info.suplInitInfo,
                       getOrAddTlv<pds::tlv::suplPrompt>(message, pds::tlv::suplPrompt::kType));
    if (info.receiveTlvs.emergencyNotificationValid() && answer.response == 1) {
        if (fEmergencySuplShouldBeActive)
            QJ_QMI_DEFAULT("#Warning SUPL: fEmergencySuplShouldBeActive already active");
        fEmergencySuplShouldBeActive = true;
    }
    sendTyped(message);
}
