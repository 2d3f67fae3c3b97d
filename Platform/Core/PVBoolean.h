/*
 * Wraps a bool as a PVType whose value is fixed at construction; the static accessors return const
 * references, so a caller copies one only to keep it.
 */
#pragma once
// The two boolean values (shared singletons). Thread-safe (immutable).
#include "Platform/Core/PVType.h"

class PVBoolean final : public PVType {
public:
    static constexpr PVTypeID kTypeID = kPVBooleanTypeID;

    static const PVBooleanRef& create(bool value);
    static const PVBooleanRef& trueValue();
    static const PVBooleanRef& falseValue();

    bool value() const { return fValue; }

    explicit PVBoolean(bool value) : PVType(kTypeID, false), fValue(value) {}

private:
    const bool fValue;
};
