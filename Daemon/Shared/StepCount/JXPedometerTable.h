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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class QJPersistentStore;

// A copy of a table's bins for look-ups by its one owner (see JXPedometerTable::valueOutForValueIn).
struct JXPedometerTableCopy {
    uint64_t version = 0; // the table's bins version copied; 0: none yet
    std::vector<JXPedometerBin> bins;
    std::vector<long> nextMeasured, previousMeasured;
};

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
    // The same answer from copy, which is renewed under the lock only when the bins have changed since it
    // was taken: a look-up for every step epoch then takes no lock. The copy belongs to one thread.
    double valueOutForValueIn(double x, JXPedometerTableCopy& copy) const;
    // A native update of the bin of valueIn and its neighbours; false (and the table unchanged) when the
    // table has no such bin or refuses the updated bins.
    bool updateBinsWithValueOut(double valueOut, double valueIn, double alpha);
    std::string description() const;
    // The table's own bin log (description lines, and the binary records when enabled).
    void logAllBins() { logBins(); }

protected:
    virtual void logBins() {}
    virtual void binsDidChange() {}
    QJPersistentStore* store() const;
    // A calibration track's update: value out and in from the track (both finite, value out positive, the
    // divisors of both positive, else nothing changes and false), weighed by its GNSS distance (alpha 0.4
    // from 400 m, less in proportion below). Logged with the track's description once the bins took it.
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
    // Takes bins (the lock held), indexes their measured bins for the look-ups and counts a new version.
    void useBinsUL(std::vector<JXPedometerBin> bins);
    double valueOutFrom(const std::vector<JXPedometerBin>& bins, const std::vector<long>& nextMeasured,
                        const std::vector<long>& previousMeasured, double x) const;

    std::string fTableName, fValueInName, fValueOutName;
    double fDefault;
    std::vector<double> fWalk, fRun, fBoundaries;
    bool fTestMode;
    QJPersistentStore* fStore;
    bool fBoundariesRise = true; // each range's boundaries rise: its bin is found by bisection
    mutable std::recursive_mutex fLock;
    std::vector<JXPedometerBin> fBins;
    // For bin i, the nearest bin at or above it (fNextMeasured, n when none; n + 1 entries) and at or below
    // it (fPrevMeasured, -1 when none) with a state above 0: a look-up finds its anchors without scanning.
    std::vector<long> fNextMeasured, fPrevMeasured;
    std::atomic<uint64_t> fVersion{0};
};
