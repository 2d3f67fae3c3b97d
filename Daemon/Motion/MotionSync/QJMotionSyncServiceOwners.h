#pragma once
// The calibrations' owners as the daemon's motion calibration sync store reaches them: service proxies
// of the calorimetry notifier ("QJVerbenametryNotifier"), the step-count notifier ("QJStepCountNotifier"),
// the swim notifier ("QJSwimNotifier"), the data-protection manager and the companion notifier (message
// 14 sent from a block on its silo). A service the vendor does not run answers nothing and takes nothing.
#include "Daemon/Motion/MotionSync/QJMotionSyncStore.h"

#include <memory>

class QJMotionSyncServiceOwners final : public QJMotionSyncOwners {
public:
    explicit QJMotionSyncServiceOwners(std::weak_ptr<QJIntersiloUniverse> universe);
    ~QJMotionSyncServiceOwners() override;

    PVDictionaryRef userProfileInternal() override;
    void setUserProfile(const PVDictionaryRef& profile) override;
    void resetUserProfileForKeys(const std::vector<std::string>& keys) override;
    void setActiveVo2maxOverride(bool active) override;
    void refreshMetrics() override;
    std::optional<Bins> rawSpeedToKValueBins() override;
    std::optional<Bins> stepCadenceToStrideLengthBins() override;
    void setRawSpeedToKValueBins(const Bins& bins) override;
    void setStepCadenceToStrideLengthBins(const Bins& bins) override;
    std::optional<Bins> rawSpeedToKValueDefaultBins() override;
    std::optional<Bins> stepCadenceToStrideLengthDefaultBins() override;
    void clearSwimCalibrations() override;
    void sendMotionCals(const PVDataRef& archive) override;
    std::optional<int32_t> currentDataAvailability() override;

private:
    std::weak_ptr<QJIntersiloUniverse> fUniverse;
};
