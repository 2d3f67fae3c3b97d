/*
 * Builds the on-body parameter set from two kinds of source, a bundled property list and a
 * client's dictionary, and packs it into bytes. One 20-row key table drives both paths: a row's
 * index selects the key to look up, the check in refusal and, through fieldOf, the member that
 * store writes. Constructing a Params zeroes it and overlays the shared table and then the class
 * table, both loaded once per process. getParams starts from such a set and overwrites the 20
 * values only after isValid has accepted a whole dictionary. The hardware class never comes from
 * the dictionary.
 */
#include "Daemon/Motion/OnBody/QJOnBodyNotifier_Type.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Root/PVResources.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace QJOnBodyNotifier_Type {

// Maps manufacturer names to complete parameter dictionaries inside the client's dictionary. The
// extern declaration in the header gives this const external linkage.
const char* const kJXOnBodyStatusManagerManufacturer = "JXOnBodyStatusManagerManufacturer";

namespace {

// Selects the conversion in store and the check in refusal. It must match the member's real type,
// because store writes through an untyped pointer.
enum class Kind { Float, Int, Unsigned, Bool };
struct Key {
    const char* dictionaryKey;
    const char* tableName; // the name in the resource's class table
    Kind kind;
};
// The 20 keys in field order.
constexpr Key kKeys[20] = {
    {"JXOnBodyStatusManagerClassifierTheta0", "theta0", Kind::Float},
    {"JXOnBodyStatusManagerClassifierTheta1", "theta1", Kind::Float},
    {"JXOnBodyStatusManagerClassifierTheta2", "theta2", Kind::Float},
    {"JXOnBodyStatusManagerClassifierTheta3", "theta3", Kind::Float},
    {"JXOnBodyStatusManagerClassifierTheta4", "theta4", Kind::Float},
    {"JXOnBodyStatusManagerClassifierTheta5", "theta5", Kind::Float},
    {"JXOnBodyStatusManagerClassifierMinLowPower", "minLowPower", Kind::Float},
    {"JXOnBodyStatusManagerClassifierMaxLowPower", "maxLowPower", Kind::Float},
    {"JXOnBodyStatusManagerClassifierMaxHighPower", "maxHighPower", Kind::Float},
    {"JXOnBodyStatusManagerLowBandStart", "lowBandStart", Kind::Int},
    {"JXOnBodyStatusManagerLowBandStop", "lowBandStop", Kind::Int},
    {"JXOnBodyStatusManagerHighBandStart", "highBandStart", Kind::Int},
    {"JXOnBodyStatusManagerHighBandStop", "highBandStop", Kind::Int},
    {"JXOnBodyStatusManagerWakeThreshold", "wakeThreshold", Kind::Float},
    {"JXOnBodyStatusManagerOddsThreshold", "oddsThreshold", Kind::Float},
    {"JXOnBodyStatusManagerAngleMetricThreshold", "angleMetricThreshold", Kind::Float},
    {"JXOnBodyStatusManagerMedianFilterSize", "medianFilterSize", Kind::Unsigned},
    {"JXOnBodyStatusManagerConfidenceThreshold", "confidenceThreshold", Kind::Float},
    {"JXOnBodyStatusManagerUseHysteresis", "useHysteresis", Kind::Bool},
    {"JXOnBodyStatusManagerUseAngleOverride", "useAngleOverride", Kind::Bool},
};

// The case numbers are row positions in kKeys, so reordering or inserting a row means changing
// this switch, and the band range test in refusal, with it. The theta rows come first, which lets
// the index serve directly as the array subscript. The default case is row 19.
void* fieldOf(Params& p, size_t index) {
    switch (index) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        return &p.theta[index];
    case 6:
        return &p.minLowPower;
    case 7:
        return &p.maxLowPower;
    case 8:
        return &p.maxHighPower;
    case 9:
        return &p.lowBandStart;
    case 10:
        return &p.lowBandStop;
    case 11:
        return &p.highBandStart;
    case 12:
        return &p.highBandStop;
    case 13:
        return &p.wakeThreshold;
    case 14:
        return &p.oddsThreshold;
    case 15:
        return &p.angleMetricThreshold;
    case 16:
        return &p.medianFilterSize;
    case 17:
        return &p.confidenceThreshold;
    case 18:
        return &p.useHysteresis;
    default:
        return &p.useAngleOverride;
    }
}

// Reads the value into the field by its kind; a value of another type reads as 0 (or false).
void store(Params& p, size_t index, const PVTypeRef& value) {
    double number = 0;
    bool flag = false;
    if (auto n = PVCast<PVNumber>(value))
        n->getDouble(number);
    // A boolean sets both variables, so true stored in a numeric field becomes 1. A number sets
    // the flag when it is not zero, so 2.5 reads as true.
    if (auto b = PVCast<PVBoolean>(value))
        flag = b->value(), number = flag ? 1 : 0;
    else
        flag = number != 0;
    void* field = fieldOf(p, index);
    switch (kKeys[index].kind) {
    case Kind::Float:
        *static_cast<float*>(field) = float(number);
        break;
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined behaviour. NaN fails both comparisons and gives 0. The cast drops the fraction,
    // so 25.9 is stored as 25.
    case Kind::Int:
        *static_cast<int32_t*>(field) =
            number >= -2147483648.0 && number <= 2147483647.0 ? int32_t(number) : 0;
        break;
    case Kind::Unsigned:
        *static_cast<uint32_t*>(field) = number >= 0 && number <= 4294967295.0 ? uint32_t(number) : 0;
        break;
    case Kind::Bool:
        *static_cast<bool*>(field) = flag;
        break;
    }
}

// A null dictionary means that the table was absent or could not be read; the code using these
// tables tests for that.
struct Tables {
    PVDictionaryRef hardwareClasses, common, classDefaults;
    std::set<int64_t> highBand;
};

const Tables& tables() {
    // The initialiser of a function-local static runs once, even with concurrent first callers. A
    // failed load is kept too: the dictionaries stay null and the set empty for the rest of the
    // process, so the fault is logged once and the defaults are zeros.
    static const Tables loaded = [] {
        Tables t;
        const std::string path = PVResources::path("Motion/OnBodyParameters.plist");
        PVDataRef data = PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
        auto root = PVCast<PVDictionary>(data ? PVPropertyListCreateWithData(data) : nullptr);
        if (!root) {
            PVLOG_FAULT(QJMotionLogHandle(), "could not read the on-body parameters from %{public}s",
                        path.c_str());
            return t;
        }
        t.hardwareClasses = root->valueForKeyAs<PVDictionary>("HardwareClasses");
        t.common = root->valueForKeyAs<PVDictionary>("Common");
        t.classDefaults = root->valueForKeyAs<PVDictionary>("ClassDefaults");
        // Entries that are not numbers, or do not convert to a 64-bit integer, are skipped without
        // a log line. Duplicates collapse in the set.
        if (auto classes = root->valueForKeyAs<PVArray>("HighBandOverrideClasses"))
            for (size_t i = 0; i < classes->count(); ++i)
                if (auto n = PVCast<PVNumber>(classes->valueAt(i))) {
                    int64_t c = 0;
                    if (n->getSInt64(c))
                        t.highBand.insert(c);
                }
        return t;
    }();
    return loaded;
}

// Writes only the keys the table has and leaves the other fields alone, which is what makes
// layering work: with medianFilterSize 5 in the first table and 7 in the second, the result is 7,
// and a key missing from the second keeps the first one's value.
void readTable(Params& p, const PVDictionaryRef& table) {
    if (!table)
        return;
    for (size_t i = 0; i < 20; ++i)
        if (auto value = table->valueForKey(kKeys[i].tableName))
            store(p, i, value);
}

// The width written is that of the deduced type, so changing a member's type moves everything
// packed after it. memcpy is used because the offset need not be aligned for T.
template <class T> void put(std::array<uint8_t, 77>& out, size_t& at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value); // the host is little-endian (as the coprocessor)
    at += sizeof value;
}

} // namespace

std::unique_ptr<Client> Client::create(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                       Callback callback, void* context) {
    return std::make_unique<Client>(kServiceName, kServiceName, callback, context, universe);
}

// Every construction overlays the tables again; the first in the process also loads the file and
// works out the device class.
Params::Params() {
    setDefaults();
}

uint8_t Params::classForHardware(unsigned hardware, bool hasOnBodyDetection) {
    if (!hasOnBodyDetection || !tables().hardwareClasses)
        return 0;
    auto n = tables().hardwareClasses->valueForKeyAs<PVNumber>(std::to_string(hardware));
    int64_t c = 0;
    // The range is checked before narrowing, since 259 would otherwise wrap to 3 in a uint8_t. An
    // unlisted hardware code, a failed conversion or a class above 24 gives 0.
    return n && n->getSInt64(c) && c >= 0 && c <= 24 ? uint8_t(c) : 0;
}

uint8_t Params::deviceClass() {
    static const uint8_t c =
        classForHardware(QJPlatformInfo::getHardware(), QJPlatformInfo::motionCaps().onBodyDetection());
    return c;
}

// Without a loaded table the set is empty and the answer is false for every class.
bool Params::usesHighBandOverride(uint8_t hardwareClass) {
    return tables().highBand.count(hardwareClass) != 0;
}

void Params::setDefaultsForClass(uint8_t c) {
    // Everything is cleared first because the tables write only the keys they hold; a reused
    // object would otherwise keep values from its previous class.
    for (float& t : theta)
        t = 0;
    minLowPower = maxLowPower = maxHighPower = 0;
    lowBandStart = lowBandStop = highBandStart = highBandStop = 0;
    wakeThreshold = oddsThreshold = angleMetricThreshold = confidenceThreshold = 0;
    medianFilterSize = 0;
    useHysteresis = useAngleOverride = false;
    hardwareClass = c;
    // These cases keep all values at zero but still carry the class given, so class 19 yields
    // hardwareClass 19 with zero parameters. Without the class table, the common values are not
    // applied either.
    if (c == 0 || c == 19 || c > 24 || !tables().classDefaults)
        return;
    // Common must be read first so that the class's own values win. A class with no table of its
    // own ends up with just the common values.
    readTable(*this, tables().common);
    readTable(*this, tables().classDefaults->valueForKeyAs<PVDictionary>(std::to_string(c)));
}

void Params::setDefaults() {
    setDefaultsForClass(deviceClass());
}

namespace {

// Why a present value cannot stand for its field, or null when it can: numbers for the numeric fields, a
// boolean or a number for the flags, band bounds that index the 128-bin spectra, a filter size that is not
// negative. A band whose start is above its stop is allowed (it sums to 0).
const char* refusal(size_t index, const PVTypeRef& value) {
    if (kKeys[index].kind == Kind::Bool)
        return PVCast<PVBoolean>(value) || PVCast<PVNumber>(value) ? nullptr : "not a boolean";
    auto number = PVCast<PVNumber>(value);
    double v = 0;
    if (!number || !number->getDouble(v) || std::isnan(v))
        return "not a number";
    // Rows 9 to 12 are the band bounds. The open limits match the truncation in store: -0.5
    // becomes 0 and 127.9 becomes 127, while -1 and 128 are refused.
    if (index >= 9 && index <= 12 && !(v > -1.0 && v < 128.0))
        return "bin outside 0 to 127";
    // A value between -1 and 0 passes here and is stored as 0.
    if (kKeys[index].kind == Kind::Unsigned && !(v > -1.0 && v <= 4294967295.0))
        return "out of range";
    return nullptr;
}

} // namespace

bool Params::isValid(const PVTypeRef& object) {
    // Null means that nothing was supplied, so it is refused without a fault in the log.
    if (!object)
        return false;
    auto dictionary = PVCast<PVDictionary>(object);
    bool complete = dictionary != nullptr;
    std::string problem;
    // Stops at the first missing or refused key. A refused value is named with its reason; a
    // missing key adds no reason and shows only by its absence from the logged key list.
    for (size_t i = 0; complete && i < 20; ++i) {
        auto value = dictionary->valueForKey(kKeys[i].dictionaryKey);
        complete = value != nullptr;
        if (const char* why = value ? refusal(i, value) : nullptr) {
            problem = std::string("\n") + kKeys[i].dictionaryKey + ": " + why;
            complete = false;
        }
    }
    if (!complete) {
        std::string keys;
        if (dictionary)
            for (const auto& key : dictionary->keys())
                keys += (keys.empty() ? "" : ", ") + key;
        keys += problem;
        PVLOG_FAULT(QJMotionLogHandle(), "Invalid parameters received:\n%{public}s", keys.c_str());
    }
    return complete;
}

namespace {
// "{key = value; ...}" of a parameter dictionary, keys in order, without the manufacturer entries: the
// debug lines say which values were taken.
std::string describe(const PVDictionary& dictionary) {
    std::string out = "{";
    for (const std::string& key : dictionary.keys()) {
        if (key == kJXOnBodyStatusManagerManufacturer)
            continue;
        const PVTypeRef value = dictionary.valueForKey(key);
        std::string text = "?";
        double number = 0;
        if (auto b = PVCast<PVBoolean>(value))
            text = b->value() ? "true" : "false";
        else if (auto n = PVCast<PVNumber>(value); n && n->getDouble(number)) {
            // %g keeps six significant digits, so 0.12345678 is logged as 0.123457 and the text
            // can differ slightly from the stored value.
            char buffer[32];
            snprintf(buffer, sizeof buffer, "%g", number);
            text = buffer;
        }
        // The text starts with the opening brace, so a length above 1 means that an entry is
        // already there and needs a separator.
        out += (out.size() > 1 ? "; " : "") + key + " = " + text;
    }
    return out + "}";
}
} // namespace

Params Params::getParams(const PVDictionaryRef& dictionary, const std::optional<std::string>& manufacturer) {
    // Starts as the device's defaults, which supply the fallback result and the hardware class.
    Params p;
    PVDictionaryRef source;
    if (manufacturer && dictionary)
        if (auto entries = dictionary->valueForKeyAs<PVDictionary>(kJXOnBodyStatusManagerManufacturer)) {
            auto entry = entries->valueForKey(*manufacturer);
            // The entry must hold all 20 keys itself; it is not merged with the top level. A
            // refused entry is logged by isValid, and the top level is tried next.
            if (entry && isValid(entry)) {
                source = PVCast<PVDictionary>(entry);
                PVLOG_DEBUG(QJMotionLogHandle(), "Using the manufacturer specific parameters (%s): %s",
                            manufacturer->c_str(), describe(*source).c_str());
            }
        }
    if (!source) {
        if (!isValid(dictionary)) {
            PVLOG_DEFAULT(QJMotionLogHandle(), "#Warning Using the hardcoded parameters");
            return p;
        }
        source = dictionary;
        PVLOG_DEBUG(QJMotionLogHandle(), "Using the default parameters: %s", describe(*source).c_str());
    }
    // isValid has established that each key is present and usable, so no default survives among
    // these 20 values.
    for (size_t i = 0; i < 20; ++i)
        store(p, i, source->valueForKey(kKeys[i].dictionaryKey));
    return p;
}

void Params::log() const {
    // The arguments must follow the format string, which differs from field order:
    // angleMetricThreshold comes last. The hardware class is not printed.
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDebug, 2,
                  "Parameters: theta0, %f, theta1, %f, theta2, %f, theta3, %f, theta4, %f, theta5, %f, "
                  "minLowPower, %f, "
                  "maxLowPower, %f, maxHighPower, %f, lowBandStart, %d, lowBandStop, %d, highbandStart, %d, "
                  "highBandStop, "
                  "%d, wakeThreshold, %f, oddsThreshold, %f, medianFilterSize, %u, confidenceThreshold, %f, "
                  "useHysteresis, "
                  "%d, useAngleOverride, %d, angleMetricThreshold, %f",
                  double(theta[0]), double(theta[1]), double(theta[2]), double(theta[3]), double(theta[4]),
                  double(theta[5]), double(minLowPower), double(maxLowPower), double(maxHighPower),
                  lowBandStart, lowBandStop, highBandStart, highBandStop, double(wakeThreshold),
                  double(oddsThreshold), medianFilterSize, double(confidenceThreshold), int(useHysteresis),
                  int(useAngleOverride), double(angleMetricThreshold));
}

// The order of the calls is the wire layout. Eighteen four-byte values take 72 bytes and the two
// flags and the class take three more, so the class sits at offset 74 and the last two bytes keep
// the zero they were initialised with.
std::array<uint8_t, 77> Params::bytes() const {
    std::array<uint8_t, 77> out{};
    size_t at = 0;
    for (float t : theta)
        put(out, at, t);
    put(out, at, minLowPower);
    put(out, at, maxLowPower);
    put(out, at, maxHighPower);
    put(out, at, lowBandStart);
    put(out, at, lowBandStop);
    put(out, at, highBandStart);
    put(out, at, highBandStop);
    put(out, at, wakeThreshold);
    put(out, at, oddsThreshold);
    put(out, at, angleMetricThreshold);
    put(out, at, medianFilterSize);
    put(out, at, confidenceThreshold);
    put(out, at, uint8_t(useHysteresis));
    put(out, at, uint8_t(useAngleOverride));
    put(out, at, hardwareClass);
    return out;
}

} // namespace QJOnBodyNotifier_Type
