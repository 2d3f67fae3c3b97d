/*
 * Makes a bundle from a directory path, looking for the flat Info.plist before the desktop one.
 */
#include "Platform/Core/PVBundle.h"

#include "Platform/Core/PVData.h"
#include "Platform/Core/PVPropertyList.h"

#include <sys/stat.h>

PVBundleRef PVBundle::create(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return nullptr;
    PVDictionaryRef info;
    for (const char* name : {"/Info.plist", "/Contents/Info.plist"}) {
        PVDataRef data = PVDataCreateWithContentsOfFile(path + name, kMaxInfoPlistBytes);
        if (!data)
            continue;
        PVPropertyListLimits limits;
        limits.maxBytes = kMaxInfoPlistBytes;
        info = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, nullptr, nullptr, limits));
        // The first file whose bytes load decides, even if they do not parse as a dictionary; only
        // a failed load, an oversized file included, moves on to Contents.
        break;
    }
    return std::make_shared<const PVBundle>(path, info ? info : PVDictionary::create({}));
}
