// QJZephyrController: the engine's GNSS measurement reports. One report spans up to 255 indications (one
// per constellation), numbered 1 to n; they are assembled in place into fMeasurementData with a receiver
// clock that stays continuous across reports, and the finished record is moved to the measurement
// callback. Anything inconsistent discards the report being assembled. Runs on the controller's queue.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrControllerTlvs.h"
#include "Daemon/Positioning/GPS/satd/GnssMeasurementValidity.h"
#include "Platform/Baseband/QMIMessage.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

namespace {

// Nanoseconds per metre of light travel: metres to nanoseconds, metres per second to parts per billion.
constexpr double kNsPerMetre = 3.3356409519815204;
// Used in uint8_t fields for both the announced count and the last sequence number, so it has to
// be a value the sequence field never stores; see the sequencing step in the handler.
constexpr uint8_t kNone = 255;
// A report of 255 indications of 255 measurements each would hold 65025; a real one holds a few dozen.
constexpr size_t kMaxMeasurements = 512;
// Wire size of one satellite entry, the sum of what decode for SvEntry reads and skips: 8 bytes up
// to the first skip, 56 up to the second, 16 skipped and 9 after would not add up if a field
// changed, so both must change together.
constexpr size_t kEntrySize = 73;

// Little-endian reads over one TLV value that never pass its end.
class Cursor {
public:
    // Borrows the bytes without copying them, so the TLV value must outlive the cursor.
    Cursor(const uint8_t* data, size_t length) : fData(data), fLength(length) {}
    template <class T> bool read(T& out) {
        // fPosition never exceeds fLength, so the subtraction cannot wrap. Comparing what is left,
        // rather than adding to the position, also keeps a large size from overflowing the test.
        if (fLength - fPosition < sizeof(T))
            return false;
        // Going through a byte array lets a field start at any offset: the wire records are
        // packed, and a direct load of a wider type could be misaligned.
        uint8_t bytes[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i)
            bytes[i] = fData[fPosition + i];
        std::memcpy(&out, bytes, sizeof(T)); // the wire and every target we build for are little-endian
        fPosition += sizeof(T);
        return true;
    }
    // Steps over bytes the record does not use, with the same bounds check as read. On failure the
    // position stays where it was.
    bool skip(size_t n) {
        if (fLength - fPosition < n)
            return false;
        fPosition += n;
        return true;
    }
    size_t remaining() const { return fLength - fPosition; }

private:
    const uint8_t* fData;
    size_t fLength;
    size_t fPosition = 0;
};

// Three outcomes rather than a bool, because callers treat a missing TLV and an unreadable one
// differently: a missing frequency estimate is accepted, for example, while a malformed one
// discards the report.
enum class Read { kAbsent, kDecoded, kMalformed };

// Absent: kAbsent. Decoded by decode (which must consume the value exactly, unless the record takes
// trailing bytes): kDecoded. Otherwise the
// TLV parsing-error hook hears of it (the one every indication reader uses, so the TLV is logged even
// where no hook was installed in the message library) and the TLV counts as present but unreadable,
// whatever the hook answers, so a malformed clock or list always discards the report rather than passing
// for absent.
template <class T, class Decode>
Read readRecord(const qmi::MessageBase& message, uint8_t type, T& out, Decode&& decode,
                bool trailingBytes = false) {
    auto found = message.findTlvValue(type);
    if (!found)
        return Read::kAbsent;
    Cursor cursor(found->data, found->length);
    // Decoding goes into a local value, so a record that fails halfway leaves the caller's object
    // untouched.
    T value{};
    if (decode(cursor, value) && (trailingBytes || cursor.remaining() == 0)) {
        out = std::move(value);
        return Read::kDecoded;
    }
    QJZephyrTlv::reportTlvParsingError(message.getMessageId(), type, found->data, found->length);
    return Read::kMalformed;
}

// Reads a TLV whose value is exactly one byte; a longer value counts as malformed.
Read readByte(const qmi::MessageBase& message, uint8_t type, uint8_t& out) {
    return readRecord(message, type, out, [](Cursor& c, uint8_t& v) { return c.read(v); });
}

// TLV 0x10, 14 bytes: 4 + 1 + 8 and one skipped. The fine clock is compared only within one epoch;
// the system clock bridges a change of epoch when its valid byte is nonzero.
struct ExtendedTime {
    uint32_t fineClockMs = 0;
    uint8_t sysClockValid = 0;
    uint64_t sysClockMs = 0;
};
bool decode(Cursor& c, ExtendedTime& v) {
    return c.read(v.fineClockMs) && c.read(v.sysClockValid) && c.read(v.sysClockMs) && c.skip(1);
}

// TLV 0x13, 12 bytes, of which the last four are skipped.
struct ClockFrequency {
    float drift = 0, driftUncertainty = 0; // m/s
};
bool decode(Cursor& c, ClockFrequency& v) {
    return c.read(v.drift) && c.read(v.driftUncertainty) && c.skip(4);
}

// TLV 0x11, 14 bytes. It is decoded for each system but GLONASS, so a malformed one discards the
// report, yet only the GPS values are used.
struct SystemTime {
    uint16_t week = 0;
    uint32_t msOfWeek = 0;
    float biasMs = 0, biasUncertaintyMs = 0;
};
bool decode(Cursor& c, SystemTime& v) {
    return c.read(v.week) && c.read(v.msOfWeek) && c.read(v.biasMs) && c.read(v.biasUncertaintyMs);
}

// TLV 0x12. An empty struct still lets readRecord check that the value is exactly 15 bytes long.
struct GlonassTime {}; // read for its length only
bool decode(Cursor& c, GlonassTime&) {
    return c.skip(15);
}

// TLV 0x16, two doubles in metres, converted to nanoseconds where the band correction is built.
struct GlonassGroupDelay {
    double delayM = 0, uncertaintyM = 0;
};
bool decode(Cursor& c, GlonassGroupDelay& v) {
    return c.read(v.delayM) && c.read(v.uncertaintyM);
}

// One satellite as sent, in wire units: tenths of dB-Hz, milliseconds, metres and metres per
// second. convertEntry turns it into the record's units.
struct SvEntry {
    uint16_t sv = 0;
    uint16_t cn0Tenths = 0;
    int16_t ageMs = 0;
    uint8_t coherentMs = 0;
    uint16_t noncoherentCount = 0;
    uint32_t svTimeMs = 0;
    float svTimeSubMs = 0, svTimeUncMs = 0;
    float rangeRate = 0, rangeRateUnc = 0;
    uint32_t flags = 0;
    uint8_t multipathFlag = 0;
    float multipathValue = 0;
    float carrierPhase = 0, carrierPhaseUnc = 0;
    uint8_t cycleSlip = 0;
};
// The chain follows the wire order and stops at the first short read, so fields cannot be
// reordered here without changing the layout that is read.
bool decode(Cursor& c, SvEntry& v) {
    uint64_t flags = 0;
    bool ok = c.read(v.sv) && c.skip(6) && c.read(v.cn0Tenths) && c.read(v.ageMs) && c.read(v.coherentMs) &&
              c.read(v.noncoherentCount) && c.read(v.svTimeMs) && c.read(v.svTimeSubMs) &&
              c.read(v.svTimeUncMs) && c.read(v.rangeRate) && c.read(v.rangeRateUnc) && c.read(flags) &&
              c.read(v.multipathFlag) && c.read(v.multipathValue) && c.skip(16) && c.read(v.carrierPhase) &&
              c.read(v.carrierPhaseUnc) && c.read(v.cycleSlip);
    v.flags = uint32_t(flags); // only the low word carries flags we know
    return ok;
}
bool decode(Cursor& c, std::vector<SvEntry>& v) {
    uint8_t count = 0;
    // The length must match the count exactly, which also bounds the resize below by the bytes
    // really present. Three entries need 3 * 73 = 219 bytes after the count; a count of zero with
    // nothing after it gives an empty list.
    if (!c.read(count) || c.remaining() != size_t(count) * kEntrySize)
        return false;
    v.resize(count);
    for (SvEntry& entry : v)
        if (!decode(c, entry))
            return false;
    return true;
}
// The GLONASS frequency numbers: a count and that many numbers, read in sequence, so bytes after them
// (a newer engine's additions) are left unread, as on the event report's sequential records.
bool decode(Cursor& c, std::vector<int8_t>& v) {
    uint8_t count = 0;
    if (!c.read(count) || c.remaining() < count)
        return false;
    v.resize(count);
    // The results of these reads can be ignored because the check above has already shown that
    // count bytes remain.
    for (int8_t& number : v)
        c.read(number);
    return true;
}
bool decode(Cursor& c, uint32_t& v) {
    return c.read(v);
}

// Whether a record may be followed by bytes it does not read: only the sequential frequency list.
template <class T> constexpr bool kTakesTrailingBytes = std::is_same_v<T, std::vector<int8_t>>;

// Picks the decode overload from the type of out, so adding a record takes a struct and its decode
// function, with no new reading code.
template <class T> Read readTyped(const qmi::MessageBase& message, uint8_t type, T& out) {
    const auto decodeOne = [](Cursor& c, T& v) { return decode(c, v); };
    return readRecord(message, type, out, decodeOne, kTakesTrailingBytes<T>);
}

// The inclusive range of satellite numbers the engine uses for a system, with the constellation
// and band values written to the record.
struct SystemInfo {
    uint16_t first, last;
    uint32_t constellation;
    uint8_t band;
};
// By system code 1 GPS, 2 Galileo, 3 SBAS, 4 BeiDou, 5 GLONASS, 6 QZSS.
constexpr SystemInfo kSystems[7] = {
    {0, 0, 0, 0},     {1, 32, 1, 1},  {301, 336, 8, 7},  {33, 64, 32, 9},
    {201, 237, 4, 5}, {65, 96, 2, 4}, {193, 197, 16, 1},
};
// These codes index kSystems directly, and slot 0 there is only a filler, so a code has to be
// checked against kGps to kQzss before the lookup.
enum : uint8_t { kGps = 1, kGalileo = 2, kSbas = 3, kBeidou = 4, kGlonass = 5, kQzss = 6 };

// n must lie between 0 and 31, since a larger shift of a 32-bit value is undefined.
bool bit(uint32_t flags, int n) {
    return (flags >> n) & 1u;
}

// Bits 11-15, 25 and 26: any of them makes the measurement unclean.
constexpr uint32_t kUncleanMask = 0x0000F800u | (1u << 25) | (1u << 26);

// The texts carry their own newline, as the legacy log wants them; the unified line takes them as they are.
#define GNSSMEAS_LOG(type, legacyLevel, format, ...)                                                         \
    do {                                                                                                     \
        PVLOG_WITH_TYPE(QJQmiGnssLog(), (type), format __VA_OPT__(, ) __VA_ARGS__);                          \
        if (QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, (legacyLevel)))                                \
            QJCommonLogWrite("Generic", 1, 1, (legacyLevel), __PRETTY_FUNCTION__,                            \
                             format __VA_OPT__(, ) __VA_ARGS__);                                             \
    } while (0)
// The arguments are expanded into both the unified and the legacy log call, so they must have no
// side effects.
#define GNSSMEAS_ERROR(format, ...) GNSSMEAS_LOG(kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define GNSSMEAS_DEBUG(format, ...) GNSSMEAS_LOG(kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
// Logs why, drops the report being assembled and leaves the handler.
#define GNSSMEAS_DISCARD(format, ...)                                                                        \
    do {                                                                                                     \
        GNSSMEAS_ERROR(format __VA_OPT__(, ) __VA_ARGS__);                                                   \
        resetMeasurementAssembly();                                                                          \
        return;                                                                                              \
    } while (0)

// A record in which nothing is known yet: NaN, -1 or the lowest integer marks a field as unset.
// The sub-nanosecond offset can use -1 because a real one stays within half a nanosecond of zero.
gnss::MeasurementData emptyMeasurementData() {
    gnss::MeasurementData data;
    data.clockNs = gnss::kUnsetTimeNs;
    data.clockFrequencyNoise = data.clockPhaseNoise = gnss::kNaN;
    data.clockFrequencyVariance = data.clockPhaseVariance = gnss::kNaN;
    data.frequencyCorrectionPpb = data.cumulativePhaseCorrectionNs = gnss::kNaN;
    data.receiverToGpsOffsetNs = std::numeric_limits<int64_t>::min();
    data.receiverToGpsSubNsOffset = -1;
    data.receiverToGpsOffsetUncNs = -1;
    data.receiverToGpsDriftPpb = gnss::kNaN;
    data.receiverToGpsDriftUncPpb = -1;
    return data;
}

// One fresh entry of a satellite-measurement list in the record's units; the satellite number is in
// the system's range.
gnss::Measurement convertEntry(uint8_t system, const SvEntry& e, int8_t glonassFrequency,
                               uint64_t receiverClockNs) {
    // The caller has checked both the system code and the satellite range; the lookup and the
    // narrowing subtractions below depend on that.
    const SystemInfo& info = kSystems[system];
    const uint32_t f = e.flags;
    const bool clean = (f & kUncleanMask) == 0;
    // Requires both bits; one alone does not count as synchronised.
    const bool bitSync = bit(f, 1) && bit(f, 3);
    gnss::Measurement m;
    m.id.system = info.constellation;
    switch (system) {
    case kSbas:
        // Maps 33 to 119 and 64 to 150.
        m.id.number = uint8_t(e.sv - 33 + 119);
        break;
    case kQzss:
        // QZSS numbers are kept as sent, 193 to 197, and still fit in eight bits.
        m.id.number = uint8_t(e.sv);
        break;
    case kGlonass:
        // Maps 65 to 1 and 96 to 32. The frequency number comes from a separate TLV, matched to
        // the entry by position.
        m.id.number = uint8_t(e.sv - 64);
        m.id.glonassSlotSource = 1;
        m.id.glonassFrequencyNumber = glonassFrequency;
        break;
    default:
        // Numbers from one within the system: Galileo 301 becomes 1 and BeiDou 237 becomes 37.
        m.id.number = uint8_t(e.sv - info.first + 1);
        break;
    }
    m.band = info.band;
    // The meaning of each slot depends on the constellation, so the same index holds different
    // things in the cases below.
    bool* sync = m.syncFlags;
    switch (system) {
    case kGalileo: // E1BC code lock, E1C code lock, E1B page, time of week
        sync[0] = bitSync;
        sync[1] = clean && bit(f, 30);
        sync[2] = bit(f, 31);
        sync[3] = bit(f, 2);
        break;
    case kSbas: // code lock, symbol, message
        sync[0] = clean && bit(f, 0);
        sync[1] = bitSync;
        sync[2] = false;
        break;
    case kGlonass: // code lock, symbol, navigation bit, string, time of day
        sync[0] = clean && bit(f, 0);
        sync[1] = bit(f, 16);
        sync[2] = bitSync;
        sync[3] = false;
        sync[4] = bit(f, 17);
        break;
    default: // GPS, QZSS and BeiDou: code lock, navigation bit, subframe, time of week
        sync[0] = clean && bit(f, 0);
        sync[1] = bitSync;
        sync[2] = false;
        sync[3] = bit(f, 2);
        break;
    }

    // The age is signed on the wire and kept as 32 unsigned bits, as is the half window.
    const uint32_t ageNs = uint32_t(int64_t(e.ageMs) * 1000000);
    if (receiverClockNs < ageNs)
        GNSSMEAS_ERROR("measurement applicability time would be negative: %lli, %lli\n",
                       (long long)receiverClockNs, (long long)ageNs);
    const uint64_t applicability = receiverClockNs - ageNs;
    // Half of the total integration time, to place the window evenly around the applicability
    // time. With 10 intervals of 20 ms this is 100 ms; for a clock of 5 s and an age of 20 ms the
    // measurement applies at 4.98 s and runs from 4.88 s to 5.08 s.
    const uint32_t halfWindow = uint32_t(e.noncoherentCount) * uint32_t(e.coherentMs) * 1000000u / 2u;
    const uint64_t start = applicability - halfWindow;
    const uint64_t end = applicability + halfWindow;
    m.applicabilityTimeNs = applicability;
    m.startTimeNs = start;
    m.endTimeNs = end;

    m.cn0DbHz = float(e.cn0Tenths) / 10.0f;
    // The conditional covers the whole expression: bit 24 is enough alone, while the separate flag
    // counts only with a value above 20.
    m.multipath = bit(f, 24) || ((e.multipathFlag & 1) && e.multipathValue > 20.0f) ? 1 : 0;
    // With bit 9 set the satellite time and its uncertainty keep their defaults, but the
    // measurement is still produced.
    if (!bit(f, 9)) {
        // The record keeps satellite time in nanoseconds, as its uncertainty.
        m.svTimeNs = double(e.svTimeMs) * 1e6 + double(e.svTimeSubMs) * 1e6;
        m.svTimeUncNs = QJZephyrController::narrow(double(e.svTimeUncMs) * 1e6);
    }

    auto extension = std::make_shared<gnss::MeasurementExtension>();
    extension->svTimeDetectionMethod = clean ? 1 : 0;
    // The frequency is used only when bit 4 is set and bit 10 is clear.
    if (bit(f, 4) && !bit(f, 10)) {
        extension->frequencyDetectionMethod = 1;
        // The sign flips because a growing range lowers the received frequency: 100 m/s becomes
        // about -333.6 ppb. The uncertainty below keeps its sign.
        m.frequencyOffsetPpb = -double(e.rangeRate) * kNsPerMetre;
        m.frequencyOffsetUncPpb = double(e.rangeRateUnc) * kNsPerMetre;
    }
    // Phase fields are filled only with bit 5 set, and they share the window of the measurement
    // itself.
    if (bit(f, 5)) {
        m.phaseStartTimeNs = start;
        m.phaseEndTimeNs = end;
        m.accumulatedPhaseNs = double(e.carrierPhase) * kNsPerMetre;
        m.accumulatedPhaseUncNs = double(e.carrierPhaseUnc) * kNsPerMetre;
        m.cycleSlipsDetected = e.cycleSlip != 0;
    }
    extension->noncoherentIntervalCount = e.noncoherentCount;
    extension->coherentIntegrationMs = e.coherentMs;
    extension->jammerCn0DbHz = 0;
    extension->snrAtCorrelatorOutput = 0;
    extension->svTimeUsage.innovation = 0;
    extension->frequencyOffsetUsage.innovation = 0;
    extension->carrierPhaseUsage.innovation = 0;
    m.extension = std::move(extension);
    return m;
}

// Prints one number per check, 1 where it failed. The checks are repeated here rather than
// returned by the validator, so one added there shows up in this line only if it is added here
// too.
void logMalformed(size_t index, const gnss::Measurement& m) {
    const gnss::MeasurementExtension* e = m.extension.get();
    const bool badExtension = e && !gnss::isValidSvPositionAtTime(*e);
    GNSSMEAS_ERROR("%ith #gnssmeas measurement is malformed: %i %i %i %i %i %i %i %i\n", int(index),
                   int(!gnss::isValidSvId(m.id)), int(m.band < 1 || m.band > 9),
                   int(m.startTimeNs == gnss::kUnsetTimeNs), int(m.endTimeNs == gnss::kUnsetTimeNs),
                   int(m.applicabilityTimeNs == gnss::kUnsetTimeNs), int(m.endTimeNs < m.startTimeNs),
                   int(!(m.cn0DbHz >= 0)), int(badExtension));
    // badExtension is true only for a non-null extension, so the dereferences below need no test
    // of their own.
    if (badExtension)
        GNSSMEAS_ERROR("#gnssmeas Extended info is malformed: %i %i %i %i\n",
                       int(!std::isfinite(e->snrAtCorrelatorOutput)),
                       int(!gnss::isValidVector3(e->svTimeUsage)),
                       int(!gnss::isValidVector3(e->frequencyOffsetUsage)),
                       int(!gnss::isValidVector3(e->carrierPhaseUsage)));
}

} // namespace

// Forgets the clock history as well as the partial record, so the next report cannot continue from
// the old clock. With epoch 0 it then counts from zero, a fine clock of 5000 ms giving 5000000000
// ns; with another epoch the receiver clock starts at 0.
void QJZephyrController::resetMeasurementAssembly() {
    fMeasurementData = emptyMeasurementData();
    fClockEpoch = 0;
    fReceiverClockNs = 0;
    fLastFineClockMs = 0;
    fLastSysClockMs = 0;
    fLastSysClockValid = false;
    fMeasurementMessageCount = kNone;
    fMeasurementLastSeqNum = kNone;
}

// Handles one indication in stages: required TLVs, sequence, clock, time and corrections of the
// system, then the satellite list. State is kept in members between calls, and the callback runs
// only when the last indication has passed each stage.
void QJZephyrController::handlePdsGnssMeasurementReport(const qmi::MessageBase& message) {
    // Taken before any decoding so that parsing does not delay the stamps. Only those of the first
    // indication are stored in the report.
    const double receivedAbsolute = PVAbsoluteTimeGetCurrent();
    const double receivedMach = QJCommonGetMachAbsoluteTimeSeconds();
    const double receivedContinuous = QJCommonGetMachContinuousTimeSeconds();
    GNSSMEAS_DEBUG("Processing #gnssmeas report\n");
    if (!fMeasurementEventCallback) {
        GNSSMEAS_DEBUG("#Warning, #gnssmeas callback is null\n");
        return;
    }

    uint8_t seqNum = 0, maxMessageNum = 0, system = 0;
    const Read required[] = {readByte(message, 0x01, seqNum), readByte(message, 0x02, maxMessageNum),
                             readByte(message, 0x03, system)};
    for (Read r : required)
        if (r == Read::kAbsent) {
            // Returns without touching the assembly state, unlike the malformed case below.
            // Absence is tested over all three first, so it takes precedence over a malformed
            // neighbour.
            GNSSMEAS_ERROR("#gnssmeas do not contain all required TLVs\n");
            return;
        }
    for (Read r : required)
        if (r != Read::kDecoded)
            GNSSMEAS_DISCARD("#gnssmeas required TLV parsing failed\n");
    if (system < kGps || system > kQzss)
        GNSSMEAS_DISCARD("unexpected #gnssmeas system %i\n", int(system));
    GNSSMEAS_DEBUG("#gnssmeas seqNum=%i maxMessageNum=%i system=%i\n", int(seqNum), int(maxMessageNum),
                   int(system));

    // Sequencing. A report is in progress while the last accepted sequence number is set: the count
    // alone cannot say it, since a report may announce 255 indications, the value that means none.
    const bool inProgress = fMeasurementLastSeqNum != kNone;
    if (seqNum == 1) {
        if (inProgress || fMeasurementMessageCount != kNone) {
            GNSSMEAS_ERROR("Unexpected first meas block, restarting #gnssmeas processing\n");
            resetMeasurementAssembly();
        }
        if (maxMessageNum == 0)
            GNSSMEAS_DISCARD("#gnssmeas maxMessageNum expectedly zero\n");
        fMeasurementMessageCount = maxMessageNum;
        fMeasurementData = emptyMeasurementData();
    } else {
        if (!inProgress)
            GNSSMEAS_DISCARD(
                "Expected first #gnssmeas block (numMessages=%i,LastSeqNum=%i), but received %i\n",
                int(fMeasurementMessageCount), int(fMeasurementLastSeqNum), int(seqNum));
        // The first test stops numbers past the announced count, the second gaps, repeats and
        // reordering. After 2 of 4, only 3 is accepted.
        if (seqNum > fMeasurementMessageCount || seqNum != fMeasurementLastSeqNum + 1)
            GNSSMEAS_DISCARD(
                "Unexpected #gnssmeas sequence number %i given maxMessage %i and lastSeqNum %i\n",
                int(seqNum), int(fMeasurementMessageCount), int(fMeasurementLastSeqNum));
        if (maxMessageNum != fMeasurementMessageCount)
            GNSSMEAS_DISCARD(
                "Unexpected #gnssmeas max message number %i given maxMessage %i from first message\n",
                int(maxMessageNum), int(fMeasurementMessageCount));
    }
    // Progress is cleared before the rest is decoded, so the next indication must be number 1. A
    // report with a count of 1 is both first and last and passes through here at once.
    const bool isLast = seqNum == fMeasurementMessageCount;
    if (isLast) {
        fMeasurementMessageCount = kNone;
        fMeasurementLastSeqNum = kNone;
    } else {
        fMeasurementLastSeqNum = seqNum;
    }

    // The receiver clock.
    ExtendedTime time;
    uint32_t epoch = 0;
    const Read timeRead = readTyped(message, 0x10, time);
    const Read epochRead = readTyped(message, 0x15, epoch);
    // Both TLVs are needed in each indication, not just the first, because the later ones are
    // compared with the first.
    if (timeRead == Read::kAbsent || epochRead == Read::kAbsent)
        GNSSMEAS_DISCARD("#gnssmeas do not contain hardware clock\n");
    if (timeRead != Read::kDecoded || epochRead != Read::kDecoded)
        GNSSMEAS_DISCARD("#gnssmeas hardware clock parsing failed\n");
    const bool sysClockValid = time.sysClockValid != 0;
    gnss::MeasurementData& data = fMeasurementData;
    // Only the first indication advances the clock; the others describe the same instant, and
    // advancing again would count the interval more than once.
    if (seqNum == 1) {
        if (epoch == fClockEpoch) {
            // When the clock goes backwards the receiver clock holds its value and the noise
            // fields stay NaN, but the new reading is still stored below as the base for the next
            // report.
            if (time.fineClockMs < fLastFineClockMs) {
                GNSSMEAS_ERROR("#gnssmeas fine clock value went unexpectedly backwards %i -> %i\n",
                               int(fLastFineClockMs), int(time.fineClockMs));
            } else {
                // Widened to 64 bits before multiplying, since 32 bits of nanoseconds hold only
                // about 4.29 s. Going from 1000 to 2000 ms adds 1000000000 ns.
                fReceiverClockNs += uint64_t(time.fineClockMs - fLastFineClockMs) * 1000000ull;
                data.clockFrequencyNoise = 3.0;
                data.clockPhaseNoise = 3.0;
                data.clockFrequencyVariance = 0;
                data.clockPhaseVariance = 0;
            }
        } else if (sysClockValid && fLastSysClockValid) {
            // The epoch changed, so fine clock readings cannot be subtracted. The system clock
            // measures the gap if it was valid in both reports, with larger variances than the
            // fine clock gets.
            if (time.sysClockMs < fLastSysClockMs) {
                GNSSMEAS_ERROR("#gnssmeas sys clock value went unexpectedly backwards %i -> %i\n",
                               int(fLastSysClockMs), int(time.sysClockMs));
            } else {
                fReceiverClockNs += (time.sysClockMs - fLastSysClockMs) * 1000000ull;
                data.clockFrequencyNoise = 3.0;
                data.clockPhaseNoise = 3.0;
                data.clockFrequencyVariance = 10.0;
                data.clockPhaseVariance = 100000.0;
            }
        } else {
            // Nothing links the new epoch to the old one, so the receiver clock restarts at zero
            // and its noise and variance stay NaN.
            fReceiverClockNs = 0;
        }
        data.clockNs = fReceiverClockNs;
        data.frequencyCorrectionPpb = 0;
        data.cumulativePhaseCorrectionNs = 0;
        // Kept across reports as the base for the next difference; delivering a report does not
        // clear these fields.
        fClockEpoch = epoch;
        fLastFineClockMs = time.fineClockMs;
        fLastSysClockValid = sysClockValid;
        fLastSysClockMs = time.sysClockMs;
        data.receivedAbsoluteTime = receivedAbsolute;
        data.receivedMachTime = receivedMach;
        data.receivedMachContinuousTime = receivedContinuous;
    } else if (time.fineClockMs != fLastFineClockMs || sysClockValid != fLastSysClockValid ||
               time.sysClockMs != fLastSysClockMs) {
        GNSSMEAS_DISCARD("#gnssmeas expected clock to be same between contellations\n");
    }

    ClockFrequency frequency;
    switch (readTyped(message, 0x13, frequency)) {
    case Read::kMalformed:
        // The macro returns, so control never falls into the next case.
        GNSSMEAS_DISCARD("#gnssmeas frequency estimate parsing failed\n");
    case Read::kDecoded:
        if (system == kGps) {
            // Metres per second times nanoseconds per metre gives nanoseconds per second, which is
            // ppb: 2 m/s becomes about 6.67. Other systems may carry this TLV, but their values
            // are not stored.
            data.receiverToGpsDriftPpb = double(frequency.drift) * kNsPerMetre;
            data.receiverToGpsDriftUncPpb = narrow(double(frequency.driftUncertainty) * kNsPerMetre);
        }
        break;
    case Read::kAbsent:
        break;
    }

    if (system == kGlonass) {
        GlonassGroupDelay delay;
        switch (readTyped(message, 0x16, delay)) {
        case Read::kAbsent:
            GNSSMEAS_DISCARD("#gnssmeas do not contain all expected TLVs for GLONASS\n");
        case Read::kMalformed:
            GNSSMEAS_DISCARD("#gnssmeas glonass param parsing failed\n");
        case Read::kDecoded:
            break;
        }
        data.bandCorrections.push_back(
            {4, delay.delayM * kNsPerMetre, narrow(delay.uncertaintyM * kNsPerMetre)});
        GlonassTime glonassTime;
        if (readTyped(message, 0x12, glonassTime) == Read::kMalformed)
            GNSSMEAS_DISCARD("#gnssmeas glonass time parsing failed\n");
    } else {
        SystemTime systemTime;
        const Read timeOfSystem = readTyped(message, 0x11, systemTime);
        if (timeOfSystem == Read::kMalformed)
            GNSSMEAS_DISCARD("#gnssmeas gnss time parsing failed\n");
        if (system == kGps && timeOfSystem == Read::kDecoded) {
            const float biasNs = narrow(double(systemTime.biasMs) * 1000000.0);
            // A bias that is not a number is as strange as one beyond a millisecond.
            if (!(std::fabs(biasNs) <= 1000000.0f))
                GNSSMEAS_DISCARD("#gnssmeas strange system clock time bias %f\n", double(biasNs));
            // Splits the bias into whole nanoseconds and a rest. The range check above comes
            // first, so only a finite value of at most a million reaches the rounding.
            const int64_t rounded = std::llround(double(biasNs));
            // The engine's week and milliseconds are outside input: the sum wraps rather than overflows.
            const uint64_t gpsNs =
                (uint64_t(systemTime.week) * 604800000ull + systemTime.msOfWeek) * 1000000ull;
            // GPS time less bias less receiver clock. For week 2000, 1000 ms and a bias of 0.25
            // ms, the GPS time is 1209600001000000000 ns, from which 250000 and the clock are
            // taken.
            data.receiverToGpsOffsetNs = int64_t(gpsNs - uint64_t(rounded) - fReceiverClockNs);
            // Negated because the bias is subtracted above: a bias of 10.25 ns rounds to 10 and
            // leaves -0.25 here.
            data.receiverToGpsSubNsOffset = -(biasNs - float(rounded));
            data.receiverToGpsOffsetUncNs = narrow(double(systemTime.biasUncertaintyMs) * 1000000.0);
        }
    }
    // GPS gets a zero correction for its band, even when the indication carries no time or
    // satellites.
    if (system == kGps)
        data.bandCorrections.push_back({1, 0, 0});

    std::vector<SvEntry> entries;
    const Read listRead = readTyped(message, 0x14, entries);
    if (listRead == Read::kMalformed)
        GNSSMEAS_DISCARD("#gnssmeas measurement list parsing failed\n");
    // A missing list is accepted and adds no measurements; the indication still counts in the
    // sequence.
    if (listRead == Read::kDecoded) {
        std::vector<int8_t> frequencies;
        bool hasFrequencies = false;
        if (system == kGlonass) {
            const Read r = readTyped(message, 0x17, frequencies);
            if (r == Read::kMalformed)
                GNSSMEAS_DISCARD("#gnssmeas glonass param parsing failed\n");
            hasFrequencies = r == Read::kDecoded;
            // Also catches an absent frequency TLV, which leaves the vector empty: that passes
            // only with an empty list. Equal sizes are what make indexing frequencies by entry
            // valid below.
            if (frequencies.size() != entries.size())
                GNSSMEAS_DISCARD(
                    "#gnssmeas glonass frequencies size %zu does not match measurement list size "
                    "%zu. hasGnssMeasGlonassFrequencyNumber=%i\n",
                    frequencies.size(), entries.size(), int(hasFrequencies));
        }
        const SystemInfo& info = kSystems[system];
        for (size_t i = 0; i < entries.size(); ++i) {
            const SvEntry& e = entries[i];
            // Tested before the satellite number, so a stale entry with a number out of range is
            // skipped and does not discard the report.
            if (!bit(e.flags, 27)) {
                GNSSMEAS_DEBUG("%ith #gnssmeas measurement is not fresh\n", int(i));
                continue;
            }
            if (e.sv < info.first || e.sv > info.last)
                GNSSMEAS_DISCARD("unexpected #gnssmeas svid %i for system %i\n", int(e.sv), int(system));
            // For systems other than GLONASS the 127 is passed but never read.
            gnss::Measurement m =
                convertEntry(system, e, system == kGlonass ? frequencies[i] : 127, fReceiverClockNs);
            // One malformed measurement is dropped alone and the rest of the report goes on, in
            // contrast to a bad satellite number.
            if (!gnss::isValidSvMeasurement(m)) {
                logMalformed(i, m);
                continue;
            }
            // Counts measurements from all indications so far, since they gather in one record;
            // going past the limit discards the whole report.
            if (data.measurements.size() >= kMaxMeasurements)
                GNSSMEAS_DISCARD("#gnssmeas report holds more than %zu measurements\n", kMaxMeasurements);
            data.measurements.push_back(std::move(m));
        }
    }

    if (isLast) {
        GNSSMEAS_DEBUG("zephyr device produced #gnssmeas\n");
        gnss::MeasurementData finished = std::move(fMeasurementData);
        // A moved-from record has no dependable contents, so the member is rebuilt before the
        // callback runs. The callback receives its own record, and the clock fields stay for the
        // next report.
        fMeasurementData = emptyMeasurementData();
        fMeasurementEventCallback(std::move(finished));
    }
}
