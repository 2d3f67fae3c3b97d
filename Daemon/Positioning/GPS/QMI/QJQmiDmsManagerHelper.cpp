/*
 * Decides which NV items are read from the modem on this hardware and what each value should be.
 * setupNvItems fills two static tables, the ordered list of item numbers and the map from number
 * to inspector, partly from rules in code and partly from a property list with rows chosen by
 * hardware. The DMS manager then reads the items in list order and passes each answer to its
 * inspector, which logs the value and reports whether it is acceptable. The tables have no lock of
 * their own: the manager's constructor fills them before its client is connected.
 */
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManagerHelper.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Root/PVResources.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

namespace QJQmiDmsManagerHelper {

namespace {

// Takes the next value from the TLV and moves the cursor past it. With too few bytes left it
// returns false and leaves both cursor and value alone. The bytes are read unsigned and their bits
// copied, so the word 0xFFFF becomes -1 in a short.
template <class T> bool extract(Tlv* tlv, T& value) {
    if (!tlv || tlv->remaining() < sizeof(T))
        return false;
    if constexpr (sizeof(T) == 1) {
        uint8_t v = 0;
        tlv->getByte(v);
        std::memcpy(&value, &v, 1);
    } else if constexpr (sizeof(T) == 2) {
        uint16_t v = 0;
        tlv->getWord(v);
        std::memcpy(&value, &v, 2);
    } else if constexpr (sizeof(T) == 4) {
        uint32_t v = 0;
        tlv->getDWord(v);
        std::memcpy(&value, &v, 4);
    } else {
        uint64_t v = 0;
        tlv->getQWord(v);
        std::memcpy(&value, &v, 8);
    }
    return true;
}

// Numbers as numbers (one-byte types included), signed types signed.
template <class T> auto printable(T v) {
    if constexpr (std::is_signed_v<T>)
        return int64_t(v);
    else
        return uint64_t(v);
}

// Compares the data with a list of expected values, one T after another from the cursor on. Data
// that ends early is a failure, while bytes after the last expected value are not looked at. The
// comparator gets the read value first and the expected one second, which matters for one that is
// not symmetric.
template <class T> class NvMatcherType final : public NvInspector {
public:
    NvMatcherType(uint32_t nv, std::vector<T> expected, std::function<bool(T, T)> comparator)
        : fNv(nv), fExpected(std::move(expected)), fComparator(std::move(comparator)) {}
    bool inspect(Tlv* tlv) override {
        std::ostringstream text;
        text << "NV " << fNv << ": ";
        bool match = true;
        unsigned k = 0;
        for (T expected : fExpected) {
            ++k;
            T read{};
            if (!extract(tlv, read)) {
                QJ_QMI_FAULT("DMSNV: failed to extract data");
                return false;
            }
            text << k << ": read," << printable(read) << ",expected," << printable(expected) << ",";
            // After the first mismatch the comparator is no longer called, but the loop goes on so
            // that the log shows every value. With 1, 2, 3 expected and 1, 5, 3 read, the result
            // is false from the second value on and the third is still logged.
            if (match)
                match = fComparator(read, expected);
        }
        if (match)
            QJ_QMI_DEBUG("DMSNV: %{public}s", text.str().c_str());
        else
            QJ_QMI_FAULT("DMSNV: MISMATCH: %{public}s", text.str().c_str());
        return match;
    }

private:
    uint32_t fNv;
    std::vector<T> fExpected;
    std::function<bool(T, T)> fComparator;
};

// Logs a fixed number of values without judging them, so the only failure is data that is too
// short.
template <class T> struct ArrayInspector {
    size_t count;
    bool operator()(uint32_t nv, Tlv* tlv) const {
        // The whole length is checked before the loop, so the extract calls in it can't fail and
        // their results need no test. Three values of a four-byte type need 12 bytes.
        if (!tlv || tlv->remaining() < count * sizeof(T))
            return false;
        std::ostringstream text;
        text << "DMSNV: nv," << nv << ",value";
        for (size_t i = 0; i < count; ++i) {
            T v{};
            extract(tlv, v);
            text << "," << printable(v);
        }
        QJ_QMI_DEBUG("%{public}s", text.str().c_str());
        return true;
    }
};

// Lets a plain function or functor serve as an inspector by supplying the item number it was
// registered for.
class NvExaminer final : public NvInspector {
public:
    NvExaminer(uint32_t nv, DataInspector inspector) : fNv(nv), fInspector(std::move(inspector)) {}
    bool inspect(Tlv* tlv) override { return fInspector(fNv, tlv); }

private:
    uint32_t fNv;
    DataInspector fInspector;
};

// The only place that adds an inspector, so that each number in the list also has an entry in the
// map. An item should be registered once: a second registration is logged as a fault and its
// inspector replaces the first.
void store(uint32_t nv, std::shared_ptr<NvInspector> inspector) {
    auto& registry = nvInspectors();
    if (registry.count(nv))
        QJ_QMI_FAULT("DMSNV: NV %{public}d redefined inspector", int(nv));
    registry[nv] = std::move(inspector);
    nvItem().push_back(nv);
}

} // namespace

// The order of this list is the order in which the manager reads the items, and a position in it
// is what the manager tags its requests with. It must not be reordered or shortened during a walk.
std::vector<uint32_t>& nvItem() {
    static std::vector<uint32_t> items;
    return items;
}

std::map<uint32_t, std::shared_ptr<NvInspector>>& nvInspectors() {
    static std::map<uint32_t, std::shared_ptr<NvInspector>> registry;
    return registry;
}

// Both tables are cleared together, since a listed item without an inspector would be reported as
// an unexpected read.
void resetForTesting() {
    nvItem().clear();
    nvInspectors().clear();
}

template <class T>
void add_nv_expected_value(uint32_t nv, std::initializer_list<T> values,
                           std::function<bool(T, T)> comparator) {
    store(nv, std::make_shared<NvMatcherType<T>>(nv, std::vector<T>(values), std::move(comparator)));
}

template <class T> void add_nv_array_examiner(uint32_t nv, size_t count) {
    store(nv, std::make_shared<NvExaminer>(nv, ArrayInspector<T>{count}));
}

void add_nv_inspector(uint32_t nv, DataInspector inspector) {
    store(nv, std::make_shared<NvExaminer>(nv, std::move(inspector)));
}

// The template bodies are in this source file, so other files can link only against the types
// instantiated here. A further value type needs its own line, and a branch in registerAs's caller
// if the property list is to use it.
template void add_nv_expected_value<unsigned int>(uint32_t, std::initializer_list<unsigned int>,
                                                  std::function<bool(unsigned int, unsigned int)>);
template void add_nv_expected_value<unsigned char>(uint32_t, std::initializer_list<unsigned char>,
                                                   std::function<bool(unsigned char, unsigned char)>);
template void add_nv_expected_value<int>(uint32_t, std::initializer_list<int>, std::function<bool(int, int)>);
template void add_nv_expected_value<short>(uint32_t, std::initializer_list<short>,
                                           std::function<bool(short, short)>);
template void add_nv_array_examiner<unsigned int>(uint32_t, size_t);
template void add_nv_array_examiner<unsigned char>(uint32_t, size_t);
template void add_nv_array_examiner<int>(uint32_t, size_t);
template void add_nv_array_examiner<short>(uint32_t, size_t);

// Accepts a value when bits 17 to 24 are all clear and every expected bit is set; further bits
// outside the mask are allowed. With 0x429 expected, 0x42B passes, 0x409 fails because bit 0x20 is
// missing, and 0x2042B fails because bit 17 is set.
bool capabilityComparator(unsigned int read, unsigned int expected) {
    constexpr unsigned int kMask = 0x01FE0000;
    QJ_QMI_DEBUG("AGLO capability,%d", (read & kMask) ? 1 : 0);
    return (read & kMask) == 0 && (read & expected) == expected;
}

// Any readable value counts as success and is only logged with a warning. When the item is absent
// the manager doesn't call this at all, and as 6264 is never a required item its absence is logged
// as a warning too.
bool inspectSimulationMarker(uint32_t, Tlv* tlv) {
    int32_t value = 0;
    if (!extract(tlv, value)) {
        QJ_QMI_FAULT("DMSNV: nv,6264 tlv invalid");
        return false;
    }
    QJ_QMI_DEFAULT("#Warning DMSNV: nv,6264,value,%d, should be defined only for simulation", value);
    return true;
}

bool inspectXoFieldCal(uint32_t, Tlv* tlv) {
    // The fields read below take 7 x 4 + 8 + 2 + 1 + 2 + 2 = 43 bytes. This one check covers them
    // all, so the results of the extract calls are not tested; a field added below must raise the
    // number.
    if (!tlv || tlv->remaining() < 43) {
        QJ_QMI_FAULT("Error reading xo field cal values");
        return false;
    }
    int32_t c[7] = {};
    for (auto& v : c)
        extract(tlv, v);
    int64_t c8 = 0;
    int16_t c9 = 0, c11 = 0, c12 = 0;
    int8_t c10 = 0;
    // The calls must follow the order of the fields in the data, because each one starts where the
    // previous one stopped.
    extract(tlv, c8);
    extract(tlv, c9);
    extract(tlv, c10);
    extract(tlv, c11);
    extract(tlv, c12);
    QJ_QMI_DEBUG("XO Field Cal %d %d %d %d %d %d %d %lld %hd %hhd %hd %hd", c[0], c[1], c[2], c[3], c[4],
                 c[5], c[6], (long long)c8, c9, c10, c11, c12);
    // Calibrated means a nonzero fourth value together with state 2 or 3. A state of 3 with a
    // fourth value of 0 still fails.
    const uint16_t state = uint16_t(c9);
    const bool calibrated = c[3] != 0 && (state == 2 || state == 3);
    if (!calibrated)
        QJ_QMI_FAULT("********** DEVICE IS NOT CALIBRATED (field)! **********");
    return calibrated;
}

bool inspectTcxoFieldCal(uint32_t, Tlv* tlv) {
    // Two blocks of the same layout follow each other, each 5 x 4 + 1 + 1 + 8 + 4 + 1 = 35 bytes,
    // which makes 70. The first pass of the loop leaves the cursor at the start of the second
    // block.
    if (!tlv || tlv->remaining() < 70) {
        QJ_QMI_FAULT("Error reading xo field cal values");
        return false;
    }
    for (const char* which : {"WWAN", "GNSS"}) {
        int32_t a[5] = {};
        for (auto& v : a)
            extract(tlv, v);
        int8_t b = 0, e = 0;
        uint8_t c = 0;
        int64_t d = 0;
        uint32_t u = 0;
        extract(tlv, b);
        extract(tlv, c);
        extract(tlv, d);
        extract(tlv, u);
        extract(tlv, e);
        QJ_QMI_DEBUG("TCXO Field Cal %{public}s %d %d %d %d %d %hhd %hhu %lld %u %hhd", which, a[0], a[1],
                     a[2], a[3], a[4], b, c, (long long)d, u, e);
    }
    // The values are logged but not judged, so data of sufficient length always succeeds.
    return true;
}

bool inspectXoFactoryCal(uint32_t, Tlv* tlv) {
    // Seven four-byte values, a two-byte state and one more byte make 31.
    if (!tlv || tlv->remaining() < 31) {
        QJ_QMI_FAULT("Error reading xo factory cal values");
        return false;
    }
    int32_t f[7] = {};
    for (auto& v : f)
        extract(tlv, v);
    int16_t f8 = 0;
    int8_t f9 = 0;
    extract(tlv, f8);
    extract(tlv, f9);
    QJ_QMI_DEBUG("XO Factory Cal %d %d %d %d %d %d %d %hd %hhd", f[0], f[1], f[2], f[3], f[4], f[5], f[6], f8,
                 f9);
    const bool early = QJPlatformInfo::isHardwareFamily1() || QJPlatformInfo::isHardwareFamily2() ||
                       QJPlatformInfo::isHardwareFamily3() || QJPlatformInfo::isHardwareFamily4();
    // The accepted state depends on the hardware: families 1 to 4 take 2 or 3, later ones only 5.
    // With a nonzero fourth value, state 3 passes on family 2 and fails on family 5. A fourth
    // value of 0 fails on all of them.
    const uint16_t state = uint16_t(f8);
    const bool calibrated = f[3] != 0 && (early ? (state == 2 || state == 3) : state == 5);
    if (!calibrated)
        QJ_QMI_FAULT("********** DEVICE IS NOT CALIBRATED (factory)! **********");
    return calibrated;
}

// Tells the manager how to log an item that came back without data: as an error when required,
// else as a warning. It has no effect on which items are read. Nothing is required up to family 4;
// on later hardware an item is required unless excepted below, so a newly registered item counts
// as required until it is listed here.
bool isNvItemRequired(uint32_t nv) {
    using P = QJPlatformInfo;
    if (!P::isLaterThanHardwareFamily4())
        return false;
    if (nv == 69672 && P::isHardwareFamily5())
        return false;
    if (nv == 73751 && (P::isHardwareFamily6() || P::isHardwareFamily7()))
        return false;
    if (nv == 67298 && P::getHardware() == 95)
        return false;
    for (uint32_t optional : {1920u, 3758u, 4953u, 4954u, 6264u, 6792u, 67300u, 73586u})
        if (nv == optional)
            return false;
    return true;
}

namespace {

using u8 = unsigned char;
using u32 = unsigned int;

constexpr const char* kTablesResource = "GNSS/DmsNvExpectedValues.plist";
// These names are both the keys in the property list and the names setupNvItems passes to
// applyTable. A table missing from this array is never loaded, and applying it would silently
// register nothing.
constexpr const char* kTableNames[] = {"NV4955", "ShortItems", "FourByteItems", "NV73751", "NV69672"};

// One registration of a table row: a matcher of the expected values, or (Examine > 0) an array
// examiner of that many values.
struct Registration {
    uint32_t nv = 0;
    // One of u8, s16, s32 and u32, which sets how many bytes each value takes in the item's data.
    std::string type;
    // Kept in 64 bits so that one vector can hold both negative values and the upper half of u32;
    // registerAs narrows them.
    std::vector<int64_t> expected;
    size_t examine = 0;
};

// A row applies when the hardware is of one of its families and one of its codes (each when given) and
// the Japan SKU is as given; the first row of a table that applies is registered.
struct TableRow {
    std::vector<int> families;
    std::vector<int64_t> hardware;
    std::optional<bool> japanSku;
    // The row still registers its items; the flag only adds a fault to the log with the hardware
    // code.
    bool unexpectedHardware = false;
    std::vector<Registration> registrations;
};

using Tables = std::map<std::string, std::vector<TableRow>>;

// Gives the limits that expected values are checked against when the file is read; an unknown type
// name is refused. A u8 entry with 256, for example, makes its row fail, as the limit is 255.
bool typeRange(const std::string& type, int64_t& low, int64_t& high) {
    if (type == "u8")
        low = 0, high = UINT8_MAX;
    else if (type == "s16")
        low = INT16_MIN, high = INT16_MAX;
    else if (type == "s32")
        low = INT32_MIN, high = INT32_MAX;
    else if (type == "u32")
        low = 0, high = UINT32_MAX;
    else
        return false;
    return true;
}

// Appends as it goes, so after a failure out may hold the first few values and must be dropped. An
// empty list succeeds with nothing added, which is why the callers test for emptiness themselves.
bool readIntegers(const PVArrayRef& list, int64_t low, int64_t high, std::vector<int64_t>& out) {
    if (!list)
        return false;
    for (size_t i = 0; i < list->count(); ++i) {
        auto number = PVCast<PVNumber>(list->valueAt(i));
        int64_t v = 0;
        if (!number || !number->getSInt64(v) || v < low || v > high)
            return false;
        out.push_back(v);
    }
    return true;
}

bool readRegistration(const PVTypeRef& value, Registration& out) {
    auto entry = PVCast<PVDictionary>(value);
    if (!entry)
        return false;
    auto nv = entry->valueForKeyAs<PVNumber>("Item");
    auto type = entry->valueForKeyAs<PVString>("Type");
    int64_t id = -1, low = 0, high = 0;
    // The type is checked for array examiners as well, as it sets the width of the values they
    // log. An item number must fit in 32 bits.
    if (!nv || !nv->getSInt64(id) || id < 0 || id > int64_t(UINT32_MAX) || !type ||
        !typeRange(type->str(), low, high))
        return false;
    out.nv = uint32_t(id);
    out.type = type->str();
    auto expected = entry->valueForKeyAs<PVArray>("Expected");
    auto examine = entry->valueForKeyAs<PVNumber>("Examine");
    if (bool(expected) == bool(examine))
        return false; // exactly one of the two
    if (examine) {
        int64_t count = 0;
        // The count must be positive because 0 is how a Registration says it is a matcher. The
        // upper limit of 64 bounds the length of the log line.
        if (!examine->getSInt64(count) || count < 1 || count > 64)
            return false;
        out.examine = size_t(count);
        return true;
    }
    return readIntegers(expected, low, high, out.expected) && !out.expected.empty();
}

bool readRow(const PVTypeRef& value, TableRow& out) {
    auto row = PVCast<PVDictionary>(value);
    if (!row)
        return false;
    // An absent key sets no condition, while one that is present but empty or malformed fails the
    // row. Otherwise a bad value would widen the row to all hardware.
    if (row->containsKey("Families")) {
        std::vector<int64_t> families;
        // The limits 1 to 9 are the families that isOfFamily knows, so a new family has to be
        // added in both places.
        if (!readIntegers(row->valueForKeyAs<PVArray>("Families"), 1, 9, families) || families.empty())
            return false;
        out.families.assign(families.begin(), families.end());
    }
    if (row->containsKey("Hardware") &&
        (!readIntegers(row->valueForKeyAs<PVArray>("Hardware"), 0, UINT32_MAX, out.hardware) ||
         out.hardware.empty()))
        return false;
    for (const char* key : {"JapanSku", "UnexpectedHardware"}) {
        if (!row->containsKey(key))
            continue;
        auto flag = row->valueForKeyAs<PVBoolean>(key);
        if (!flag)
            return false;
        // The first letter is enough to tell the two keys apart; another key in this loop would
        // need a proper comparison.
        if (key[0] == 'J')
            out.japanSku = flag->value();
        else
            out.unexpectedHardware = flag->value();
    }
    // The key must be there, but its array may be empty: such a row registers nothing and yet,
    // when it applies, keeps later rows of the table from being used.
    auto registrations = row->valueForKeyAs<PVArray>("Register");
    if (!registrations)
        return false;
    for (size_t i = 0; i < registrations->count(); ++i) {
        Registration registration;
        if (!readRegistration(registrations->valueAt(i), registration))
            return false;
        out.registrations.push_back(std::move(registration));
    }
    return true;
}

// The tables of the file; empty (logged) when it is missing or anything in it is malformed.
Tables loadTables() {
    const std::string path = PVResources::path(kTablesResource);
    PVDataRef data =
        path.empty() ? nullptr : PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
    auto root = data ? PVCast<PVDictionary>(PVPropertyListCreateWithData(data)) : nullptr;
    Tables tables;
    for (const char* name : kTableNames) {
        // A missing or unreadable file leaves root null, so the first table already counts as bad
        // and the function returns with nothing loaded.
        auto rows = root ? root->valueForKeyAs<PVArray>(name) : nullptr;
        bool good = rows != nullptr;
        for (size_t i = 0; good && i < rows->count(); ++i) {
            TableRow row;
            good = readRow(rows->valueAt(i), row);
            // The row is stored even if reading it failed, which does no harm because the failure
            // path returns a fresh empty set. A table with no rows gets no entry, and applyTable
            // takes that as nothing to register.
            tables[name].push_back(std::move(row));
        }
        if (!good) {
            QJ_QMI_ERROR(
                "DMSNV: expected-value table %{public}s unreadable, its items are not read: %{public}s", name,
                path.c_str());
            // One malformed row discards every table, including those already read, so a partly
            // valid file is never used. The items that setupNvItems registers from code are not
            // affected.
            return {};
        }
    }
    return tables;
}

bool isOfFamily(int family) {
    using P = QJPlatformInfo;
    switch (family) {
    case 1:
        return P::isHardwareFamily1();
    case 2:
        return P::isHardwareFamily2();
    case 3:
        return P::isHardwareFamily3();
    case 4:
        return P::isHardwareFamily4();
    case 5:
        return P::isHardwareFamily5();
    case 6:
        return P::isHardwareFamily6();
    case 7:
        return P::isHardwareFamily7();
    case 8:
        return P::isHardwareFamily8();
    case 9:
        return P::isHardwareFamily9();
    default:
        return false;
    }
}

template <class T> void registerAs(const Registration& r) {
    if (r.examine) {
        add_nv_array_examiner<T>(r.nv, r.examine);
        return;
    }
    // The values are known only at run time, so they can't go through add_nv_expected_value, which
    // takes an initializer list; the matcher is stored directly and compares for equality.
    std::vector<T> values;
    for (int64_t v : r.expected)
        values.push_back(T(v)); // within the type's range, checked when the file was read
    store(r.nv, std::make_shared<NvMatcherType<T>>(r.nv, std::move(values), std::equal_to<T>()));
}

// Registers the first row of the table that applies to this hardware.
void applyTable(const Tables& tables, const char* name, bool deviceJ) {
    auto table = tables.find(name);
    if (table == tables.end())
        return;
    const auto hw = QJPlatformInfo::getHardware();
    // Since the search ends at the first match, special rows must stand before general ones. Given
    // a row for family 8 with JapanSku true and then one for family 8 alone, a Japan device takes
    // the first and another family 8 device the second.
    for (const TableRow& row : table->second) {
        if (!row.families.empty() && std::none_of(row.families.begin(), row.families.end(), isOfFamily))
            continue;
        if (!row.hardware.empty() &&
            std::find(row.hardware.begin(), row.hardware.end(), int64_t(hw)) == row.hardware.end())
            continue;
        if (row.japanSku && *row.japanSku != deviceJ)
            continue;
        for (const Registration& r : row.registrations) {
            // The type name was checked when the file was read, so the last branch can only be
            // u32. A new name in typeRange needs a branch here, or its values would be read as
            // u32.
            if (r.type == "u8")
                registerAs<u8>(r);
            else if (r.type == "s16")
                registerAs<short>(r);
            else if (r.type == "s32")
                registerAs<int>(r);
            else
                registerAs<u32>(r);
        }
        if (row.unexpectedHardware)
            QJ_QMI_FAULT("Unexpected HW id:%{public}d", int(hw));
        return;
    }
}

} // namespace

// Registers every item for this hardware; the sequence of calls is the order in which the modem is
// asked. Items the hardware doesn't use are left out, and items without a known expectation get an
// examiner that only logs them. The result is the Japan flag.
bool setupNvItems() {
    using P = QJPlatformInfo;
    const Tables tables = loadTables();
    // Item 1920 is registered exactly once, in one of three ways: an exact value for tablets, a
    // bit test for phones later than family 5, and logging alone for everything else.
    if (P::isTablet())
        add_nv_expected_value<u32>(1920, {1});
    else if (P::isPhone() && P::isLaterThanHardwareFamily5())
        add_nv_expected_value<u32>(1920, {0x00000429}, &capabilityComparator);
    else
        add_nv_array_examiner<u32>(1920, 1);
    // The SKU is considered only on family 8. On other hardware the flag is false, so rows asking
    // for JapanSku false can apply there and rows asking for true can't.
    const bool deviceJ = P::isHardwareFamily8() && P::isDeviceJapanSKU();
    QJ_QMI_DEBUG("fDeviceJ,%d", deviceJ);
    for (uint32_t nv : {4627u, 5596u, 7141u})
        add_nv_array_examiner<u8>(nv, 1);
    add_nv_inspector(6264, &inspectSimulationMarker);
    add_nv_expected_value<u32>(1923, {5});
    if (P::isLaterThanHardwareFamily4()) {
        add_nv_expected_value<u32>(1935, {60});
        add_nv_expected_value<u32>(1937, {5});
    } else if (P::isHardwareFamily4() || P::isHardwareFamily3()) {
        add_nv_expected_value<u32>(1935, {5});
        add_nv_expected_value<u32>(1937, {4});
    } else {
        add_nv_array_examiner<u32>(1935, 1);
        add_nv_array_examiner<u32>(1937, 1);
    }
    if (P::isLaterThanHardwareFamily3())
        add_nv_expected_value<u8>(6786, {0});
    else
        add_nv_array_examiner<u8>(6786, 1);
    add_nv_expected_value<u8>(7142, {100});
    add_nv_expected_value<u8>(7143, {156});
    add_nv_expected_value<u8>(6755, {2});
    add_nv_expected_value<u8>(7144, {0});
    applyTable(tables, "NV4955", deviceJ);
    const bool families1To4 =
        P::isHardwareFamily1() || P::isHardwareFamily2() || P::isHardwareFamily3() || P::isHardwareFamily4();
    // Either 4953 or 67300 is read, never both. The factory item below is also read on family 5,
    // which therefore combines the newer field layout with the older factory item.
    if (families1To4)
        add_nv_inspector(4953, &inspectXoFieldCal);
    else
        add_nv_inspector(67300, &inspectTcxoFieldCal);
    if (families1To4 || P::isHardwareFamily5())
        add_nv_inspector(4954, &inspectXoFactoryCal);
    // These items are registered only when the platform reports the feature, so hardware without
    // it is never asked for them.
    if (P::supportsSupl()) {
        add_nv_array_examiner<u32>(6792, 1);
        add_nv_array_examiner<u8>(3758, 1);
    }
    if (P::supportsLpp())
        add_nv_expected_value<u8>(67225, {3});
    if (P::supportsEmergencyGnssConfig())
        add_nv_array_examiner<u32>(73586, 1);
    if (P::isLaterThanHardwareFamily4())
        add_nv_expected_value<u32>(1991, {0x00020000});
    applyTable(tables, "ShortItems", deviceJ);
    if (P::isLaterThanHardwareFamily5())
        add_nv_expected_value<u32>(70192, {0});
    add_nv_expected_value<u8>(71564, {0});
    if (P::isLaterThanHardwareFamily6()) {
        // The parts share no bits, so adding them equals setting them: all three configurations
        // give 0x43 + 0x10 + 0x20 = 0x73, B alone gives 0x03 + 0x20 = 0x23, and none gives 0x03.
        u32 x = P::supportsGnssNvConfigC() ? 0x43 : 0x03;
        if (P::supportsGnssNvConfigA())
            x += 0x10;
        if (P::supportsGnssNvConfigB())
            x += 0x20;
        add_nv_expected_value<u32>(70326, {x});
    }
    applyTable(tables, "FourByteItems", deviceJ);
    applyTable(tables, "NV73751", deviceJ);
    applyTable(tables, "NV69672", deviceJ);
    return deviceJ;
}

} // namespace QJQmiDmsManagerHelper
