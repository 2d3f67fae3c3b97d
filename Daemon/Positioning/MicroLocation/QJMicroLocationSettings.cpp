/*
 * Every read here either takes the stored value or falls back to the key's default. Single numbers
 * and booleans use a read that writes over the default only on success. Arrays are converted
 * element by element and dictionaries value by value, and one bad item discards the whole stored
 * value. Recording triggers take one more step: a dictionary of model type names becomes one bit
 * mask per model type, which is then unpacked into event types. No stored value is kept between
 * calls, so two reads in a row can differ.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

#include <array>
#include <cmath>

namespace QJMicroLocationSettings {

namespace {

// The default comes in as value and goes out unchanged unless the read succeeds, so no branch has
// to tell the two cases apart.
template <class T> T scalar(const char* name, T value) {
    // A missing key, or a value that does not convert (2.5 or 1e12 for an int), leaves the default.
    QJDaemonSettings::instance()->getExact(name, value);
    return value;
}

// A wrong element or value is what the settings' author got wrong, not a fault of ours: logged, and the
// key's default applies.
void wrongValue(const char* name, const char* message) {
    QJ_MICROLOCATION_FAULT("{\"msg%{public}.0s\":\"%{public}s\", \"key\":%{public, location:escape_only}s, "
                           "\"event\":\"default applies\"}",
                           "", message, name);
}

// The element conversions: nullptr when the element converted, else what was wrong with it.
const char* convert(const PVTypeRef& element, bool& out) {
    auto boolean = PVCast<PVBoolean>(element);
    if (!boolean)
        return "PVType must be a PVBoolean to convert to a bool";
    out = boolean->value();
    return nullptr;
}

// The list conversion below calls this for its inner numbers, so it has to be declared before it.
const char* convert(const PVTypeRef& element, int32_t& out) {
    auto number = PVCast<PVNumber>(element);
    if (!number)
        return "PVType must be a PVNumber to convert to an int";
    // A number can still fail here, and that is reported apart from an element that is no number
    // at all.
    if (!number->getSInt32(out))
        return "Unable to get the value from a PVNumber";
    return nullptr;
}

const char* convert(const PVTypeRef& element, double& out) {
    auto number = PVCast<PVNumber>(element);
    if (!number)
        return "PVType must be a PVNumber to convert to a double";
    number->getDouble(out);
    return nullptr;
}

const char* convert(const PVTypeRef& element, std::string& out) {
    auto text = PVCast<PVString>(element);
    if (!text)
        return "PVType must be a PVString to convert to a const char*";
    out = text->str();
    return nullptr;
}

// A failure part way leaves out partly filled, so the caller has to discard it, as array does.
const char* convert(const PVTypeRef& element, BoundedIntList& out) {
    auto array = PVCast<PVArray>(element);
    if (!array)
        return "PVType must be a PVArray of PVNumbers to convert to an integer list";
    out.values.clear();
    // The capacity also bounds what is checked: in a list of 16 elements the last two are not
    // looked at, so a text among them does not reject the list.
    for (size_t i = 0; i < array->count() && i < BoundedIntList::kCapacity; ++i) {
        int32_t value = 0;
        if (const char* wrong = convert(array->valueAt(i), value))
            return wrong;
        out.values.push_back(value);
    }
    return nullptr;
}

// All or nothing: for int32_t, the elements 1, 2 and a text give the key's default, not (1, 2). A
// stored empty array counts as a value and gives an empty result. A new convert overload in this
// unnamed namespace must be declared above this template, because the call below finds only those
// already declared here.
template <class T> std::vector<T> array(const ArrayKey<T>& key) {
    PVArrayRef array;
    if (!QJDaemonSettings::instance()->get(PVString::create(key.name), array))
        return key.defaultValue;
    std::vector<T> values;
    values.reserve(array->count());
    for (const PVTypeRef& element : *array) {
        T value{};
        if (const char* wrong = convert(element, value)) {
            wrongValue(key.name, wrong);
            return key.defaultValue;
        }
        values.push_back(std::move(value));
    }
    return values;
}

// Sizes both the default and the stored masks and bounds the index callers pass. Raising it
// without adding a default mask gives the new model type a zero mask, so no triggers.
constexpr uint32_t kNumberOfModelTypes = 3;
// Indexed by model type, with bit t standing for event type t: 0x1094 has bits 2, 4, 7 and 12 set,
// 0x680 bits 7, 9 and 10, and 0x880 bits 7 and 11.
constexpr std::array<long, kNumberOfModelTypes> kDefaultRecordingEventMasks = {0x1094, 0x680, 0x880};
constexpr long kRecordingEventMaskBits = 0x1FFF;

std::array<long, kNumberOfModelTypes> recordingEventMasks() {
    const std::optional<std::map<std::string, long>> dictionary =
        getDictionaryOfLongs(kRecordingEventsForModel);
    if (!dictionary)
        return kDefaultRecordingEventMasks;
    // Starts at zero, so an empty dictionary turns off the triggers of all three model types,
    // while an absent or unreadable one brings the defaults back.
    std::array<long, kNumberOfModelTypes> masks{};
    for (const auto& [name, value] : *dictionary) {
        const auto type = QJMicroLocationProtobufHelper::modelTypeFromString(name);
        if (!type) {
            QJ_MICROLOCATION_DEFAULT(
                "{\"msg%{public}.0s\":\"A key names no model type; default triggers apply\", "
                "\"setting\":%{public, location:escape_only}s}",
                "", kRecordingEventsForModel);
            // Masks already read in this loop are dropped too, so stored and default masks are
            // never mixed.
            return kDefaultRecordingEventMasks;
        }
        // Higher bits are dropped without a log: 0x2004 becomes 0x4, which is event type 2 alone.
        masks[size_t(*type)] = value & kRecordingEventMaskBits;
    }
    return masks;
}

} // namespace

bool get(const Key<bool>& key) {
    return scalar(key.name, key.defaultValue);
}
int32_t get(const Key<int32_t>& key) {
    // The settings' int overload is the platform's int, which is int32_t here.
    int value = key.defaultValue;
    QJDaemonSettings::instance()->getExact(key.name, value);
    return value;
}
uint32_t get(const Key<uint32_t>& key) {
    return scalar(key.name, key.defaultValue);
}
long get(const Key<long>& key) {
    return scalar(key.name, key.defaultValue);
}
float get(const Key<float>& key) {
    float value = key.defaultValue;
    QJDaemonSettings::instance()->getExact(key.name, value);
    return value;
}
double get(const Key<double>& key) {
    const double value = scalar(key.name, key.defaultValue);
    // A preferences file may hold a real "nan", which compares false with everything: an age limit would
    // pass no reading, a threshold would never hold. Infinity stays the limit it says.
    if (std::isnan(value)) {
        wrongValue(key.name, "Setting is not a number");
        return key.defaultValue;
    }
    return value;
}
std::string get(const Key<std::string>& key) {
    // Goes through getString and not scalar: a text read can empty its output, which would wipe
    // out a default passed in.
    return getString(key.name).value_or(key.defaultValue);
}

std::optional<std::string> getString(const char* name) {
    // The settings' text read empties its output for a value of another type: read into a scratch text.
    std::string value;
    if (!QJDaemonSettings::instance()->get(name, value))
        return std::nullopt;
    return value;
}

uint32_t get(const DurationKey& key) {
    return scalar(key.name, key.defaultValue);
}

double seconds(const DurationKey& key) {
    // Made a double before the division, so 1200 milliseconds give 1.2 and not 1.
    const double count = get(key);
    return key.unit == Unit::kMilliseconds ? count / 1000.0 : count;
}

std::vector<bool> getArray(const ArrayKey<bool>& key) {
    return array(key);
}
std::vector<int32_t> getArray(const ArrayKey<int32_t>& key) {
    return array(key);
}
std::vector<double> getArray(const ArrayKey<double>& key) {
    return array(key);
}
std::vector<std::string> getArray(const ArrayKey<std::string>& key) {
    return array(key);
}
std::vector<BoundedIntList> getArray(const ArrayKey<BoundedIntList>& key) {
    return array(key);
}

std::optional<std::map<std::string, long>> getDictionaryOfLongs(const char* name) {
    QJNameValuePair dictionary;
    if (!QJDaemonSettings::instance()->get(name, dictionary))
        return std::nullopt;
    std::vector<std::string> keys;
    dictionary.getKeys(keys);
    std::map<std::string, long> values;
    for (const std::string& key : keys) {
        long value = 0;
        if (!dictionary.get(key.c_str(), value)) {
            QJ_MICROLOCATION_FAULT("{\"msg%{public}.0s\":\"Failed to get a long value for key\", "
                                   "\"key\":%{public, location:escape_only}s, \"setting\":%{public, "
                                   "location:escape_only}s, \"event\":\"default applies\"}",
                                   "", key.c_str(), name);
            // Gives up the values read so far, so a caller gets the whole dictionary or none of
            // it.
            return std::nullopt;
        }
        values[key] = value;
    }
    return values;
}

std::vector<QJMicroLocationProto::RecordingEventType>
getRecordingEventsForModelType(uint32_t modelTypeIndex) {
    const std::array<long, kNumberOfModelTypes> masks = recordingEventMasks();
    if (modelTypeIndex >= masks.size()) {
        QJ_MICROLOCATION_FAULT("{\"msg%{public}.0s\":\"Invalid model index\", \"index\":%{public}u, "
                               "\"event\":\"no recording triggers\"}",
                               "", modelTypeIndex);
        return {};
    }
    std::vector<QJMicroLocationProto::RecordingEventType> events;
    // Going up through bits 0 to 12 gives the types in ascending order, each once: mask 0x680
    // gives 7, 9 and 10. The upper end matches kRecordingEventMaskBits, and both have to grow
    // together for a stored higher bit to take effect.
    for (int t = 0; t <= 12; ++t)
        if (masks[modelTypeIndex] & (1L << t))
            events.push_back(QJMicroLocationProto::RecordingEventType(t));
    return events;
}

// Built on the first call and kept until the process exits, so callers may hold the reference. It
// carries only the name and the default; the stored value still has to be read with getArray.
const ArrayKey<bool>& enabledModelTypes() {
    static const ArrayKey<bool> key{"MicroLocationsEnabledModelTypes", {true, false, false}};
    return key;
}

const ArrayKey<std::string>& appLaunchReasonRecordingWhitelist() {
    static const ArrayKey<std::string> key{"MicroLocationsAppLaunchReasonRecordingWhitelist",
                                           {"com.veltrix.Homeshell.transitionReason.homescreen"}};
    return key;
}

const ArrayKey<BoundedIntList>& localizingTopChannels() {
    // The innermost braces fill one BoundedIntList, so the default is an outer list holding a
    // single inner list of five positions, not five lists.
    static const ArrayKey<BoundedIntList> key{"MicroLocationsLocalizingTopChannels", {{{0, 1, 2, 3, 4}}}};
    return key;
}

} // namespace QJMicroLocationSettings
