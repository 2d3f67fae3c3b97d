/*
 * Builds the TLV lists of simulated positioning indications and turns script entries into them.
 * The builders write values at fixed offsets or field by field, so the C++ type of each field
 * decides how many bytes it takes. An optional field that is absent leaves out its TLV or, in a
 * position, its validity bit. readScripted picks the one kind an entry names, reads its keys
 * through Fields, which remembers the first failure, and passes the result to the matching
 * builder. A failed read can still reach a builder, so the outcome is handed out only after the
 * final check of Fields.
 */
#include "Platform/Baseband/PVModemPds.h"

#include "Platform/Baseband/PVSimScript.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Core/PVNumber.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace pvsim::pds {

namespace {

// Appends the value's own bytes in host order, with no padding between successive calls. The width
// is sizeof(T), so changing a field's type moves everything after it. memcpy is used because the
// destination may be unaligned.
template <class T> void put(std::vector<uint8_t>& bytes, T value) {
    const size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// Overwrites bytes in place without growing the vector: the caller must have sized it to at least
// offset + sizeof(T).
template <class T> void putAt(std::vector<uint8_t>& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

TlvRef tlv(uint8_t type, const std::vector<uint8_t>& bytes) { return Tlv::create(type, bytes.data(), bytes.size()); }

// Callers name T explicitly where the argument could be an int, since a deduced int would make a
// one-byte value several bytes long.
template <class T> TlvRef tlvOf(uint8_t type, T value) {
    std::vector<uint8_t> bytes;
    put(bytes, value);
    return tlv(type, bytes);
}

} // namespace

// Derives the validity bits from which optionals hold a value, so a latitude of 0 is still marked
// as present. A position with just latitude and longitude gives 0x10 | 0x20 = 0x30. The bits of
// extraMask are added and cannot clear a derived one.
uint32_t validMask(const Position& p) {
    uint32_t mask = p.extraMask;
    // Leap seconds, UTC, horizontal speed uncertainty and mode are written by positionValue but
    // have no row here, so only extraMask can mark them valid.
    const std::pair<bool, int> bits[] = {
        {bool(p.latitude), 4},           {bool(p.longitude), 5},
        {bool(p.altitudeWgs84), 6},      {bool(p.altitudeMsl), 7},   {bool(p.horizontalSpeed), 8},
        {bool(p.heading), 10},           {bool(p.horizontalUncertainty), 11}, {bool(p.semiMajor), 12},
        {bool(p.semiMinor), 13},         {bool(p.orientation), 14},  {bool(p.verticalUncertainty), 15},
        {bool(p.confidence), 18}};
    for (const auto& [present, bit] : bits)
        if (present)
            mask |= 1u << bit;
    return mask;
}

std::vector<uint8_t> positionValue(const Position& p) {
    // The buffer starts at its full size and zeroed, so bytes that no write below covers are sent
    // as zero.
    std::vector<uint8_t> v(kPositionTlvSize, 0);
    putAt(v, 0, validMask(p));
    putAt(v, 14, p.leapSeconds);
    putAt(v, 15, p.utcMs);
    // value_or returns the optional's own type, so the literal 0 does not change the width
    // written. An absent field is stored as zero, and only its clear mask bit tells it from a real
    // zero.
    putAt(v, 27, p.latitude.value_or(0));
    putAt(v, 35, p.longitude.value_or(0));
    putAt(v, 43, p.altitudeWgs84.value_or(0));
    putAt(v, 47, p.altitudeMsl.value_or(0));
    putAt(v, 51, p.horizontalSpeed.value_or(0));
    putAt(v, 59, p.heading.value_or(0));
    putAt(v, 63, p.horizontalUncertainty.value_or(0));
    putAt(v, 67, p.semiMajor.value_or(0));
    putAt(v, 71, p.semiMinor.value_or(0));
    putAt(v, 75, p.orientation.value_or(0));
    putAt(v, 79, p.verticalUncertainty.value_or(0));
    putAt(v, 83, p.horizontalSpeedUncertainty);
    putAt(v, 91, p.confidence.value_or(0));
    putAt(v, 104, p.mode);
    return v;
}

std::vector<TlvRef> eventReport(const Position& position, uint8_t sessionStatus) {
    return {tlvOf<uint8_t>(0x12, sessionStatus), tlv(0x13, positionValue(position))};
}

// Returns a new list in which a full-size position TLV is replaced by a copy with another UTC.
// Other TLVs are passed on as the same references, and the input list is not changed. The validity
// mask stays as it was, so this does not mark the UTC as valid.
std::vector<TlvRef> withUtc(const std::vector<TlvRef>& tlvs, uint64_t utcMs) {
    std::vector<TlvRef> out;
    for (const TlvRef& t : tlvs) {
        // The size is checked as well as the type, because putAt would write past the end of a
        // shorter value.
        if (t->getType() == 0x13 && t->value().size() == kPositionTlvSize) {
            std::vector<uint8_t> value = t->value();
            // Offset 15 must stay the one positionValue uses for utcMs.
            putAt(value, 15, utcMs);
            out.push_back(tlv(0x13, value));
        } else {
            out.push_back(t);
        }
    }
    return out;
}

std::vector<TlvRef> xtraRequest(uint32_t maxSize, bool wide) {
    // The engine's request carries the server count after the size (no servers here): a request of the
    // size alone is one the engine never sends, and the PDS manager refuses it as too short.
    std::vector<uint8_t> bytes;
    if (wide)
        put(bytes, maxSize);
    else
        put(bytes, uint16_t(std::min<uint32_t>(maxSize, 0xFFFF)));
    put(bytes, uint8_t(0));
    // The type goes with the width: 0x26 carries five bytes in all, 0x14 three.
    return {tlv(wide ? 0x26 : 0x14, bytes)};
}

// The first TLV holds two bytes, the enabled flag and then the tracking state. The allowed
// services follow only when given, and a given 0 is still sent.
std::vector<TlvRef> serviceState(bool enabled, uint8_t trackingState, std::optional<uint64_t> allowedServices) {
    std::vector<TlvRef> tlvs = {tlv(0x01, {uint8_t(enabled), trackingState})};
    if (allowedServices)
        tlvs.push_back(tlvOf<uint64_t>(0x10, *allowedServices));
    return tlvs;
}

// The fields are appended one at a time instead of copying the struct, whose padding would
// otherwise end up in the value. The order of the calls is the layout.
std::vector<uint8_t> gpsTimeValue(const GpsTime& t) {
    std::vector<uint8_t> v;
    put(v, t.week);
    put(v, t.msOfWeek);
    put(v, t.biasMs);
    put(v, t.uncertaintyMs);
    put(v, t.source);
    put(v, t.leapSeconds);
    put(v, t.leapSecondUncertainty);
    return v;
}

std::vector<uint8_t> clockValue(const Clock& c) {
    std::vector<uint8_t> v;
    put(v, c.tick);
    put(v, c.uncertainty);
    return v;
}

// The readiness flag is always sent, while time and clock are independent of each other. Here 0x10
// is the time and 0x11 the clock.
std::vector<TlvRef> timeTransfer(bool ready, std::optional<GpsTime> time, std::optional<Clock> clock) {
    std::vector<TlvRef> tlvs = {tlvOf<uint8_t>(0x01, ready ? 1 : 0)};
    if (time)
        tlvs.push_back(tlv(0x10, gpsTimeValue(*time)));
    if (clock)
        tlvs.push_back(tlv(0x11, clockValue(*clock)));
    return tlvs;
}

// The type numbers differ from timeTransfer: the time is required and goes in 0x02, and 0x10 is
// the clock. The two builders can't share their TLVs.
std::vector<TlvRef> timeTransferPulse(uint8_t validity, const GpsTime& time, std::optional<Clock> clock) {
    std::vector<TlvRef> tlvs = {tlvOf<uint8_t>(0x01, validity), tlv(0x02, gpsTimeValue(time))};
    if (clock)
        tlvs.push_back(tlv(0x10, clockValue(*clock)));
    return tlvs;
}

// No value gives an empty list, which is a report without TLVs; a value of 0 gives a TLV holding
// zero.
std::vector<TlvRef> spoofReport(std::optional<uint64_t> inconsistency) {
    if (!inconsistency)
        return {};
    return {tlvOf<uint64_t>(0x10, *inconsistency)};
}

std::vector<TlvRef> engineMonitor(std::optional<uint64_t> flags) {
    if (!flags)
        return {};
    return {tlvOf<uint64_t>(0x10, *flags)};
}

// Builds one fixed-size satellite entry. The entries are laid end to end in the measurement TLV,
// so each must be exactly kMeasurementEntrySize long whatever fields are set.
std::vector<uint8_t> measurementValue(const Measurement& m) {
    std::vector<uint8_t> v(kMeasurementEntrySize, 0);
    putAt(v, 0, m.sv);
    putAt(v, 8, m.cn0Tenths);
    putAt(v, 10, m.ageMs);
    putAt(v, 12, m.coherentMs);
    putAt(v, 13, m.nonCoherentCount);
    putAt(v, 15, m.svTimeMs);
    putAt(v, 19, m.svTimeSubMs);
    putAt(v, 23, m.svTimeUncertaintyMs);
    putAt(v, 27, m.rangeRate);
    putAt(v, 31, m.rangeRateUncertainty);
    putAt(v, 35, m.flags);
    putAt(v, 43, m.multipathFlag);
    putAt(v, 44, m.multipath);
    putAt(v, 64, m.carrierPhase);
    putAt(v, 68, m.carrierPhaseUncertainty);
    putAt(v, 72, m.cycleSlip);
    return v;
}

std::vector<TlvRef> measurementReport(const MeasurementReport& r) {
    // These three TLVs are in every report; each block below adds its own only when its optional
    // is set.
    std::vector<TlvRef> tlvs = {tlvOf<uint8_t>(0x01, r.sequence), tlvOf<uint8_t>(0x02, r.messages),
                                tlvOf<uint8_t>(0x03, r.system)};
    if (r.extendedTime) {
        std::vector<uint8_t> v;
        put(v, r.extendedTime->fineClockMs);
        put<uint8_t>(v, r.extendedTime->systemClockValid ? 1 : 0);
        put(v, r.extendedTime->systemClockMs);
        // The explicit uint8_t keeps this to one byte; a plain 0 would be written as an int.
        put<uint8_t>(v, 0);
        tlvs.push_back(tlv(0x10, v));
    }
    if (r.systemTime) {
        std::vector<uint8_t> v;
        put(v, r.systemTime->week);
        put(v, r.systemTime->msOfWeek);
        put(v, r.systemTime->biasMs);
        put(v, r.systemTime->biasUncertaintyMs);
        tlvs.push_back(tlv(0x11, v));
    }
    if (r.clockFrequency) {
        std::vector<uint8_t> v;
        put(v, r.clockFrequency->drift);
        put(v, r.clockFrequency->driftUncertainty);
        put<uint32_t>(v, 0);
        tlvs.push_back(tlv(0x13, v));
    }
    if (r.measurements) {
        std::vector<uint8_t> v;
        // The count is a single byte, so the list may hold at most 255 entries; 256 would be
        // written as 0. readScripted enforces that limit for scripts. An empty list still gives a
        // TLV with the count 0, unlike an absent one. Two satellites make 1 + 2 *
        // kMeasurementEntrySize bytes.
        put<uint8_t>(v, uint8_t(r.measurements->size()));
        for (const Measurement& m : *r.measurements) {
            const std::vector<uint8_t> entry = measurementValue(m);
            v.insert(v.end(), entry.begin(), entry.end());
        }
        tlvs.push_back(tlv(0x14, v));
    }
    if (r.clockEpoch)
        tlvs.push_back(tlvOf<uint32_t>(0x15, *r.clockEpoch));
    if (r.glonassGroupDelay) {
        std::vector<uint8_t> v;
        put(v, r.glonassGroupDelay->delay);
        put(v, r.glonassGroupDelay->uncertainty);
        tlvs.push_back(tlv(0x16, v));
    }
    if (r.glonassFrequencies) {
        std::vector<uint8_t> v;
        put<uint8_t>(v, uint8_t(r.glonassFrequencies->size()));
        for (int8_t k : *r.glonassFrequencies)
            put(v, k);
        tlvs.push_back(tlv(0x17, v));
    }
    return tlvs;
}

namespace {

// Readers of one kind's fields: a missing field keeps its default; a present one must be a number in
// range (integers also whole).
class Fields {
public:
    // Keeps a reference to the caller's why, which must outlive this object.
    Fields(const PVDictionaryRef& d, const char* kind, std::string& why) : fD(d), fKind(kind), fWhy(why) {}

    bool ok() const { return fOk; }
    // The limits come from the destination type, so 300 for a uint8_t key is an error instead of
    // being cut to 44. Once any read has failed, this and the other readers do nothing, which
    // keeps the first error's text.
    template <class T> void integer(const char* key, T& out) {
        int64_t value = 0;
        if (!fOk || !fD->valueForKey(key))
            return;
        if (!script::readInt(fD, key, int64_t(std::numeric_limits<T>::min()),
                             std::min<int64_t>(std::numeric_limits<T>::max(), std::numeric_limits<int64_t>::max()),
                             value, true))
            return bad(key);
        out = T(value);
    }
    // Reads 64-bit masks and counters, whose upper half lies beyond the int64_t that integer goes
    // through. Numbers of a floating-point type are refused even when whole.
    void unsigned64(const char* key, uint64_t& out) {
        if (!fOk || !fD->valueForKey(key))
            return;
        auto n = fD->valueForKeyAs<PVNumber>(key);
        if (!n || n->isFloatType() || !n->getUInt64(out))
            return bad(key);
    }
    template <class T> void real(const char* key, T& out) {
        std::optional<T> value;
        // Goes through the optional overload, so a missing key leaves the default in out
        // untouched.
        real(key, value);
        if (value)
            out = *value;
    }
    // A missing key leaves the optional empty, and that absence is what validMask later turns into
    // a clear bit.
    template <class T> void real(const char* key, std::optional<T>& out) {
        if (!fOk || !fD->valueForKey(key))
            return;
        double value = 0;
        auto n = fD->valueForKeyAs<PVNumber>(key);
        if (!n || !n->getDouble(value) || !std::isfinite(value))
            return bad(key);
        out = T(value);
    }
    void flag(const char* key, bool& out) {
        if (!fOk || !fD->valueForKey(key))
            return;
        auto b = fD->valueForKeyAs<PVBoolean>(key);
        if (!b)
            return bad(key);
        out = b->value();
    }
    PVDictionaryRef dictionary(const char* key) {
        if (!fOk || !fD->valueForKey(key))
            return nullptr;
        auto d = fD->valueForKeyAs<PVDictionary>(key);
        if (!d)
            bad(key);
        return d;
    }
    // Null means either a missing key or a value of the wrong type; only ok() tells them apart.
    PVArrayRef list(const char* key) {
        if (!fOk || !fD->valueForKey(key))
            return nullptr;
        auto a = fD->valueForKeyAs<PVArray>(key);
        if (!a)
            bad(key);
        return a;
    }

private:
    // Used for a wrong type as well as a wrong range, with the same text, such as: "position":
    // "latitude" is out of range.
    void bad(const char* key) {
        fOk = false;
        fWhy = std::string("\"") + fKind + "\": \"" + key + "\" is out of range";
    }
    PVDictionaryRef fD;
    const char* fKind;
    std::string& fWhy;
    bool fOk = true;
};

GpsTime readGpsTime(Fields& f) {
    GpsTime t;
    f.integer("week", t.week);
    f.integer("msOfWeek", t.msOfWeek);
    f.real("biasMs", t.biasMs);
    f.real("uncertaintyMs", t.uncertaintyMs);
    f.integer("source", t.source);
    f.integer("leapSeconds", t.leapSeconds);
    f.integer("leapSecondUncertainty", t.leapSecondUncertainty);
    return t;
}

// Gives no clock when an earlier read failed. The caller must still check ok(), because a bad
// tickUncertainty is found after the tick has been accepted and a clock is returned all the same.
std::optional<Clock> readClock(Fields& f, const char* tickKey) {
    if (!f.ok())
        return std::nullopt;
    Clock c;
    bool present = false;
    // The clock is given when its tick is.
    uint64_t tick = 0;
    f.unsigned64(tickKey, tick);
    // A tick of 0 counts as missing, so a script cannot send a clock whose tick is zero.
    present = f.ok() && tick != 0;
    c.tick = tick;
    f.integer("tickUncertainty", c.uncertainty);
    return present ? std::optional<Clock>(c) : std::nullopt;
}

} // namespace

// Returns true with out empty when the entry names none of the kinds, so the caller must look at
// out as well as the result. On false, why holds the reason and out is empty.
bool readScripted(const PVDictionary& entry, std::optional<Scripted>& out, std::string& why) {
    out.reset();
    const char* kinds[] = {"position", "xtraRequest", "serviceState", "timeTransfer", "timeTransferPulse",
                           "spoofing", "engineMonitor", "measurement"};
    const char* kind = nullptr;
    for (const char* k : kinds)
        if (entry.valueForKey(k)) {
            // The loop goes on after the first match so that an entry naming two kinds is refused
            // instead of one being silently dropped.
            if (kind) {
                why = std::string("an indication names both \"") + kind + "\" and \"" + k + "\"";
                return false;
            }
            kind = k;
        }
    if (!kind)
        return true;
    auto d = entry.valueForKeyAs<PVDictionary>(kind);
    if (!d) {
        why = std::string("\"") + kind + "\" is not an object";
        return false;
    }
    Fields f(d, kind, why);
    Scripted s;
    const std::string name = kind;
    if (name == "position") {
        Position p;
        uint8_t status = 0;
        f.integer("status", status);
        f.integer("extraMask", p.extraMask);
        f.integer("leapSeconds", p.leapSeconds);
        f.unsigned64("utcMs", p.utcMs);
        f.real("latitude", p.latitude);
        f.real("longitude", p.longitude);
        f.real("altitude", p.altitudeWgs84);
        f.real("altitudeMsl", p.altitudeMsl);
        f.real("speed", p.horizontalSpeed);
        f.real("speedUncertainty", p.horizontalSpeedUncertainty);
        f.real("heading", p.heading);
        f.real("horizontalUncertainty", p.horizontalUncertainty);
        f.real("semiMajor", p.semiMajor);
        f.real("semiMinor", p.semiMinor);
        f.real("orientation", p.orientation);
        f.real("verticalUncertainty", p.verticalUncertainty);
        // integer needs a real object to write to, so the optional is filled first and emptied
        // again when the key is missing. Without the reset each position would claim a confidence
        // of 0 and set bit 18.
        f.integer("confidence", p.confidence.emplace(0));
        if (!d->valueForKey("confidence"))
            p.confidence.reset();
        f.integer("mode", p.mode);
        s = {kEventReport, eventReport(p, status)};
        // Notes that the script gave no time of its own, which withUtc can fill in later. A
        // written utcMs of 0 counts as given. This comes after the assignment above, which
        // replaces all of s.
        s.stampUtc = !d->valueForKey("utcMs");
        // An event report's position source (TLV 0x1C), when given.
        if (d->valueForKey("source")) {
            uint32_t source = 0;
            f.integer("source", source);
            s.tlvs.push_back(tlvOf<uint32_t>(0x1C, source));
        }
    } else if (name == "xtraRequest") {
        uint32_t maxSize = 0;
        bool wide = false;
        f.integer("maxSize", maxSize);
        f.flag("wide", wide);
        s = {kEventReport, xtraRequest(maxSize, wide)};
    } else if (name == "serviceState") {
        bool enabled = true;
        uint8_t tracking = 0;
        std::optional<uint64_t> allowed;
        f.flag("enabled", enabled);
        f.integer("trackingState", tracking);
        // The key is tested first so that a missing one leaves the optional empty and sends no
        // TLV, while a written 0 is sent.
        if (d->valueForKey("allowedServices"))
            f.unsigned64("allowedServices", allowed.emplace(0));
        s = {kServiceState, serviceState(enabled, tracking, allowed)};
    } else if (name == "timeTransfer") {
        bool ready = true;
        f.flag("ready", ready);
        std::optional<GpsTime> time;
        // Either key is enough to give a time, and the other fields then keep their defaults. With
        // neither, keys such as biasMs are not read at all.
        if (d->valueForKey("week") || d->valueForKey("msOfWeek"))
            time = readGpsTime(f);
        s = {kTimeTransfer, timeTransfer(ready, time, readClock(f, "tick"))};
    } else if (name == "timeTransferPulse") {
        uint8_t validity = 1;
        f.integer("validity", validity);
        // Read without a test for its keys, because the pulse always carries a time TLV; missing
        // fields keep their defaults.
        const GpsTime time = readGpsTime(f);
        s = {kTimeTransferPulse, timeTransferPulse(validity, time, readClock(f, "tick"))};
    } else if (name == "spoofing" || name == "engineMonitor") {
        const char* key = name == "spoofing" ? "inconsistency" : "flags";
        std::optional<uint64_t> value;
        if (d->valueForKey(key))
            f.unsigned64(key, value.emplace(0));
        // Both kinds carry one optional 64-bit value and differ only in the key, the message and
        // the builder.
        s = name == "spoofing" ? Scripted{kSpoofReport, spoofReport(value)}
                               : Scripted{kEngineMonitor, engineMonitor(value)};
    } else {
        MeasurementReport r;
        f.integer("sequence", r.sequence);
        f.integer("messages", r.messages);
        f.integer("system", r.system);
        // One key decides whether each of these groups exists: fineClockMs, week and drift. The
        // other keys of a group are ignored without it, so msOfWeek alone gives no system time
        // here, unlike in timeTransfer.
        if (d->valueForKey("fineClockMs")) {
            auto& t = r.extendedTime.emplace(MeasurementReport::ExtendedTime{});
            f.integer("fineClockMs", t.fineClockMs);
            f.flag("systemClockValid", t.systemClockValid);
            f.unsigned64("systemClockMs", t.systemClockMs);
        }
        if (d->valueForKey("clockEpoch"))
            f.integer("clockEpoch", r.clockEpoch.emplace(0));
        if (d->valueForKey("week")) {
            auto& t = r.systemTime.emplace(MeasurementReport::SystemTime{});
            f.integer("week", t.week);
            f.integer("msOfWeek", t.msOfWeek);
            f.real("biasMs", t.biasMs);
            f.real("biasUncertaintyMs", t.biasUncertaintyMs);
        }
        if (d->valueForKey("drift")) {
            auto& c = r.clockFrequency.emplace(MeasurementReport::ClockFrequency{});
            f.real("drift", c.drift);
            f.real("driftUncertainty", c.driftUncertainty);
        }
        // An empty list still fills the optional and so sends a count of 0. After an earlier
        // failure list returns null, so the loop cannot overwrite the first error.
        if (auto list = f.list("satellites")) {
            auto& out = r.measurements.emplace();
            for (const auto& item : *list) {
                auto m = PVCast<PVDictionary>(item);
                // Tested before the entry is added: the 255th satellite is accepted and the 256th
                // refuses the whole entry.
                if (!m || out.size() == 255) {
                    why = "\"measurement\": a satellite is not an object, or more than 255";
                    return false;
                }
                // Each satellite is its own dictionary and needs its own reader. Both readers
                // write to the same why, but f does not learn of a failure in g, hence the
                // separate check before the entry is kept.
                Fields g(m, "measurement", why);
                Measurement x;
                g.integer("sv", x.sv);
                g.integer("cn0Tenths", x.cn0Tenths);
                g.integer("svTimeMs", x.svTimeMs);
                g.real("svTimeSubMs", x.svTimeSubMs);
                g.real("svTimeUncertaintyMs", x.svTimeUncertaintyMs);
                g.real("rangeRate", x.rangeRate);
                g.real("rangeRateUncertainty", x.rangeRateUncertainty);
                g.unsigned64("flags", x.flags);
                if (!g.ok())
                    return false;
                out.push_back(x);
            }
        }
        s = {kMeasurementReport, measurementReport(r)};
    }
    // The one check for the reads made through f in every branch above. By now s may have been
    // built from defaults after a failed read, so it must not be handed out before this.
    if (!f.ok())
        return false;
    out = std::move(s);
    return true;
}

} // namespace pvsim::pds
