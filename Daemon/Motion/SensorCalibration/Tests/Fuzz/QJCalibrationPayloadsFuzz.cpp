// Fuzz target of the client payload converters: the input is read as a property list (a client's
// payload) and, as a dictionary, handed to the readers; the first 16 bytes also go through the writers.
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Motion/SensorCalibration/QJCalibrationPayloads.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto dictionary = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, size));
    if (dictionary) {
        const QJNameValuePair payload(dictionary);
        int32_t id = -1, trigger = -1;
        double duration = -1;
        (void)QJActivityAlarmFromMessage(&id, &trigger, &duration, payload);
        uint8_t record[16];
        std::memset(record, 0xA5, sizeof record);
        if (!QJPressureBiasIdFromMessage(record, payload))
            for (uint8_t b : record)
                if (b != 0xA5)
                    pvfuzz::broken("a refused pressure bias payload changed the record");
    }
    uint8_t record[16] = {};
    std::memcpy(record, data, size < sizeof record ? size : sizeof record);
    QJNameValuePair out;
    QJPressureBiasIdToMessage(record, out);
    uint8_t back[16] = {};
    if (!QJPressureBiasIdFromMessage(back, out) || std::memcmp(back, record, sizeof record) != 0)
        pvfuzz::broken("the pressure bias record does not come back");
    return 0;
}
