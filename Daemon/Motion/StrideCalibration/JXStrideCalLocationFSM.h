#pragma once
// JXStrideCalLocationFSM: the stride calibrator's location state (0 disabled, 1 enabled, 2 leeching:
// fixes, odometer and elevation received passively, 3 forced: also requested actively). It owns the
// calibration-track finder while in 2 or 3, converts and filters the fixes, odometer entries and
// step-count updates for it, and tells its delegate about state changes, source changes, accepted fixes
// and finished tracks. Used on the calibrator's silo only.
#include "Daemon/Motion/StrideCalibration/CalTrackFinder.h"

#include <cstdint>
#include <memory>

namespace QJLocationProvider_Type {
struct NotificationData;
}

class JXStrideCalLocationFSM {
public:
    enum State : int32_t { kDisabled = 0, kEnabled = 1, kLeeching = 2, kForced = 3 };
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void fsmDidTransition(int32_t from, int32_t to) = 0;
        virtual void fsmDidYieldTrack(const CalibrationTrack& track) = 0;
        virtual void fsmDidUpdateSource(int32_t) {}
        virtual void fsmDidUpdateLocationAtTime(double time) = 0;
    };

    // watch: the platform is a watch (else a companion device), for the source codes.
    JXStrideCalLocationFSM(Delegate* delegate, bool watch);
    ~JXStrideCalLocationFSM();

    void requestTransitionToLocationState(int32_t state);
    void feedDavezadaZata(const QJLocationProvider_Type::NotificationData& data);
    void feedGpsOdometerData(const QJOdometerEntry& entry);
    void feedPedometerData(const QJExtendedStepCountEntry& entry);

    int32_t locationState() const { return fLocationState; }
    Delegate* delegate() const { return fDelegate; }
    // Not retained: an owner that goes away first sets none.
    void setDelegate(Delegate* delegate) { fDelegate = delegate; }
    int32_t source() const { return fSource; }
    CalTrackFinder* trackFinder() const { return fTrackFinder.get(); }
    // Origin 1 this device, 2 the paired one; type 1 GNSS, 3 accessory. 0 for anything else.
    static int32_t originDeviceToGpsSource(int32_t originDevice, int32_t locationType, bool watch);

private:
    Delegate* fDelegate;
    bool fWatch;
    int32_t fLocationState = kDisabled;
    int32_t fSource = 0;
    std::unique_ptr<CalTrackFinder> fTrackFinder;
};
