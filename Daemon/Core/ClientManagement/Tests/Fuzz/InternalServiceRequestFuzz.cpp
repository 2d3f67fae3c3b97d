// The internal service's request decoding: a payload (keyed archive) read with the default classes, then
// every argument reader on every argument name the operations use.
#include "Daemon/Core/ClientManagement/QJInternalServiceOperations.h"
#include "Platform/Core/PVData.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
    PVDataRef data = PVData::create(bytes, length);
    auto arguments = PVCast<PVDictionary>(PVKeyedArchiveCopyRootObject(data, PVKeyedArchiveDefaultClasses()));
    static const char* const kKeys[] = {
        "bundleID", "bundlePath", "status", "enabled",    "authorized", "serviceMask",   "key",
        "value",    "location",   "hints",  "bias",       "variance",   "magneticField", "acceleration",
        "level",    "clear",      "power",  "identifier", "ispMode"};
    QJInternalServiceArguments reader(arguments);
    for (const char* key : kKeys) {
        (void)reader.string(key);
        (void)reader.flag(key);
        (void)reader.integer(key);
        (void)reader.real(key);
        (void)reader.data(key);
        (void)reader.triple(key);
        (void)reader.location(key);
    }
    (void)reader.argumentsValid();
    return 0;
}
