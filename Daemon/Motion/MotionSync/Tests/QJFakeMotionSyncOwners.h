/*
 * Plays back what a test put in and keeps what the store did. Getters return the public fields as
 * they stand, while setters update them and also append to a vector or raise a counter, so a later
 * read sees the earlier write and the test can still count the calls. Records sent stay archived
 * until lastSent() decodes the newest one. Nothing here locks, and assigning a new object over an
 * old one clears all of it, which tests use between rounds.
 */
#pragma once
// The calibrations' owners of the motion sync store tests: a calorie profile, two pedometer tables with
// their defaults, the swim calibrations, the paired device's inbox and the data availability, all in
// memory, with what the store asked of them.
#include "Daemon/Motion/MotionSync/QJMotionSyncStore.h"
#include "Platform/Core/PVNumber.h"

#include <optional>
#include <string>
#include <vector>

class QJFakeMotionSyncOwners final : public QJMotionSyncOwners {
public:
    PVMutableDictionaryRef profile = PVMutableDictionary::create();
    bool hasProfile = true;
    std::optional<Bins> rawBins, cadenceBins;
    std::optional<Bins> rawDefaults, cadenceDefaults;
    std::vector<PVDictionaryRef> profilesSet;
    std::vector<std::vector<std::string>> resets;
    std::vector<bool> overrides;
    int swimClears = 0;
    int refreshes = 0;
    int rawSets = 0, cadenceSets = 0;
    std::vector<PVDataRef> sent;
    std::optional<int32_t> availability;

    // Hands out a copy, so a dictionary the store holds does not change under later edits. A null
    // result stands for a missing profile, not an empty one.
    PVDictionaryRef userProfileInternal() override {
        return hasProfile ? PVDictionary::createCopy(*profile) : nullptr;
    }
    // Merges instead of replacing: keys missing from p keep their old values. The dictionary
    // itself is kept in profilesSet, so a test can tell what one call carried.
    void setUserProfile(const PVDictionaryRef& p) override {
        profilesSet.push_back(p);
        for (const auto& [k, v] : *p)
            profile->setValue(k, v);
    }
    void resetUserProfileForKeys(const std::vector<std::string>& keys) override {
        resets.push_back(keys);
        for (const auto& k : keys)
            profile->removeValue(k);
    }
    void setActiveVo2maxOverride(bool active) override { overrides.push_back(active); }
    void refreshMetrics() override { ++refreshes; }
    std::optional<Bins> rawSpeedToKValueBins() override { return rawBins; }
    std::optional<Bins> stepCadenceToStrideLengthBins() override { return cadenceBins; }
    void setRawSpeedToKValueBins(const Bins& bins) override {
        ++rawSets;
        rawBins = bins;
    }
    void setStepCadenceToStrideLengthBins(const Bins& bins) override {
        ++cadenceSets;
        cadenceBins = bins;
    }
    std::optional<Bins> rawSpeedToKValueDefaultBins() override { return rawDefaults; }
    std::optional<Bins> stepCadenceToStrideLengthDefaultBins() override { return cadenceDefaults; }
    void clearSwimCalibrations() override { ++swimClears; }
    void sendMotionCals(const PVDataRef& archive) override { sent.push_back(archive); }
    std::optional<int32_t> currentDataAvailability() override { return availability; }

    // The last record sent, decoded.
    PVMutableDictionaryRef lastSent() const {
        // Null means either that nothing was sent or that the archive did not decode, so check it
        // before use.
        return sent.empty() ? nullptr : QJMotionSyncStore::unarchiveMotionCals(sent.back(), nullptr);
    }
};

// Builds adjoining bins whose first field climbs by 0.01: k = 1.0 gives 1.00, 1.01 and 1.02 over 0
// to 1, 1 to 2 and 2 to 3. Another k makes an unequal table, and a count of 0 makes an empty one.
inline std::vector<JXPedometerBin> testBins(double k, size_t count = 3) {
    std::vector<JXPedometerBin> bins;
    for (size_t i = 0; i < count; ++i)
        bins.push_back(JXPedometerBin{k + 0.01 * double(i), double(i), double(i + 1), 2});
    return bins;
}
