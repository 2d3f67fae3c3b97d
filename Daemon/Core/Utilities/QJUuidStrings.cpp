/*
 * Both functions work on the parsed bytes, so letter case cannot affect the result.
 */
#include "Daemon/Core/Utilities/QJUuidStrings.h"

#include "Platform/Log/PVTextEncoding.h"

std::optional<std::string> QJCopyCanonicalUuidString(std::string_view text) {
    const std::optional<PVUUIDBytes> uuid = PVUUIDBytesFromText(text);
    if (!uuid)
        return std::nullopt;
    return PVUUIDBytesText(*uuid);
}

bool QJUuidStringsEqual(std::string_view a, std::string_view b) {
    const std::optional<PVUUIDBytes> left = PVUUIDBytesFromText(a);
    if (!left)
        return false;
    const std::optional<PVUUIDBytes> right = PVUUIDBytesFromText(b);
    // The optional is tested first, so an unparsable second text gives false and is never
    // dereferenced.
    return right && *left == *right;
}
