// libFuzzer target: the NMEA screener fed with fix records decoded from arbitrary bytes. The first byte
// switches the screener on or off; the rest is one input record after another.
#include "Daemon/Positioning/Accessory/QJNmeaScreener.h"
#include "Daemon/Positioning/Accessory/Tests/QJNmeaScreenerInput.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QJNmeaScreener* const screener = new QJNmeaScreener;
    if (size == 0)
        return 0;
    screener->setEnabled((data[0] & 1) != 0);
    for (size_t offset = 1; offset < size; offset += kQJNmeaScreenerInputSize)
        screener->updateExternalLocation(QJNmeaScreenerInputFromBytes(data + offset, size - offset));
    if (data[0] & 2)
        screener->reset();
    return 0;
}
