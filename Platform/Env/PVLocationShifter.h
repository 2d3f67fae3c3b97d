#pragma once
// PVLocationShifter: the map-data facility's shifter between WGS-84 and the shifted frame used in China.
// This platform ships no shift data: no coordinate needs shifting, unless a test installs a shifter for
// the process. Any thread; the installed shifter is read under a lock.
#include <functional>

class PVLocationShifter {
public:
    using NeedsShift = std::function<bool(double latitude, double longitude)>;
    // Shifts the coordinate and accuracy in place; false when it cannot.
    using Shift = std::function<bool(double& latitude, double& longitude, double& accuracy)>;

    bool needsShifting(double latitude, double longitude) const;
    bool shiftCoordinate(double& latitude, double& longitude, double& accuracy) const;

    static void installForTesting(NeedsShift needs, Shift shift);
    static void resetForTesting();
};
