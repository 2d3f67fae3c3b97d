// GPS time transfer: the application processor raises a time-sync pulse towards the baseband, tells the
// engine the pulse's time on its own clock, and pairs the engine's GPS time of the pulse with its tick
// readings for the controllers. The exchange repeats every interval while it is enabled and allowed.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessages.h"

#include <cmath>
#include <cstring>

namespace {
constexpr uint16_t kTimeTransferInd = 0x0085;
constexpr uint16_t kTimeTransferPulseInd = 0x0086;
constexpr uint16_t kClientPulseTime = 0x0087;

// A TLV of the record's exact size, else the parsing error handler and nothing.
TlvRef exactTlv(const QMIServiceMsg& message, uint8_t type, size_t size) {
    TlvRef tlv = message.getTlv(type);
    if (!tlv)
        return nullptr;
    if (tlv->getValueLength() != size) {
        QJQmiPdsManager::tlvParsingErrorHandler(message.getMessageId(), type, tlv->getValue(),
                                                tlv->getValueLength());
        return nullptr;
    }
    tlv->rewind();
    return tlv;
}

void readReceiverTime(const QMIServiceMsg& message, uint8_t type, uint64_t& tick, uint32_t& uncertainty) {
    tick = 0;
    uncertainty = 0;
    if (TlvRef tlv = exactTlv(message, type, 12)) {
        tlv->getQWord(tick);
        tlv->getDWord(uncertainty);
    }
}
} // namespace

bool QJQmiPdsManager::tlvParsingErrorHandler(uint16_t message, uint16_t tlv, const uint8_t* value,
                                             size_t size) {
    uint8_t raw[10] = {};
    if (value)
        std::memcpy(raw, value, std::min(size, sizeof raw));
    QJ_QMI_DEFAULT(
        "#Warning TLV parse:,msg,%d,tlv,%d,size,%lu,raw,0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x "
        "0x%02x 0x%02x 0x%02x",
        message, tlv, static_cast<unsigned long>(size), raw[0], raw[1], raw[2], raw[3], raw[4], raw[5],
        raw[6], raw[7], raw[8], raw[9]);
    return true;
}

TelephonyBasebandControllerRef QJQmiPdsManager::getTelephonyBasebandControllerRef() {
    if (!fBasebandController) {
        fBasebandController = TelephonyBasebandCreateController();
        if (!fBasebandController)
            QJ_QMI_FAULT("Could not get reference to baseband!");
    }
    return fBasebandController;
}

void QJQmiPdsManager::handleTimeTransferIndication(QMIServiceMsg& indication) {
    MutexLock lock(mutex());
    if (!fTimeTransferAllowed) {
        QJ_QMI_DEBUG("GPSTT,Received,QMI_PDS_IND_TIME_TRANSFER,notAllowed,discarding");
        return;
    }
    QJ_QMI_DEBUG("GPSTT,Received,QMI_PDS_IND_TIME_TRANSFER");
    if (indication.getTlv(uint8_t(0x01))) {
        uint8_t ready = 0;
        if (TlvRef tlv = exactTlv(indication, 0x01, 1))
            tlv->getByte(ready);
        fTimeTransferReady = ready;
        if (ready == 1) {
            QJ_QMI_DEBUG("GPSTT,QMI_PDS_TIME_TRANSFER_READY");
            afterOnSilo(fTimeTransferInterval, [](QJQmiPdsManager& m) { m.sendTimeTransferPulse(); });
        } else {
            QJ_QMI_DEBUG("GPSTT,QMI_PDS_TIME_TRANSFER_NOT_READY");
        }
    } else {
        QJ_QMI_FAULT("GPSTT,Unexpected time transfer ready indication missing");
    }
    if (indication.getTlv(uint8_t(0x11))) {
        uint64_t tick = 0;
        uint32_t uncertainty = 0;
        readReceiverTime(indication, 0x11, tick, uncertainty);
        QJ_QMI_DEBUG("GPSTT,QMI_PDS_TIME_TRANSFER_RECEIVER_TIME,tick,%llu,tickUnc,%u",
                     static_cast<unsigned long long>(tick), uncertainty);
    }
}

QJQmiClientManager_Type::BBPulseTime
QJQmiPdsManager::unpackTimeTransferPulseData(const QMIServiceMsg& indication) {
    QJQmiClientManager_Type::BBPulseTime time;
    if (!indication.getTlv(uint8_t(0x02))) {
        QJ_QMI_FAULT("GPSTT,unexpected time transfer data tlv is not present");
        return time;
    }
    TlvRef tlv = exactTlv(indication, 0x02, 17);
    if (!tlv)
        return time;
    uint32_t bits = 0;
    uint8_t byte = 0;
    tlv->getWord(time.gpsWeek);
    tlv->getDWord(time.gpsMs);
    tlv->getDWord(bits);
    std::memcpy(&time.timeBiasMs, &bits, 4);
    tlv->getDWord(bits);
    std::memcpy(&time.timeUncMs, &bits, 4);
    tlv->getByte(byte);
    time.timeSource = int8_t(byte);
    tlv->getByte(byte);
    time.leapSeconds = int8_t(byte);
    tlv->getByte(time.leapSecondUnc);
    return time;
}

uint64_t QJQmiPdsManager::pulseMidpoint(uint64_t before, uint64_t after) {
    return before + (after - before) / 2;
}

bool QJQmiPdsManager::isOkToSendTimeTransferPulse() {
    if (!fTimeTransferAllowed || fTimeTransferReady != 1 || fTimeTransferConfig != 1)
        return false;
    const double dt = std::fabs(QJCommonGetMachAbsoluteTimeSeconds() - fLastPulseTime);
    QJ_QMI_DEBUG("GPSTT,timeSinceLastPulse,%.9lf", dt);
    if (!(dt > 0.2 && dt > 0.5 * fTimeTransferInterval))
        return false;
    if (!fPulsePending)
        return true;
    if (!(dt > 2 * fTimeTransferInterval))
        return false;
    QJ_QMI_DEBUG("GPSTT,bbLikelyMissedPulse,dt,%.9lf", dt);
    fPulsePending = false;
    return true;
}

void QJQmiPdsManager::sendTimeTransferPulse() {
    MutexLock lock(mutex());
    if (!isOkToSendTimeTransferPulse())
        return;
    TelephonyBasebandControllerRef controller = getTelephonyBasebandControllerRef();
    if (!controller) {
        QJ_QMI_DEFAULT("#Warning GPSTT,TelephonyBasebandControllerRef is nullptr");
        return;
    }
    fPulsePending = false;
    fApPulseTime[0] = fApPulseTime[1] = 0;
    if (!TelephonyBasebandAPTimeSync(controller, fApPulseTime)) {
        QJ_QMI_DEFAULT("#Warning GPSTT,TelephonyBasebandAPTimeSync returned false");
        return;
    }
    fPulsePending = true;
    const uint64_t before = fApPulseTime[0];
    const uint64_t after = fApPulseTime[1];
    QJ_QMI_DEBUG("GPSTT,ApPulseTime,absoluteTimeBefore,%llu,absoluteTimeAfter,%llu",
                 static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
    if (after < before) {
        QJ_QMI_DEBUG("GPSTT,rollover,absoluteTimeBefore>absoluteTimeAfter");
        fLastPulseTime = QJCommonMachTicksToSeconds(after);
        return;
    }
    fLastPulseTime = QJCommonMachTicksToSeconds(pulseMidpoint(before, after));
    QJ_QMI_DEBUG("GPSTT,apMachPulseTime,%.9lf", fLastPulseTime);
    sendClientPulseTime(uint64_t(fLastPulseTime * 1000000000.0));
}

void QJQmiPdsManager::sendClientPulseTime(uint64_t nanoseconds) {
    MutexLock lock(mutex());
    if (!fTimeTransferAllowed) {
        QJ_QMI_DEBUG("GPSTT,notAllowed");
        return;
    }
    if (fState != Running) {
        QJ_QMI_DEBUG("GPSTT,state is not running,notSending");
        return;
    }
    logRequest(kClientPulseTime, "GPSTT,clientPulseTime,%llu", static_cast<unsigned long long>(nanoseconds));
    auto message = QMIServiceMsg::create(kClientPulseTime);
    message->createTlv(0x01, 8).putQWord(nanoseconds);
    sendQmiMessage(message);
}

void QJQmiPdsManager::handleTimeTransferPulseIndication(QMIServiceMsg& indication) {
    MutexLock lock(mutex());
    if (!fTimeTransferAllowed) {
        QJ_QMI_DEBUG("GPSTT,Received,QMI_PDS_EVENT_TIME_TRANSFER_IND,notAllowed,discarding");
        return;
    }
    QJ_QMI_DEBUG("GPSTT,Received,QMI_PDS_EVENT_TIME_TRANSFER_IND");
    [&] {
        if (!indication.getTlv(uint8_t(0x01))) {
            QJ_QMI_FAULT("GPSTT,unexpected pulse validity tlv is not present");
            return;
        }
        uint8_t valid = 0;
        if (TlvRef tlv = exactTlv(indication, 0x01, 1))
            tlv->getByte(valid);
        if (indication.getTlv(uint8_t(0x10))) {
            uint64_t tick = 0;
            uint32_t uncertainty = 0;
            readReceiverTime(indication, 0x10, tick, uncertainty);
            QJ_QMI_DEBUG("GPSTT,QMI_PDS_EVENT_TIME_TRANSFER_IND,tick,%llu,tickUnc,%u",
                         static_cast<unsigned long long>(tick), uncertainty);
        }
        fPulsePending = false;
        if (valid != 1) {
            QJ_QMI_DEBUG("GPSTT,time for pulse is not valid");
            return;
        }
        if (fApPulseTime[0] == 0 && fApPulseTime[1] == 0) {
            QJ_QMI_DEBUG(
                "GPSTT,ApPulseTime,absoluteTimeBefore,0,absoluteTimeAfter,0,discarding BB pulse indication");
            return;
        }
        if (!indication.getTlv(uint8_t(0x02))) {
            QJ_QMI_FAULT("GPSTT,unexpected time transfer data tlv is not present");
            return;
        }
        QJQmiPdsManager_Type::NotificationData data;
        auto& record = data.timeTransfer;
        record.bbPulseTime = unpackTimeTransferPulseData(indication);
        const auto& bb = record.bbPulseTime;
        QJ_QMI_DEBUG("GPSTT,bbPulseTime,gpsWeek,%d,gpsMs,%u,timeBiasMs,%.9f,timeUncMs,%.9f,timeSource,%d,"
                     "leapSeconds,%d,leapSecondUnc,%d",
                     bb.gpsWeek, bb.gpsMs, double(bb.timeBiasMs), double(bb.timeUncMs), bb.timeSource,
                     bb.leapSeconds, bb.leapSecondUnc);
        if (bb.leapSecondUnc != 0) {
            QJ_QMI_DEBUG("GPSTT,leapSecondUncInSec != 0,discarding");
            return;
        }
        record.apPulseTime.absoluteTimeBefore = fApPulseTime[0];
        record.apPulseTime.absoluteTimeAfter = fApPulseTime[1];
        if (bb.timeSource == 0 || bb.timeSource == 3) {
            QJ_QMI_DEBUG("GPSTT,timeSource not valid,discarding BB pulse indication");
            return;
        }
        if (bb.timeSource >= 14 || bb.timeSource < 0) {
            QJ_QMI_FAULT("GPSTT,Unhandled time source,%{public}d", bb.timeSource);
            return;
        }
        const double age = QJCommonGetMachAbsoluteTimeSeconds() - fLastPulseTime;
        if (age > 0 && age < 0.2) {
            QJ_QMI_DEBUG("GPSTT,notifying clients with pulse timing,timeSincePulseSend,%.3lf", age);
            notifyClientsWithData(QJQmiClientManager_Type::kNotificationTimeTransfer, data, false);
        } else {
            QJ_QMI_DEBUG("GPSTT,BB pulse time does not correspond to a recent pulse,discarding,"
                         "timeSincePulseSend,%.3lf",
                         age);
        }
    }();
    fPulsePending = false;
    fApPulseTime[0] = fApPulseTime[1] = 0;
    QJ_QMI_DEBUG("GPSTT,Sending a pulse in %.1lf", fTimeTransferInterval);
    afterOnSilo(fTimeTransferInterval, [](QJQmiPdsManager& m) { m.sendTimeTransferPulse(); });
}
