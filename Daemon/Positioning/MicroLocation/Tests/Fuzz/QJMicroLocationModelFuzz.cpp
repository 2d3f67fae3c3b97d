// QJMicroLocationModel::fromProtobuf on stored model bytes (the model table's column): the model keeps
// the rules of QJMicroLocationModelCheck.h, and its fingerprints can be compared by every distance.
#include "Daemon/Positioning/MicroLocation/Tests/Fuzz/QJMicroLocationModelCheck.h"

#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    QJMicroLocationProto::Model message;
    if (!QJMicroLocationParse(message, data, size))
        return 0;
    if (const char* broken = qjmicrolocationcheck::brokenModelRule(message))
        pvfuzz::broken(broken);
    return 0;
}
