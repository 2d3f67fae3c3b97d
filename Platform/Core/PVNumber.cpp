/*
 * Holds a number as a 128-bit integer or as a double, with the kind deciding which of the two
 * fields counts, and converts it when it is read. The create functions tag the value with its kind
 * and leave the other field at 0. The integer getters hand the limits of their type to toInteger,
 * which does the clamping and judges exactness. Because 128 bits cover both INT64_MIN and
 * UINT64_MAX, signed and unsigned kinds share one path with no sign cases.
 */
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVSingleBlock.h"

#include <climits>
#include <cmath>
#include <limits>

PVNumber::PVNumber(PVNumberType type, __int128 integer, double real)
    : PVType(kTypeID, false), fType(type), fInteger(integer), fReal(real) {}

PVNumberRef PVNumber::createSInt8(int8_t value) {
    return PVMakeSingleBlock<const PVNumber>(
        [&](void* where) { return new (where) PVNumber(kPVNumberSInt8Type, value, 0); });
}
PVNumberRef PVNumber::createSInt16(int16_t value) {
    return PVMakeSingleBlock<const PVNumber>(
        [&](void* where) { return new (where) PVNumber(kPVNumberSInt16Type, value, 0); });
}
PVNumberRef PVNumber::createSInt32(int32_t value) {
    return PVMakeSingleBlock<const PVNumber>(
        [&](void* where) { return new (where) PVNumber(kPVNumberSInt32Type, value, 0); });
}
PVNumberRef PVNumber::createSInt64(int64_t value) {
    return PVMakeSingleBlock<const PVNumber>(
        [&](void* where) { return new (where) PVNumber(kPVNumberSInt64Type, value, 0); });
}
PVNumberRef PVNumber::createLong(long value) {
    return PVMakeSingleBlock<const PVNumber>(
        [&](void* where) { return new (where) PVNumber(kPVNumberLongType, value, 0); });
}
PVNumberRef PVNumber::createUInt64(uint64_t value) {
    return PVMakeSingleBlock<const PVNumber>(
        [&](void* where) { return new (where) PVNumber(kPVNumberUInt64Type, value, 0); });
}
PVNumberRef PVNumber::createDouble(double value) {
    return PVMakeSingleBlock<const PVNumber>(
        [&](void* where) { return new (where) PVNumber(kPVNumberFloat64Type, 0, value); });
}

// Sets out on every path, so a caller may use it after false. With the int16_t limits, 40000 gives
// 32767 and false, -2.7 gives -2 and false, and 2.0 gives 2 and true.
bool PVNumber::toInteger(__int128 lo, __int128 hi, __int128& out) const {
    if (!isFloatType()) {
        out = fInteger < lo ? lo : (fInteger > hi ? hi : fInteger);
        return fInteger >= lo && fInteger <= hi;
    }
    // NaN compares false with both bounds below, so without this test it would reach the cast to
    // __int128, which is undefined for it.
    if (std::isnan(fReal)) {
        out = 0;
        return false;
    }
    double t = std::trunc(fReal);
    // Every bound used here is within +-2^64, which a double holds exactly.
    if (t < double(lo)) {
        out = lo;
        return false;
    }
    if (t > double(hi)) {
        out = hi;
        return false;
    }
    // A bound may round up as a double (2^64 for UINT64_MAX), so clamp once more as an integer.
    __int128 v = __int128(t);
    // Reading 2^64 as uint64_t shows the need: double(hi) is also 2^64, so the test above lets it
    // through, and here v is one above hi and becomes UINT64_MAX.
    out = v < lo ? lo : (v > hi ? hi : v);
    return v >= lo && v <= hi && t == fReal;
}

namespace {
// For integer types min() is the most negative value; for a floating type it would be the smallest
// positive one, so T must be an integer type.
template <class T> constexpr __int128 lowest() {
    return std::numeric_limits<T>::min();
}
template <class T> constexpr __int128 highest() {
    return std::numeric_limits<T>::max();
}
} // namespace

// One rule for every integer width: exactness in the result, the clamped value in out.
#define PV_NUMBER_INTEGER_GETTER(Name, Type)                                                                 \
    bool PVNumber::Name(Type& out) const {                                                                   \
        __int128 v;                                                                                          \
        bool exact = toInteger(lowest<Type>(), highest<Type>(), v);                                          \
        out = Type(v);                                                                                       \
        return exact;                                                                                        \
    }
PV_NUMBER_INTEGER_GETTER(getSInt16, int16_t)
PV_NUMBER_INTEGER_GETTER(getSInt32, int32_t)
PV_NUMBER_INTEGER_GETTER(getSInt64, int64_t)
PV_NUMBER_INTEGER_GETTER(getLong, long)
PV_NUMBER_INTEGER_GETTER(getUInt64, uint64_t)
#undef PV_NUMBER_INTEGER_GETTER

bool PVNumber::getDouble(double& out) const {
    if (isFloatType()) {
        out = fReal;
        return true;
    }
    // Converting back shows whether rounding took place: 9007199254740993 (2^53 + 1) becomes
    // 9007199254740992 as a double, so the result is false.
    out = double(fInteger);
    // 2^64 (the rounding of UINT64_MAX) still fits the 128-bit integer, so the check is safe.
    return __int128(out) == fInteger;
}

bool PVNumber::equals(const PVNumber& other) const {
    if (isFloatType() && other.isFloatType())
        return fReal == other.fReal;
    if (!isFloatType() && !other.isFloatType())
        return fInteger == other.fInteger;
    const PVNumber& f = isFloatType() ? *this : other;
    const PVNumber& i = isFloatType() ? other : *this;
    // The limit is 2^64, which keeps the cast below within __int128. Infinities, NaN and fractions
    // can equal no integer.
    if (!std::isfinite(f.fReal) || std::trunc(f.fReal) != f.fReal ||
        std::fabs(f.fReal) > 1.8446744073709552e19)
        return false;
    // The comparison is made on integers because converting the other way would round: 2^53 + 1
    // would then wrongly equal the double 2^53.
    return __int128(f.fReal) == i.fInteger;
}
