#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <utility>

namespace {

bool readTyped(const QJMotionSettings& s, const std::string& key, bool& out) {
    return s.getBool(key, out);
}

bool readTyped(const QJMotionSettings& s, const std::string& key, long long& out) {
    int64_t v = 0;
    if (!s.getInteger(key, v))
        return false;
    out = v;
    return true;
}

bool readTyped(const QJMotionSettings& s, const std::string& key, int& out) {
    int64_t v = 0;
    if (!s.getInteger(key, v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return false;
    out = static_cast<int>(v);
    return true;
}

bool readTyped(const QJMotionSettings& s, const std::string& key, unsigned int& out) {
    int64_t v = 0;
    if (!s.getInteger(key, v) || v < 0 || v > int64_t(std::numeric_limits<unsigned int>::max()))
        return false;
    out = static_cast<unsigned int>(v);
    return true;
}

// The double and string reads may leave something of their own in their output when they refuse a value
// (the nearest double of a 64-bit integer, an emptied string): a refused value keeps the default.
bool readTyped(const QJMotionSettings& s, const std::string& key, double& out) {
    double v = 0;
    if (!s.getDouble(key, v))
        return false;
    out = v;
    return true;
}

bool readTyped(const QJMotionSettings& s, const std::string& key, float& out) {
    double v = 0;
    if (!s.getDouble(key, v))
        return false;
    out = static_cast<float>(v);
    return true;
}

bool readTyped(const QJMotionSettings& s, const std::string& key, std::string& out) {
    std::string v;
    if (!s.getString(key, v))
        return false;
    out = std::move(v);
    return true;
}

// The legacy line names the constructor, as readers of that log have always matched it.
#define QJ_MOTION_DEFAULT_SIGNATURE(T)                                                                       \
    "QJMotionDefaultsWrite<" T ">::QJMotionDefaultsWrite(const char *, const T &) [T = " T "]"
template <typename T> constexpr const char* constructorSignature();
template <> constexpr const char* constructorSignature<bool>() {
    return QJ_MOTION_DEFAULT_SIGNATURE("bool");
}
template <> constexpr const char* constructorSignature<int>() {
    return QJ_MOTION_DEFAULT_SIGNATURE("int");
}
template <> constexpr const char* constructorSignature<unsigned int>() {
    return QJ_MOTION_DEFAULT_SIGNATURE("unsigned int");
}
template <> constexpr const char* constructorSignature<long long>() {
    return QJ_MOTION_DEFAULT_SIGNATURE("long long");
}
template <> constexpr const char* constructorSignature<float>() {
    return QJ_MOTION_DEFAULT_SIGNATURE("float");
}
template <> constexpr const char* constructorSignature<double>() {
    return QJ_MOTION_DEFAULT_SIGNATURE("double");
}
template <> constexpr const char* constructorSignature<std::string>() {
    return QJ_MOTION_DEFAULT_SIGNATURE("std::string");
}
#undef QJ_MOTION_DEFAULT_SIGNATURE

template <typename T> void logDefault(const char* key, bool set, const T& value) {
    std::ostringstream text;
    text << value;
    std::string shown = text.str();
    if (set) {
        QJ_COMMON_LOG_SIGNED(constructorSignature<T>(), QJMotionLogHandle(), kPVLogTypeDefault, 2,
                             "motion default,%{public}s,set,%d,value,%{public}s", key, 1, shown.c_str());
    } else {
        QJ_COMMON_LOG_SIGNED(constructorSignature<T>(), QJMotionLogHandle(), kPVLogTypeInfo, 2,
                             "motion default,%{public}s,set,%d,value,%{public}s", key, 0, shown.c_str());
    }
}

} // namespace

template <typename T>
QJMotionDefaultsWrite<T>::QJMotionDefaultsWrite(const char* key, const T& defaultValue)
    : QJMotionDefaultsWrite(QJMotionCore::getSettings().get(), key, defaultValue) {}

template <typename T>
QJMotionDefaultsWrite<T>::QJMotionDefaultsWrite(const QJMotionSettings* settings, const char* key,
                                                const T& defaultValue)
    : value(defaultValue) {
    if (settings && key)
        set = readTyped(*settings, key, value);
    logDefault(key ? key : "", set, value);
}

template class QJMotionDefaultsWrite<bool>;
template class QJMotionDefaultsWrite<int>;
template class QJMotionDefaultsWrite<unsigned int>;
template class QJMotionDefaultsWrite<long long>;
template class QJMotionDefaultsWrite<float>;
template class QJMotionDefaultsWrite<double>;
template class QJMotionDefaultsWrite<std::string>;

void QJObsoleteMotionDefaultsWrite(const QJMotionSettings* settings, const char* key) {
    if (!settings || !key || !settings->contains(key))
        return;
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeFault, 0,
                  "Legacy motion setting found '%{public}s'. Clearing.", key);
    settings->clear(key);
    if (settings->contains(key))
        QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeFault, 0,
                      "Failed to clear legacy motion setting: '%{public}s'. Stale profile?", key);
}
