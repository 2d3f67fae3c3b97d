#pragma once
// The study server's answer to a registration, read as outside input: a JSON object (at most
// kMaxAnswerBytes, the JSON reader's depth and element limits) whose "subjectId" is a UUID text and whose
// "token" is a non-empty string of at most kMaxTokenBytes; anything else is no registration. The token is
// a credential: callers never log it. Pure function, any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace QJFallServerRegistration {

constexpr size_t kMaxAnswerBytes = 16384;
constexpr size_t kMaxTokenBytes = 4096;

struct Credentials {
    std::string subjectId; // upper-case canonical UUID text
    std::string token;
};

std::optional<Credentials> parse(std::string_view answer);
// The canonical (upper-case) text of a UUID given in any case; nothing for anything else.
std::optional<std::string> canonicalUUID(std::string_view text);

} // namespace QJFallServerRegistration
