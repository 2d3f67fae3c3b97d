// Fuzz target of the compass-calibration record reader: the first byte chooses the camera serial's length
// (0..15), the next that many bytes are the serial, the rest the record. Sanitising keeps the length and
// touches only the serial of a 76-byte version 5 or 6 record; a match needs exactly such a record.
#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceLocal.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t serialLength = std::min<size_t>(data[0] % 16, size - 1);
    const std::vector<uint8_t> serial(data + 1, data + 1 + serialLength);
    const std::vector<uint8_t> record(data + 1 + serialLength, data + size);
    using Local = QJMagnetometerCoexistenceLocal;
    const std::vector<uint8_t> sanitized = Local::sanitize(record);
    if (sanitized.size() != record.size())
        pvfuzz::broken("the sanitised record changed its length");
    const size_t n = Local::serialLength(record);
    for (size_t i = 0; i < record.size(); ++i)
        if (sanitized[i] != (i >= 2 && i < 2 + n ? 0 : record[i]))
            pvfuzz::broken("sanitising touched a byte outside the serial");
    if (Local::recordMatchesCamera(record, &serial) && (record.size() != 76 || serial.size() != n))
        pvfuzz::broken("a match without a 76-byte record and a serial of its length");
    return 0;
}
