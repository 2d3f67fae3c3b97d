/*
 * Works out which hardware the daemon runs on and, from that one code, what the device can do. The
 * code comes from matching a detection list against the platform's device types, unless a test has
 * forced one; constant code sets and lookup tables then turn it into provider masks, capability
 * words, radio figures and yes-or-no answers. Some answers also consult device properties or
 * daemon settings, and each method decides whether these replace, extend or merely gate what the
 * hardware says. Many results are kept in a process-wide cache with a lock for each answer, so
 * after the code or a setting changes they stay as they were until the cache is reset.
 */
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Root/PVRoot.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>

namespace {

using Hardware = QJPlatformInfo::Hardware;

// ---- sets of hardware codes ----

struct Span {
    // Both ends belong to the span, so a single code has lo equal to hi.
    unsigned lo, hi;
    // Left implicit on purpose: a bare number in a braced list becomes a one-code span, so numbers
    // and R() ranges can be mixed in one set.
    constexpr Span(unsigned value) : lo(value), hi(value) {}
    constexpr Span(unsigned first, unsigned last) : lo(first), hi(last) {}
};
// R(33, 36) stands for 33, 34, 35 and 36. The call sets a range apart from two single codes
// written side by side.
constexpr Span R(unsigned first, unsigned last) {
    return Span(first, last);
}

// Codes 0-127 as two words; codes beyond are in no set.
struct HwSet {
    // Word 0 holds codes 0 to 63 and word 1 holds 64 to 127.
    uint64_t w[2] = {0, 0};
    constexpr HwSet() = default;
    constexpr HwSet(std::initializer_list<Span> spans) {
        // Code 75, for example, sets bit 11 of word 1 (75 / 64 = 1, 75 % 64 = 11). The loop stops
        // at 128, so a span reaching further is cut off there instead of writing past the array.
        for (Span s : spans)
            for (unsigned h = s.lo; h <= s.hi && h < 128; ++h)
                w[h / 64] |= uint64_t(1) << (h % 64);
    }
    // The range test has to come first, because the shift and index are only valid for codes below
    // 128; larger codes simply answer false.
    constexpr bool has(Hardware h) const { return h < 128 && ((w[h / 64] >> (h % 64)) & 1u); }
    constexpr HwSet operator|(const HwSet& o) const {
        HwSet r;
        r.w[0] = w[0] | o.w[0];
        r.w[1] = w[1] | o.w[1];
        return r;
    }
    // Set difference: codes of the right-hand set that are not in this one have no effect.
    constexpr HwSet operator-(const HwSet& o) const {
        HwSet r;
        r.w[0] = w[0] & ~o.w[0];
        r.w[1] = w[1] & ~o.w[1];
        return r;
    }
};

// The nine families share no code, and their order does not follow the numbers: 95 is in family 6
// while 54 is in family 7. Comparing two codes by size therefore says nothing about which family
// is later; use the sets.
constexpr HwSet kFamily1{14, 15};
constexpr HwSet kFamily2{16};
constexpr HwSet kFamily3{19};
constexpr HwSet kFamily4{20, 21, 27, 28, 30, 31};
constexpr HwSet kFamily5{R(33, 36), 38, 39, 41, 42, R(45, 48)};
constexpr HwSet kFamily6{52, 53, 56, 60, 62, 66, 95};
constexpr HwSet kFamily7{54, 55, 57, 58, 75, 96, 97, 107};
constexpr HwSet kFamily8{77, 84, 85, 86, 93};
constexpr HwSet kFamily9{101, 102, 103};
// The "later than" predicates subtract from this union, so a new family has to be added here as
// well, or its codes answer false to all of them.
constexpr HwSet kKnown =
    kFamily1 | kFamily2 | kFamily3 | kFamily4 | kFamily5 | kFamily6 | kFamily7 | kFamily8 | kFamily9;
// Running unions, each built on the one before. kKnown minus kFamilies1To5, for instance, leaves
// families 6 to 9.
constexpr HwSet kFamilies1To2 = kFamily1 | kFamily2;
constexpr HwSet kFamilies1To3 = kFamilies1To2 | kFamily3;
constexpr HwSet kFamilies1To4 = kFamilies1To3 | kFamily4;
constexpr HwSet kFamilies1To5 = kFamilies1To4 | kFamily5;
constexpr HwSet kFamilies1To6 = kFamilies1To5 | kFamily6;
constexpr HwSet kFamilies1To7 = kFamilies1To6 | kFamily7;
// The GNSS groups overlap neither each other nor kKnown, so a predicate that wants both kinds of
// hardware has to name both, and subtracting families from a union leaves the groups whole.
constexpr HwSet kGnssA1{80, 81, 87, 88, 89, 98, 99, 100, 104, 105};
constexpr HwSet kGnssA2{113, 115, 117, 119};
constexpr HwSet kGnssA = kGnssA1 | kGnssA2;
constexpr HwSet kGnssB{64, 79, 108, 109, 111, 121, 123};

// One table line: every code in the set shares the value. A code should stand in one row only,
// since lookup stops at the first match.
template <class T> struct Row {
    HwSet codes;
    T value;
};

// Each value is a bit mask of providers. Codes 10 and 13 have no row although the detection list
// can return them; they get 0 and a fault in the log.
constexpr Row<uint32_t> kProviderTable[] = {
    {{1}, 0x2002106},
    {{2}, 0x2497},
    {{3, 5, 7}, 0x2092},
    {{4}, 0x349f},
    {{6, 9}, 0x34bf},
    {{8}, 0x20b6},
    {{11}, 0x20d2},
    {{12}, 0x60f6},
    {{14}, 0x179ff},
    {{15}, 0x139ff},
    {{16}, 0x73bdff},
    {{17, 25, 49, 50, 82, 83}, 0x3002},
    {{18, 26, 29, 37, 40, 43, 44}, 0x78e1f6},
    {{19, 27, 28, 30, 31, 38, 41, 42, 45, 46}, 0x7dfdff},
    {{20, 21, 22, 33, 35}, 0x7ffdff},
    {{23, 73, 124}, 0x70a1d2},
    {{24}, 0x2106},
    {{32}, 0x80},
    {{34, 36}, 0xfffdff},
    {{39, 47, 48}, 0xfdfdff},
    {{51}, 0x4020e2},
    {{52, 53, 86}, 0x17ffdff},
    {{54, 55, 57, 58, 84, 85, 101, 102, 103}, 0x37ffdff},
    {{56}, 0x27ffdff},
    {{59, 61, 63, 65, 74, 76, 78, 92, 94, 106, 120, 122}, 0x178e1f6},
    {{60, 62, 64, 66, 75, 77, 79, 93, 95, 107, 121, 123}, 0x1fdfdff},
    {{R(67, 72)}, 0x240a1c2},
    {{80, 81, 104, 105, R(112, 115)}, 0x340a1ca},
    {{87, 88, 89, 98, 99, 100, 108, 109, 111}, 0x17ff5ff},
    {{90, 91}, 0x3082},
    {{96, 97, R(116, 119)}, 0x345adcb},
    {{110}, 0x17af1f6},
};

constexpr Row<uint32_t> kMotionProviderTable[] = {
    {{R(2, 5), 7, 32, 90, 91}, 4},
    {{6, 8, 9}, 5},
    {{11, 23, R(67, 73), 124}, 6},
    {{12, 14, 15, 18, 19, R(26, 31), R(37, 48), 51}, 7},
    {{16, R(20, 22), R(33, 36), 56}, 15},
    {{R(52, 55), 57, 58, R(84, 89), R(98, 103), R(108, 111)}, 31},
    {{R(59, 66), R(74, 79), R(92, 95), 106, 107, R(120, 123)}, 23},
    {{80, 81, 96, 97, 104, 105, R(112, 119)}, 22},
};
// These codes get 0 like any other code without a row, but the lookup also logs a fault for them.
// Codes such as 1 or 17 get 0 silently.
constexpr HwSet kMotionProviderFault{0, 10, 13, 125};

// Each value is a whole capability word, handed out through MotionCapabilities. A code without a
// row has no capability bits.
constexpr Row<uint64_t> kCapabilityTable[] = {
    {{33, 34}, 0x140481},
    {{37, 38, 39, 43, 44, 45, 47}, 0x40601},
    {{46, 48}, 0x40781},
    {{52, 53}, 0x1457c0781},
    {{54, 55, 57, 58}, 0x14d7c278e},
    {{56}, 0x4d3c278e},
    {{59}, 0x10c0601},
    {{60, 61, 62}, 0x10c0781},
    {{63}, 0x18c306a},
    {{64}, 0x18c31ea},
    {{65, 66, 94, 95}, 0x10c27c2},
    {{67, 68, 70, 71}, 0xab48e16},
    {{69, 72}, 0x808b4ae16},
    {{73}, 0x13c0601},
    {{74}, 0x40010c260e},
    {{75}, 0x40010c278e},
    {{76, 92}, 0x40018c266e},
    {{77, 93}, 0x40018c27ee},
    {{78}, 0x40018c2e6e},
    {{79, R(120, 123)}, 0x40018c2fee},
    {{80, 81}, 0x880ab4ae16},
    {{84, 85}, 0x14dfd33ee},
    {{R(86, 89)}, 0x214dfc33ee},
    {{90, 91, 110}, 0x10000000},
    {{96, 97, 104, 105}, 0x89aaf4ae16},
    {{98, 99, 101, 102, 108, 109, 111}, 0x214dfc31ee},
    {{100, 103}, 0x314dfc31ee},
    {{106}, 0x18c2e6a},
    {{107}, 0x18c2fea},
    {{R(112, 115)}, 0x8daaf6ae16},
    {{R(116, 119)}, 0x8daaf4ae16},
    {{124}, 0x4dbc3246},
};
// Codes without a row above whose lookup is reported as a fault. Others without a row, such as 24
// or 82, give an empty word without a message.
constexpr HwSet kCapabilityFault{R(2, 23), R(26, 31), 35, 36, 40, 41, 42, 49, 51};

struct RfRow {
    HwSet codes;
    int japan; // -1: any SKU, 1: Japan SKU only, 0: other SKUs only
    QJPlatformInfo::GnssRfConfig config;
};
// Codes 84, 85 and 101 to 103 have two rows, one for the Japan SKU and one for the rest. Such a
// code must not also get a row marked -1 ahead of them, as that row would win for both SKUs.
const RfRow kRfTable[] = {
    {{33, 34}, -1, {-45, 33, 39, 39, 42}},
    {{35, 36}, -1, {-55, 33, 39, 39, 42}},
    {{38, 39}, -1, {-30, 37, 42, 41, 47}},
    {{41, 42, R(45, 48)}, -1, {-30, 43, 51, 53, 46}},
    {{52}, -1, {-23, 36, 44, 42, 48}},
    {{53}, -1, {-24, 43, 50, 53, 45}},
    {{54, 55}, -1, {-23, 53, 57, 60, 58}},
    {{56}, -1, {-46, 33, 37, 37, 39}},
    {{57, 58}, -1, {-4, 51, 57, 59, 56}},
    {{60}, -1, {-30, 42, 40, 40, 43}},
    {{62}, -1, {-30, 45, 46, 47, 50}},
    {{66}, -1, {-30, 36, 37, 36, 40}},
    {{75, 77, 93, 95}, -1, {-22, 43, 46, 48, 51}},
    {{84, 101, 102, 103}, 1, {-28, 46, 47, 47, 51}},
    {{84, 101, 102, 103}, 0, {-22, 43, 52, 54, 52}},
    {{85}, 1, {-11, 45, 49, 49, 54}},
    {{85}, 0, {-11, 41, 53, 59, 52}},
    {{96, 97}, -1, {-24, 46, 65, 60, 74}},
};
// Used for hardware without a row, so a caller gets a usable configuration in every case.
constexpr QJPlatformInfo::GnssRfConfig kDefaultRfRow{0, 30, 35, 35, 35};
// Has to list every code with split rows in kRfTable. The SKU is looked up for these codes alone;
// a split code left out here would get its "other SKUs" row even on a Japan device.
constexpr HwSet kJapanSkuRows{84, 85, R(101, 103)};
// A missing row for these codes is logged as an error; for other codes it is a fault.
constexpr HwSet kRfNoConfigErrorLevel{64, 79, 121, 123};

constexpr HwSet kQmiBasebandIntegrated{
    R(14, 16), R(19, 22), 27, 28, 30, 31, R(33, 36), 38, 39,        41,          42,  R(45, 48),
    R(52, 58), 60,        62, 66, 75, 77, R(84, 86), 93, R(95, 97), R(101, 103), 107, 110};

// Codes in no row have an offset of 0.
const Row<int> kRssiOffsetTable[] = {
    {{16, 29, 52}, -4},
    {{18, 19, 30, 31, 36, 57, 58, 73, 92, 93, 124}, -3},
    {{23, 35, 94, 95}, -2},
    {{26, 47, 48, 62}, -7},
    {{27, 28, 54, 55, 59, 60}, -5},
    {{33, 34, 37, 38, 39, 43, 44, 45, 46, 53, 61}, -6},
};

// Scans in table order and returns the first match, or null when no row has the code. The pointer
// leads into a table that lives as long as the process, so callers may keep it.
template <class T, size_t N> const Row<T>* rowFor(const Row<T> (&table)[N], Hardware hardware) {
    for (const auto& row : table)
        if (row.codes.has(hardware))
            return &row;
    return nullptr;
}

// ---- logging ----

PVLogRef utilityLog() {
    // The log handle is created at first use, and the language guarantees that this happens once
    // even when several threads arrive together.
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Utility");
    return log;
}
PVLogRef wifiPositionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "WifiPosition");
    return log;
}
PVLogRef positionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}
#define UTIL_FAULT(...) QJ_COMMON_LOG(utilityLog(), kPVLogTypeFault, 0, __VA_ARGS__)
#define UTIL_ERROR(...) QJ_COMMON_LOG(utilityLog(), kPVLogTypeError, 0, __VA_ARGS__)
#define UTIL_DEFAULT(...) QJ_COMMON_LOG(utilityLog(), kPVLogTypeDefault, 2, __VA_ARGS__)
#define UTIL_DEBUG(...) QJ_COMMON_LOG(utilityLog(), kPVLogTypeDebug, 2, __VA_ARGS__)

// ---- cached answers ----

// One lock per answer, held while that answer is computed, so it is computed once. A computation may
// log, and the legacy log asks for its header's answers (model, version, serial) under its own lock: a
// single lock over every answer would let a first answer that logs and a log rotation wait on each
// other forever.
template <class T> struct Slot {
    std::recursive_mutex mutex; // a computation that logs may come back to its own answer
    // Empty means not computed yet. A computed false, 0 or empty string fills the slot and counts
    // as an answer.
    std::optional<T> value;
    // Waits for a computation under way in another thread, since that thread holds the same lock.
    void reset() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        value.reset();
    }
};

struct Cache {
    std::mutex mutex; // the forced code and the beacon flag; never held while an answer is computed
    // While set, getHardware returns this and does not look at the hardware slot.
    std::optional<Hardware> forced;
    Slot<Hardware> hardware;
    Slot<uint32_t> providers;
    Slot<uint64_t> capabilities;
    Slot<std::string> osVersion, hwModel, frameworkVersion, serialNumber, uniqueDeviceId;
    Slot<int> releaseType;
    Slot<bool> nonUI, internal, phone, tablet, mediaPlayer, tvbox, daemon, hardware1, hardware2To6Or10, barometer,
        multiUser, pairedCellularGnss, gpsTimeTransfer, handheldWithCoprocessor;
    // The beacon answer is kept with a plain flag (its one caller runs on its own silo).
    bool beaconComputed = false;
    bool beaconBestEffortAlways = false;
};

Cache& cache() {
    static Cache* c = new Cache; // read from any thread until the process ends
    return *c;
}

// The member pointer picks the slot, and the caller gets a copy, so a later reset cannot pull the
// value away. A computation may ask for other cached answers, which takes their locks while this
// one is held (providers ask for hardware, for example). Two answers must therefore never depend
// on each other, or two threads could block one another.
template <class T, class Compute> T cached(Slot<T> Cache::*member, Compute compute) {
    Slot<T>& slot = cache().*member;
    std::lock_guard<std::recursive_mutex> lock(slot.mutex);
    // Tests for presence, not truth, so a cached false is not computed again. If the computation
    // throws, the slot stays empty and the next call tries afresh.
    if (!slot.value)
        slot.value = compute();
    return *slot.value;
}

// ---- device answers ----

std::optional<bool> booleanAnswer(const char* key) {
    // An absent answer and one that is not a boolean both come back as nothing, which leaves the
    // default to each caller.
    if (auto b = PVCast<PVBoolean>(PVDevice::copyAnswer(key)))
        return b->value();
    return std::nullopt;
}

// A missing answer reads as an empty string; use copyAnswer directly where the difference matters.
std::string stringAnswer(const char* key) {
    auto s = PVCast<PVString>(PVDevice::copyAnswer(key));
    return s ? s->str() : std::string();
}

// Not cached itself; the isPhone group keeps the outcome of each comparison.
std::string deviceClass() {
    return stringAnswer("DeviceClass");
}

// ---- settings: read, then the shared pointer is dropped before anything else runs ----

template <class T> bool setting(const char* key, T& value) {
    // The result tells whether the setting was obtained, not what it holds. Callers give value a
    // default first and read it only on true.
    auto settings = QJDaemonSettings::instance();
    return settings->getExact(key, value);
}

// An unset setting and one set to false look the same here. Where false must be able to switch
// something off, call setting() instead, as supportsBarometer does.
bool settingIsTrue(const char* key) {
    bool value = false;
    return setting(key, value) && value;
}

// Goes through getHardware so that a forced code reaches every table and predicate below.
Hardware hw() {
    return QJPlatformInfo::getHardware();
}

// ---- the detection list ----

struct DetectionEntry {
    // All tokens of an entry are tested in one call, and a match on the entry yields this code.
    Hardware code;
    std::vector<std::string> tokens;
};

// The order of the list is the order of the tests, and the first matching entry wins, so entries
// should not be sorted. Codes 1 to 9, 11, 22, 24 and 42 have no entry, so detection cannot match
// them.
std::vector<DetectionEntry> makeDetectionList() {
    std::vector<Hardware> order = {10, 15, 12, 13, 14, 16, 17, 25, 49, 50, 82, 83, 18, 19, 20, 21, 23};
    // Appends both ends and everything between them.
    auto range = [&](Hardware a, Hardware b) {
        for (Hardware h = a; h <= b; ++h)
            order.push_back(h);
    };
    range(26, 41);
    range(43, 48);
    range(51, 66);
    order.insert(order.end(), {92, 93});
    range(67, 73);
    order.push_back(124);
    range(74, 81);
    range(84, 91);
    range(94, 109);
    // 111 is placed before 110, the one spot in this part of the list that leaves numeric order.
    order.insert(order.end(), {111, 110});
    range(112, 123);

    constexpr HwSet kEmptyType{10, R(12, 19), 23, R(29, 32), 40,  41,  49,  51, 67,
                               70, 82,        86, 89,        112, 114, 116, 118};
    // Code 94, for example, is tested as "VXWatch94,1" and "VXWatch94,2". A code in neither set,
    // 50 apart, gets the first form alone.
    constexpr HwSet kTwoTypes{25, 56, 94, 95, 109, 110, R(120, 123)};
    auto token = [](Hardware code, int n) {
        return "VXWatch" + std::to_string(code) + "," + std::to_string(n);
    };
    std::vector<DetectionEntry> list;
    for (Hardware code : order) {
        DetectionEntry entry{code, {}};
        if (code == 50)
            entry.tokens = {"", "", token(code, 1)}; // two of its three tests name no device type
        else if (kEmptyType.has(code))
            entry.tokens = {""};
        else if (kTwoTypes.has(code))
            entry.tokens = {token(code, 1), token(code, 2)};
        else
            entry.tokens = {token(code, 1)};
        list.push_back(std::move(entry));
    }
    return list;
}

const std::vector<DetectionEntry>& detectionList() {
    // Built once, on first use. Detection and deviceTypesForHardware read the same list, so the
    // two directions cannot disagree.
    static const std::vector<DetectionEntry> list = makeDetectionList();
    return list;
}

// ---- calendar helpers for the serial-number date ----

constexpr double kUnixToAbsolute = 978307200.0;

// Gives the start of a day in local time. The day counts from 1 and is passed as a day of January,
// relying on mktime to normalise it: 32 becomes 1 February, 0 becomes 31 December of the year
// before. Returns false, with out untouched, when mktime fails.
bool localMidnight(int year, int dayOfYear1, time_t& out, int* weekday) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = 0;
    t.tm_mday = dayOfYear1;
    // Lets mktime find out whether summer time applies on that day; a fixed 0 would put summer
    // dates an hour off midnight.
    t.tm_isdst = -1;
    // -1 is also a valid time, one second before the Unix epoch, so only errno tells it from a
    // failure, and it has to be cleared first.
    errno = 0;
    time_t made = mktime(&t);
    if (made == time_t(-1) && errno != 0)
        return false;
    out = made;
    // mktime has filled in tm_wday for the normalised date; it counts from 0 for Sunday.
    if (weekday)
        *weekday = t.tm_wday + 1; // 1 Sunday ... 7 Saturday
    return true;
}

} // namespace

// ---- the object ----

QJPlatformInfo::~QJPlatformInfo() = default;

QJPlatformInfo& QJPlatformInfo::instance() {
    static QJPlatformInfo* info = new QJPlatformInfo; // never destroyed
    return *info;
}

// Empties every slot and forces the given code; without a code, real detection is used again. Call
// it while no other thread asks for answers: the slots are emptied before the code is set, so an
// answer computed in between would keep the old hardware. A new slot in Cache must be added to the
// resets here.
void QJPlatformInfo::resetCachesForTesting(std::optional<Hardware> hardware) {
    Cache& c = cache();
    c.hardware.reset();
    c.providers.reset();
    c.capabilities.reset();
    for (auto* text : {&c.osVersion, &c.hwModel, &c.frameworkVersion, &c.serialNumber, &c.uniqueDeviceId})
        text->reset();
    c.releaseType.reset();
    for (auto* flag : {&c.nonUI, &c.internal, &c.phone, &c.tablet, &c.mediaPlayer, &c.tvbox, &c.daemon,
                       &c.hardware1, &c.hardware2To6Or10, &c.barometer, &c.multiUser, &c.pairedCellularGnss,
                       &c.gpsTimeTransfer, &c.handheldWithCoprocessor})
        flag->reset();
    // Taken only after the slot locks have been released. A computing thread holds its slot's lock
    // and then takes this one in getHardware, so holding them here in the opposite order could
    // deadlock.
    std::lock_guard<std::mutex> lock(c.mutex);
    c.beaconComputed = false;
    c.forced = hardware;
}

// ---- hardware and tables ----

QJPlatformInfo::Hardware QJPlatformInfo::getHardware() {
    {
        // The inner scope releases the lock before detection starts, because this mutex must not
        // be held while an answer is computed.
        Cache& c = cache();
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.forced)
            return *c.forced;
    }
    // A missing simulator answer counts as a real device. Whatever comes out is cached, an unknown
    // result included, so detection is not tried again until a reset.
    return cached(&Cache::hardware, [] {
        return booleanAnswer("IsSimulator").value_or(false) ? kHardwareSimulator
                                                            : queryEmbeddedSystemHardware();
    });
}

// The reverse of detection: returns the tokens a code is tested with, or an empty vector for a
// code that is not in the list.
std::vector<std::string> QJPlatformInfo::deviceTypesForHardware(Hardware hardware) {
    for (const auto& entry : detectionList())
        if (entry.code == hardware)
            return entry.tokens;
    return {};
}

// Does the uncached search; getHardware is the cached way in and also honours a forced code.
QJPlatformInfo::Hardware QJPlatformInfo::queryEmbeddedSystemHardware() {
    for (const auto& entry : detectionList())
        if (PVDevice::isAnyDeviceType(entry.tokens))
            return entry.code;
    UTIL_FAULT("unknown hardware model %{private}s", stringAnswer("HWModelStr").c_str());
    return kHardwareUnknown;
}

// A pure table lookup that ignores device profiles, so it can be asked about hardware other than
// the one running.
QJPlatformInfo::Provider QJPlatformInfo::providersForHardware(Hardware hardware) {
    if (const auto* row = rowFor(kProviderTable, hardware))
        return row->value;
    UTIL_FAULT("unknown hardware type %{private}d", int(hardware));
    return 0;
}

QJPlatformInfo::Provider QJPlatformInfo::getProviders() {
    return cached(&Cache::providers, [] {
        // A device profile may name its own provider set (the answer "LocationProviders"), so that a
        // simulated device can position by Wi-Fi alone.
        int64_t providers = 0;
        // The number has to fit 32 unsigned bits: -1 or 4294967296 is refused and the hardware
        // table is used instead. 0 is accepted and means a profile without providers.
        if (auto n = PVCast<PVNumber>(PVDevice::copyAnswer("LocationProviders"));
            n && n->getSInt64(providers) && providers >= 0 && providers <= int64_t(UINT32_MAX))
            return static_cast<Provider>(providers);
        return providersForHardware(hw());
    });
}

QJPlatformInfo::MotionProviders QJPlatformInfo::motionProvidersForHardware(Hardware hardware) {
    if (const auto* row = rowFor(kMotionProviderTable, hardware))
        return row->value;
    if (kMotionProviderFault.has(hardware))
        UTIL_FAULT("Unsupported hardware,%d", int(hardware));
    return 0;
}

// Not cached, so on the codes in kMotionProviderFault each call logs its fault again.
QJPlatformInfo::MotionProviders QJPlatformInfo::motionProviders() {
    return motionProvidersForHardware(hw());
}

QJPlatformInfo::MotionCapabilities QJPlatformInfo::motionCapsForHardware(Hardware hardware) {
    if (const auto* row = rowFor(kCapabilityTable, hardware))
        return MotionCapabilities{row->value};
    if (kCapabilityFault.has(hardware))
        UTIL_FAULT("Unsupported hardware,%d", int(hardware));
    return MotionCapabilities{};
}

QJPlatformInfo::MotionCapabilities QJPlatformInfo::queryMotionCaps() {
    // A device profile may add capability bits to its hardware's word (the answer
    // "ExtraMotionCapabilities"), as it may name its own provider set.
    uint64_t word = motionCapsForHardware(hw()).word;
    // The extra bits can add capabilities but not take any away. On code 33, whose word is
    // 0x140481, an extra value of 0x2 gives 0x140483. Negative numbers are ignored, since -1
    // converted to unsigned would switch on every bit.
    int64_t extra = 0;
    if (auto n = PVCast<PVNumber>(PVDevice::copyAnswer("ExtraMotionCapabilities"));
        n && n->getSInt64(extra) && extra >= 0)
        word |= uint64_t(extra);
    return MotionCapabilities{word};
}

QJPlatformInfo::MotionCapabilities QJPlatformInfo::motionCaps() {
    // The slot holds the bare word, which is wrapped again on each call.
    return MotionCapabilities{cached(&Cache::capabilities, [] { return queryMotionCaps().word; })};
}

// The SKU matters only for split rows. For code 84, true picks the row that starts with -28 and
// false the one that starts with -22; for code 52 the argument makes no difference.
std::optional<QJPlatformInfo::GnssRfConfig> QJPlatformInfo::gnssRfConfigRow(Hardware hardware,
                                                                            bool japanSku) {
    for (const auto& row : kRfTable)
        if (row.codes.has(hardware) && (row.japan < 0 || row.japan == int(japanSku)))
            return row.config;
    return std::nullopt;
}

QJPlatformInfo::GnssRfConfig QJPlatformInfo::getGnssRfConfig() {
    int gain = 0;
    // The setting replaces the antenna gain alone; the loss figures still come from the hardware's
    // row. It is given in tenths of a dB, so -25 means -2.5 dB.
    const bool overridden = setting("GnssPeakAntennaGain", gain);
    if (overridden)
        UTIL_DEFAULT("#Warning GNSSRF: overriding peak antenna gain, %d tenth-dB", int(int16_t(gain)));
    const Hardware hardware = hw();
    // The cheap set test goes first, so the registry search and its log lines are spared on
    // hardware whose row does not depend on the SKU.
    const bool japan = kJapanSkuRows.has(hardware) && isDeviceJapanSKU();
    std::optional<GnssRfConfig> row = gnssRfConfigRow(hardware, japan);
    if (!row) {
        if (kRfNoConfigErrorLevel.has(hardware))
            UTIL_ERROR("GNSSRF: no config for %d", int(hardware));
        else
            UTIL_FAULT("GNSSRF: no config for %d", int(hardware));
    }
    // The gain override is applied after this fallback, so it also works on hardware without a
    // row.
    GnssRfConfig config = row.value_or(kDefaultRfRow);
    if (overridden)
        config.peakAntennaGain = int16_t(gain);
    UTIL_DEFAULT("GNSSRF: peakAntennaGain,%d,gpsLoss,%d,gloLoss_0,%d,gloLoss_minus7,%d,gloLoss_plus6,%d",
                 config.peakAntennaGain, config.gpsLoss, config.gloLoss_0, config.gloLoss_minus7,
                 config.gloLoss_plus6);
    return config;
}

// Answers 2 for the codes in the set and 0 for all others, unknown ones included.
int QJPlatformInfo::qmiInterfaceForHardware(Hardware hardware) {
    return kQmiBasebandIntegrated.has(hardware) ? 2 : 0;
}

int QJPlatformInfo::getQmiInterface() {
    return qmiInterfaceForHardware(hw());
}

int QJPlatformInfo::btleRssiOffsetForHardware(Hardware hardware) {
    const auto* row = rowFor(kRssiOffsetTable, hardware);
    return row ? row->value : 0;
}

int QJPlatformInfo::getBtleRssiOffset() {
    return btleRssiOffsetForHardware(hw());
}

double QJPlatformInfo::getGnssStopTimerInterval() {
    return 30.0;
}
// Tied to the stop timer, so changing that interval changes both.
double QJPlatformInfo::getGnssStopDebounceInterval() {
    return getGnssStopTimerInterval();
}
bool QJPlatformInfo::getGnssLowPowerDefault() {
    return false;
}
double QJPlatformInfo::getGnssPressureSampleRate() {
    return -1;
}
bool QJPlatformInfo::shouldPrimeGnssAssistanceOnConnect() {
    return usesGnssDaemonDevice();
}
bool QJPlatformInfo::supportsGnssSpoofingMonitor() {
    return usesGnssDaemonDevice();
}
bool QJPlatformInfo::supportsGnssInertialAssistance() {
    return false;
}
double QJPlatformInfo::getNormalOperatingAssistanceInterval() {
    return -1.0;
}

// ---- device facts ----

std::string QJPlatformInfo::getOsVersionString() {
    return cached(&Cache::osVersion, [] {
        // The server version is preferred and the system version is the fallback. With neither,
        // the answer is the single text "<null>".
        PVDictionaryRef version = PVDevice::copyServerVersion();
        if (!version)
            version = PVDevice::copySystemVersion();
        if (!version)
            return std::string("<null>");
        // Each missing part gets its own placeholder, so the string keeps its shape. Name and
        // version are joined without a space: name "Foo", version "2.1" and build "5A" give
        // "Foo2.1/5A".
        auto part = [&](const char* key, const char* missing) {
            auto s = version->valueForKeyAs<PVString>(key);
            return s ? s->str() : std::string(missing);
        };
        return part("ProductName", "<name>") + part("ProductVersion", "<version>") + "/" +
               part("ProductBuildVersion", "<build>");
    });
}

std::string QJCommonCopySystemVersionString() {
    PVDictionaryRef version = PVDevice::copyServerVersion();
    if (!version)
        version = PVDevice::copySystemVersion();
    auto part = [&](const char* key) {
        auto s = version ? version->valueForKeyAs<PVString>(key) : nullptr;
        return s ? s->str() : std::string("???");
    };
    return part("ProductName") + " " + part("ProductVersion") + " (" + part("ProductBuildVersion") + ")";
}

std::string QJPlatformInfo::getHwModel() {
    return cached(&Cache::hwModel, [] {
        std::string model = PVDevice::hardwareModel();
        if (model.size() > 127)
            model.resize(127); // the kernel's answer fits 128 bytes with its terminator
        return model;
    });
}

std::string QJPlatformInfo::getFrameworkVersion() {
    // Empty when the bundle or its version string cannot be obtained, and that empty answer is
    // cached like any other.
    return cached(&Cache::frameworkVersion, [] {
        PVBundleRef bundle = PVBundle::create(PVRoot::path("/System/Library/Frameworks/Ubiqor.framework"));
        auto version =
            bundle ? PVCast<PVString>(bundle->valueForInfoDictionaryKey("PVBundleVersion")) : nullptr;
        return version ? version->str() : std::string();
    });
}

std::string QJPlatformInfo::getSerialNumber() {
    return cached(&Cache::serialNumber, [] {
        auto serial = PVCast<PVString>(
            PVRegistry::searchProperty(PVRegistry::platformEntry(), PVRegistry::kSerialNumberKey, false));
        return serial ? serial->str() : std::string();
    });
}

// Treats an empty serial number as a failure and then leaves the caller's string as it was.
bool QJPlatformInfo::copySerialNumber(std::string& serialNumber) {
    std::string serial = getSerialNumber();
    if (serial.empty())
        return false;
    serialNumber = serial;
    return true;
}

bool QJPlatformInfo::getManufactureDate(PVAbsoluteTime& date) {
    std::string serial;
    // The order of the operands matters: the first call fills serial, which the second one reads.
    return copySerialNumber(serial) && getDateFromSerialNumber(serial, date);
}

// The length selects the format. 11, 13 and 17 characters carry a decimal year digit and a
// two-digit week, 12 characters carry one code letter for the half-year and one for the week, and
// anything else is refused. On false, date is not touched.
bool QJPlatformInfo::getDateFromSerialNumber(const std::string& serial, PVAbsoluteTime& date) {
    const size_t length = serial.size();
    if (length == 11 || length == 13 || length == 17) {
        const Hardware hardware = hw();
        if (hardware == 1)
            return false; // its serial numbers carry no date
        // In the 17-character form every field sits one place further right: the year digit is at
        // index 3 and the week at 4 and 5, against 2 and 3 to 4 in the shorter forms.
        const size_t o = length == 17 ? 1 : 0;
        // The year digit and the week are read as decimal numbers: their leading digits count, and a
        // field without one reads as 0 (the date is then off, never refused).
        const auto decimal = [&](size_t at, size_t count) {
            return int(std::strtol(serial.substr(at, count).c_str(), nullptr, 10));
        };
        const int digit = decimal(2 + o, 1);
        const int week = decimal(3 + o, 2);
        // One digit cannot tell the decade, so digits below the threshold are moved ten years on.
        // With the default of 9, digit 9 means 2009 and digit 3 means 2013; on hardware 2, digit 7
        // is 2007 and digit 6 is 2016. A threshold of 0 adds nothing, so hardware 12 to 14 and 16
        // always count from 2010.
        int threshold = 9, base = 2000;
        if (hardware == 2)
            threshold = 7;
        else if (hardware >= 3 && hardware <= 5)
            threshold = 8;
        else if ((hardware >= 12 && hardware <= 14) || hardware == 16)
            threshold = 0, base = 2010;
        const int year = base + digit + (digit < threshold ? 10 : 0);
        // Seconds from the start of 2001, in years of 365 days and whole weeks. Year 2009 and week
        // 10 give 8 * 365 + 9 * 7 = 2983 days, or 257731200 seconds.
        const double time = (double(year - 2001) * 365 + double(week - 1) * 7) * 86400;
        UTIL_DEBUG("device SN date info type:%{private}zd - date:%{private}d %{private}d %{private}f", length,
                   year, week, time);
        date = time;
        return true;
    }
    if (length == 12) {
        // Two letters per year from 2010 on, one for each half: C is the first half of 2010, D the
        // second, F the first half of 2011. The position in the string is the value, so neither
        // string may be reordered.
        static const char kYears[] = "CDFGHJKLMNPQRSTVWXYZ";
        static const char kWeeks[] = "123456789CDFGHJKLMNPQRTVWXY";
        // A zero character is ruled out first, because strchr would find the string's terminator
        // and yield an index past the last letter. The same goes for the week below.
        const char* y = serial[3] ? std::strchr(kYears, serial[3]) : nullptr;
        const char* w = serial[4] ? std::strchr(kWeeks, serial[4]) : nullptr;
        if (!y || !w) {
            UTIL_DEFAULT("Invalid year/week code");
            return false;
        }
        const int p = int(y - kYears), weekIndex = int(w - kWeeks);
        const int year = 2010 + p / 2;
        time_t start;
        int weekday = 0;
        // The weekday of 1 January is needed to line the weeks up with Sundays.
        if (!localMidnight(year, 1, start, &weekday)) {
            UTIL_DEFAULT("Cannot get weekday");
            return false;
        }
        // Offset from 1 January to the Sunday that begins the coded week; an odd p adds 26 weeks
        // for the second half of the year. 1 January 2010 was a Friday (weekday 6), so year code C
        // with week code 1 gives 1 - 6 = -5, which is Sunday 27 December 2009. Year code D with
        // the same week gives 182 - 5 = 177, which is Sunday 27 June 2010.
        const int days = (weekIndex + (p % 2) * 26) * 7 + 1 - weekday;
        time_t result;
        // The days go through mktime instead of being added as seconds, so the result stays at
        // local midnight when the clocks change in between.
        if (!localMidnight(year, 1 + days, result, nullptr)) {
            UTIL_DEFAULT("PVCalendarComposeAbsoluteTime() failed");
            return false;
        }
        // Moves the origin from the Unix epoch in 1970 to the start of 2001.
        date = double(result) - kUnixToAbsolute;
        return true;
    }
    UTIL_DEFAULT("Invalid serial number format: %{private}s", serial.c_str());
    return false;
}

std::string QJPlatformInfo::getUniqueDeviceId() {
    return cached(&Cache::uniqueDeviceId, [] {
        // A missing identifier yields the text "NotAvailable", not an empty string, so callers
        // cannot test for it with empty(). Long identifiers are cut to 1023 bytes.
        auto id = PVCast<PVString>(PVDevice::copyAnswer("UniqueDeviceID"));
        if (!id)
            return std::string("NotAvailable");
        std::string text = id->str();
        if (text.size() > 1023)
            text.resize(1023);
        return text;
    });
}

int QJPlatformInfo::getReleaseType() {
    return cached(&Cache::releaseType, [] {
        // The index is the return value, "Beta" being 0 and "NonUI" 6, so the order must stay as
        // it is. A missing or unlisted type gives -1.
        static const char* const kNames[] = {"Beta",          "Carrier", "Internal", "Desense",
                                             "Lite Internal", "Vendor",  "NonUI"};
        auto type = PVCast<PVString>(PVDevice::copyAnswer("ReleaseType"));
        if (type)
            for (int i = 0; i < 7; ++i)
                if (type->str() == kNames[i])
                    return i;
        return -1;
    });
}

bool QJPlatformInfo::isNonUIBuild() {
    // Compares the same device answer that getReleaseType reads, but keeps its own slot.
    return cached(&Cache::nonUI, [] { return stringAnswer("ReleaseType") == "NonUI"; });
}

bool QJPlatformInfo::isInternalBuild() {
    return cached(&Cache::internal, [] { return booleanAnswer("InternalBuild").value_or(false); });
}

bool QJPlatformInfo::isPhone() {
    // When the device class is missing, this and the three answers after it are all false.
    return cached(&Cache::phone, [] { return deviceClass() == "Phone"; });
}
bool QJPlatformInfo::isTablet() {
    return cached(&Cache::tablet, [] { return deviceClass() == "Tablet"; });
}
bool QJPlatformInfo::isMediaPlayer() {
    return cached(&Cache::mediaPlayer, [] { return deviceClass() == "MediaPlayer"; });
}
bool QJPlatformInfo::isTvbox() {
    return cached(&Cache::tvbox, [] { return deviceClass() == "SetTopBox"; });
}

bool QJPlatformInfo::isMicroLocationSupported() {
    // Follows the provider mask, so a profile that names its own providers changes this answer
    // too.
    return (getProviders() & kProviderLocationWifi) != 0;
}

// A device profile that answers "watch-companion" plays the paired phone; every other device is the watch.
bool QJPlatformInfo::isWatch() {
    return !isWatchCompanion();
}

bool QJPlatformInfo::isWatchCompanion() {
    // Without an answer the device counts as the watch.
    return booleanAnswer("watch-companion").value_or(false);
}

bool QJPlatformInfo::supportsDeferredLocationUpdates() {
    // The device's own answer wins; without one, updates are deferred on the companion but not on
    // the watch.
    return booleanAnswer("deferred-location-updates").value_or(!isWatch());
}

bool QJPlatformInfo::hasGasGaugeBattery() {
    return booleanAnswer("gas-gauge-battery").value_or(false);
}

bool QJPlatformInfo::hasKeyboardAccessory() {
    const Hardware h = getHardware();
    // The same codes as in hasCompassHardware, written out a second time, so a change to one list
    // should be checked against the other.
    return (h >= 74 && h <= 79) || h == 92 || h == 93 || (h >= 120 && h <= 123);
}

bool QJPlatformInfo::resetsCompassOnCharging() {
    const Hardware h = getHardware();
    return h == 63 || h == 64;
}

bool QJPlatformInfo::isRunningInDaemon() {
    // glibc's name for the running program without its directory. It has to be exactly "vantaged".
    return cached(&Cache::daemon, [] { return std::strcmp(program_invocation_short_name, "vantaged") == 0; });
}

// Not cached: each call searches the registry and logs. A missing service or property counts as
// not Japan.
bool QJPlatformInfo::isDeviceJapanSKU() {
    PVRegistryEntryRef wlan = PVRegistry::firstMatching("wlan");
    if (!wlan) {
        UTIL_DEFAULT("service for class wlan NOT found.");
        return false;
    }
    auto data = PVCast<PVData>(PVRegistry::searchProperty(wlan, "wifi-antenna-sku-info", true));
    if (!data) {
        UTIL_DEFAULT("wifi-antenna-ski-info property not found.");
        return false;
    }
    UTIL_DEFAULT("data for wifi-antenna-sku-info found");
    char bytes[17] = {};
    // At most 16 bytes go into 17 zeroed ones, so the text is always terminated, and a property
    // too short to reach the SKU leaves zeros there, which fail the test at the end.
    std::memcpy(bytes, data->bytes(), std::min<size_t>(16, data->length()));
    std::string sku;
    // The SKU starts at byte 6 and has up to ten characters. This readable copy, with '?' for
    // unprintable bytes, is only for the log; the decision is made on the raw bytes.
    for (size_t i = 6; i < 16 && bytes[i]; ++i)
        sku += std::isprint((unsigned char)bytes[i]) ? bytes[i] : '?';
    UTIL_DEFAULT("Device SKU:%s", sku.c_str());
    return bytes[6] == 'J' && bytes[7] == 'P';
}

// ---- hardware predicates ----

bool QJPlatformInfo::isHardware1() {
    // Cached, unlike most hardware predicates below, which repeat a cheap bit test on the current
    // code.
    return cached(&Cache::hardware1, [] { return hw() == 1; });
}
bool QJPlatformInfo::isHardware2To6Or10() {
    return cached(&Cache::hardware2To6Or10, [] { return (hw() >= 2 && hw() <= 6) || hw() == 10; });
}
bool QJPlatformInfo::isHardware96Or97() {
    return HwSet{96, 97}.has(hw());
}
bool QJPlatformInfo::isHardware63Or64() {
    return HwSet{63, 64}.has(hw());
}
bool QJPlatformInfo::isHardwareFamily1() {
    return kFamily1.has(hw());
}
bool QJPlatformInfo::isHardwareFamily2() {
    return kFamily2.has(hw());
}
bool QJPlatformInfo::isHardwareFamily3() {
    return kFamily3.has(hw());
}
bool QJPlatformInfo::isHardwareFamily4() {
    return kFamily4.has(hw());
}
bool QJPlatformInfo::isHardwareFamily5() {
    return kFamily5.has(hw());
}
bool QJPlatformInfo::isHardwareFamily6() {
    return kFamily6.has(hw());
}
bool QJPlatformInfo::isHardwareFamily7() {
    return kFamily7.has(hw());
}
bool QJPlatformInfo::isHardwareFamily8() {
    return kFamily8.has(hw());
}
bool QJPlatformInfo::isHardwareFamily9() {
    return kFamily9.has(hw());
}
bool QJPlatformInfo::isHardwareFamilies1To3() {
    return kFamilies1To3.has(hw());
}
bool QJPlatformInfo::isKnownWatchHardware() {
    return kKnown.has(hw());
}
bool QJPlatformInfo::isKnownWatchHardwareAlias() {
    return isKnownWatchHardware();
}
bool QJPlatformInfo::supportsXoCalibration() {
    return isKnownWatchHardware();
}
bool QJPlatformInfo::isHardwareFamily5To8() {
    // Adds four codes of GNSS group A1 to the families; others of that group, such as 89, answer
    // false.
    return (kFamily5 | kFamily6 | kFamily7 | kFamily8 | HwSet{80, 81, 87, 88}).has(hw());
}
bool QJPlatformInfo::isLaterThanHardwareFamily2() {
    // Later by family, not by number. A code outside kKnown, such as 110, answers false here and
    // in the similar predicates that follow.
    return (kKnown - kFamilies1To2).has(hw());
}
bool QJPlatformInfo::isLaterThanHardwareFamily3() {
    return (kKnown - kFamilies1To3).has(hw());
}
bool QJPlatformInfo::isLaterThanHardwareFamily4() {
    return (kKnown - kFamilies1To4).has(hw());
}
bool QJPlatformInfo::isLaterThanHardwareFamily4Alias() {
    return isLaterThanHardwareFamily4();
}
bool QJPlatformInfo::isLaterThanHardwareFamily5() {
    return (kKnown - kFamilies1To5).has(hw());
}
bool QJPlatformInfo::isLaterThanHardwareFamily5Alias() {
    return isLaterThanHardwareFamily5();
}
bool QJPlatformInfo::isLaterThanHardwareFamily6() {
    return (kKnown - kFamilies1To6).has(hw());
}
bool QJPlatformInfo::isLaterThanHardwareFamily7() {
    return (kKnown - kFamilies1To7).has(hw());
}
bool QJPlatformInfo::isLaterThanHardwareFamily7Or96() {
    // Families 8 and 9, plus 96 and 97 taken back from family 7: 96 answers true, 54 false. Many
    // of the feature checks below rest on this set, so changing it changes all of them.
    return ((kKnown - kFamilies1To7) | HwSet{96, 97}).has(hw());
}
bool QJPlatformInfo::supportsAssistanceFileV2() {
    return isLaterThanHardwareFamily7Or96();
}
bool QJPlatformInfo::supportsSvBlacklist() {
    return isLaterThanHardwareFamily7Or96();
}
bool QJPlatformInfo::isHardwareFamily2OrLaterThanFamily3() {
    // Leaves out family 3 in the middle: 16 and 20 answer true, 19 false.
    return isHardwareFamily2() || isLaterThanHardwareFamily3();
}
bool QJPlatformInfo::supportsSpoofingReport() {
    return isKnownWatchHardware();
}
bool QJPlatformInfo::supportsGnssResetSetA() {
    return isLaterThanHardwareFamily6();
}
bool QJPlatformInfo::supportsGnssResetSetB() {
    return isLaterThanHardwareFamily7Or96();
}
bool QJPlatformInfo::supportsGnssResetSetC() {
    return isLaterThanHardwareFamily7Or96();
}
bool QJPlatformInfo::supportsGnssNvConfigB() {
    return isLaterThanHardwareFamily7Or96();
}
bool QJPlatformInfo::supportsGnssNvConfigC() {
    return isLaterThanHardwareFamily7Or96();
}
bool QJPlatformInfo::supportsQmiNmeaConfig() {
    return isLaterThanHardwareFamily7Or96();
}
bool QJPlatformInfo::supportsQmiResetServiceData() {
    return isLaterThanHardwareFamily7Or96();
}
bool QJPlatformInfo::supportsGnssNvConfigD() {
    // The same set as isHardwareFamily2OrLaterThanFamily3, written as one expression.
    return (kFamily2 | (kKnown - kFamilies1To3)).has(hw());
}
bool QJPlatformInfo::isHardwareGnssGroupA1() {
    return kGnssA1.has(hw());
}
bool QJPlatformInfo::isHardwareGnssGroupA2() {
    return kGnssA2.has(hw());
}
bool QJPlatformInfo::isHardwareGnssGroupA() {
    return kGnssA.has(hw());
}
bool QJPlatformInfo::isHardwareGnssGroupB() {
    return kGnssB.has(hw());
}
bool QJPlatformInfo::isHardwareGnssGroupBAlias() {
    return isHardwareGnssGroupB();
}
bool QJPlatformInfo::usesGnssDaemonDevice() {
    return (kGnssA | kGnssB).has(hw());
}
bool QJPlatformInfo::isHardware117Or119() {
    return HwSet{117, 119}.has(hw());
}
bool QJPlatformInfo::isHardware87To89() {
    return HwSet{R(87, 89)}.has(hw());
}
bool QJPlatformInfo::isHardware98To100() {
    return HwSet{R(98, 100)}.has(hw());
}
bool QJPlatformInfo::isGnssDaemonVariantHardware() {
    // All of group B but only part of group A; 80, 104 and 113, for example, are not in it.
    return (HwSet{R(87, 89), R(98, 100), 117, 119} | kGnssB).has(hw());
}
bool QJPlatformInfo::supportsGnssNilr() {
    return isGnssDaemonVariantHardware();
}
bool QJPlatformInfo::isGnssDaemonPhone() {
    return kGnssA.has(hw()) && isPhone();
}
bool QJPlatformInfo::supportsCntin() {
    // kGnssA is the union of these two groups, so this gives the same answer as isGnssDaemonPhone.
    return (kGnssA1 | kGnssA2).has(hw()) && isPhone();
}
bool QJPlatformInfo::supportsPositionUncertaintyEllipse() {
    // Unlike the "or 96" predicates, this one leaves 96 and 97 out.
    return (kKnown - kFamilies1To7).has(hw());
}
bool QJPlatformInfo::supportsGnssDaemonTiles() {
    return (kKnown | kGnssA | kGnssB).has(hw());
}
bool QJPlatformInfo::supportsGnssSignalEnvironment() {
    return ((kKnown - kFamilies1To5) | kGnssA | kGnssB).has(hw());
}
bool QJPlatformInfo::supportsLocationSmoothing() {
    return supportsGnssSignalEnvironment();
}
bool QJPlatformInfo::supportsEmergencyGnssConfig() {
    // The subtraction applies to the whole union but only removes known families, because neither
    // GNSS group has a code in families 1 to 4.
    return ((kKnown | kGnssA | kGnssB) - kFamilies1To4).has(hw());
}
bool QJPlatformInfo::supportsGnssLowDutyCycle() {
    // Group B is not included: 80 answers true, 108 false.
    return (kGnssA | (kKnown - kFamilies1To3)).has(hw());
}
bool QJPlatformInfo::supportsGnssMotionAssistance() {
    return supportsGnssLowDutyCycle() && !isTablet();
}
bool QJPlatformInfo::supportsHeron() {
    return (kGnssA | kGnssB | (kKnown - kFamilies1To6)).has(hw());
}
bool QJPlatformInfo::isScheduledDwellHardwareA() {
    return HwSet{80, 81, 104, 105}.has(hw());
}
bool QJPlatformInfo::isTbfHardwareA() {
    return isScheduledDwellHardwareA();
}
bool QJPlatformInfo::isScheduledDwellHardwareB() {
    // Contains the codes of set A and, unlike isTbfHardwareB, also 108 and 109.
    return HwSet{52, 53, 56, 80, 81, R(87, 89), R(98, 100), 104, 105, 108, 109}.has(hw());
}
bool QJPlatformInfo::isTbfHardwareB() {
    return HwSet{52, 53, 56, 80, 81, R(87, 89), R(98, 100), 104, 105}.has(hw());
}
bool QJPlatformInfo::supportsGnssTBF() {
    return isTbfHardwareA();
}
bool QJPlatformInfo::supportsGnssTBFForTesting() {
    // Uses the wider set, so codes such as 52 or 87 answer true here and false in supportsGnssTBF.
    return isTbfHardwareB();
}
bool QJPlatformInfo::supportsGnssPedometerAssistance() {
    return HwSet{R(52, 58), 80, 81, R(84, 89), R(96, 105), 108, 109, R(111, 119)}.has(hw());
}
bool QJPlatformInfo::hasCompassHardware() {
    return HwSet{R(74, 79), 92, 93, R(120, 123)}.has(hw());
}
bool QJPlatformInfo::getGnssReceiverVariant() {
    return HwSet{16, 19, 30, 31, 33, 34, 38,        39,        41, 42,         R(45, 48),  R(52, 58),
                 60, 62, 64, 66, 75, 77, R(79, 81), R(84, 89), 93, R(95, 105), R(107, 123)}
        .has(hw());
}
bool QJPlatformInfo::supportsAutopause() {
    return HwSet{14,        16, 19, 30, 31, 33, 34,        38, 39, 41,         42,         R(45, 48),
                 R(52, 58), 60, 62, 66, 75, 77, R(84, 89), 93, 95, R(98, 103), R(107, 111)}
        .has(hw());
}

// ---- predicates with device answers or settings ----

bool QJPlatformInfo::useNewGnssArchitecture() {
    // Three steps in a fixed order: the GNSS groups answer true whatever the setting says, then
    // the setting decides either way, and without one only 96 and 97 answer true.
    if ((kGnssA | kGnssB).has(hw()))
        return true;
    bool value = false;
    if (setting("UseNewGnssArchitecture", value))
        return value;
    return isHardware96Or97();
}

bool QJPlatformInfo::isLppmEnabled() {
    // The setting is needed but cannot force the feature onto older hardware; both conditions must
    // hold. isGnssRfConfigEnabled works the same way with a lower family limit.
    return settingIsTrue("GpsEnableLPPM") && isLaterThanHardwareFamily6();
}

bool QJPlatformInfo::isGnssRfConfigEnabled() {
    return settingIsTrue("GpsEnableGnssRfConfig") && isLaterThanHardwareFamily4();
}

bool QJPlatformInfo::supportsSupl() {
    // Here the setting does bypass the hardware and tablet checks, but only when true. Set to
    // false it acts as if unset and the hardware decides; supportsLpp follows the same pattern.
    if (settingIsTrue("GpsForceSuplSupportIgnoringHw")) {
        UTIL_DEFAULT("#Warning SUPL: ignoring hw. forceSuplSupport,%d", 1);
        return true;
    }
    return isLaterThanHardwareFamily4() && !isTablet();
}

bool QJPlatformInfo::supportsLpp() {
    if (settingIsTrue("GpsForceLppSupport")) {
        UTIL_DEFAULT("#Warning LPP: ignoring hw. forceLppSupport,%d", 1);
        return true;
    }
    return isLaterThanHardwareFamily5();
}

bool QJPlatformInfo::supportsPLOS() {
    bool value = false;
    // Hardware has no say: the feature is off unless the setting turns it on, and the same holds
    // for supportsOutdoorMatching.
    if (!setting("GpsForcePlosSupport", value))
        return false;
    UTIL_DEFAULT("#Warning PLOS: ignoring hw. forceSupport,%d", int(value));
    return value;
}

bool QJPlatformInfo::supportsOutdoorMatching() {
    bool value = false;
    if (!setting("GpsForceSupportOutdoorMatching", value))
        return false;
    UTIL_DEFAULT("#Warning OBM, ignoring hw. forceSupport,%d", int(value));
    return value;
}

bool QJPlatformInfo::supportsOdometer() {
    const Hardware hardware = hw();
    if (HwSet{30, 31, 33, 34, 38, 39,        41, 42, R(45, 48),   R(52, 58),
              60, 62, 66, 75, 77, R(84, 86), 93, 95, R(101, 103), R(107, 111)}
            .has(hardware))
        return true;
    // Hardware 16 is the one code that can be switched on by a setting. The codes in the set above
    // answer true without reading it, and all others answer false.
    if (hardware != 16)
        return false;
    bool enable = false;
    if (!setting("UseMerlinForMarten", enable))
        return false;
    UTIL_DEFAULT("#Warning BATCH: UseMerlinForMarten = %d, bEnable = %d", int(enable), int(enable));
    return enable;
}

bool QJPlatformInfo::supportsBeaconBestEffortAlwaysEnabled() {
    Cache& c = cache();
    {
        // The lock is dropped before the answer is worked out, because hw() takes the same
        // non-recursive mutex in getHardware and would block on itself.
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.beaconComputed)
            return c.beaconBestEffortAlways;
    }
    bool value = false;
    // The setting wins in both directions; the hardware set is consulted only without it.
    if (setting("BeaconFenceBestEffortAlways", value)) {
        UTIL_DEFAULT("#Warning Overriding BeaconFenceBestEffortAlways,%d", int(value));
    } else {
        value = HwSet{16, 18, 19}.has(hw());
        UTIL_DEFAULT("zoneBestEffortAlwaysEnabled,%d", int(value));
    }
    // Value and flag are written under one lock, so a reader that sees the flag also sees the
    // matching value.
    std::lock_guard<std::mutex> lock(c.mutex);
    c.beaconBestEffortAlways = value;
    c.beaconComputed = true;
    return value;
}

bool QJPlatformInfo::supportsBarometer() {
    return cached(&Cache::barometer, [] {
        bool supported = false;
        // Kept untyped so that an answer of the wrong kind can be named by its type in the log;
        // support then starts out as false.
        PVTypeRef answer = PVDevice::copyAnswer("CobaltCapability");
        if (auto b = PVCast<PVBoolean>(answer))
            supported = b->value();
        else
            UTIL_FAULT("unexpected device-property answer for CobaltCapability, type %{public}lu",
                       static_cast<unsigned long>(PVGetTypeID(answer)));
        // Applied last, so the setting overrides the device answer both ways: false switches a
        // present barometer off.
        bool forced = false;
        if (setting("ForceSupportBarometer", forced)) {
            UTIL_DEFAULT("#Warning ForceSupportBarometer,%d", int(forced));
            supported = forced;
        }
        return supported;
    });
}

bool QJPlatformInfo::supportsMultiUser() {
    return cached(&Cache::multiUser, [] {
        if (settingIsTrue("ForceMultiUser")) {
            UTIL_DEFAULT("#Warning force multi user");
            return true;
        }
        int mode = PVKeyBag::kDeviceModeSingleUser;
        PVError error;
        // A failed read answers false, and since that is cached, the mode is not read again until
        // a reset.
        if (!PVKeyBag::deviceMode(mode, &error)) {
            UTIL_ERROR("could not read the device mode, error domain %{public}s code %{public}ld",
                       error.domain.c_str(), error.code);
            return false;
        }
        return mode == PVKeyBag::kDeviceModeMultiUser;
    });
}

bool QJPlatformInfo::supportsPairedCellularGnss() {
    return cached(&Cache::pairedCellularGnss, [] {
        // The setting can add support on other hardware but not remove it from these three codes.
        // As the result is cached, later changes to the setting go unnoticed until a reset.
        return HwSet{108, 109, 111}.has(hw()) || settingIsTrue("GpsSupportsTwinned");
    });
}

bool QJPlatformInfo::supportsGpsTimeTransfer() {
    return cached(&Cache::gpsTimeTransfer, [] {
        if (PVDevice::copyAnswer("gps-time-transfer"))
            return true;
        return HwSet{64,  R(79, 81), R(87, 89), R(98, 100), 104, 105, 108, 109,
                     111, 113,       115,       117,        119, 121, 123}
            .has(hw());
    });
}

bool QJPlatformInfo::supportsWifiScanBuffer() {
    auto number = PVCast<PVNumber>(PVDevice::copyAnswer("WLANBkgScanCache"));
    double value = 0;
    // Both a missing number and the value 0 mean no support. The answer is not cached, so each
    // negative call logs again.
    if (number && number->getDouble(value) && value != 0)
        return true;
    QJ_COMMON_LOG(wifiPositionLog(), kPVLogTypeDefault, 2,
                  "@WsbReg, the device-property service reports no Wi-Fi scan buffer support");
    return false;
}

bool QJPlatformInfo::isDisableTilesWhileLocked() {
    const bool disable = booleanAnswer("RegionalBehaviorNoPasscodeLocationTiles").value_or(false);
    UTIL_DEFAULT("isDisableTilesWhileLocked = %d", int(disable));
    return disable;
}

bool QJPlatformInfo::supportsCampOnly() {
    const bool camp =
        isTablet() &&
        HwSet{19, 27, 28, 30, 31, 38, 39, 41, 42, R(45, 48), 60, 62, 66, 75, 77, 93, 95, 107}.has(hw());
    UTIL_DEFAULT("CAMP: device id [%d] [%s], camping support [%d]", int(hw()), getHwModel().c_str(),
                 int(camp));
    return camp;
}

bool QJPlatformInfo::supportsCellLocation() {
    const Hardware hardware = hw();
    QJ_COMMON_LOG(positionLog(), kPVLogTypeDefault, 2, "CELL_LOC:hwType,%{public}d", int(hardware));
    // The listed codes answer true. The rest answer false and differ only in the log: hardware 4
    // gets a fault, the others an ordinary message.
    if (HwSet{6,  9,         10, R(13, 16),  R(19, 21),   27,  28,  30,  31,  R(33, 36), 38,
              39, 41,        42, R(45, 48),  R(52, 58),   60,  62,  64,  66,  75,        77,
              79, R(84, 89), 93, R(95, 103), R(107, 109), 111, 117, 119, 121, 123}
            .has(hardware))
        return true;
    if (hardware == 4)
        QJ_COMMON_LOG(positionLog(), kPVLogTypeFault, 0, "CELL_LOC: Q7K no longer supported");
    else
        QJ_COMMON_LOG(positionLog(), kPVLogTypeDefault, 2,
                      "CELL_LOC:no cell location provider for this HW,%{public}d", int(hardware));
    return false;
}

bool QJPlatformInfo::isHandheldWithMotionCoprocessor() {
    return cached(&Cache::handheldWithCoprocessor, [] {
        // Asks for other cached answers while holding its own slot's lock, so none of those
        // computations may ever call back to this method. Both conditions are required: a handheld
        // device class and at least one of the two coprocessor capabilities.
        MotionCapabilities caps = motionCaps();
        return (isPhone() || isTablet() || isMediaPlayer()) &&
               (caps.juniperCoprocessor() || caps.spuCoprocessor());
    });
}
