#pragma once
// The NV inspection of the DMS manager: which NV items of the modem are read, in which order, and how
// each item's data is judged (a matcher against expected values, an array examiner that only logs, or a
// record inspector for calibration and simulation records). Built once, by hardware, SKU and the
// protocols the platform supports; verdicts are only logged. The values that depend on the hardware
// (NV 4955, the short items, the four-byte items, NV 73751 and NV 69672) are data, read at each set-up:
// Resources/GNSS/DmsNvExpectedValues.plist; a missing or malformed file is logged and none of those
// items is registered.
//
// Inspectors read the item data from the TLV's read position and never past its end: a TLV too short
// for what an inspector needs is logged and judged false. The list and the registry are process-wide
// and touched only on the DMS manager's callback queue (tests reset them).
#include "Platform/Baseband/QMIServiceMsg.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

namespace QJQmiDmsManagerHelper {

class NvInspector {
public:
    virtual bool inspect(Tlv* tlv) = 0;
    virtual ~NvInspector() = default;
};

using DataInspector = std::function<bool(uint32_t nv, Tlv* tlv)>;

// The walk's order (an item registered twice is listed twice) and one inspector per item.
std::vector<uint32_t>& nvItem();
std::map<uint32_t, std::shared_ptr<NvInspector>>& nvInspectors();
void resetForTesting();

template <class T>
void add_nv_expected_value(uint32_t nv, std::initializer_list<T> values,
                           std::function<bool(T, T)> comparator = std::equal_to<T>());
template <class T> void add_nv_array_examiner(uint32_t nv, size_t count);
void add_nv_inspector(uint32_t nv, DataInspector inspector);

// The capability comparator of NV 1920 on phones.
bool capabilityComparator(unsigned int read, unsigned int expected);
// The record inspectors.
bool inspectSimulationMarker(uint32_t nv, Tlv* tlv);
bool inspectXoFieldCal(uint32_t nv, Tlv* tlv);
bool inspectTcxoFieldCal(uint32_t nv, Tlv* tlv);
bool inspectXoFactoryCal(uint32_t nv, Tlv* tlv);

// Registers the items of this platform; returns fDeviceJ (the Japan SKU on family 8).
bool setupNvItems();
// Whether a read answer without a value is an error on this platform (else a warning).
bool isNvItemRequired(uint32_t nv);

} // namespace QJQmiDmsManagerHelper
