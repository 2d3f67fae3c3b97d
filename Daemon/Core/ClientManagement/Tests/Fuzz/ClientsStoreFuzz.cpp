// libFuzzer target: bytes of a stored clients file, read as the client manager reads it at start.
#include "Daemon/Core/ClientManagement/QJClientAuthorization.h"
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVData.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVDataRef bytes = PVData::create(data, size);
    if (!QJClientManagerIsReadableClientsStore(bytes))
        return 0;
    // A readable file: every record is then read for its decision and entity class.
    QJNameValuePair store;
    if (!store.deserialize(bytes))
        return 0;
    std::vector<std::string> keys;
    store.getKeys(keys);
    for (const std::string& key : keys) {
        QJNameValuePair record;
        if (!store.get(key.c_str(), record))
            continue;
        (void)QJClientAuthorizationFromDictionary(record);
        (void)QJClientEntityClassFromDictionary(record, true, nullptr);
    }
    return 0;
}
