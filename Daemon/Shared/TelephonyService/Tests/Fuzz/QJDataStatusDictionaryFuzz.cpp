// libFuzzer target: a property list read from the input, given to the data-status dictionary reader as
// the telephony client's notification data.
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto dictionary = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, size));
    QJTelvoxUtils::DataStatus status;
    QJTelvoxUtils::copyValuesFromDataStatusDictionary(dictionary, status);
    return 0;
}
