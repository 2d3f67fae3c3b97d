#pragma once
// QJMotionDefaultsWrite<T>: reads one named motion setting with a default, once, at construction, and
// logs "motion default,<key>,set,<0|1>,value,<value>" (default level when set, info when not, and to the
// legacy log). Construct it where the setting is needed and let it go; each construction reads again.
// Instances: bool, int, unsigned int, long long, float, double, std::string. Any thread.
//
// QJObsoleteMotionDefaultsWrite clears a setting that is no longer read, logging that it did.
#include <string>

class QJMotionSettings;

template <typename T> class QJMotionDefaultsWrite {
public:
    // From the motion settings of QJMotionCore.
    QJMotionDefaultsWrite(const char* key, const T& defaultValue);
    // From the given settings (tests, and readers that hold their settings already).
    QJMotionDefaultsWrite(const QJMotionSettings* settings, const char* key, const T& defaultValue);

    bool set = false;
    T value;
};

extern template class QJMotionDefaultsWrite<bool>;
extern template class QJMotionDefaultsWrite<int>;
extern template class QJMotionDefaultsWrite<unsigned int>;
extern template class QJMotionDefaultsWrite<long long>;
extern template class QJMotionDefaultsWrite<float>;
extern template class QJMotionDefaultsWrite<double>;
extern template class QJMotionDefaultsWrite<std::string>;

// When key is present: logs "Legacy motion setting found '<key>'. Clearing." (fault), clears it, and
// logs "Failed to clear legacy motion setting: '<key>'. Stale profile?" when it is still there.
void QJObsoleteMotionDefaultsWrite(const QJMotionSettings* settings, const char* key);
