#pragma once
// Immutable numbers: integers of 16, 32 and 64 bits, the platform's long, unsigned 64-bit integers (for
// property lists that hold values of 2^63 and above) and 64-bit floats. Thread-safe (immutable).
//
// Reading a number as a given type follows one rule: the result says whether the value is exactly
// representable in that type (a fraction read as an integer, an integer outside the type's range, an
// integer that a double cannot hold exactly: not exact); the output always receives the nearest value
// (fractions truncated toward zero, out-of-range values clamped, NaN as 0).
#include "Platform/Core/PVType.h"

#include <cstdint>

enum PVNumberType : uint8_t {
    kPVNumberSInt16Type,
    kPVNumberSInt32Type,
    kPVNumberSInt64Type,
    kPVNumberLongType,
    kPVNumberUInt64Type,
    kPVNumberFloat64Type,
    kPVNumberSInt8Type, // last, so the older kinds keep their values
};

class PVNumber final : public PVType {
public:
    static constexpr PVTypeID kTypeID = kPVNumberTypeID;

    static PVNumberRef createSInt8(int8_t value);
    static PVNumberRef createSInt16(int16_t value);
    static PVNumberRef createSInt32(int32_t value);
    static PVNumberRef createSInt64(int64_t value);
    static PVNumberRef createLong(long value);
    static PVNumberRef createUInt64(uint64_t value);
    static PVNumberRef createDouble(double value);

    PVNumberType numberType() const { return fType; }
    bool isFloatType() const { return fType == kPVNumberFloat64Type; }

    bool getSInt16(int16_t& out) const;
    bool getSInt32(int32_t& out) const;
    bool getSInt64(int64_t& out) const;
    bool getLong(long& out) const;
    bool getUInt64(uint64_t& out) const;
    bool getDouble(double& out) const;

    // Exact comparison by value across integer and float kinds.
    bool equals(const PVNumber& other) const;

private:
    PVNumber(PVNumberType type, __int128 integer, double real);
    bool toInteger(__int128 lo, __int128 hi, __int128& out) const;

    const PVNumberType fType;
    const __int128 fInteger; // integer kinds
    const double fReal;      // the float kind
};
