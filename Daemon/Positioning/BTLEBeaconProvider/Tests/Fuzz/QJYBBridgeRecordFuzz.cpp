// Fuzz target of the proximity bridge's scanner-record conversion: the input is a property list (binary
// or XML) standing for a scanner report; whatever it holds, the record keeps the rules of
// QJYBBridgeRecordRules.h.
#include "Daemon/Positioning/BTLEBeaconProvider/QJYBBridge.h"
#include "Daemon/Positioning/BTLEBeaconProvider/Tests/QJYBBridgeRecordRules.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVError error;
    auto report = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, size, nullptr, &error));
    constexpr PVAbsoluteTime kNow = 700000000.0;
    auto record = QJYBBridge::recordFromReport(report, kNow);
    if (const char* rule = qjtest::brokenRecordRule(report, record, kNow))
        pvfuzz::broken(rule);
    return 0;
}
