// The accessory monitor's log events: an earbud pair's in-ear detector reports its internal events as
// 192-byte records; each becomes one line of the "Accessory" log and, for most types, records of the
// motion-sensor log (no binary record). The bytes come from the accessory: every read is bounded by the
// 192-byte event, and a type the table does not know is logged and dropped.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Utilities/QJMotionLogger.h"
#include "Daemon/Motion/Utilities/QJMotionLoggerLog.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslInEar.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Bound of the copy into the local event buffer. The offsets used below are literals that fit
// inside this size; the furthest field ends at byte 184.
constexpr size_t kEventSize = sizeof(QJAccessoryMonitor::LogEvent);
// Entries in each sensor history of types 3, 8, 10 and 13, and the cap on transitions taken from
// type 11. Type 9 has its own length of 20, so changing this constant leaves baselining alone.
constexpr int kHistory = 15;
// Both the size of the name table and the bound that admits a type byte. A new type needs this
// count, a name in the table and a case in the switch changed together.
constexpr uint8_t kTypeCount = 14;

// Little-endian reads of possibly unaligned fields; offsets are the table's, all inside the event.
template <class T> T fieldAt(const uint8_t* e, size_t offset) {
    // The copy below writes raw bytes over the object, which the language defines only for
    // trivially copyable types.
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    // Copying instead of casting the pointer matters because many fields sit at odd offsets, such
    // as a float at 107. The bytes are taken in the host's order, so the little-endian layout
    // holds only on a little-endian host. Nothing here checks the offset; the caller must keep
    // offset plus the size of T within the event.
    std::memcpy(&v, e + offset, sizeof v);
    return v;
}

// Keeps the raw number in the text, so that a code with no name can still be read from the log: 12
// becomes "(unknown: 12)".
std::string unknown(int code) {
    return "(unknown: " + std::to_string(code) + ")";
}

// Both ends are checked because some callers pass signed codes: -3 and a code equal to count both
// give the unknown text instead of an out-of-range read. The count must match the length of the
// table passed in.
std::string nameIn(const char* const* names, int count, int code) {
    return code >= 0 && code < count ? names[code] : unknown(code);
}

// Indexed by the event's type byte, so the order is fixed by the accessory's numbering. Only the
// line shared by types 3 and 8 looks its name up here; the other cases spell theirs in the format
// string.
const char* const kTypeNames[kTypeCount] = {"eEL_GENERAL",
                                            "eEL_INEAR_EVENT",
                                            "eEL_DOUBLE_TAP_EVENT",
                                            "eEL_IED_TRANSITION",
                                            "eEL_IED_SESSION",
                                            "eEL_DOUBLE_TAP_STATUS",
                                            "eEL_TAP_ACCEPT_STATUS",
                                            "eEL_IED_CALIBRATION",
                                            "eEL_IED_STATUS",
                                            "eEL_IED_BASELINING",
                                            "eEL_IED_SENSOR_DROP",
                                            "eEL_IED_FSM_TRANSITION_HISTORY",
                                            "eEL_TEMP_COMP",
                                            "eEL_IED_ADDITIONAL_STATE"};

// Names the state of type 1 events only. Its numbering differs from the detector's below: 4 is
// DOUBLETAP here but INCASE there, so the two functions can't be swapped.
std::string inEarStateName(int code) {
    static const char* const k[] = {"UNKNOWN", "INEAR", "OUTEAR", "ONDESK", "DOUBLETAP"};
    return nameIn(k, 5, code);
}
// Names the detector state carried by types 3, 4, 8, 9 and 10, and both ends of each type 11
// transition. Only the log text uses the name; the records store the raw code, known or not.
std::string detectorStateName(int code) {
    static const char* const k[] = {"NOT_IN_EAR", "INEAR",        "STATIC",        "POCKET", "INCASE",
                                    "PICKUP",     "INCASE_OPEN",  "OPEN_LID_CAL",  "IN_CASE_CLOSE", "PREHEAT"};
    return nameIn(k, 10, code);
}
// Expects a signed code, since -1 is a real value outside the table. The caller reads the byte as
// int8_t for this reason: 0xFF arrives as -1 and gives "NO_CALL", where an unsigned read would
// give "(unknown: 255)".
std::string doubleTapStatusName(int code) {
    static const char* const k[] = {"PASS",     "REJECTED_TAP", "NOT_IN_EAR", "TIME_DELTA",
                                    "MAGNITUDE_MISMATCH", "WIDTH_MISMATCH", "PUT_DOWN", "ADJUST"};
    return code == -1 ? "NO_CALL" : nameIn(k, 8, code);
}
// Takes a signed code in the same way, with -1 handled before the table lookup, which would
// otherwise report it as unknown.
std::string tapAcceptName(int code) {
    static const char* const k[] = {"XPOS_ACCEPTED",   "XNEG_ACCEPTED",    "Z_ACCEPTED",
                                    "XPOS_Z_ACCEPTED", "XNEG_Z_ACCEPTED",  "OFF_AXIS_IMPULSE",
                                    "SMALL_MAG_AFTER_ACCEPTED", "SHORT_DELTA_AFTER_ACCEPTED"};
    return code == -1 ? "NOT_ACCEPTED" : nameIn(k, 8, code);
}
// Names the cause of a type 11 transition, the middle byte of each entry.
std::string transitionEventName(int code) {
    static const char* const k[] = {"UNKNOWN", "OPTICAL", "CASE_CHANGE", "STATIC", "WAKE", "WARMSTART"};
    return nameIn(k, 6, code);
}

// ",v" for each of count values of type T from offset.
template <class T> void appendValues(std::string& out, const uint8_t* e, size_t offset, int count) {
    // Each value brings its own leading comma, so the caller writes the label first and needs no
    // separator: "concha" followed by 5 and -3 becomes "concha,5,-3". The values pass through int,
    // so T must be a type whose range fits one.
    for (int i = 0; i < count; ++i) {
        out += ',';
        out += std::to_string(int(fieldAt<T>(e, offset + i * sizeof(T))));
    }
}

// Pairs (concha, tragus) from two histories of T.
template <class T, class Add>
void addPairs(const uint8_t* e, size_t concha, size_t tragus, int count, Add add) {
    // The two histories lie apart in the event, and entry i of one belongs with entry i of the
    // other. With int16_t, concha at 17 and tragus at 47, i = 2 reads bytes 21 and 51 into one
    // measurement.
    for (int i = 0; i < count; ++i) {
        // The callback appends a measurement to the record's own list and returns it, which lets
        // one loop serve different lists. The pointer is used only until the next call, so growth
        // of the list does not matter here.
        JXMsl::StaveMeasurement* m = add();
        m->concha = float(fieldAt<T>(e, concha + i * sizeof(T))), m->has.concha = 1;
        m->tragus = float(fieldAt<T>(e, tragus + i * sizeof(T))), m->has.tragus = 1;
    }
}

// Fills one concha and tragus pair with both presence flags. Integer callers convert to float:
// 16-bit values stay exact, while 32-bit values beyond 2^24 may be rounded.
void setPair(JXMsl::StaveMeasurement* m, float concha, float tragus) {
    m->concha = concha, m->has.concha = 1;
    m->tragus = tragus, m->has.tragus = 1;
}

} // namespace

void QJMotionLogger::onAccessoryMonitorLogEvent(const QJAccessoryMonitor::LogEvent& event) {
    // This relies on bytes being an array member, so that sizeof gives the length of the whole
    // event and not that of a pointer.
    onAccessoryMonitorLogEvent(event.bytes, sizeof event.bytes);
}

void QJMotionLogger::onAccessoryMonitorLogEvent(const uint8_t* bytes, size_t size) {
    // A short delivery reads as zero-filled; a longer one as its first 192 bytes.
    uint8_t e[kEventSize] = {};
    // Taking the smaller size bounds both the read from the source and the write into the buffer.
    // With a null pointer the buffer stays zeroed, which decodes as type 0 with sequence number 0
    // and produces one general line.
    if (bytes)
        std::memcpy(e, bytes, std::min(size, kEventSize));
    // The header fields are single bytes at fixed places and the payload starts at 16. The length
    // code is used only to decide whether types 3 and 8 carry temperatures.
    const uint8_t lengthCode = e[8];
    const uint8_t type = e[9];
    // One byte is read, so the logged sequence number stays within 0 to 255.
    const unsigned seq = e[12];
    // This check must come before the switch and the name table lookup. It lets 0 to 13 through;
    // 14 and above leave here without a record.
    if (type >= kTypeCount) {
        // The monitor should have refused it. The fault line is the assertion's, but an accessory's bad
        // byte must not end the daemon: the event is dropped.
        PVLOG_FAULT(QJMotionLoggerAccessoryLog(),
                    "{\"msg%{public}.0s\":\"Received unknown type. QJAccessoryMonitor should be validating "
                    "this for us!\", \"type\":%{public}d, \"event\":%{public, location:escape_only}s, "
                    "\"condition\":%{private, location:escape_only}s}",
                    "", int(type), "assert", "log.hdr.type < eEL_NUM_TAGS");
        return;
    }
    // Taken once per event, so that the records one event yields share the same time: two for a
    // calibration, up to fifteen for a transition history.
    const double now = PVAbsoluteTimeGetCurrent();
    JXMsl::Logger* logger = JXMsl::Logger::instance();
    // Takes ownership of a finished record and hands it to the motion-sensor log. Without a logger
    // the record is simply destroyed; the text line does not depend on it and has already been
    // written by then.
    auto file = [&](auto record) {
        if (logger)
            JXMsl::Logger::logRecord(logger, std::move(record), now);
    };
    switch (type) {
    case 0:
        // This type yields a text line only. The id is public, while the ten data bytes, 17 to 26,
        // are marked private; the 10 is the length that the format's precision expects before the
        // pointer.
        QJ_COMMON_LOG(
            QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
            "[AccessoryMonitor] eEL_GENERAL sequenceNumber,%{public}u,id,%{public}hhu,data,%{private}.*P",
            seq, e[16], 10, e + 17);
        return;
    case 1: {
        // The timestamp comes after the seven status bytes 17 to 23, so the first payload field to
        // log is not the first to be read.
        const uint64_t timestamp = fieldAt<uint64_t>(e, 24);
        QJ_COMMON_LOG(QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
                      "[AccessoryMonitor] eEL_INEAR_EVENT sequenceNumber,%{public}u,inEarState,%{public}@,"
                      "timestamp,%{public}llu,status,%{public}u,%{public}u,%{public}u,%{public}u,%{public}u,"
                      "%{public}u,%{public}u",
                      seq, inEarStateName(e[16]).c_str(), (unsigned long long)timestamp, unsigned(e[17]),
                      unsigned(e[18]), unsigned(e[19]), unsigned(e[20]), unsigned(e[21]), unsigned(e[22]),
                      unsigned(e[23]));
        auto r = std::make_unique<JXMsl::SonbudEvent>();
        // The raw state code becomes the event tag, even when it has no name. The status bytes go
        // to the text line only.
        r->eventTag = e[16], r->has.eventTag = 1;
        // A double holds integers exactly up to 2^53, so a larger timestamp would lose its low
        // digits in the record, though not in the text line.
        r->timestamp = double(timestamp), r->has.timestamp = 1;
        file(std::move(r));
        return;
    }
    case 2: {
        // Unlike type 1, this event has no state byte: the timestamp starts the payload and eight
        // status bytes follow at 24 to 31.
        const uint64_t timestamp = fieldAt<uint64_t>(e, 16);
        QJ_COMMON_LOG(
            QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
            "[AccessoryMonitor] eEL_DOUBLE_TAP_EVENT sequenceNumber,%{public}u,timestamp,%{public}llu,"
            "status,%{public}u,%{public}u,%{public}u,%{public}u,%{public}u,%{public}u,%{public}u,"
            "%{public}u",
            seq, (unsigned long long)timestamp, unsigned(e[24]), unsigned(e[25]), unsigned(e[26]),
            unsigned(e[27]), unsigned(e[28]), unsigned(e[29]), unsigned(e[30]), unsigned(e[31]));
        auto r = std::make_unique<JXMsl::SonbudEvent>();
        // Double taps share the record type of type 1, so the tag has to tell them apart: 4 is the
        // code that the in-ear state table names DOUBLETAP.
        r->eventTag = 4, r->has.eventTag = 1;
        r->timestamp = double(timestamp), r->has.timestamp = 1;
        file(std::move(r));
        return;
    }
    // A transition and a status report have the same layout and differ only in the name logged.
    // Their records carry no type, so the two look alike in the motion-sensor log.
    case 3:
    case 8: {
        // Temperature histories only with a length code above 14.
        const bool withTemperature = lengthCode > 14;
        std::string history = "concha";
        // Fifteen two-byte values fill 17 to 46, so tragus starts at 47 and ends at 76. The
        // one-byte tip and tilt histories follow at 77 and 92, and the four floats start at 107.
        appendValues<int16_t>(history, e, 17, kHistory);
        history += ",tragus";
        appendValues<int16_t>(history, e, 47, kHistory);
        // The temperatures are last in the event, at 125 to 184, yet come before tip and tilt in
        // the text. The labels keep the line readable whether or not they are present.
        if (withTemperature) {
            history += ",concha temperature";
            appendValues<int16_t>(history, e, 125, kHistory);
            history += ",tragus temperature";
            appendValues<int16_t>(history, e, 155, kHistory);
        }
        history += ",tip";
        appendValues<int8_t>(history, e, 77, kHistory);
        history += ",tilt";
        appendValues<int8_t>(history, e, 92, kHistory);
        const float conchaMin = fieldAt<float>(e, 107), tragusMin = fieldAt<float>(e, 111);
        const float conchaBase = fieldAt<float>(e, 115), tragusBase = fieldAt<float>(e, 119);
        QJ_COMMON_LOG(QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
                      "[AccessoryMonitor] %{public}s sequenceNumber,%{public}u,state,%{public}@,%{public}s,"
                      "conchaRunningMin,%{public}f,tragusRunningMin,%{public}f,conchaBaseline,%{public}f,"
                      "tragusBaseline,%{public}f,runningMinAccepted,%{public}d,ringBufferUpdated,%{public}d",
                      kTypeNames[type], seq, detectorStateName(e[16]).c_str(), history.c_str(),
                      double(conchaMin), double(tragusMin), double(conchaBase), double(tragusBase),
                      int(e[123]), int(e[124]));
        auto r = std::make_unique<JXMsl::InEarTransitionEntry>();
        r->state = e[16], r->has.state = 1;
        addPairs<int16_t>(e, 17, 47, kHistory, [&] { return r->addOptical(); });
        for (int i = 0; i < kHistory; ++i) {
            // Read as signed bytes, so 0xFF is -1 and not 255.
            r->tip.push_back(float(fieldAt<int8_t>(e, 77 + i)));
            r->tilt.push_back(float(fieldAt<int8_t>(e, 92 + i)));
        }
        setPair(r->mutableMinimum(), conchaMin, tragusMin);
        setPair(r->mutableBaseline(), conchaBase, tragusBase);
        // The record reduces the byte to a flag, while the text line prints its number: a byte of
        // 2 is logged as 2 and recorded as true.
        r->runningMinAccepted = e[123] != 0, r->has.runningMinAccepted = 1;
        r->ringBufferUpdated = e[124] != 0, r->has.ringBufferUpdated = 1;
        // Uses the same condition as the text, so line and record agree. Without temperatures the
        // list stays empty, and no zeros are recorded for values that the event did not carry.
        if (withTemperature)
            for (int i = 0; i < kHistory; ++i) {
                JXMsl::StaveTemperature* t = r->addTemp();
                t->conchaTemp = fieldAt<int16_t>(e, 125 + 2 * i), t->has.conchaTemp = 1;
                t->tragusTemp = fieldAt<int16_t>(e, 155 + 2 * i), t->has.tragusTemp = 1;
            }
        file(std::move(r));
        return;
    }
    case 4: {
        // The event stores minimum and maximum next to each other for each sensor, while the
        // record groups both minimums and then both maximums. The calls to setPair below do this
        // regrouping.
        const int16_t cMin = fieldAt<int16_t>(e, 17), cMax = fieldAt<int16_t>(e, 19);
        const int16_t tMin = fieldAt<int16_t>(e, 21), tMax = fieldAt<int16_t>(e, 23);
        QJ_COMMON_LOG(
            QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
            "[AccessoryMonitor] eEL_IED_SESSION sequenceNumber,%{public}u,state,%{public}@,conchaMin,"
            "%{public}d,conchaMax,%{public}d,tragusMin,%{public}d,tragusMax,%{public}d",
            seq, detectorStateName(e[16]).c_str(), int(cMin), int(cMax), int(tMin), int(tMax));
        auto r = std::make_unique<JXMsl::InEarSession>();
        r->state = e[16], r->has.state = 1;
        setPair(r->mutableMinimum(), cMin, tMin);
        setPair(r->mutableMaximum(), cMax, tMax);
        file(std::move(r));
        return;
    }
    case 5: {
        // Signed on purpose, because -1 is the "no call" status. The 8-byte time that follows
        // starts at 18 and is therefore unaligned.
        const int8_t status = fieldAt<int8_t>(e, 17);
        const uint64_t statusTime = fieldAt<uint64_t>(e, 18);
        const int16_t interval = fieldAt<int16_t>(e, 26);
        const float mean = fieldAt<float>(e, 28), delta = fieldAt<float>(e, 32);
        const float conchaEntropy = fieldAt<float>(e, 36), tragusEntropy = fieldAt<float>(e, 40);
        QJ_COMMON_LOG(QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
                      "[AccessoryMonitor] eEL_DOUBLE_TAP_STATUS sequenceNumber,%{public}u,id,%{public}u,"
                      "detectionStatus,%{public}@,statusTime,%{public}llu,tapInterval,%{public}d,meanAngleY,"
                      "%{public}f,deltaAngleY,%{public}f,entropyConcha,%{public}f,entropyTragus,%{public}f",
                      seq, unsigned(e[16]), doubleTapStatusName(status).c_str(),
                      (unsigned long long)statusTime, int(interval), double(mean), double(delta),
                      double(conchaEntropy), double(tragusEntropy));
        auto r = std::make_unique<JXMsl::DoubleTap>();
        r->timestamp = double(statusTime), r->has.timestamp = 1;
        r->doubleTapStatus = status, r->has.doubleTapStatus = 1;
        r->currentMeanAngleY = mean, r->has.currentMeanAngleY = 1;
        r->deltaMeanAngleY = delta, r->has.deltaMeanAngleY = 1;
        r->entropyConcha = conchaEntropy, r->has.entropyConcha = 1;
        r->entropyTragus = tragusEntropy, r->has.entropyTragus = 1;
        // The interval is a signed 16-bit integer in the event and a float in the record; each
        // such value converts exactly.
        r->tapInterval = float(interval), r->has.tapInterval = 1;
        // This is the byte that the text line calls id.
        r->doubleTapCounter = e[16], r->has.doubleTapCounter = 1;
        file(std::move(r));
        return;
    }
    case 6: {
        // Signed for the same reason as the double tap status: -1 stands for "not accepted". The
        // layout matches that type up to byte 25 and then differs, with two floats in place of the
        // interval.
        const int8_t status = fieldAt<int8_t>(e, 17);
        const uint64_t statusTime = fieldAt<uint64_t>(e, 18);
        const float magnitude = fieldAt<float>(e, 26), width = fieldAt<float>(e, 30);
        QJ_COMMON_LOG(
            QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
            "[AccessoryMonitor] eEL_TAP_ACCEPT_STATUS sequenceNumber,%{public}u,id,%{public}u,"
            "acceptanceStatus,%{public}@,statusTime,%{public}llu,peakMagnitude,%{public}f,peakWidth,"
            "%{public}f",
            seq, unsigned(e[16]), tapAcceptName(status).c_str(), (unsigned long long)statusTime,
            double(magnitude), double(width));
        auto r = std::make_unique<JXMsl::TapAccept>();
        r->timestamp = double(statusTime), r->has.timestamp = 1;
        r->tapAcceptStatus = status, r->has.tapAcceptStatus = 1;
        r->peakMagnitude = magnitude, r->has.peakMagnitude = 1;
        r->peakHalfWidth = width, r->has.peakHalfWidth = 1;
        file(std::move(r));
        return;
    }
    case 7: {
        // Index 0 is concha and index 1 is tragus in each of these arrays, which lets one loop
        // build both records.
        const int32_t gain[2] = {fieldAt<int32_t>(e, 16), fieldAt<int32_t>(e, 20)};
        const int16_t offset[2] = {fieldAt<int16_t>(e, 24), fieldAt<int16_t>(e, 26)};
        // The A and B coefficients are interleaved by sensor: A and B for concha at 28 and 32,
        // then A and B for tragus at 36 and 40. This is why the A values are eight bytes apart,
        // while gain and T0 step by four.
        const int32_t calA[2] = {fieldAt<int32_t>(e, 28), fieldAt<int32_t>(e, 36)};
        const int32_t calB[2] = {fieldAt<int32_t>(e, 32), fieldAt<int32_t>(e, 40)};
        const int32_t t0[2] = {fieldAt<int32_t>(e, 44), fieldAt<int32_t>(e, 48)};
        const bool enabled = e[52] != 0;
        QJ_COMMON_LOG(
            QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
            "[AccessoryMonitor] eEL_IED_CALIBRATION sequenceNumber,%{public}u,conchaGain,%{public}d,"
            "tragusGain,%{public}d,conchaOffset,%{public}d,tragusOffset,%{public}d,conchaTempCalA,"
            "%{public}d,conchaTempCalB,%{public}d,tragusTempCalA,%{public}d,tragusTempCalB,%{public}d,"
            "conchaTempCalT0,%{public}d,tragusTempCalT0,%{public}d,isTempCalEnabled,%{public}u",
            seq, gain[0], gain[1], int(offset[0]), int(offset[1]), calA[0], calB[0], calA[1], calB[1], t0[0],
            t0[1], unsigned(e[52]));
        // Concha first, then tragus.
        for (int s = 0; s < 2; ++s) {
            // A separate record for each sensor. No field set here says which sensor it is, so a
            // reader has only the order to go by and the loop must keep it.
            auto r = std::make_unique<JXMsl::StaveCalibration>();
            r->gain = gain[s], r->has.gain = 1;
            r->offset = offset[s], r->has.offset = 1;
            r->tempCalA = calA[s], r->has.tempCalA = 1;
            r->tempCalB = calB[s], r->has.tempCalB = 1;
            r->tempCalT0 = t0[s], r->has.tempCalT0 = 1;
            // The event holds one enable byte for both sensors, so it is repeated in each record.
            r->tempCalEnabled = enabled, r->has.tempCalEnabled = 1;
            file(std::move(r));
        }
        return;
    }
    case 9: {
        // Baselining histories are longer than the others. Twenty values of two bytes put tragus
        // at 57 and the first open-lid response at 97.
        constexpr int kBaseline = 20;
        std::string history = "concha";
        appendValues<int16_t>(history, e, 17, kBaseline);
        history += ",tragus";
        appendValues<int16_t>(history, e, 57, kBaseline);
        const int32_t oldC = fieldAt<int32_t>(e, 97), oldT = fieldAt<int32_t>(e, 101);
        const int32_t newC = fieldAt<int32_t>(e, 105), newT = fieldAt<int32_t>(e, 109);
        QJ_COMMON_LOG(
            QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
            "[AccessoryMonitor] eEL_IED_BASELINING sequenceNumber,%{public}u,state,%{public}@,%{public}s,"
            "oldConchaOpenLidResp,%{public}d,oldTragusOpenLidResp,%{public}d,newConchaOpenLidResp,"
            "%{public}d,newTragusOpenLidResp,%{public}d,conchaMinAccepted,%{public}d,tragusMinAccepted,"
            "%{public}d",
            seq, detectorStateName(e[16]).c_str(), history.c_str(), oldC, oldT, newC, newT, int(e[113]),
            int(e[114]));
        auto r = std::make_unique<JXMsl::InEarBaseline>();
        r->state = e[16], r->has.state = 1;
        addPairs<int16_t>(e, 17, 57, kBaseline, [&] { return r->addOptical(); });
        // These are 32-bit integers stored as floats, so a large value can be rounded in the
        // record; the text line keeps it exact.
        setPair(r->mutableOldOpenLid(), float(oldC), float(oldT));
        setPair(r->mutableNewOpenLid(), float(newC), float(newT));
        r->conchaMinAccepted = e[113] != 0, r->has.conchaMinAccepted = 1;
        r->tragusMinAccepted = e[114] != 0, r->has.tragusMinAccepted = 1;
        file(std::move(r));
        return;
    }
    case 10: {
        std::string history = "concha";
        appendValues<int16_t>(history, e, 17, kHistory);
        history += ",tragus";
        appendValues<int16_t>(history, e, 47, kHistory);
        // The means and variances are named x and y in the event, not by sensor. They follow the
        // two histories at 77 and end at 92, just before the four drop and recovery bytes.
        const int32_t xMean = fieldAt<int32_t>(e, 77), yMean = fieldAt<int32_t>(e, 81);
        const int32_t xVar = fieldAt<int32_t>(e, 85), yVar = fieldAt<int32_t>(e, 89);
        QJ_COMMON_LOG(
            QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
            "[AccessoryMonitor] eEL_IED_SENSOR_DROP sequenceNumber,%{public}u,state,%{public}@,%{public}s,"
            "xMean,%{public}d,yMean,%{public}d,xVariance,%{public}d,yVariance,%{public}d,conchaDropped,"
            "%{public}u,tragusDropped,%{public}u,conchaRecovered,%{public}u,tragusRecovered,%{public}u",
            seq, detectorStateName(e[16]).c_str(), history.c_str(), xMean, yMean, xVar, yVar, unsigned(e[93]),
            unsigned(e[94]), unsigned(e[95]), unsigned(e[96]));
        auto r = std::make_unique<JXMsl::AccessoryProxSensorDrop>();
        r->iedState = e[16], r->has.iedState = 1;
        addPairs<int16_t>(e, 17, 47, kHistory, [&] { return r->addOptical(); });
        // The position in the list is the only label: x first, then y, for the mean and the
        // variance alike.
        r->mean = {float(xMean), float(yMean)};
        r->variance = {float(xVar), float(yVar)};
        r->conchaDropped = e[93], r->has.conchaDropped = 1;
        r->tragusDropped = e[94], r->has.tragusDropped = 1;
        r->conchaRecovered = e[95], r->has.conchaRecovered = 1;
        r->tragusRecovered = e[96], r->has.tragusRecovered = 1;
        file(std::move(r));
        return;
    }
    case 11: {
        // At most 15 entries of 11 bytes from 17 fit the event, whatever the count says.
        const int count = std::min<int>(e[16], kHistory);
        std::string history = "history";
        for (int i = 0; i < count; ++i) {
            // An entry is packed: from, event and to take one byte each, then an 8-byte time
            // starts at offset 3, which makes up the 11 bytes.
            const uint8_t* entry = e + 17 + 11 * i;
            history += ",(f:" + detectorStateName(entry[0]) + " e:" + transitionEventName(entry[1]) +
                       " to:" + detectorStateName(entry[2]) +
                       " ts:" + std::to_string(fieldAt<uint64_t>(entry, 3)) + ")";
        }
        QJ_COMMON_LOG(
            QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
            "[AccessoryMonitor] sequenceNumber,%{public}u,eEL_IED_FSM_TRANSITION_HISTORY %{public}s", seq,
            history.c_str());
        // A second pass over the same entries, so that the whole history appears as one text line
        // before its records are filed one by one, in the order of the event.
        for (int i = 0; i < count; ++i) {
            const uint8_t* entry = e + 17 + 11 * i;
            auto r = std::make_unique<JXMsl::InEarTransition>();
            r->from = entry[0], r->has.from = 1;
            r->eventTag = entry[1], r->has.eventTag = 1;
            r->to = entry[2], r->has.to = 1;
            r->timestamp = double(fieldAt<uint64_t>(entry, 3)), r->has.timestamp = 1;
            file(std::move(r));
        }
        return;
    }
    case 12: {
        // Read as unsigned, so values above 32767 stay positive; the later cast to int is then
        // exact.
        const uint16_t prescaler = fieldAt<uint16_t>(e, 18);
        const int32_t wdt = fieldAt<int32_t>(e, 20), conchaC = fieldAt<int32_t>(e, 24),
                      tragusC = fieldAt<int32_t>(e, 28);
        const uint64_t timestamp = fieldAt<uint64_t>(e, 32);
        QJ_COMMON_LOG(
            QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
            "[AccessoryMonitor] eEL_TEMP_COMP sequenceNumber,%{public}u,isValid,%{public}u,pwrState,"
            "%{public}u,prescalar,%{public}d,wdtPeriod_ms,%{public}d,conchaDegreeC,%{public}d,"
            "tragusDegreeC,%{public}d,timestamp,%{public}llu",
            seq, unsigned(e[16]), unsigned(e[17]), int(prescaler), wdt, conchaC, tragusC,
            (unsigned long long)timestamp);
        auto r = std::make_unique<JXMsl::AccessoryProxTempComp>();
        r->timestamp = double(timestamp), r->has.timestamp = 1;
        r->valid = e[16] != 0, r->has.valid = 1;
        r->pwrState = e[17], r->has.pwrState = 1;
        r->prescalar = prescaler, r->has.prescalar = 1;
        // The text line prints the signed value, but the record's field is unsigned. A negative
        // period would differ between them: -1 in the line, 4294967295 in the record.
        r->wdtPeriod = uint32_t(wdt), r->has.wdtPeriod = 1;
        r->conchaTemp = conchaC, r->has.conchaTemp = 1;
        r->tragusTemp = tragusC, r->has.tragusTemp = 1;
        file(std::move(r));
        return;
    }
    case 13: {
        std::string history = "conchaSlow";
        // This type has no state byte, so its histories start at 16 and not at 17 as in the other
        // types. Concha fills 16 to 45, tragus 46 to 75, and the sample id follows.
        appendValues<int16_t>(history, e, 16, kHistory);
        history += ",tragusSlow";
        appendValues<int16_t>(history, e, 46, kHistory);
        const int32_t lastSampleId = fieldAt<int32_t>(e, 76);
        QJ_COMMON_LOG(QJMotionLoggerAccessoryLog(), kPVLogTypeDefault, 2,
                      "[AccessoryMonitor] eEL_IED_ADDITIONAL_STATE sequenceNumber,%{public}u,%{public}s,"
                      "lastSampleId,%{public}d",
                      seq, history.c_str(), lastSampleId);
        auto r = std::make_unique<JXMsl::InEarAdditionalState>();
        addPairs<int16_t>(e, 16, 46, kHistory, [&] { return r->addSlowOptical(); });
        // The same signed to unsigned change as for the period above: only ids from 0 up read the
        // same in the text and the record.
        r->lastSampleId = uint32_t(lastSampleId), r->has.lastSampleId = 1;
        file(std::move(r));
        return;
    }
    // Not reached while the cases cover 0 to 13, since larger types returned earlier. Raising the
    // type count without adding a case would end here, with no line and no record.
    default:
        return;
    }
}

// The accessory sensors. Samples are read fieldAt their fixed offsets; configuration texts come from the
// accessory and carry no promise of a terminator, so each is read within its own field of the record.
void QJMotionLogger::onAccessoryAccelerometerData(const QJAccessoryAccelerometer::Sample* samples,
                                                  size_t count) {
    // Writes one log item per sample, in batch order; an empty batch writes nothing.
    for (size_t i = 0; i < count; ++i) {
        const QJAccessoryAccelerometer::Sample& sample = samples[i];
        // Each item gets the time at which it is logged, read anew for each sample. The
        // accessory's own timestamp is kept apart inside the item. The callback holds the sample
        // by reference, so it must run while the batch is still alive.
        JXMsl::Logger::logNewItem(PVAbsoluteTimeGetCurrent(), [&](JXMsl::Item& item) {
            JXMsl::AccessoryAccel* accessory = item.mutableAccessoryAccel();
            accessory->sequenceNumber = sample.sequenceNumber(), accessory->has.sequenceNumber = 1;
            // The sequence number belongs to the accessory wrapper, and the time and axes to the
            // acceleration message nested in it.
            JXMsl::Accel* accel = accessory->mutableAccel();
            accel->timestamp = double(sample.timestamp()), accel->has.timestamp = 1;
            accel->x = sample.x(), accel->has.x = 1;
            accel->y = sample.y(), accel->has.y = 1;
            accel->z = sample.z(), accel->has.z = 1;
        });
    }
}

void QJMotionLogger::onAccessoryProximityData(const QJAccessoryProximity::Sample* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const QJAccessoryProximity::Sample& sample = samples[i];
        JXMsl::Logger::logNewItem(PVAbsoluteTimeGetCurrent(), [&](JXMsl::Item& item) {
            // A flat message, unlike the accelerometer's: the sample's time and sequence number
            // sit next to its readings. Base, peak and temperature become floats, while the sensor
            // and status codes pass through as they are.
            JXMsl::AccessoryProx* prox = item.mutableAccessoryProx();
            prox->timestamp = double(sample.timestamp()), prox->has.timestamp = 1;
            prox->base = float(sample.base()), prox->has.base = 1;
            prox->peak = float(sample.peak()), prox->has.peak = 1;
            prox->temp = float(sample.temp()), prox->has.temp = 1;
            prox->sensor = sample.sensor(), prox->has.sensor = 1;
            prox->status = sample.status(), prox->has.status = 1;
            prox->sequenceNumber = sample.sequenceNumber(), prox->has.sequenceNumber = 1;
        });
    }
}

namespace {
// Shared by both sensors: a template, because the two Config types are distinct but offer the same
// three accessors. Each text is copied into a string that the message owns, so nothing points back
// into the configuration record.
template <class Config> void fillAccessoryConfig(JXMsl::AccessoryConfig* out, const Config& config) {
    out->side = config.side(), out->has.side = 1;
    out->deviceConfiguration = std::make_unique<std::string>(config.deviceConfiguration());
    out->serialNumber = std::make_unique<std::string>(config.serialNumber());
}
} // namespace

void QJMotionLogger::onAccessoryAccelerometerConfig(const QJAccessoryAccelerometer::Config* config, void*) {
    // The record must not be null, as it is read without a check. The context goes unused because
    // the item is built from the record alone.
    JXMsl::Logger::logNewItem(PVAbsoluteTimeGetCurrent(), [&](JXMsl::Item& item) {
        JXMsl::AccessoryAccelConfig* m = item.mutableAccessoryAccelConfig();
        // Only this text is specific to the accelerometer; the side, device configuration and
        // serial number go through the shared helper.
        m->arscString = std::make_unique<std::string>(config->arsc());
        fillAccessoryConfig(m->mutableConfig(), *config);
    });
}

void QJMotionLogger::onAccessoryProximityConfig(const QJAccessoryProximity::Config* config, void*) {
    JXMsl::Logger::logNewItem(PVAbsoluteTimeGetCurrent(), [&](JXMsl::Item& item) {
        JXMsl::AccessoryProximityConfig* m = item.mutableAccessoryProximityConfig();
        // The proximity record carries two texts of its own where the accelerometer's has one. As
        // there, they are copied, and the record must not be null.
        m->osclString = std::make_unique<std::string>(config->oscl());
        m->pdtcString = std::make_unique<std::string>(config->pdtc());
        fillAccessoryConfig(m->mutableConfig(), *config);
    });
}
