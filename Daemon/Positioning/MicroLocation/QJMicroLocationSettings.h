#pragma once
// QJMicroLocationSettings: how every micro-location component reads its settings ("MicroLocations..."
// keys of the daemon's settings, QJDaemonSettings): at the moment of use, never cached, with the key's
// default whenever it is absent or unreadable. One reader per kind of key, shared by every component:
//   scalars      get(Key<T>): bool, signed and unsigned 32-bit, long, float, double, text;
//   durations    seconds(DurationKey): an unsigned 32-bit count in the key's unit, as seconds;
//   arrays       getArray(ArrayKey<T>): booleans, 32-bit integers, doubles, texts, or bounded integer
//                lists (arrays of arrays: the first 14 numbers of each inner array);
//   dictionaries getDictionaryOfLongs(key), and over it the recording-trigger masks per model type.
// A scalar of the wrong type is logged by the settings layer and treated as absent; a double that is not
// a number (a real "nan" of a preferences file) is logged as a fault and treated as absent, while an
// infinity is kept. An array element
// or dictionary value of the wrong type, a dictionary key that names no model type, or a model type
// index of 3 or more is logged as a fault and the whole key's default applies: a setting never ends the
// process. Any thread.
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoFwd.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace QJMicroLocationSettings {

template <class T> struct Key {
    const char* name;
    T defaultValue;
};

enum class Unit { kSeconds, kMilliseconds };
struct DurationKey {
    const char* name;
    uint32_t defaultValue; // in unit
    Unit unit;
};

// Up to 14 signed 32-bit numbers: the first 14 of an inner array (the rest are ignored).
struct BoundedIntList {
    static constexpr size_t kCapacity = 14;
    std::vector<int32_t> values;

    friend bool operator==(const BoundedIntList&, const BoundedIntList&) = default;
};

template <class T> struct ArrayKey {
    const char* name;
    std::vector<T> defaultValue;
};

bool get(const Key<bool>& key);
int32_t get(const Key<int32_t>& key);
uint32_t get(const Key<uint32_t>& key);
long get(const Key<long>& key);
float get(const Key<float>& key);
double get(const Key<double>& key);
std::string get(const Key<std::string>& key);
// A text key without a default: none when absent or not a text.
std::optional<std::string> getString(const char* name);

uint32_t get(const DurationKey& key);
double seconds(const DurationKey& key);

std::vector<bool> getArray(const ArrayKey<bool>& key);
std::vector<int32_t> getArray(const ArrayKey<int32_t>& key);
std::vector<double> getArray(const ArrayKey<double>& key);
std::vector<std::string> getArray(const ArrayKey<std::string>& key);
std::vector<BoundedIntList> getArray(const ArrayKey<BoundedIntList>& key);

// Every value read as a long; none when the key is absent, not a dictionary, or holds a value that is
// not a number (logged: "Failed to get a long value for key").
std::optional<std::map<std::string, long>> getDictionaryOfLongs(const char* name);

// The recording triggers of a model type (0 PIVELLA, 1 DOMIRA, 2 NOTES): the RecordingEventType values
// t, ascending, whose bit t is set in the model type's 13-bit mask. The masks come from
// "MicroLocationsRecordingEventsForModel" (model type name -> number, its low 13 bits; a type it does
// not name gets no triggers) or, without it, 0x1094, 0x680 and 0x880. An index of 3 or more names no
// model type: logged, no triggers.
std::vector<QJMicroLocationProto::RecordingEventType> getRecordingEventsForModelType(uint32_t modelTypeIndex);

// ---- the keys the logic and the scan strategy read ----
inline constexpr Key<bool> kEnabled{"MicroLocationsEnabled", true};
inline constexpr const char* kOverrideCurrentLOIType = "MicroLocationsOverrideCurrentYKLOIType";
inline constexpr Key<bool> kPivellaHomeEnabled{"MicroLocationsPivellaHomeEnabled", true};
inline constexpr Key<bool> kPivellaWorkEnabled{"MicroLocationsPivellaWorkEnabled", false};
inline constexpr const char* kRecordingEventsForModel = "MicroLocationsRecordingEventsForModel";
inline constexpr DurationKey kLocalizingBlackoutDuration{"MicroLocationsLocalizingBlackoutDuration", 300,
                                                         Unit::kSeconds};
inline constexpr DurationKey kRecordingBlackoutDuration{"MicroLocationsRecordingBlackoutDuration", 1200,
                                                        Unit::kSeconds};
inline constexpr DurationKey kLocalizingDurationMinimum{"MicroLocationsLocalizingDurationMinimum", 1200,
                                                        Unit::kMilliseconds};
inline constexpr DurationKey kLocalizingDurationIncrement{"MicroLocationsLocalizingDurationIncrement", 500,
                                                          Unit::kMilliseconds};
inline constexpr Key<int32_t> kLocalizingDurationMaximumIncrements{
    "MicroLocationsLocalizingDurationMaximumIncrements", 4};
inline constexpr DurationKey kRecordingDuration{"MicroLocationsRecordingDuration", 8600, Unit::kMilliseconds};
inline constexpr Key<uint32_t> kMinimumNumberOfMeasurementsForFingerprint{
    "MicroLocationsMinimumNumberOfMeasurementsForFingerprint", 2};
inline constexpr Key<bool> kLocalizeWithRecordingMeasurements{
    "MicroLocationsLocalizeWithRecordingMeasurements", false};
inline constexpr Key<uint32_t> kDomiraScanDutyCycle{"MicroLocationsDomiraScanDutyCycle",
                                                    2}; // low 8 bits used
inline constexpr Key<double> kMaximumAgeForValidity{"MicroLocationsMaximumAgeForValidity", 3.0}; // s
inline constexpr Key<uint32_t> kLocalizing80211ScanType{"MicroLocationsLocalizing80211ScanType", 2};
inline constexpr Key<uint32_t> kRecording80211ScanType{"MicroLocationsRecording80211ScanType", 2};
inline constexpr Key<int32_t> kLocalizing80211Modes{"MicroLocationsLocalizing80211Modes", 14};
inline constexpr Key<int32_t> kRecording80211Modes{"MicroLocationsRecording80211Modes", 14};
inline constexpr Key<uint32_t> kLocalizingWifiMaxAgeFirstScan{"MicroLocationsLocalizingWifiMaxAgeFirstScan",
                                                              0};
inline constexpr Key<uint32_t> kRecordingWifiMaxAgeFirstScan{"MicroLocationsRecordingWifiMaxAgeFirstScan", 0};
inline constexpr Key<uint32_t> kWifiMaxAgeNextScan{"MicroLocationsWifiMaxAgeNextScan", 0};
inline constexpr Key<bool> kLocalizingScanLowPriority{"MicroLocationsLocalizingScanLowPriority", false};
inline constexpr Key<bool> kRecordingScanLowPriority{"MicroLocationsRecordingScanLowPriority", false};
inline constexpr Key<float> kLocalizingWifiDutyCyclePercentage{
    "MicroLocationsLocalizingWifiDutyCyclePercentage", 0.95f};
inline constexpr Key<float> kRecordingWifiDutyCyclePercentage{
    "MicroLocationsRecordingWifiDutyCyclePercentage", 0.7f};
inline constexpr Key<float> kRecordingInitialDelay{"MicroLocationsRecordingInitialDelay", 1.0f}; // s
inline constexpr DurationKey kWifiBusyRetryDelay{"MicroLocationsWifiBusyRetryDelay", 1000,
                                                 Unit::kMilliseconds};
inline constexpr DurationKey kWifiErrorRetryDelay{"MicroLocationsWifiErrorRetryDelay", 1000,
                                                  Unit::kMilliseconds};
// (true, false, false): model type 0 only.
const ArrayKey<bool>& enabledModelTypes();
// ("com.veltrix.Homeshell.transitionReason.homescreen").
const ArrayKey<std::string>& appLaunchReasonRecordingWhitelist();
// ((0, 1, 2, 3, 4)): the histogram positions probed by localizing scans.
const ArrayKey<BoundedIntList>& localizingTopChannels();

} // namespace QJMicroLocationSettings
