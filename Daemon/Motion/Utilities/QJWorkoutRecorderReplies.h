#pragma once
// The study server's answers to the workout recorder, read as outside input (pure functions, any
// thread). Each is a JSON object of at most kMaxReplyBytes, read with depth at most 32 and at most 10000
// elements; nulls are dropped.
// - Registration: "subjectId" must be a UUID text (any case; answered upper-case) and "token" a string of
//   1 to kMaxTokenBytes printable ASCII characters (it travels in a header: no control character, no
//   byte above 0x7e); anything else, or missing, is no registration. The token is a credential: callers
//   never log it.
// - Configuration: any object is a configuration (what the recorder reads of it, it checks itself).
#include "Platform/Core/PVDictionary.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace QJWorkoutRecorderReplies {

constexpr size_t kMaxReplyBytes = size_t(1) << 20;
constexpr size_t kMaxTokenBytes = 4096;

struct Registration {
    bool parsed = false; // the answer was a JSON object
    std::optional<std::string> subjectId;
    std::optional<std::string> token;
    bool valid() const { return subjectId && token; }
};

Registration parseRegistration(std::string_view reply);
// Null when the reply is not a JSON object.
PVDictionaryRef parseConfiguration(std::string_view reply);

} // namespace QJWorkoutRecorderReplies
