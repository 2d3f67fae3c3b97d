#pragma once
// QJWindowedSmoother: turns a recorded GNSS track into one smoothed location per kept fix. It cuts the
// track at its corners and into windows of at most 1000 fixes (overlapping so that every index is output
// once), picks the process noise (more on an athletics track), runs the batch smoother per window and
// converts each smoothed earth-centred state into a client location record. Stateless; runs
// synchronously on the caller's silo.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/NavMath/EGGnssSample.h"

#include <cstddef>
#include <vector>

enum QJSmootherErrorCode : int {
    kQJSmootherErrorNone = 0,
    kQJSmootherErrorUnsupportedDevice = 1,
    kQJSmootherErrorTooFewPoints = 2,
    kQJSmootherErrorFailed = 3,
};

class QJWindowedSmoother {
public:
    struct Window {
        std::size_t windowStart = 0, outputStart = 0, windowEnd = 0, outputEnd = 0;
        bool operator==(const Window&) const = default;
    };

    static QJSmootherErrorCode smoothPoints(const std::vector<egret::stGPSsa>& points,
                                            std::vector<QJClientLocation>& out, bool findCorners);

    // The windows for n points cut at the ascending corners; false when the corners do not fit.
    static bool planWindows(std::size_t n, const std::vector<int>& corners, std::vector<Window>& windows);
};
