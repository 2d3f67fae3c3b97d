#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManagerHelper.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"

#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>

namespace QJQmiDmsManagerHelper {

namespace {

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

template <class T> struct ArrayInspector {
    size_t count;
    bool operator()(uint32_t nv, Tlv* tlv) const {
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

class NvExaminer final : public NvInspector {
public:
    NvExaminer(uint32_t nv, DataInspector inspector) : fNv(nv), fInspector(std::move(inspector)) {}
    bool inspect(Tlv* tlv) override { return fInspector(fNv, tlv); }

private:
    uint32_t fNv;
    DataInspector fInspector;
};

void store(uint32_t nv, std::shared_ptr<NvInspector> inspector) {
    auto& registry = nvInspectors();
    if (registry.count(nv))
        QJ_QMI_FAULT("DMSNV: NV %{public}d redefined inspector", int(nv));
    registry[nv] = std::move(inspector);
    nvItem().push_back(nv);
}

} // namespace

std::vector<uint32_t>& nvItem() {
    static std::vector<uint32_t> items;
    return items;
}

std::map<uint32_t, std::shared_ptr<NvInspector>>& nvInspectors() {
    static std::map<uint32_t, std::shared_ptr<NvInspector>> registry;
    return registry;
}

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

bool capabilityComparator(unsigned int read, unsigned int expected) {
    constexpr unsigned int kMask = 0x01FE0000;
    QJ_QMI_DEBUG("AGLO capability,%d", (read & kMask) ? 1 : 0);
    return (read & kMask) == 0 && (read & expected) == expected;
}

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
    extract(tlv, c8);
    extract(tlv, c9);
    extract(tlv, c10);
    extract(tlv, c11);
    extract(tlv, c12);
    QJ_QMI_DEBUG("XO Field Cal %d %d %d %d %d %d %d %lld %hd %hhd %hd %hd", c[0], c[1], c[2], c[3], c[4],
                 c[5], c[6], (long long)c8, c9, c10, c11, c12);
    const uint16_t state = uint16_t(c9);
    const bool calibrated = c[3] != 0 && (state == 2 || state == 3);
    if (!calibrated)
        QJ_QMI_FAULT("********** DEVICE IS NOT CALIBRATED (field)! **********");
    return calibrated;
}

bool inspectTcxoFieldCal(uint32_t, Tlv* tlv) {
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
    return true;
}

bool inspectXoFactoryCal(uint32_t, Tlv* tlv) {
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
    const uint16_t state = uint16_t(f8);
    const bool calibrated = f[3] != 0 && (early ? (state == 2 || state == 3) : state == 5);
    if (!calibrated)
        QJ_QMI_FAULT("********** DEVICE IS NOT CALIBRATED (factory)! **********");
    return calibrated;
}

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

void setupNv4955() {
    using P = QJPlatformInfo;
    const auto hw = P::getHardware();
    if (!P::isHardwareFamily2() && !P::isLaterThanHardwareFamily3())
        add_nv_array_examiner<u32>(4955, 2);
    else if (P::isHardwareFamily4())
        add_nv_expected_value<u32>(4955, {0x040D44F0, 0x050F0100, 0, 0});
    else if (P::isHardwareFamily5())
        add_nv_expected_value<int>(4955, {int(0xA80D88F0), 0x0A050100});
    else if (P::isHardwareFamily6() && hw == 56)
        add_nv_expected_value<u32>(4955, {0xD60E99F0, 0x450500D0, 0xF8841A00});
    else if (P::isHardwareFamily6() && (hw == 62 || hw == 66))
        add_nv_expected_value<u32>(4955, {0xD90E99F0, 0x450500D0, 0x000F1200});
    else if (P::isHardwareFamily6())
        add_nv_expected_value<u32>(4955, {0xD90E99F0, 0x450500D0, 0x0004200A});
    else if (P::isHardwareFamily7() && hw == 107)
        add_nv_expected_value<u32>(4955, {0xF90E99F0, 0x35050500, 0x00043000});
    else if (P::isHardwareFamily7() && hw == 75)
        add_nv_expected_value<u32>(4955, {0xF60E99F0, 0x450500D0, 0x94881A0D});
    else if (P::isHardwareFamily7())
        add_nv_expected_value<u32>(4955, {0xD90E99F0, 0x45050090, 0x00022500});
    else if (P::isHardwareFamily8() && hw == 77)
        add_nv_expected_value<u32>(4955, {0xD80EBBF0, 0x450500D0, 0x00042000});
    else if (P::isHardwareFamily8())
        add_nv_expected_value<u32>(4955, {0xD90E99F0, 0x450500D0, 0x00081500});
    else if (P::isHardwareFamily9() && (hw == 101 || hw == 102))
        add_nv_expected_value<u32>(4955, {0xD90E99F0, 0x450500D0, 0x00081500});
    else if (P::isHardwareFamily9())
        add_nv_expected_value<u32>(4955, {0xDF1EFFF0, 0x18050100, 0x00022005});
    else
        add_nv_array_examiner<u32>(4955, 3);
}

void addShortItems(std::initializer_list<int> values) { // 444, 1713, 557, 1624, 1349; -1: not registered
    const uint32_t items[] = {444, 1713, 557, 1624, 1349};
    size_t i = 0;
    for (int v : values) {
        if (v >= 0)
            add_nv_expected_value<short>(items[i], {short(v)});
        ++i;
    }
}

void addExtras(bool all) {
    add_nv_array_examiner<int>(67297, 1);
    add_nv_array_examiner<int>(67298, 1);
    if (all)
        add_nv_expected_value<u32>(72601, {1});
}

void setupShortItems(bool deviceJ) {
    using P = QJPlatformInfo;
    const auto hw = P::getHardware();
    if (P::isHardwareFamily5()) {
        addShortItems({3458, 3458, 3297, 3297, 3297});
    } else if (P::isHardwareFamily6()) {
        addExtras(false);
        if (hw == 95)
            addShortItems({3458, 3458, 3297, 3297, 3297});
        else
            addShortItems({3223, 3223, 3239, 3239, 3239});
    } else if (P::isHardwareFamily7()) {
        if (hw == 107) {
            addShortItems({2689, 2689, 2680, 2680, 2680});
        } else {
            addShortItems({2675, 2675, 2668, 2668, 2668});
            addExtras(true);
        }
    } else if (P::isHardwareFamily8()) {
        addExtras(true);
        if (hw == 77 || hw == 93 || (hw == 84 && !deviceJ))
            addShortItems({2723, 2723, 2651, 2651, 2651});
        else if (hw == 84)
            addShortItems({2738, 2738, 2673, 2673, 2673});
        else if (hw == 85 && deviceJ)
            addShortItems({2646, 2646, 2658, 2658, 2658});
        else if (hw == 85)
            addShortItems({2690, 2690, 2707, 2707, 2707});
        else
            QJ_QMI_FAULT("Unexpected HW id:%{public}d", int(hw));
    } else if (P::isHardwareFamily9()) {
        addExtras(true);
        if (hw == 101)
            addShortItems({-1, 394, -1, 378, 378});
        else if (hw == 102)
            addShortItems({-1, 394, -1, 368, 368});
        else if (hw == 103)
            addShortItems({-1, 398, -1, 379, 379});
    }
}

void setupFourByteRows(bool deviceJ) {
    struct Row {
        std::vector<QJPlatformInfo::Hardware> hardware;
        int deviceJ; // -1: either
        u8 values[4];
    };
    static const Row kRows[] = {
        {{20, 21, 27, 28, 30, 31}, -1, {35, 60, 60, 60}},
        {{33, 34, 35, 36}, -1, {33, 39, 39, 42}},
        {{38, 39}, -1, {37, 41, 42, 47}},
        {{41}, -1, {43, 53, 51, 46}},
        {{45, 46, 48}, -1, {42, 38, 36, 43}},
        {{52}, -1, {36, 42, 44, 48}},
        {{53}, -1, {43, 53, 50, 45}},
        {{54, 55}, -1, {40, 47, 45, 45}},
        {{56}, -1, {33, 37, 37, 39}},
        {{57, 58}, -1, {46, 51, 51, 51}},
        {{60}, -1, {42, 40, 40, 43}},
        {{62}, -1, {45, 47, 46, 50}},
        {{66}, -1, {36, 36, 37, 40}},
        {{75}, -1, {43, 46, 48, 51}},
        {{77}, -1, {43, 43, 43, 49}},
        {{84}, 1, {43, 48, 48, 52}},
        {{84}, 0, {42, 51, 52, 52}},
        {{85}, 1, {46, 49, 49, 54}},
        {{85}, 0, {41, 49, 52, 52}},
        {{93}, -1, {45, 45, 45, 50}},
        {{95}, -1, {35, 32, 35, 42}},
        {{101}, -1, {38, 46, 47, 52}},
        {{102}, -1, {36, 47, 46, 51}},
        {{103}, -1, {38, 49, 50, 55}},
    };
    const uint32_t items[] = {449, 6763, 6764, 6765};
    const auto hw = QJPlatformInfo::getHardware();
    for (const Row& row : kRows) {
        bool listed = false;
        for (auto h : row.hardware)
            listed = listed || h == hw;
        if (!listed || (row.deviceJ >= 0 && bool(row.deviceJ) != deviceJ))
            continue;
        for (size_t i = 0; i < 4; ++i)
            add_nv_expected_value<u8>(items[i], {row.values[i]});
        return;
    }
    for (uint32_t nv : items)
        add_nv_array_examiner<u8>(nv, 1);
}

} // namespace

bool setupNvItems() {
    using P = QJPlatformInfo;
    const auto hw = P::getHardware();
    if (P::isTablet())
        add_nv_expected_value<u32>(1920, {1});
    else if (P::isPhone() && P::isLaterThanHardwareFamily5())
        add_nv_expected_value<u32>(1920, {0x00000429}, &capabilityComparator);
    else
        add_nv_array_examiner<u32>(1920, 1);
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
    setupNv4955();
    const bool families1To4 =
        P::isHardwareFamily1() || P::isHardwareFamily2() || P::isHardwareFamily3() || P::isHardwareFamily4();
    if (families1To4)
        add_nv_inspector(4953, &inspectXoFieldCal);
    else
        add_nv_inspector(67300, &inspectTcxoFieldCal);
    if (families1To4 || P::isHardwareFamily5())
        add_nv_inspector(4954, &inspectXoFactoryCal);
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
    setupShortItems(deviceJ);
    if (P::isLaterThanHardwareFamily5())
        add_nv_expected_value<u32>(70192, {0});
    add_nv_expected_value<u8>(71564, {0});
    if (P::isLaterThanHardwareFamily6()) {
        u32 x = P::supportsGnssNvConfigC() ? 0x43 : 0x03;
        if (P::supportsGnssNvConfigA())
            x += 0x10;
        if (P::supportsGnssNvConfigB())
            x += 0x20;
        add_nv_expected_value<u32>(70326, {x});
    }
    setupFourByteRows(deviceJ);
    switch (hw) {
    case 96:
    case 97:
        add_nv_expected_value<u8>(73751, {45});
        break;
    case 77:
    case 84:
    case 85:
    case 86:
    case 93:
        add_nv_expected_value<u8>(73751, {46});
        break;
    case 101:
        add_nv_expected_value<u8>(73751, {49});
        break;
    case 102:
        add_nv_expected_value<u8>(73751, {47});
        break;
    case 103:
        add_nv_expected_value<u8>(73751, {50});
        break;
    default:
        add_nv_array_examiner<u8>(73751, 1);
    }
    const struct {
        std::vector<QJPlatformInfo::Hardware> hardware;
        short value;
    } k69672[] = {{{33, 34}, -45}, {{35, 36}, -55}, {{52}, -23},   {{53}, -24},
                  {{54, 55}, -15}, {{56}, -41},     {{57, 58}, -4}};
    for (const auto& row : k69672)
        for (auto h : row.hardware)
            if (h == hw) {
                add_nv_expected_value<short>(69672, {row.value});
                return deviceJ;
            }
    if (P::isHardwareFamily5())
        add_nv_array_examiner<short>(69672, 1);
    return deviceJ;
}

} // namespace QJQmiDmsManagerHelper
