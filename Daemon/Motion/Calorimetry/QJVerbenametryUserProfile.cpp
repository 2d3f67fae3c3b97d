/*
 * Converts profile dictionaries to body metrics and back, steered by one constant table of keys.
 * An incoming profile passes through sanitize, which looks up each name with findKey and tests the
 * value against rangeOf; toBodyMetrics then lays what survived over the previous metrics and, on
 * request, merges a new VO2max into the old one. The way back goes from the metrics through
 * valueOf into a dictionary whose keys the table's flags select. Nothing here keeps state between
 * calls.
 */
#include "Daemon/Motion/Calorimetry/QJVerbenametryUserProfile.h"

#include "Daemon/Shared/StepCount/QJVerbenaInput.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXMotionKeys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace QJVerbenametryProfile {
namespace {
// The field names of the refusal lines.
const char* logName(const std::string& key) {
    static const std::pair<const char*, const char*> kNames[] = {
        {kJXVerbenameterSetUserBiologicalSex, "biologicalSex"},
        {kJXVerbenameterSetUserHeightMeter, "heightM"},
        {kJXVerbenameterSetUserWeightKG, "weightKG"},
        {kJXVerbenameterSetUserAgeYr, "ageYr"},
        {kJXVerbenameterSetUserCondition, "condition"},
        {kJXVerbenameterSetUserHrmin, "hrmin"},
        {kJXVerbenameterSetUserHronset, "hronset"},
        {kJXVerbenameterSetUserVo2max, "vo2max"},
        {kJXVerbenameterSetUserRunVo2max, "runVo2max"},
        {kJXVerbenameterSetUserPal, "pal"},
        {kJXVerbenameterSetUserOnsetVo2max, "onsetVo2max"}};
    for (const auto& [k, n] : kNames)
        if (key == k)
            return n;
    return "unknown";
}

bool is(const std::string& a, const char* b) {
    return a == b;
}
} // namespace

const std::vector<Key>& keys() {
    using enum Kind;
    // Fields are positional: name, kind, reset value, stored, public, internal. Height and age
    // must keep a reset value, because sanitize dereferences it.
    static const std::vector<Key> kKeys = {
        {kJXVerbenameterSetUserHeightMeter, kFloat, 1.7, true, true, true},
        {kJXVerbenameterSetUserWeightKG, kFloat, 68.03, true, true, true},
        {kJXVerbenameterSetUserAgeYr, kFloat, 30, true, true, true},
        {kJXVerbenameterSetUserBiologicalSex, kUnsigned, 0, true, true, true},
        {kJXVerbenameterSetUserCondition, kUnsigned, 0, true, true, true},
        {kJXVerbenameterSetUserHrmin, kFloat, 65, true, false, true},
        {kJXVerbenameterSetUserHronset, kFloat, 65, false, false, true},
        {kJXVerbenameterSetUserVo2max, kFloat, 7, true, false, true},
        {kJXVerbenameterSetUserRunVo2max, kFloat, 7, true, false, true},
        {kJXVerbenameterSetUserPal, kFloat, 4, true, false, true},
        {kJXVerbenameterSetUserOnsetVo2max, kFloat, std::nullopt, false, false, false},
    };
    return kKeys;
}

const Key* findKey(const std::string& name) {
    for (const Key& k : keys())
        if (name == k.name)
            return &k;
    return nullptr;
}

// Every key without a branch of its own gets 1 to 40, so a new key that is no VO2max needs a
// branch here.
Range rangeOf(const std::string& key) {
    if (is(key, kJXVerbenameterSetUserHeightMeter))
        return {0.54, 2.73};
    if (is(key, kJXVerbenameterSetUserAgeYr))
        return {5, 150};
    if (is(key, kJXVerbenameterSetUserWeightKG))
        return {10, 500};
    if (is(key, kJXVerbenameterSetUserBiologicalSex))
        return {0, 2};
    if (is(key, kJXVerbenameterSetUserCondition))
        return {0, 6};
    if (is(key, kJXVerbenameterSetUserHrmin) || is(key, kJXVerbenameterSetUserHronset))
        return {20, 250};
    if (is(key, kJXVerbenameterSetUserPal))
        return {0, 20};
    // VO2max values in METs (ml/(kg*min) / 3.5).
    return {1, 40};
}

PVMutableDictionaryRef sanitize(const PVDictionary& profile) {
    auto out = PVMutableDictionary::create();
    for (const auto& [name, value] : profile) {
        const Key* key = findKey(name);
        if (!key)
            continue; // only the table's keys are kept: the profile grows with nothing else
        auto number = PVCast<PVNumber>(value);
        double v = std::numeric_limits<double>::quiet_NaN();
        if (number)
            number->getDouble(v);
        const Range range = rangeOf(name);
        // A whole number may arrive as a floating one: sex 2.0 passes, 1.5 is the wrong kind. NaN
        // and infinity are left to the range test.
        const bool wrongKind =
            !number || (key->kind == Kind::kUnsigned && std::isfinite(v) && v != std::floor(v));
        const bool inRange = std::isfinite(v) && v >= range.lowest && v <= range.highest;
        if (!wrongKind && inRange) {
            out->setValue(name, key->kind == Kind::kUnsigned ? PVNumber::createSInt64(int64_t(v))
                                                             : PVNumber::createDouble(v));
            continue;
        }
        PVLOG_ERROR(QJVerbena::log(), "UserProfile, Error in user info,%{public}s,%f", logName(name), v);
        // A refused height or age is still written, with its default, and so overwrites the
        // previous metrics; any other refused value is left out, and the previous one stays.
        // Height 3.0 becomes 1.7, weight 600 vanishes. A key absent from the input is not added.
        if (is(name, kJXVerbenameterSetUserHeightMeter) || is(name, kJXVerbenameterSetUserAgeYr))
            out->setValue(name, PVNumber::createDouble(*key->resetValue));
    }
    return out;
}

// The percentage only chooses the branch; its sign agrees with the direction of the change as long
// as old is positive. From 10, an estimate of 15 gives 10 + 20 * 5 / 100 = 11, and one of 5 gives
// 10 - 2 * 5 / 100 = 9.9.
double mergeVo2max(double estimated, double old) {
    const double gap = std::fabs(estimated - old);
    const double delta = (estimated - old) * 100 / old;
    return delta > 0 ? old + 20 * gap / 100 : old - 2 * gap / 100;
}

namespace {
std::optional<double> number(const PVDictionary& d, const char* key) {
    auto n = d.valueForKeyAs<PVNumber>(key);
    double v = 0;
    if (!n || !n->getDouble(v))
        return std::nullopt;
    return v;
}
} // namespace

Conversion toBodyMetrics(const PVDictionary& rawProfile, const QJBodyMetrics& previous, bool merge,
                         bool overrideActive, const Models& models) {
    const PVMutableDictionaryRef clean = sanitize(rawProfile);
    const PVDictionary& profile = *clean;
    Conversion c;
    QJBodyMetrics m = previous;
    // Only 2 maps to gender 0; both 0 and 1 become gender 1, so a sex of 0 reads back as 1.
    if (auto v = number(profile, kJXVerbenameterSetUserBiologicalSex))
        m.gender = *v == 2 ? 0 : 1;
    if (auto v = number(profile, kJXVerbenameterSetUserHeightMeter))
        m.heightM = float(*v);
    if (auto v = number(profile, kJXVerbenameterSetUserWeightKG))
        m.weightKg = float(*v);
    if (auto v = number(profile, kJXVerbenameterSetUserAgeYr))
        m.age = float(*v);
    if (auto v = number(profile, kJXVerbenameterSetUserHronset))
        m.hronset = float(*v);
    if (auto v = number(profile, kJXVerbenameterSetUserRunVo2max))
        m.runningVo2max = float(*v);
    if (auto v = number(profile, kJXVerbenameterSetUserVo2max))
        m.vo2max = float(*v);
    if (auto v = number(profile, kJXVerbenameterSetUserCondition))
        m.condition = uint32_t(*v);
    if (auto v = number(profile, kJXVerbenameterSetUserHrmin))
        m.hrmin = float(*v);
    if (auto v = number(profile, kJXVerbenameterSetUserPal)) {
        // The new PAL is narrowed to float first, so that the delta is taken from the value the
        // metrics keep. Truncation goes toward zero: from 4 to 6.5 gives -2, from 4 to 4.5 gives
        // 0, which is still reported.
        c.palDelta = int32_t(std::trunc(double(previous.pal) - double(float(*v))));
        m.pal = float(*v);
    }
    // Replaces even a minimum heart rate the profile has just set. It runs after the fields above,
    // which the model may read, and before the VO2max model, which then sees the estimate.
    if (models.estimateHRmin)
        m.hrmin = models.estimateHRmin(m);
    c.oldVo2max = previous.vo2max;
    if (merge) {
        c.derivedVo2max = models.derivedVo2max ? models.derivedVo2max(m) : 7;
        c.derivedFlag = true;
        if (auto v = number(profile, kJXVerbenameterSetUserOnsetVo2max)) {
            c.onsetVo2max = *v;
            c.onsetFlag = true;
        }
        c.runFlag = overrideActive;
        c.runVo2max = overrideActive ? m.runningVo2max : 7;
        // With an old value of 8, running 7, derived 9.5 and onset 8 give the estimate 9.5 and
        // merge to 8 + 20 * 1.5 / 100 = 8.3.
        c.estimated = std::max({c.runVo2max, c.derivedVo2max, c.onsetVo2max});
        // The old value is the previous metrics' one, not m.vo2max: a VO2max in the profile itself
        // is overwritten by the merge.
        c.merged = mergeVo2max(c.estimated, previous.vo2max);
        c.mergeDelta = (c.estimated - previous.vo2max) * 100 / previous.vo2max;
        // The floor touches only the metrics; c.merged keeps the unclamped result.
        m.vo2max = float(c.merged < 7 ? 7 : c.merged);
    }
    c.metrics = m;
    return c;
}

double valueOf(const QJBodyMetrics& m, const std::string& key) {
    if (is(key, kJXVerbenameterSetUserBiologicalSex))
        return m.gender;
    if (is(key, kJXVerbenameterSetUserHeightMeter))
        return m.heightM;
    if (is(key, kJXVerbenameterSetUserWeightKG))
        return m.weightKg;
    if (is(key, kJXVerbenameterSetUserAgeYr))
        return m.age;
    if (is(key, kJXVerbenameterSetUserCondition))
        return m.condition;
    if (is(key, kJXVerbenameterSetUserHrmin))
        return m.hrmin;
    if (is(key, kJXVerbenameterSetUserHronset))
        return m.hronset;
    if (is(key, kJXVerbenameterSetUserVo2max))
        return m.vo2max;
    if (is(key, kJXVerbenameterSetUserRunVo2max))
        return m.runningVo2max;
    if (is(key, kJXVerbenameterSetUserPal))
        return m.pal;
    // The onset VO2max ends here too, since no branch maps it to a field.
    return 0;
}

namespace {
PVDictionaryRef profileOf(const QJBodyMetrics& m, bool internal) {
    PVDictionary::Map out;
    for (const Key& k : keys()) {
        if (!(internal ? k.isInternal : k.isPublic))
            continue;
        // valueOf returns the gender for this key, so the sex is translated back here.
        if (is(k.name, kJXVerbenameterSetUserBiologicalSex))
            out[k.name] = PVNumber::createSInt64(m.gender == 0 ? 2 : 1);
        else if (k.kind == Kind::kUnsigned)
            out[k.name] = PVNumber::createSInt64(int64_t(valueOf(m, k.name)));
        else
            out[k.name] = PVNumber::createDouble(valueOf(m, k.name));
    }
    return PVDictionary::create(std::move(out));
}
} // namespace

PVDictionaryRef publicProfile(const QJBodyMetrics& m) {
    return profileOf(m, false);
}

PVDictionaryRef internalProfile(const QJBodyMetrics& m) {
    return profileOf(m, true);
}

} // namespace QJVerbenametryProfile
