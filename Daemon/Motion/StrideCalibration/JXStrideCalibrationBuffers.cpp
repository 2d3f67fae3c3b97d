/*
 * Keeps short sliding windows of step totals and activity changes, and carries a track with its
 * gradient. Both windows are trimmed against the current time when data is fed. The running check
 * trims again before it measures, while the step difference uses the window as it stands.
 */
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationBuffers.h"

#include "Platform/MotionFramework/JXWorkout.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <cstdio>

void JXStrideCalibrationStepCountBuffer::ageOutStepArray() {
    const double now = PVAbsoluteTimeGetCurrent();
    while (!fStepWindow.empty() && now - fStepWindow.front().time > kWindow)
        fStepWindow.pop_front();
}

void JXStrideCalibrationStepCountBuffer::feedStepCountUpdate(const QJExtendedStepCountEntry& entry) {
    ageOutStepArray();
    // An unchanged total is not stored, so during a standstill the window can run empty.
    if (!fStepWindow.empty() && fStepWindow.back().steps == entry.entry.count)
        return;
    // The entry's wall time: its timestamp is the monotonic arrival, on another clock than the age-out's.
    fStepWindow.push_back({entry.entry.startTime, entry.entry.count});
}

uint32_t JXStrideCalibrationStepCountBuffer::stepsInWindow() {
    // Counts are running totals, so last minus first is the steps taken: 1000, 1040 and 1100 give
    // 100. A single sample gives 0.
    return fStepWindow.empty() ? 0 : fStepWindow.back().steps - fStepWindow.front().steps;
}

void JXStrideCalibrationActivityBuffer::ageOutMotionStateArray() {
    const double from = PVAbsoluteTimeGetCurrent() - kWindow;
    std::vector<Sample> kept;
    for (size_t i = 0; i < fActivityWindow.size(); ++i) {
        Sample s = fActivityWindow[i];
        const bool hasNext = i + 1 < fActivityWindow.size();
        if (s.startTime < from) {
            // An old sample is dropped only if its successor is old too; the last old one still
            // describes the state at the window's start and is moved there. With a start of 40,
            // samples at 10, 30 and 70 become 40 and 70.
            if (hasNext && fActivityWindow[i + 1].startTime < from)
                continue;
            s.startTime = from;
        }
        kept.push_back(s);
    }
    fActivityWindow.swap(kept);
}

void JXStrideCalibrationActivityBuffer::feedMotionStateData(const QJMotionActivity& activity) {
    ageOutMotionStateArray();
    if (fActivityWindow.empty()) {
        if (activity.startTime > 0)
            fActivityWindow.push_back({activity.startTime, int32_t(activity.type)});
        return;
    }
    if (fActivityWindow.back().type != int32_t(activity.type))
        fActivityWindow.push_back({activity.startTime, int32_t(activity.type)});
}

bool JXStrideCalibrationActivityBuffer::isRunningStateInWindow() {
    ageOutMotionStateArray();
    const double now = PVAbsoluteTimeGetCurrent();
    double running = 0;
    for (size_t i = 0; i < fActivityWindow.size(); ++i) {
        const double end = i + 1 < fActivityWindow.size() ? fActivityWindow[i + 1].startTime : now;
        if (QJMotionActivity::isTypeRunning(fActivityWindow[i].type))
            running += end - fActivityWindow[i].startTime;
    }
    // Divides by the whole window, so at least 54 of the 60 seconds must be running; a history of
    // only 50 seconds cannot pass.
    return running / kWindow >= 0.9;
}

void JXStrideCalDataContainer::setGradient(double gradient) {
    fGradient = gradient;
    // A NaN gradient fails the comparison and is marked invalid.
    fGradientValidity = std::fabs(gradient) <= 2 ? 1 : 0;
}

std::string JXStrideCalDataContainer::description() const {
    char text[512];
    std::snprintf(text, sizeof text,
                  "JXStrideCalDataContainer,Track,%s,Session,%s,Gradient,%0.6f,GradientValid,%ld",
                  fTrack.description().c_str(), JXWorkout::workoutName(int32_t(fSession)).c_str(), fGradient,
                  long(fGradientValidity));
    return text;
}
