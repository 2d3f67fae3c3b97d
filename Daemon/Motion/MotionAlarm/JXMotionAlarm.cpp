/*
 * Turns a motion alarm into the dictionary that travels in client messages and back again, and
 * gives names to its states for log lines. Decoding is strict: every field is checked for type and
 * range before any narrowing cast, and one bad field rejects the whole alarm. Encoding and
 * decoding share one set of keys, so an encoded alarm can be decoded again without loss.
 */
#include "Daemon/Motion/MotionAlarm/JXMotionAlarm.h"

#include "Daemon/Motion/MotionAlarm/QJMotionAlarmLog.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"

#include <array>
#include <cstdint>

namespace {
// These strings are part of the message format shared with clients, so changing one makes the
// field unreadable for the other side.
constexpr const char* kName = "kJXMotionAlarmCodingKeyName";
constexpr const char* kBundleId = "kJXMotionAlarmCodingKeyBundleId";
constexpr const char* kType = "kJXMotionAlarmCodingKeyType";
constexpr const char* kDuration = "kJXMotionAlarmCodingKeyDuration";
constexpr const char* kRepeats = "kJXMotionAlarmCodingKeyRepeats";
constexpr const char* kAlarmId = "kJXMotionAlarmCodingKeyAlarmId";
constexpr const char* kState = "kJXMotionAlarmCodingKeyState";

// An exact whole number of the field's type, or a boolean; fractions, NaN and out-of-range values are
// refused rather than wrapped.
bool readInteger(const PVDictionaryRef& d, const char* key, int64_t low, int64_t high, int64_t& out,
                 bool required) {
    // A missing optional key counts as success and leaves out as it was, so the caller's initial
    // value serves as the default.
    PVTypeRef value = d->valueForKey(key);
    if (!value)
        return !required;
    if (auto boolean = PVCast<PVBoolean>(value))
        return out = boolean->value() ? 1 : 0, true;
    // The number is read at 64 bits and only then compared with the field's range: 4294967296 for
    // a 32-bit field is refused here, where a cast would have made it 0. After a refusal, out may
    // hold the rejected number.
    auto number = PVCast<PVNumber>(value);
    return number && number->getSInt64(out) && out >= low && out <= high;
}
// Kept apart from readInteger because an identifier may use all 64 unsigned bits. A missing key
// leaves the identifier at 0, which means not stored.
bool readId(const PVDictionaryRef& d, const char* key, uint64_t& out) {
    PVTypeRef value = d->valueForKey(key);
    if (!value)
        return true;
    auto number = PVCast<PVNumber>(value);
    return number && number->getUInt64(out);
}
} // namespace

const char* QJMotionAlarmStateName(uint32_t state) {
    // The index is the state's value, so the order must follow JXMotionAlarm::State: 2 gives
    // "Pending0", 12 gives "Expired".
    static constexpr std::array<const char*, 14> kNames = {
        "Unknown",  "ReadyToFire", "Pending0", "Pending1", "Pending2", "Pending3", "Pending4",
        "Pending5", "Pending6",    "Pending7", "Pending8", "Pending9", "Expired",  "StateMax"};
    return state < kNames.size() ? kNames[state] : nullptr;
}

std::optional<JXMotionAlarm> JXMotionAlarm::fromDictionary(const PVTypeRef& value) {
    auto d = PVCast<PVDictionary>(value);
    if (!d) {
        PVLOG_ERROR(QJMotionAlarmLog(), "Motion alarm is not a dictionary.");
        return std::nullopt;
    }
    JXMotionAlarm alarm;
    // The raw values are kept next to the cast ones to tell a missing key, which is allowed, from
    // a value of the wrong type, which is not.
    PVTypeRef nameValue = d->valueForKey(kName), bundleValue = d->valueForKey(kBundleId);
    auto name = PVCast<PVString>(nameValue);
    auto bundle = PVCast<PVString>(bundleValue);
    int64_t type = 0, duration = 0, repeats = 0, state = 0;
    // Only type and duration are required. A type above kTypeMax passes here and is refused later,
    // when the notifier builds the activity alarm.
    if ((nameValue && !name) || (bundleValue && !bundle) ||
        !readInteger(d, kType, 0, UINT32_MAX, type, true) ||
        !readInteger(d, kDuration, 0, UINT32_MAX, duration, true) ||
        !readInteger(d, kRepeats, 0, 1, repeats, false) ||
        !readInteger(d, kState, INT32_MIN, INT32_MAX, state, false) || !readId(d, kAlarmId, alarm.alarmId)) {
        PVLOG_ERROR(QJMotionAlarmLog(), "Motion alarm with missing or malformed fields.");
        return std::nullopt;
    }
    alarm.type = uint32_t(type);
    alarm.duration = uint32_t(duration);
    alarm.repeats = repeats != 0;
    alarm.state = int32_t(state);
    if (name)
        alarm.name = name->str();
    if (bundle)
        alarm.bundleId = bundle->str();
    return alarm;
}

PVDictionaryRef JXMotionAlarm::toDictionary() const {
    // Type and duration are unsigned 32-bit values, so they are written as 64-bit numbers: a
    // duration of 3000000000 would not fit a signed 32-bit one.
    return PVDictionary::create({{kName, PVString::create(name)},
                                 {kBundleId, PVString::create(bundleId)},
                                 {kType, PVNumber::createSInt64(type)},
                                 {kDuration, PVNumber::createSInt64(duration)},
                                 {kRepeats, PVBoolean::create(repeats)},
                                 {kAlarmId, PVNumber::createUInt64(alarmId)},
                                 {kState, PVNumber::createSInt32(state)}});
}
