#pragma once
// Text helpers of the research-study uploaders (the fall server, the workout recorder): UUID text in its
// canonical form and URLs made of a base and path parts. Pure functions, any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QJStudyServerText {

// The upper-case canonical text of a UUID given in any case (8-4-4-4-12 hexadecimal); nothing otherwise.
std::optional<std::string> canonicalUUID(std::string_view text);
std::string lowercase(std::string text);
// The base followed by each part, joined with exactly one slash between them.
std::string joinURL(std::string base, const std::vector<std::string>& parts);

} // namespace QJStudyServerText
