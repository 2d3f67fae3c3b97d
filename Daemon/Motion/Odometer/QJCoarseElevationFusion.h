#pragma once
// QJCoarseElevationFusion: the watch's one series of cumulative coarse ascent out of two sources, its own
// coprocessor (source not 0) and the paired phone (source 0). Each source's counts matter only as
// differences between its own samples; the fused ascent only grows and never jumps when the source in
// charge changes: a step is capped at 300 while one source stays in charge, at 200 when the new source
// was silent for more than 200 s, and otherwise ramped by the time since the last fused update (full
// after 180 s). A plain value owned by the watch's odometer notifier; no thread, timer or persistence.
#include "Daemon/Motion/Odometer/QJCoarseElevationChangeEntry.h"

class QJCoarseElevationFusion {
public:
    static constexpr uint32_t kMaxStep = 300;
    static constexpr uint32_t kMaxStepAfterSilence = 200;
    static constexpr double kSilence = 200.0;
    static constexpr double kRamp = 180.0;

    // The fused state after sample (a sample not newer than it only becomes its source's reference).
    QJCoarseElevationChangeEntry feedSample(const QJCoarseElevationChangeEntry& sample);

    const QJCoarseElevationChangeEntry& fused() const { return fFused; }

private:
    QJCoarseElevationChangeEntry fLastPhone{};
    QJCoarseElevationChangeEntry fLastWatch{};
    QJCoarseElevationChangeEntry fFused{};
};
