/*
 * Gives beacon regions their text form and the orderings that decide when two of them count as the
 * same key. A Region is ordered by the beacon it describes, a MonitoredRegion by who monitors it
 * and under which identifier. Two monitored regions can therefore share one beacon zone and still
 * be separate entries inside it.
 */
#include "Daemon/Core/Fence/QJBTLEBeaconRegion.h"

#include "Platform/Log/PVTextEncoding.h"

namespace QJBTLEBeaconRegion_Type {

bool isUUIDText(const std::string& text) {
    return PVUUIDBytesFromText(text).has_value();
}

bool Region::isValid() const {
    return (definitionMask & kDefinesUUID) && isUUIDText(proximityUUID);
}

std::string Region::description() const {
    if (!(definitionMask & kDefinesUUID))
        return {};
    std::string text = proximityUUID;
    if (definitionMask & kDefinesMajor) {
        text += "." + std::to_string(major);
        // Reached only through the major: mask 7 with major 5 and minor 9 appends ".5.9", while
        // mask 5 appends nothing.
        if (definitionMask & kDefinesMinor)
            text += "." + std::to_string(minor);
    }
    return text;
}

namespace {

// UUIDs compare by value, as the beacon match does, so that one UUID written in two letter cases is one
// zone: texts that parse order by their sixteen bytes, before any text that does not, which orders as
// bytes.
int compareUUIDs(const std::string& a, const std::string& b) {
    const std::optional<PVUUIDBytes> left = PVUUIDBytesFromText(a);
    const std::optional<PVUUIDBytes> right = PVUUIDBytesFromText(b);
    if (left && right)
        return *left < *right ? -1 : *right < *left ? 1 : 0;
    if (left || right)
        return left ? -1 : 1;
    return a.compare(b);
}

} // namespace

bool operator<(const Region& a, const Region& b) {
    if (a.definitionMask != b.definitionMask)
        return a.definitionMask < b.definitionMask;
    // The masks are equal here, so one serves both sides. Parts outside it are skipped: with mask
    // 3, the same UUID and major 5, minors 1 and 2 are equivalent and make one map key.
    const int32_t mask = a.definitionMask;
    if (mask & kDefinesUUID) {
        if (const int order = compareUUIDs(a.proximityUUID, b.proximityUUID))
            return order < 0;
    }
    if ((mask & kDefinesMajor) && a.major != b.major)
        return a.major < b.major;
    if ((mask & kDefinesMinor) && a.minor != b.minor)
        return a.minor < b.minor;
    return false;
}

std::string MonitoredRegion::description() const {
    return "[" + onBehalfBundleIdentifier + "]/" + bundleIdentifier + "/" + identifier + "/" +
           Region::description();
}

bool operator<(const MonitoredRegion& a, const MonitoredRegion& b) {
    if (a.onBehalfBundleIdentifier != b.onBehalfBundleIdentifier)
        return a.onBehalfBundleIdentifier < b.onBehalfBundleIdentifier;
    if (a.bundleIdentifier != b.bundleIdentifier)
        return a.bundleIdentifier < b.bundleIdentifier;
    return a.identifier < b.identifier;
}

} // namespace QJBTLEBeaconRegion_Type
