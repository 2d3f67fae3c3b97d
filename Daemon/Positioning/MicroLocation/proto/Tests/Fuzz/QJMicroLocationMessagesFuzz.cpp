// The four stored micro-location messages from arbitrary bytes (the first byte picks the type: 0
// Measurement, 1 RecordingEvent, 2 Model, 3 Configuration): a message that parses writes bytes that
// parse again to the same bytes, with no unknown field left.
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {
google::protobuf::Message* make(uint8_t selector) {
    switch (selector % 4) {
    case 0:
        return new QJMicroLocationProto::Measurement;
    case 1:
        return new QJMicroLocationProto::RecordingEvent;
    case 2:
        return new QJMicroLocationProto::Model;
    default:
        return new QJMicroLocationProto::Configuration;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
    (void)quiet;
    if (size == 0)
        return 0;
    std::unique_ptr<google::protobuf::Message> message(make(data[0]));
    if (!QJMicroLocationParse(*message, data + 1, size - 1))
        return 0;
    std::string once;
    if (!QJMicroLocationSerialize(*message, once))
        pvfuzz::broken("a message that was read cannot be written");
    std::unique_ptr<google::protobuf::Message> back(make(data[0]));
    if (!QJMicroLocationParse(*back, once))
        pvfuzz::broken("written bytes do not read back");
    std::string twice;
    QJMicroLocationSerialize(*back, twice);
    if (twice != once)
        pvfuzz::broken("a second round trip changed the bytes");
    if (once.size() > size - 1)
        pvfuzz::broken("writing kept more than was read");
    return 0;
}
