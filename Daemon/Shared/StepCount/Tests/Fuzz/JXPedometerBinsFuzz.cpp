// libFuzzer target: bytes read back as a calibration table's bins, in the current form and the older
// form, then checked against the K table as a restart or a migration does.
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationData.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static JXPedometerTableRawSpeedToKValue table(true);
    if (auto bins = JXPedometerBinsFromArchive(data, size))
        (void)table.binsFitTable(*bins);
    if (auto records = JXStrideCalibrationDataFromArchive(data, size))
        (void)table.binsFitTable(JXPedometerTableRawSpeedToKValue::convertToJXPedometerBins(*records));
    return 0;
}
