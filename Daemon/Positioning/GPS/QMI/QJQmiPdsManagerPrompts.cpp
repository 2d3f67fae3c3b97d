// Network-initiated location prompts of the event report: the Vx prompt and the UMTS control-plane prompt
// with its GSM 7-bit packed texts. Every read stays inside the TLV; a text longer than the bytes left
// ends the decoding with what was read.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"

#include <cstring>

// The daemon's one hexadecimal form (it too gives nothing for no bytes or more than 0x7FFFFFFE).
std::string& QJHexEncodeBytes(std::string& out, const uint8_t* bytes, size_t count) {
    out = QJCommonBytesToHexString(bytes, count);
    return out;
}

void unpackGsm7String(char* out, const char* packed, int byteCount) {
    if (!out || !packed || byteCount <= 0)
        return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(packed);
    std::string hex;
    QJ_QMI_DEBUG("Input: %{private}s", QJHexEncodeBytes(hex, bytes, size_t(byteCount)).c_str());
    const int septets = (8 * byteCount + 6) / 7;
    for (int k = 0; k < septets; ++k) {
        const int bit = 7 * k;
        const int at = bit / 8;
        const int shift = bit % 8;
        const unsigned low = bytes[at];
        const unsigned high = at + 1 < byteCount ? bytes[at + 1] : 0;
        out[k] = char(((low | (high << 8)) >> shift) & 0x7F);
    }
    if (septets > 0 && out[septets - 1] == 13)
        out[septets - 1] = 0;
    QJ_QMI_DEBUG("Output: %{private}s",
                 QJHexEncodeBytes(hex, reinterpret_cast<const uint8_t*>(out), size_t(septets)).c_str());
}

bool QJQmiPdsManager::unpackNetworkPromptInfoVx(Tlv& tlv, QJQmiClientManager_Type::QJPdsNetworkPromptVx& p) {
    const size_t length = tlv.getValueLength();
    if (length <= 16) {
        QJ_QMI_FAULT("PDS fix data Tlv length incorrect %{public}d %{public}d", int(length), 17);
        return false;
    }
    p = QJQmiClientManager_Type::QJPdsNetworkPromptVx{};
    tlv.rewind();
    uint8_t byte = 0;
    tlv.getDWord(p.fHeader);
    tlv.getByte(byte);
    p.fValue1 = byte;
    tlv.getByte(byte);
    p.fValue2 = byte;
    tlv.getDWord(p.fValue3);
    tlv.getDWord(p.fValue4);
    tlv.getByte(byte);
    p.fValue5 = byte;
    tlv.getByte(byte);
    p.fValue6 = byte;
    uint8_t count = 0;
    tlv.getByte(count);
    if (count == tlv.remaining()) {
        std::vector<uint8_t> id;
        tlv.getData(count, id);
        if (!id.empty())
            std::memcpy(p.fRequestorId, id.data(), id.size());
        p.fRequestorId[id.size()] = 0;
    } else {
        QJ_QMI_FAULT("Error in requestor ID byte array length %{public}d %{public}d %{public}d",
                     int(tlv.remaining()), count, int(length));
    }
    QJ_QMI_DEBUG("Received network prompt, %02x %d %d %d %d %d %d %d %{private}s", p.fHeader, p.fValue1,
                 p.fValue2, p.fValue3, p.fValue4, p.fValue5, p.fValue6, count, p.fRequestorId);
    return true;
}

bool QJQmiPdsManager::unpackNetworkPromptInfo(Tlv& tlv, QJQmiClientManager_Type::QJPdsNetworkPrompt& p) {
    const size_t length = tlv.getValueLength();
    if (length <= 13) {
        QJ_QMI_FAULT("PDS fix data Tlv length incorrect %{public}d %{public}d", int(length), 14);
        return false;
    }
    p = QJQmiClientManager_Type::QJPdsNetworkPrompt{};
    tlv.rewind();
    unsigned lastCount = 0;
    // One text: a count byte and that many packed bytes; false when the bytes are not all there.
    auto text = [&](int32_t& textLength, char* buffer) {
        uint8_t count = 0;
        if (!tlv.getByte(count) || tlv.remaining() < count)
            return false;
        std::vector<uint8_t> packed;
        tlv.getData(count, packed);
        textLength = count + count / 7;
        lastCount = unsigned(textLength);
        unpackGsm7String(buffer, reinterpret_cast<const char*>(packed.data()), count);
        buffer[textLength] = 0;
        return true;
    };
    auto value = [&](int32_t& out) {
        uint8_t byte = 0;
        tlv.getByte(byte);
        out = byte;
    };
    const bool complete = [&] {
        tlv.getDWord(p.fHeader);
        value(p.fNotificationType);
        value(p.fValue2);
        value(p.fValue3);
        if (!text(p.fText1Length, p.fText1) || tlv.remaining() < 1)
            return false;
        if (!text(p.fText2Length, p.fText2) || tlv.remaining() < 3)
            return false;
        value(p.fValue4);
        value(p.fValue5);
        if (!text(p.fRequestorIdLength, p.fRequestorId) || tlv.remaining() < 2)
            return false;
        value(p.fValue6);
        if (!text(p.fText4Length, p.fText4) || tlv.remaining() < 1)
            return false;
        value(p.fValue7);
        return true;
    }();
    if (!complete)
        QJ_QMI_ERROR("Critical error processing MTLR request TLV. Len %u", lastCount);
    QJ_QMI_DEBUG(
        "Received network prompt, %02x %d %d %d %d %{private}s %d %{private}s %d %d %d %{private}s %d %d "
        "%{private}s %d",
        p.fHeader, p.fNotificationType, p.fValue2, p.fValue3, p.fText1Length, p.fText1, p.fText2Length,
        p.fText2, p.fValue4, p.fValue5, p.fRequestorIdLength, p.fRequestorId, p.fValue6, p.fText4Length,
        p.fText4, p.fValue7);
    return true;
}
