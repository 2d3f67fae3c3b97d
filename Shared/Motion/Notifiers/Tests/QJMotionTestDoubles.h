#pragma once
// Test doubles of the motion notifiers' surroundings: a plain source that runs at the interval its
// fastest client asks for, and motion settings from a map of numbers (booleans as 0 or 1).
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <cstdint>
#include <map>
#include <string>

namespace qjtest {

class RateSource : public QJMotionNotifier {
public:
    using QJMotionNotifier::QJMotionNotifier;

protected:
    PVTimeInterval minimumUpdateIntervalChanged(int, const PVTimeInterval& interval) override {
        return interval;
    }
};

class MapSettings : public QJMotionSettings {
public:
    std::map<std::string, double> values;
    bool getInteger(const std::string& key, int64_t& value) const override {
        auto found = values.find(key);
        if (found == values.end())
            return false;
        value = int64_t(found->second);
        return true;
    }
    bool getDouble(const std::string& key, double& value) const override {
        auto found = values.find(key);
        if (found == values.end())
            return false;
        value = found->second;
        return true;
    }
};

} // namespace qjtest
