// QJZephyrController: registration for the PDS indications, their delivery and the engine indications
// (service state, SPI streaming, DPO state, time transfer and its pulses, spoofing, engine monitor), and
// the TLV readers every indication handler reads with.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"
#include "Daemon/Positioning/GPS/Zephyr/QJGpsUtilities.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDiag.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrControllerTlvs.h"

#include <cmath>

namespace {

// A message id has to appear both in the list of registerPds and in the switch of
// indicationHandler. In the list alone it ends in an error log on arrival, and in the switch alone
// it is never subscribed to.
constexpr uint16_t kEventReport = 0x0001;
constexpr uint16_t kServiceState = 0x0020;
constexpr uint16_t kSpiStreamingStatus = 0x0046;
constexpr uint16_t kDpoState = 0x5558;
constexpr uint16_t kTimeTransfer = 0x0085;
constexpr uint16_t kTimeTransferPulse = 0x0086;
constexpr uint16_t kSpoofReport = 0x009F;
constexpr uint16_t kEngineMonitorStatus = 0x00A1;
constexpr uint16_t kMeasurementReport = 0x0091;

// 7 days of 86400000 ms. As a time within the week it is an exclusive bound: 604799999 is the last
// valid value.
constexpr uint32_t kMsPerWeek = 604800000u;
// Allowed in both directions and inclusive, so a bias of exactly 0.5 ms or -0.5 ms passes.
constexpr double kMaxPulseBiasMs = 0.5;

} // namespace

// ---- TLV readers

namespace QJZephyrTlv {

// The gate that keeps reads inside the TLV. It compares with what is left instead of adding to
// fPosition, so a huge n cannot overflow. A failure is final: with 2 bytes left, take(3) fails
// without moving, and take(1) fails after it.
bool Cursor::take(size_t n) {
    if (!fOk || fLength - fPosition < n) {
        fOk = false;
        return false;
    }
    fPosition += n;
    return true;
}

// Reads one count byte and then that many bytes. After take() the position is behind them, hence
// the step back by count. A count of 0 gives an empty vector and succeeds; one beyond the TLV's
// end leaves out unchanged.
bool Cursor::operator()(std::vector<uint8_t>& out) {
    uint8_t count = 0;
    if (!(*this)(count) || !take(count))
        return false;
    out.assign(position() - count, position());
    return true;
}

// The same layout as the byte list. The length comes from the count and not from a terminator, so
// the string may contain NUL characters.
bool Cursor::operator()(std::string& out) {
    uint8_t count = 0;
    if (!(*this)(count) || !take(count))
        return false;
    out.assign(reinterpret_cast<const char*>(position() - count), count);
    return true;
}

// Passes a TLV that failed to decode to whoever handles parsing errors, and returns that handler's
// verdict.
bool reportTlvParsingError(uint16_t messageId, uint16_t tlvType, const uint8_t* value, size_t length) {
    // The manager installs its hook in the message library when it runs; without it, its handler still
    // logs the TLV, so no malformed TLV goes unseen.
    if (qmi::MessageBase::parsingErrorHandler())
        return qmi::MessageBase::reportParsingError(messageId, tlvType, value, length);
    return QJQmiPdsManager::tlvParsingErrorHandler(messageId, tlvType, value, length);
}

} // namespace QJZephyrTlv

namespace pds::tlv {

// The sentence has no count byte and fills the whole TLV, so decoding cannot fail. Trailing NULs
// stay in the string, and logNmea cuts them off.
bool nmeaSentence::decode(QJZephyrTlv::Cursor& cursor, nmeaSentence& record) {
    const size_t length = cursor.remaining();
    cursor.take(length);
    record.sentence.assign(reinterpret_cast<const char*>(cursor.position() - length), length);
    return true;
}

// Fails as a whole when the list is cut short: three satellites need 54 bytes after the count. The
// size is checked before the list is resized, so a false count costs no memory.
bool satelliteInfo::decode(QJZephyrTlv::Cursor& cursor, satelliteInfo& record) {
    uint8_t count = 0;
    if (!cursor(record.validMask) || !cursor(record.ionoValid) || !cursor(count))
        return false;
    // The count byte bounds the list at 255 entries of 18 bytes, all of which must be in the TLV.
    if (cursor.remaining() < size_t(count) * 18)
        return false;
    record.satellites.resize(count);
    for (Satellite& satellite : record.satellites)
        if (!satellite.visit(cursor))
            return false;
    return true;
}

// The chain of && reads the fields in the order in which they are sent and stops at the first one
// that fails. Reordering the operands would assign the bytes to the wrong fields.
bool suplInit::decode(QJZephyrTlv::Cursor& cursor, suplInit& record) {
    QJZephyrNilrTypes::SuplPrompt& p = record.prompt;
    // A fixed array and not a vector, because the hash has no count byte in front of it. It starts
    // as zeros so that a failed read copies no undefined bytes.
    std::array<uint8_t, 8> hash{};
    const bool read = cursor(p.validMask) && cursor(p.suplPrivacy) && cursor(hash) && cursor(p.suplMode) &&
                      cursor(p.suplSessionId) && cursor(p.suplSlpServerIpv4Port) &&
                      cursor(p.suplSlpServerIpv4Addr) && cursor(p.suplSlpServerIpv6Port) &&
                      cursor(p.suplSlpServerIpv6Addr) && cursor(p.suplSlpServerUrl) && cursor(p.suplDcs) &&
                      cursor(p.suplRequestorIdDcs) && cursor(p.suplRequestorId) &&
                      cursor(p.suplClientNameDcs) && cursor(p.suplClientName) && cursor(p.suplQopHorizAcc) &&
                      cursor(p.suplQopVertzAcc) && cursor(p.suplQopMaxLocAge) && cursor(p.suplQopDelay);
    // The hash as the network sent it, least significant byte first.
    p.suplHash.assign(hash.begin(), hash.end());
    return read;
}

} // namespace pds::tlv

// ---- registration and delivery

QJZephyrController::IndicationHandler QJZephyrController::indicationHandler(uint16_t messageId) {
    // The single place that ties a message id to its handler. deliverIndication looks the handler
    // up on every arrival.
    switch (messageId) {
    case kEventReport:
        return &QJZephyrController::handlePdsEventReport;
    case kServiceState:
        return &QJZephyrController::handlePdsServiceState;
    case kSpiStreamingStatus:
        return &QJZephyrController::handlePdsSpiStreamingStatus;
    case kDpoState:
        return &QJZephyrController::handlePdsDpoState;
    case kTimeTransfer:
        return &QJZephyrController::handlePdsTimeTransfer;
    case kTimeTransferPulse:
        return &QJZephyrController::handlePdsTimeTransferPulse;
    case kSpoofReport:
        return &QJZephyrController::handlePdsSpoofReport;
    case kEngineMonitorStatus:
        return &QJZephyrController::handlePdsGnssEngineMonitorStatus;
    case kMeasurementReport:
        return &QJZephyrController::handlePdsGnssMeasurementReport;
    // A null handler makes deliverIndication log the id and drop the message.
    default:
        return nullptr;
    }
}

// Installs one lambda for each id. All of them lead to deliverIndication, which does the checking
// that the handlers themselves do not repeat.
void QJZephyrController::registerPds(const qmi::Client& client) {
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#bb.e,Register PDS\"}", "");
    fErrorHandlingInProgress = false;
    // The PDS controller hands over its own client for the handlers to be installed on.
    auto& target = const_cast<qmi::Client&>(client);
    static constexpr uint16_t kRegistered[] = {kEventReport, kServiceState,        kSpiStreamingStatus,
                                               kDpoState,    kTimeTransfer,        kTimeTransferPulse,
                                               kSpoofReport, kEngineMonitorStatus, kMeasurementReport};
    // The lambda holds a bare pointer to the controller, so the controller must live as long as
    // the client can deliver indications. The id is captured to tell the messages apart.
    for (uint16_t id : kRegistered)
        target.setIndHandler(
            id, [this, id](const QMIServiceMsgRef& indication) { deliverIndication(id, indication); });
    // Event reports carry the network's SUPL requests, which may come at any time. The other
    // indications get no wake setting, nor does this one on devices without SUPL.
    if (QJPlatformInfo::supportsSupl())
        target.setIndShouldWake(kEventReport, true);
}

// Turns the transport's message into a qmi::MessageBase, checks its id and passes it to the
// handler. Handlers can therefore rely on getting a message of their own type.
void QJZephyrController::deliverIndication(uint16_t messageId, const QMIServiceMsgRef& indication) {
    IndicationHandler handler = indicationHandler(messageId);
    if (!handler || !indication) {
        QJ_QMI_ERROR("#bb.e,indication 0x%04x not delivered", unsigned(messageId));
        return;
    }
    // Only the library's own failure (no bytes came) makes a message of the id and the error. An
    // indication's TLV 0x02 is data (the pulse's GPS time), never a result, so it is always read as sent.
    const qmi::TransportError transport = indication->transportError();
    std::shared_ptr<qmi::MessageBase> message;
    // kReplyCarriesResult is not a failure of the transport: the bytes did arrive, so such a
    // message is parsed like one without an error.
    if (transport != qmi::TransportError::kNone && transport != qmi::TransportError::kReplyCarriesResult) {
        message = std::make_shared<qmi::MessageBase>(indication->getMessageId(), indication->getNewError());
    } else {
        const std::vector<uint8_t> bytes = indication->serialize();
        message = std::make_shared<qmi::MessageBase>(bytes.data(), bytes.size());
    }
    // A message whose own id differs from the one it was registered under is dropped, as its TLV
    // numbers would mean something else.
    if (!message->validateMsgId(messageId))
        return;
    dispatchIndication(handler, std::move(message));
}

// Runs on the caller's thread and returns only when the handler is done, with or without the
// watchdog.
void QJZephyrController::dispatchIndication(IndicationHandler handler,
                                            std::shared_ptr<const qmi::MessageBase> message) {
    // Without diagnostics there is nothing to time, so the handler runs directly.
    if (!fQmiDiag) {
        (this->*handler)(*message);
        return;
    }
    // The watchdog times the handling; the handler holds its own share of the message.
    auto run = [this, handler, message] { (this->*handler)(*message); };
    // Start and stop must enclose exactly one handler call. An early return within the handler
    // still comes back here, so the stop is reached.
    fQmiDiag->startProcessPds();
    run();
    fQmiDiag->stopProcessPds();
}

// ---- the engine indications

void QJZephyrController::handlePdsServiceState(const qmi::MessageBase& indication) {
    using QJZephyrTlv::readIndicationTlv;
    // The defaults are what gets logged when a TLV is missing. The method changes no state of the
    // controller.
    bool unlocked = false;
    uint8_t trackingState = 0;
    uint64_t allowedServices = 0;
    readIndicationTlv<pds::tlv::serviceStateInfo>(indication, 0x01, [&](const pds::tlv::serviceStateInfo& s) {
        unlocked = s.unlocked;
        trackingState = s.trackingState;
        // Only a hint: the monitor's answers alone count mismatches.
        if (fIsStarted && !(unlocked && trackingState == 2))
            QJ_QMI_DEBUG(
                "{\"msg%{public}.0s\":\"#Warning,#bb.e,#trkstate,service state indication hints tracking "
                "state mismatch\", \"isEnabled\":%{public}d, \"trackingState\":%{public}d}",
                "", int(unlocked), int(trackingState));
    });
    readIndicationTlv<pds::tlv::allowedServices>(
        indication, 0x10,
        [&](const pds::tlv::allowedServices& services) { allowedServices = services.value; });
    // The services are read as 64 bits but logged as the lower 32.
    QJ_QMI_DEBUG(
        "{\"msg%{public}.0s\":\"PdsServiceState\", \"unlock\":%{public}d, \"trackingState\":%{public}d, "
        "\"allowedServices\":%{public}u}",
        "", int(unlocked), int(trackingState), uint32_t(allowedServices));
}

// A report without the TLV leaves the mask at 0 and so clears the flag, just like a report that
// found nothing.
void QJZephyrController::handlePdsSpoofReport(const qmi::MessageBase& indication) {
    uint64_t mask = 0;
    QJZephyrTlv::readIndicationTlv<pds::tlv::detectedInconsistency>(
        indication, 0x10, [&](const pds::tlv::detectedInconsistency& found) { mask = found.value; });
    QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"SpoofingDetected\", \"detectedInconsistency\":%{public}llu}", "",
                 static_cast<unsigned long long>(mask));
    // Any inconsistency counts, whichever bit it is. handlePdsEventReport turns the flag into the
    // imag value of the fixes that follow.
    fSpoofingDetected = mask != 0;
}

// The two low bits are independent: flags of 3 log both warnings. Nothing but the log depends on
// them.
void QJZephyrController::handlePdsGnssEngineMonitorStatus(const qmi::MessageBase& indication) {
    uint64_t flags = 0;
    QJZephyrTlv::readIndicationTlv<pds::tlv::engineMonitorStatus>(
        indication, 0x10, [&](const pds::tlv::engineMonitorStatus& status) { flags = status.value; });
    QJ_QMI_DEFAULT("GNSS Engine Monitor Status,%llX", static_cast<unsigned long long>(flags));
    if (flags & 1u)
        QJ_QMI_DEBUG("#Warning, GNSS Engine Monitor Status, measurement report unavailable");
    if (flags & 2u)
        QJ_QMI_DEBUG("#Warning, GNSS Engine Monitor Status, position report unavailable");
}

void QJZephyrController::handlePdsSpiStreamingStatus(const qmi::MessageBase&) {
    QJ_QMI_ERROR("Need to implement handling of the streaming status\n");
}

void QJZephyrController::handlePdsDpoState(const qmi::MessageBase&) {
    QJ_QMI_ERROR("Need to implement handling of the dpo state\n");
}

// The clients hear of the state once per indication: false if the flag is missing, otherwise what
// the flag says. The time and clock TLVs are only logged.
void QJZephyrController::handlePdsTimeTransfer(const qmi::MessageBase& indication) {
    using QJZephyrTlv::readIndicationTlv;
    if (!indication.findTlvValue(0x01)) {
        QJ_QMI_ERROR("#error, #tt, mandatory ready tlv not received in time transfer status indication");
        notifyClientTimeTransferState(false);
        return;
    }
    // Starts as not ready, so a flag TLV that is present but cannot be decoded also reports false.
    uint8_t ready = 0;
    readIndicationTlv<pds::tlv::timeTransferFlag>(
        indication, 0x01, [&](const pds::tlv::timeTransferFlag& flag) { ready = flag.value; });
    // Only the value 1 means ready; any other nonzero value counts as not ready.
    notifyClientTimeTransferState(ready == 1);
    readIndicationTlv<pds::tlv::gpsTimeInfo>(indication, 0x10, [](const pds::tlv::gpsTimeInfo& t) {
        QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"#tt, time info\", \"week\":%{public}u, \"ms\":%{public}u, "
                     "\"bias\":\"%{public}f\", \"uncertainty\":\"%{public}f\", \"source\":%{public}u, "
                     "\"leap seconds\":%{public}u, \"leap second uncertainty\":%{public}u}",
                     "", unsigned(t.week), unsigned(t.msOfWeek), double(t.biasMs), double(t.uncertaintyMs),
                     unsigned(t.source), unsigned(t.leapSeconds), unsigned(t.leapSecondUncertainty));
    });
    readIndicationTlv<pds::tlv::receiverClock>(indication, 0x11, [](const pds::tlv::receiverClock& c) {
        QJ_QMI_DEBUG(
            "{\"msg%{public}.0s\":\"#tt, clock\", \"tick\":%{public}llu, \"uncertainty\":%{public}u}", "",
            static_cast<unsigned long long>(c.tick), unsigned(c.uncertainty));
    });
}

// Builds one pulse from this indication, the time marks taken around it and the header time of the
// assistance file, and hands it to the clients if it is valid.
void QJZephyrController::handlePdsTimeTransferPulse(const qmi::MessageBase& indication) {
    using QJZephyrTlv::readIndicationTlv;
    // Both presences are found out before anything is judged, so the error line can say which of
    // the two is missing.
    const bool hasValidity = indication.findTlvValue(0x01).has_value();
    const bool hasTime = indication.findTlvValue(0x02).has_value();
    if (!hasValidity || !hasTime) {
        QJ_QMI_ERROR(
            "{\"msg%{public}.0s\":\"#tt pulse indication is not valid\", \"validity tlv\":%{public}d, "
            "\"time tlv\":%{public}d}",
            "", int(hasValidity), int(hasTime));
        return;
    }
    uint8_t validity = 0;
    readIndicationTlv<pds::tlv::timeTransferFlag>(
        indication, 0x01, [&](const pds::tlv::timeTransferFlag& flag) { validity = flag.value; });
    // As with the ready flag, only 1 is accepted. A flag that could not be decoded has left the
    // initial 0 and ends here too.
    if (validity != 1) {
        QJ_QMI_DEFAULT("#tt, pulse not valid");
        return;
    }
    GNSS::TimeTransferPulseTime pulse;
    // The returns below leave only this reader. The pulse then goes on without a time, and
    // isValid() decides about it at the end.
    readIndicationTlv<pds::tlv::gpsTimeInfo>(indication, 0x02, [&](const pds::tlv::gpsTimeInfo& t) {
        const double bias = t.biasMs;
        // A NaN bias fails both comparisons and is out of range. Leap seconds of 0 are refused
        // because the pulse passes them on marked as valid.
        const bool inRange = t.msOfWeek < kMsPerWeek && bias >= -kMaxPulseBiasMs && bias <= kMaxPulseBiasMs &&
                             t.leapSeconds != 0;
        if (!inRange) {
            QJ_QMI_ERROR("{\"msg%{public}.0s\":\"#tt invalid data\", \"millseconds\":%{public}u, "
                         "\"bias\":\"%{public}f\", \"leap seconds\":%{public}u, \"leap second "
                         "uncertainty\":%{public}u}",
                         "", unsigned(t.msOfWeek), bias, unsigned(t.leapSeconds),
                         unsigned(t.leapSecondUncertainty));
            return;
        }
        // An uncertain leap second leaves the time unset without a word: the engine says so itself.
        if (t.leapSecondUncertainty != 0)
            return;
        // A 16-bit week can reach further than 64 bits of nanoseconds, so the conversion may fail
        // even though the milliseconds were in range.
        if (!QJGpsUtilities::gpsTimeNs(t.week, t.msOfWeek, pulse.gpsTimeNs)) {
            QJ_QMI_ERROR("{\"msg%{public}.0s\":\"#tt invalid data, week beyond the nanosecond range\", "
                         "\"week\":%{public}u, \"millseconds\":%{public}u}",
                         "", unsigned(t.week), unsigned(t.msOfWeek));
            return;
        }
        // From milliseconds to nanoseconds: 0.002 ms becomes 2000 ns.
        pulse.uncertaintyNs = t.uncertaintyMs * 1e6f;
        pulse.leapSecondsValid = true;
        pulse.leapSeconds = t.leapSeconds;
        // The cast cuts toward zero. With the bias limited to half a millisecond the result stays
        // within 500000 ns either way; 0.25 ms gives 250000.
        pulse.biasNs = int64_t(bias * 1e6);
        // Set last, because the grading receives the pulse and compares it with the last fix: its
        // time and leap seconds have to be in place by then.
        pulse.timeSource = timeTransferSource(t.source, pulse);
    });
    readIndicationTlv<pds::tlv::receiverClock>(indication, 0x10, [&](const pds::tlv::receiverClock& c) {
        // The uncertainty is taken off the tick count, which gives the earliest tick the pulse can
        // belong to: 1000 with an uncertainty of 20 gives 980.
        pulse.receiverClock = c.tick - uint64_t(c.uncertainty);
    });
    pulse.ticksBefore = fTimeMarkBefore;
    pulse.ticksAfter = fTimeMarkAfter;
    // The time that injectXtra last read from the file's header, not something this indication
    // carries.
    pulse.extendedEphemerisGpsTimeNs = fXtraHeaderGpsNs;
    if (pulse.isValid())
        notifyClient(pulse);
    // The marks belong to one pulse. They are cleared even if it was not valid, so that the next
    // pulse cannot be paired with old ticks.
    fTimeMarkBefore = 0;
    fTimeMarkAfter = 0;
}

// Maps the engine's source number to the clients' source. Some numbers map directly, while those
// from satellites are graded by how the pulse fits the last good fix.
GNSS::TimeTransferSource
QJZephyrController::timeTransferSource(uint8_t engineSource, const GNSS::TimeTransferPulseTime& pulse) const {
    switch (engineSource) {
    case 1:
    case 12:
    case 13:
        return GNSS::TimeSourceBBTimeTransfer;
    case 2:
    case 15:
    case 16:
        return GNSS::TimeSourceBBTimeTagging;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
        // Uses fLastEpoch, which only handlePositionData writes, so fixes from the emergency path
        // do not raise the grade.
        return GNSS::gnssTimeSource(fLastEpoch, pulse);
    case 9:
    case 10:
    case 11: {
        // These sources do not carry the fix's position grade.
        const GNSS::TimeTransferSource source = GNSS::gnssTimeSource(fLastEpoch, pulse);
        // Only the grade with a valid position is lowered; any other result passes through
        // unchanged.
        return source == GNSS::TimeSourceGnssValidPos ? GNSS::TimeSourceGnss : source;
    }
    // Reached by 0, 3, 14 and everything above 16. The pulse keeps its time and is only labelled
    // as of unknown source.
    default:
        QJ_QMI_DEFAULT(
            "{\"msg%{public}.0s\":\"#warning, #tt, unexpected time source\", \"source\":%{public}u}", "",
            unsigned(engineSource));
        return GNSS::TimeSourceUnknown;
    }
}
