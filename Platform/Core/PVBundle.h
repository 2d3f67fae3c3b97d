#pragma once
// A bundle: a directory with an Info.plist ("<path>/Info.plist", or "<path>/Contents/Info.plist" in the
// desktop layout) describing it. The Info dictionary is read once, when the bundle is made; a missing or
// unreadable one leaves it empty. Thread-safe (immutable once made).
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"

#include <memory>
#include <string>
#include <string_view>

class PVBundle;
using PVBundleRef = std::shared_ptr<const PVBundle>;

class PVBundle {
public:
    // Info.plist files are small; a larger one is treated as unreadable.
    static constexpr size_t kMaxInfoPlistBytes = size_t(1) << 20;

    // Null when path is not a directory.
    static PVBundleRef create(const std::string& path);

    const std::string& path() const { return fPath; }
    // Never null; empty when the bundle has no readable Info.plist holding a dictionary.
    const PVDictionaryRef& infoDictionary() const { return fInfo; }
    // Null when the key is missing.
    PVTypeRef valueForInfoDictionaryKey(std::string_view key) const { return fInfo->valueForKey(key); }

    PVBundle(std::string path, PVDictionaryRef info) : fPath(std::move(path)), fInfo(std::move(info)) {}

private:
    const std::string fPath;
    const PVDictionaryRef fInfo;
};
