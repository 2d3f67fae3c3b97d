// libFuzzer target: the authorization sync record's reader with arbitrary bytes, and a round trip of
// whatever it read.
#include "External/SyncObjects/QJPairsyncAuthObject.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJPairsyncAuthObject object;
    if (object.readFrom(data, size) && object.hasClientKey()) {
        const std::string bytes = object.writeTo();
        QJPairsyncAuthObject again;
        again.readFrom(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        (void)again.dictionaryRepresentation();
    }
    (void)object.description();
    return 0;
}
