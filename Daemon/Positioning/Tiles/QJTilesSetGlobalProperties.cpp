#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"

#include "Platform/Log/PVAssert.h"

#include <map>
#include <mutex>

namespace {
std::mutex& lock() {
    static std::mutex* m = new std::mutex; // for the process
    return *m;
}
std::map<int, std::string>& directories() {
    static auto* map = new std::map<int, std::string>;
    return *map;
}
} // namespace

void QJTilesSetGlobalProperties::setRootDirectory(int tileType, const std::string& directory) {
    std::lock_guard<std::mutex> guard(lock());
    directories()[tileType] = directory;
}

std::string QJTilesSetGlobalProperties::getRootDirectoryForTileType(int tileType) {
    std::lock_guard<std::mutex> guard(lock());
    auto found = directories().find(tileType);
    PV_ASSERT_MSG(found != directories().end(), "No root directory set for tile type");
    return found->second;
}

bool QJTilesSetGlobalProperties::hasRootDirectory(int tileType) {
    std::lock_guard<std::mutex> guard(lock());
    return directories().count(tileType) != 0;
}
