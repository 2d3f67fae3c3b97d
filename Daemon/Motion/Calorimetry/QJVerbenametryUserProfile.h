#pragma once
// The calorimetry's user profile as dictionaries of the motion framework's profile keys: the keys with
// their kinds and defaults, the sanitizer of a profile that clients, the paired phone and the coprocessor
// hand over, the conversion of a profile onto body metrics with the conservative VO2max merge, and the
// public and internal dictionaries read back. Pure functions, any thread; the calorimetry notifier
// (QJVerbenametryNotifier.h) keeps the state.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace QJVerbenametryProfile {

enum class Kind { kUnsigned, kFloat };

struct Key {
    const char* name;
    Kind kind;
    std::optional<double> resetValue; // the default a reset writes; none for the onset VO2max
    bool stored;                      // written to and read from "userinfo"
    bool isPublic;                    // in getUserProfile
    bool isInternal;                  // in getUserProfileInternal
};

// The eleven keys, in the internal dictionary's order (height, weight, age, sex, condition, minimum and
// onset heart rate, VO2max, running VO2max, PAL) and then the onset VO2max.
const std::vector<Key>& keys();
const Key* findKey(const std::string& name);

// The range a value must lie in; height and age outside theirs are replaced by their defaults, every
// other value outside its range is refused.
struct Range {
    double lowest;
    double highest;
};
Range rangeOf(const std::string& key);

// The sanitized copy of a profile: only the table's keys, each a number of its kind (unsigned: a whole
// number); height and age out of range replaced (logged "UserProfile, Error in user info,heightM,%f" and
// "...,ageYr,%f"); any other value out of range, not finite or of another kind dropped with a log line of
// the same form.
PVMutableDictionaryRef sanitize(const PVDictionary& profile);

// A higher estimate moves the old value 20 % of the way up, a lower or equal one 2 % of the gap down.
double mergeVo2max(double estimated, double old);

// What converting a profile does besides the metrics: the PAL delta (previous minus new PAL, truncated)
// when the profile held a PAL, and the values of the VO2max merge for its log line.
struct Conversion {
    QJBodyMetrics metrics;
    std::optional<int32_t> palDelta;
    double runVo2max = 7, onsetVo2max = 7, derivedVo2max = 7, oldVo2max = 0, estimated = 7, merged = 0;
    double mergeDelta = 0; // the estimate's distance from the old value, in percent of it

    bool runFlag = false, onsetFlag = false, derivedFlag = false;
};
struct Models {
    std::function<float(const QJBodyMetrics&)> estimateHRmin;
    std::function<float(const QJBodyMetrics&)> derivedVo2max;
};
// The profile (sanitized) over the previous metrics. With merge the VO2max is the merge of the largest of
// the running VO2max (only with the override set, else 7), the derived and the onset VO2max with the old
// value, at least 7.
Conversion toBodyMetrics(const PVDictionary& profile, const QJBodyMetrics& previous, bool merge,
                         bool overrideActive, const Models& models);

// The dictionaries read back: the public one with the first five keys (sex 2 for gender 0, 1 otherwise),
// the internal one with all ten.
PVDictionaryRef publicProfile(const QJBodyMetrics& m);
PVDictionaryRef internalProfile(const QJBodyMetrics& m);

// The value of a key in the metrics (the stored biological sex is the gender value).
double valueOf(const QJBodyMetrics& m, const std::string& key);

} // namespace QJVerbenametryProfile
