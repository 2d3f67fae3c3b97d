#pragma once
// An immutable point in time, as absolute time (seconds since 2001-01-01 00:00:00 UTC). Thread-safe.
#include "Platform/Core/PVType.h"
#include "Platform/Time/PVTime.h"

class PVDate final : public PVType {
public:
    static constexpr PVTypeID kTypeID = kPVDateTypeID;

    static PVDateRef create(PVAbsoluteTime time);
    PVAbsoluteTime absoluteTime() const { return fTime; }

    explicit PVDate(PVAbsoluteTime time) : PVType(kTypeID, false), fTime(time) {}

private:
    const PVAbsoluteTime fTime;
};
