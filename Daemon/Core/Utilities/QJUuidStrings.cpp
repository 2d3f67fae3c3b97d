#include "Daemon/Core/Utilities/QJUuidStrings.h"

namespace {
constexpr size_t kUuidTextLength = 36;

bool isHyphenPlace(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
} // namespace

std::optional<std::string> QJCopyCanonicalUuidString(std::string_view text) {
    if (text.size() != kUuidTextLength)
        return std::nullopt;
    std::string canonical(text);
    for (size_t i = 0; i < canonical.size(); ++i) {
        char& c = canonical[i];
        if (isHyphenPlace(i)) {
            if (c != '-')
                return std::nullopt;
        } else if (!isHexDigit(c)) {
            return std::nullopt;
        } else if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return canonical;
}

bool QJUuidStringsEqual(std::string_view a, std::string_view b) {
    const std::optional<std::string> left = QJCopyCanonicalUuidString(a);
    if (!left)
        return false;
    const std::optional<std::string> right = QJCopyCanonicalUuidString(b);
    return right && *left == *right;
}
