#pragma once
// CalTrackFinder: cuts the GNSS fixes, GNSS odometer entries and step-count updates that the location
// state machine lets through into calibration tracks (steady walking or running with both the GNSS path
// length and the raw pedometer distance known). A gap, jump, implausible value or full buffer closes the
// track; the tail is trimmed, the track measured and, when it is long enough and its fix speeds agree
// with its path speed, handed to the handler. No timers, no threads: it runs inside the calls that feed
// it, on the stride calibrator's silo only.
#include "Daemon/Motion/Odometer/QJOdometerEntry.h"
#include "Daemon/Shared/StepCount/QJExtendedStepCountEntry.h"
#include "Platform/LocationFramework/PVLocation.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

// A finished calibration track. Times are absolute seconds.
struct CalibrationTrack {
    double start = 0;
    double stop = 0;
    double distanceGps = 0;    // m, simplified GNSS path
    double distanceRawPed = 0; // m, raw pedometer distance over the track
    double steps = 0;
    int32_t gpsSource = 0; // 0 none, 1/3 the phone's GNSS/accessory fixes, 2/4 the watch's

    std::string description() const;
};

// One step-count update as the finder reads it.
class JXPedometerEntry {
public:
    explicit JXPedometerEntry(const QJExtendedStepCountEntry& entry) : fEntry(entry) {}
    const QJExtendedStepCountEntry& pedEntry() const { return fEntry; }
    double date() const { return fEntry.entry.timestamp; }
    double firstStepTime() const { return fEntry.firstStepTime; }
    double lastStepTime() const { return fEntry.lastStepTime; }
    double deltaActiveTime() const { return fEntry.activeTimeDelta; }
    uint32_t deltaSteps() const { return fEntry.incrementalSteps; }
    double deltaDist() const { return fEntry.entry.rawDistance; }
    double speedInstant() const;
    double speedCurrent() const;
    double stepCadenceCurrent() const { return fEntry.entry.currentCadence; }
    int pedometerArmConstrainedState() const { return fEntry.entry.pedometerArmConstrainedState; }

private:
    QJExtendedStepCountEntry fEntry;
};

class JXGpsOdometerEntry {
public:
    explicit JXGpsOdometerEntry(const QJOdometerEntry& entry) : fEntry(entry) {}
    const QJOdometerEntry& gpsOdomEntry() const { return fEntry; }
    double date() const { return fEntry.startTime; }
    double dist() const { return fEntry.odometer; }

private:
    QJOdometerEntry fEntry;
};

class CalTrackFinder {
public:
    using Location = PVLocationFramework::Location;
    using Handler = std::function<void(const CalibrationTrack&)>;
    static constexpr size_t kRawCapacity = 5;
    static constexpr size_t kFilteredCapacity = 2048;
    static constexpr size_t kOdometerCapacity = 2048;
    static constexpr size_t kPedometerCapacity = 1024;

    CalTrackFinder();

    void updateGpsLocationBuffer(const Location& location, int32_t gpsSource);
    void updateGpsOdometerBuffer(const QJOdometerEntry& entry);
    void updatePedometerBuffer(const QJExtendedStepCountEntry& entry);
    // Closes the track in progress; the owner calls it before letting the finder go.
    void stop();

    void setCalTrackHandler(Handler handler) { fHandler = std::move(handler); }

    const std::deque<Location>& gpsLocationBuffer() const { return fRaw; }
    const std::deque<Location>& gpsLocationBufferFiltered() const { return fFiltered; }
    const std::deque<JXGpsOdometerEntry>& gpsOdometerBuffer() const { return fOdometer; }
    const std::deque<JXPedometerEntry>& pedometerBuffer() const { return fPedometer; }
    std::optional<double> timeStart() const { return fTimeStart; }
    std::optional<double> timeEnd() const { return fTimeEnd; }
    std::optional<double> timeStartGpsLocationSegment() const { return fSegmentStart; }
    std::optional<double> timeEndGpsLocationSegment() const { return fSegmentEnd; }
    double distanceGps() const { return fDistanceGps; }
    double distanceRawPed() const { return fDistanceRawPed; }
    double steps() const { return fSteps; }
    int32_t gpsSource() const { return fGpsSource; }

    // The mean of five values without the first strict minimum and the last maximum (overwrites them).
    static double extremaRemovedMean(double values[5]);

private:
    void updateGpsLocationBufferFiltered(const Location& location);
    Location filterGpsLocationBuffer() const;
    void calculateTimeStartEndDistanceGpsPed();
    void closeTrackCheckGpsLocation();
    void closeTrackCheckGpsLocationFiltered();
    void closeTrackCheckGpsOdometer();
    void closeTrackCheckPedometer();
    void closeCurrentTrack();
    long removeAdditionalInconsistentSpeedPedometerEntries();
    void clearBuffers();

    std::deque<Location> fRaw, fFiltered;
    std::deque<JXGpsOdometerEntry> fOdometer;
    std::deque<JXPedometerEntry> fPedometer;
    std::optional<double> fTimeStart, fTimeEnd, fSegmentStart, fSegmentEnd;
    double fDistanceGps = 0, fDistanceRawPed = 0, fSteps = 0;
    int32_t fGpsSource = 0;
    Handler fHandler;
};
