#pragma once
// The rule every message of the GNSS daemon protocol keeps with whatever bytes arrive, shared by the
// bounded random-input test and the fuzz program: the bytes are parsed as a Request, a Response and an
// Indication (the daemon reads what the daemon sends as one of these); a parse that fails is dropped,
// as the receiver must drop it; a parse that succeeds is initialized, writes as many bytes as its size
// says, and what it writes parses again and writes the very same bytes (known fields in number order,
// unknown fields after them, each kept once).
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace satdtest {

// Nullptr when the rule holds for the bytes, else the part of it that broke.
inline const char* roundTripBroken(const uint8_t* data, size_t size) {
    const google::protobuf::Message* prototypes[] = {&proto::satd::Request::default_instance(),
                                                     &proto::satd::Response::default_instance(),
                                                     &proto::satd::Indication::default_instance()};
    for (const google::protobuf::Message* prototype : prototypes) {
        std::unique_ptr<google::protobuf::Message> once(prototype->New());
        if (!once->ParseFromArray(data, static_cast<int>(size)))
            continue;
        if (!once->IsInitialized())
            return "a parsed message is initialized";
        std::string written;
        if (!once->SerializeToString(&written))
            return "a parsed message can be written";
        if (written.size() != once->ByteSizeLong())
            return "a message writes as many bytes as its size says";
        std::unique_ptr<google::protobuf::Message> again(prototype->New());
        if (!again->ParseFromString(written))
            return "what a message writes parses again";
        if (again->SerializeAsString() != written)
            return "what a message writes reads back as the same message";
    }
    return nullptr;
}

} // namespace satdtest
