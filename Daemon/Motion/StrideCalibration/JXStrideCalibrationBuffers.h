#pragma once
// The stride calibrator's small buffers: the step totals of the last 130 s, the activity types of the
// last minute (is the user running?), and the container that carries a finished track with its session
// and terrain gradient until it is evaluated. Used on the calibrator's silo only.
#include "Daemon/Motion/StrideCalibration/CalTrackFinder.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct QJMotionActivity;

class JXStrideCalibrationStepCountBuffer {
public:
    static constexpr double kWindow = 130;
    void feedStepCountUpdate(const QJExtendedStepCountEntry& entry);
    uint32_t stepsInWindow();
    void ageOutStepArray();

private:
    struct Sample {
        double time;
        uint32_t steps;
    };
    std::deque<Sample> fStepWindow;
};

class JXStrideCalibrationActivityBuffer {
public:
    static constexpr double kWindow = 60;
    void feedMotionStateData(const QJMotionActivity& activity);
    bool isRunningStateInWindow();
    void ageOutMotionStateArray();

private:
    struct Sample {
        double startTime;
        int32_t type;
    };
    std::vector<Sample> fActivityWindow;
};

class JXStrideCalDataContainer {
public:
    JXStrideCalDataContainer(const CalibrationTrack& track, int64_t session)
        : fTrack(track), fSession(session) {}
    const CalibrationTrack& track() const { return fTrack; }
    int64_t session() const { return fSession; }
    double gradient() const { return fGradient; }
    // Valid (1) when its magnitude is at most 2, else invalid (0).
    void setGradient(double gradient);
    int64_t gradientValidity() const { return fGradientValidity; }
    // As decoded from an archive (validity -1, 0 or 1).
    void restoreGradient(double gradient, int64_t validity) {
        fGradient = gradient;
        fGradientValidity = validity;
    }
    std::string description() const;

private:
    CalibrationTrack fTrack;
    int64_t fSession;
    double fGradient = 0;
    int64_t fGradientValidity = -1; // -1: not yet computed
};
