#pragma once
// QJFallModelSelector: chooses the fall detector's three likelihood-ratio models (trip, slip, other) and
// its seven thresholds from the user's features ("Age", "Gender", "Height", "Weight", "Pal", "Vo2max",
// "MetMinPercentile", "MetMinCount"), with "BehaviorOverride..." settings taking precedence. The models
// are fixed tables; what it personalises is the alert threshold of users of 65 and over, from age and,
// once enough MET-minute counts exist, the user's maximum METs (a blend between 7 and 14 days of
// counts). The built-in tables are Resources/Fall/FallModelSelector.plist (Tools/fall-models). Used only
// on the fall silo.
#include "Daemon/Motion/Fall/QJFall_Types.h"

#include <map>
#include <string>

class QJMotionSettings;

class QJFallModelSelector {
public:
    // settings: where the overrides are read (null: the motion settings of the daemon).
    explicit QJFallModelSelector(const QJMotionSettings* settings = nullptr);

    bool setSelectionFeatureValue(const std::string& key, double value);
    bool selectModels();
    bool fillTripFallModel(JXSPUFall_Types::FallModel* out) const;
    bool fillSlipFallModel(JXSPUFall_Types::FallModel* out) const;
    bool fillOtherFallModel(JXSPUFall_Types::FallModel* out) const;
    bool fillFallThresholds(JXSPUFall_Types::FallThresholds* out) const;

    const JXSPUFall_Types::FallThresholds& thresholds() const { return fThresholds; }

    // The built-in tables, read once from the resources (empty models and tables when unreadable).
    struct Tables {
        std::vector<float> ages;
        std::vector<float> percentiles;
        std::vector<std::vector<float>> alert; // [percentile][age]
        size_t ageOnlyRow = 14;
        JXSPUFall_Types::FallModel trip, slip, other;
        bool loaded = false;
    };
    static const Tables& tables();
    // The nearest entry of an ascending table (the first on ties; the ends outside it).
    static size_t nearestBucket(const std::vector<float>& table, double x);

private:
    const QJMotionSettings* fSettings;
    std::map<std::string, double> fSelectionFeatures;
    JXSPUFall_Types::FallModel fTripFallModel{}, fSlipFallModel{}, fOtherFallModel{};
    JXSPUFall_Types::FallThresholds fThresholds;
};
