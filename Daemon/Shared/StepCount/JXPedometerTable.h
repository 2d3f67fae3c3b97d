#pragma once
// JXPedometerTable: a persisted, self-calibrating look-up table from an input value (a raw speed, a step
// cadence) to an output value (a K value, a stride length) over bins of a walking and a running range.
// Calibration measurements blend into the bin of their input (native update) and, weaker, into its
// neighbours of the same range; look-ups answer a measured bin's value and otherwise interpolate between
// the nearest measured bins. Outside test mode the bins persist in the daemon cache under the table's name.
//
// Bins read back (the cache, older archives, the paired device) are outside input: they are taken only when
// there is one bin per pair of consecutive boundaries, each on its interval, with a finite positive value
// and a state of 0 or more; anything else is logged and the default bins are used. This also keeps the
// interpolation's anchors inside the table and its divisor non-zero.
//
// Any thread: the bins are read and written under the table's own recursive lock.
#include "Platform/MotionFramework/JXPedometerBin.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class QJPersistentStore;

// What a calibration track gives the tables: its span, its GNSS and raw pedometer distances (m) and its
// steps.
struct JXCalibrationTrack {
    double start = 0; // absolute time (s)
    double stop = 0;
    double distanceGps = 0;
    double distanceRawPed = 0;
    double steps = 0;
    std::string description;
};

class JXPedometerTable {
public:
    // store: where the bins persist (the daemon cache when null); untouched in test mode.
    JXPedometerTable(std::string tableName, std::string valueInName, std::string valueOutName,
                     double defaultValue, std::vector<double> binBoundariesWalk,
                     std::vector<double> binBoundariesRun, bool testMode, QJPersistentStore* store = nullptr);
    virtual ~JXPedometerTable();
    JXPedometerTable(const JXPedometerTable&) = delete;
    JXPedometerTable& operator=(const JXPedometerTable&) = delete;

    std::vector<JXPedometerBin> defaultBins() const;
    std::vector<JXPedometerBin> copyBins() const;
    // Keeps the bins, persists them outside test mode, then logBins and binsDidChange. Bins that do not fit
    // the table (see above) are refused with a fault and change nothing; false then.
    bool setBins(const std::vector<JXPedometerBin>& bins);
    // True when bins fit this table's boundaries and hold finite positive values.
    bool binsFitTable(const std::vector<JXPedometerBin>& bins) const;

    size_t walkBinCount() const { return fWalk.size(); }
    bool testMode() const { return fTestMode; }
    const std::string& tableName() const { return fTableName; }
    double defaultValue() const { return fDefault; }
    bool isValueInRun(double x) const;
    bool isValueInValid(double x) const;
    size_t binIndexForValueIn(double x) const;
    // (previous boundary, first boundary >= x); (-1, -1) at or below 0 or above the last boundary.
    std::pair<double, double> binIntervalForValueIn(double x) const;
    bool isBinSameActivityAsBin(long i, long j) const;
    bool isWalkNativeValueOutAvailable() const;
    bool isRunNativeValueOutAvailable() const;
    double valueOutForValueIn(double x) const;
    void updateBinsWithValueOut(double valueOut, double valueIn, double alpha);
    std::string description() const;
    // The table's own bin log (description lines, and the binary records when enabled).
    void logAllBins() { logBins(); }

protected:
    virtual void logBins() {}
    virtual void binsDidChange() {}
    QJPersistentStore* store() const;
    // A calibration track's update: value out and in from the track (both finite, value out positive, the
    // divisors of both positive, else nothing changes and false), weighed by its GNSS distance (alpha 0.4
    // from 400 m, less in proportion below). Logged with the track's description.
    bool updateBinsWithTrackValues(double valueOut, double valueIn, bool divisorsPositive, double distanceGps,
                                   const std::string& description);
    // One log line per bin of the description.
    void logDescriptionLines() const;
    // "LogBinaryPedometerCalibrationTables" (read once): the bins also go to the binary and sensor logs.
    static bool logsBinaryTables();

private:
    bool isNativeValueOutAvailable(size_t from, size_t length) const;
    void updateAdjacentBin(std::vector<JXPedometerBin>& bins, long index, double alpha, double valueOut,
                           long nativeBin) const;
    void persistUL();

    std::string fTableName, fValueInName, fValueOutName;
    double fDefault;
    std::vector<double> fWalk, fRun, fBoundaries;
    bool fTestMode;
    QJPersistentStore* fStore;
    mutable std::recursive_mutex fLock;
    std::vector<JXPedometerBin> fBins;
};
