/*
 * Gates the feeds of fixes, odometer entries and step counts into a track finder that exists only
 * in the leeching and forced states. A state request creates or stops the finder first, then
 * records the new state and tells the delegate. Each feed checks the state and the finder before
 * passing data on, so data arriving in the lower states is dropped. Finished tracks come back
 * through the handler installed along with the finder.
 */
#include "Daemon/Motion/StrideCalibration/JXStrideCalLocationFSM.h"

#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationLog.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"

JXStrideCalLocationFSM::JXStrideCalLocationFSM(Delegate* delegate, bool watch)
    : fDelegate(delegate), fWatch(watch) {}

JXStrideCalLocationFSM::~JXStrideCalLocationFSM() {
    if (fTrackFinder)
        fTrackFinder->stop();
}

int32_t JXStrideCalLocationFSM::originDeviceToGpsSource(int32_t originDevice, int32_t locationType,
                                                        bool watch) {
    const bool gnss = locationType == kQJLocationTypeGPS,
               accessory = locationType == kQJLocationTypeAccessory;
    if (!gnss && !accessory)
        return 0;
    // 1 and 3 are always the phone's fixes, 2 and 4 the watch's.
    bool phone;
    if (originDevice == 1)
        phone = !watch;
    else if (originDevice == 2)
        phone = watch;
    else
        return 0;
    return phone ? (gnss ? 1 : 3) : (gnss ? 2 : 4);
}

void JXStrideCalLocationFSM::requestTransitionToLocationState(int32_t state) {
    PVLOG_DEFAULT(strideCalibrationLog(), "fLocationState %d state %d", fLocationState, state);
    // Disabled can only be left through enabled: a request for 3 in state 0 is ignored, while 1
    // and then 3 gets there. A repeated request does nothing, so the delegate hears of real
    // changes only.
    if (state == fLocationState || (fLocationState == kDisabled && state != kEnabled))
        return;
    if (state < kLeeching) {
        if (fTrackFinder) {
            // The finder may hand over a last track while closing; it goes before the transition.
            std::unique_ptr<CalTrackFinder> finder = std::move(fTrackFinder);
            // The member is already empty here, so a feed made from within the track callback
            // finds no finder and returns.
            finder->stop();
        }
    } else if (!fTrackFinder) {
        fTrackFinder = std::make_unique<CalTrackFinder>();
        fTrackFinder->setCalTrackHandler([this](const CalibrationTrack& track) {
            if (fDelegate)
                fDelegate->fsmDidYieldTrack(track);
        });
    }
    const int32_t old = fLocationState;
    fLocationState = state;
    if (fDelegate)
        fDelegate->fsmDidTransition(old, state);
}

void JXStrideCalLocationFSM::feedDavezadaZata(const QJLocationProvider_Type::NotificationData& data) {
    const QJDaemonLocation location = data.location;
    if (fLocationState < kLeeching || !fTrackFinder)
        return;
    if (location.type != kQJLocationTypeGPS && location.type != kQJLocationTypeAccessory)
        return;
    // On a watch, origin 1 with a GNSS fix gives 2. An unknown origin gives 0, and the fix still
    // goes to the finder with that source.
    const int32_t source = originDeviceToGpsSource(data.locationPrivate.originDevice, location.type, fWatch);
    if (source != fSource) {
        fSource = source;
        if (fDelegate)
            fDelegate->fsmDidUpdateSource(source);
    }
    fTrackFinder->updateGpsLocationBuffer(PVLocationFramework::Location::fromRecord(
                                              reinterpret_cast<const uint8_t*>(&location), sizeof location),
                                          source);
    if (fDelegate)
        fDelegate->fsmDidUpdateLocationAtTime(location.timestamp);
}

void JXStrideCalLocationFSM::feedGpsOdometerData(const QJOdometerEntry& entry) {
    if (fLocationState >= kLeeching && fTrackFinder)
        fTrackFinder->updateGpsOdometerBuffer(entry);
}

void JXStrideCalLocationFSM::feedPedometerData(const QJExtendedStepCountEntry& entry) {
    if (fLocationState >= kLeeching && fTrackFinder)
        fTrackFinder->updatePedometerBuffer(entry);
}
