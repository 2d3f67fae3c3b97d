#pragma once
// UUID texts compared by value: a text parses as a UUID only in the hyphenated 8-4-4-4-12 hexadecimal
// form (either case, nothing around it); its canonical text is that form in upper case, as the platform
// writes UUIDs. Any thread.
#include <optional>
#include <string>
#include <string_view>

// The canonical text of a UUID text, or none when it does not parse.
std::optional<std::string> QJCopyCanonicalUuidString(std::string_view text);

// True when both texts parse and denote the same UUID; false when either does not parse.
bool QJUuidStringsEqual(std::string_view a, std::string_view b);
