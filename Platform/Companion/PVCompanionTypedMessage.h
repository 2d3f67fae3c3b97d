#pragma once
// Typed paired-device messages: a 16-bit type and an optional data payload, carried as the
// property-list message {"Type": integer 0..65535, "Data": data} (Data absent for none). A receiver has
// one handler per type (PVCompanionTypedHandlers); a message of a type without one is reported
// unhandled.
//
// The decoder takes only a dictionary whose "Type" is an integer (not a real) within 0..65535 and whose
// "Data", when present, is data of at most kPVCompanionTypedMessageMaxData bytes; other keys are ignored.
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

constexpr size_t kPVCompanionTypedMessageMaxData = size_t(256) * 1024;

struct PVCompanionTypedMessage {
    uint16_t type = 0;
    PVDataRef data; // null: no payload
};

PVDictionaryRef PVCompanionEncodeTypedMessage(const PVCompanionTypedMessage& message);
bool PVCompanionDecodeTypedMessage(const PVDictionaryRef& body, PVCompanionTypedMessage& out,
                                   std::string* why);

class PVCompanionTypedHandlers {
public:
    using Handler = std::function<void(const PVCompanionTypedMessage& message)>;
    // Replaces the type's handler (an empty one removes it).
    void setHandler(uint16_t type, Handler handler);
    bool hasHandler(uint16_t type) const { return fHandlers.count(type) != 0; }
    // Calls the type's handler; false when there is none.
    bool dispatch(const PVCompanionTypedMessage& message) const;

private:
    std::map<uint16_t, Handler> fHandlers;
};
