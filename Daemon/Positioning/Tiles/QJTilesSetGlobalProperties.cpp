#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Platform/Log/PVAssert.h"

#include <map>

namespace {
// Made on first use and kept for the process: tile ids read it from any silo, also during exit.
struct Properties {
    BasicMutex fMutex{"TilesSetGlobalProperties", false, true};
    std::map<int, std::string> fTileRootDirectories;
};
Properties& properties() {
    static auto* p = new Properties;
    return *p;
}
} // namespace

void QJTilesSetGlobalProperties::setRootDirectoryForTileType(int tileType, const std::string& directory) {
    Properties& p = properties();
    MutexLock guard(p.fMutex);
    p.fTileRootDirectories[tileType] = directory;
}

std::string QJTilesSetGlobalProperties::getRootDirectoryForTileType(int tileType) {
    Properties& p = properties();
    MutexLock guard(p.fMutex);
    const auto& fTileRootDirectories = p.fTileRootDirectories;
    const auto entry = fTileRootDirectories.find(tileType);
    PV_ASSERT_MSG(entry != fTileRootDirectories.end(), "No root directory set for tile type");
    return entry->second;
}
