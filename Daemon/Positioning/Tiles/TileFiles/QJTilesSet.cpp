/*
 * Sets up the directory and names of one tile type's set, and holds the sets of all types in a
 * collection indexed by type. Adding and fetching check the type against the valid range and
 * against the slots present. A failed check goes through programmingError, which logs a record if
 * the log accepts it and throws std::logic_error either way.
 */
#include "Daemon/Positioning/Tiles/TileFiles/QJTilesSet.h"

#include "Daemon/Core/Diagnostics/QJDebugBytes.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJEntryCacheBase.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Logging/QJJsonLogging.h"

#include <initializer_list>
#include <ostream>

#include <stdexcept>
#include <sys/stat.h>

namespace {
struct Member {
    const char* key;
    int64_t value;
};

// A programming error: one JSON record in the legacy log (when it takes errors), then the exception.
[[noreturn]] void programmingError(const char* function, int line, const char* message,
                                   std::initializer_list<Member> members = {}) {
    QJLog& log = QJLog::instance();
    if (log.isEnabled("TILES", 0)) {
        QJ::Log::logfile_streambuf buffer(log);
        std::ostream out(&buffer);
        {
            // The inner block destroys the writer before the newline goes out, so anything it
            // writes on destruction stays on the record's line.
            QJJsonObjectWriter writer(out);
            QJ::Log::writeJsonRecord(writer, 0, "TILES", function, PVAbsoluteTimeGetCurrent(), message);
            // The source path from the tree's root, not the build machine's.
            writer.add("file", "Daemon/Positioning/Tiles/TileFiles/QJTilesSet.cpp", "line", line);
            for (const Member& m : members)
                writer.add(m.key, m.value);
        }
        out << "\n";
    }
    throw std::logic_error(message);
}
} // namespace

// Members are initialised in the order the class declares them, so fTileTypeName must be declared
// before fDebugBytes, which is built from it.
QJTilesSet::QJTilesSet(QJTilesManager_Type::TileType type, const std::string& rootDirectory,
                       const std::string& serverUrl, const std::string& serverName)
    : fTileType(type), fTileTypeName(QJTileTypeName(type)), fRootDirectory(rootDirectory),
      fServerUrl(serverUrl), fServerName(serverName),
      fDebugBytes(std::make_unique<QJDebugBytes>(fTileTypeName.c_str())) {
    // Makes one level, accessible to the owner alone, so the parent must exist. The result is just
    // logged: a directory that is already there gives -1 and construction goes on.
    const int ret = ::mkdir(rootDirectory.c_str(), 0700);
    TILE_DEBUG("TILE: creating directory, %s, ret, %d", rootDirectory.c_str(), ret);
    QJTilesSetGlobalProperties::setRootDirectoryForTileType(type, rootDirectory);
}

QJTilesSet::~QJTilesSet() = default;

// Starts with one null slot per tile type.
QJTilesSetCollection::QJTilesSetCollection() : fSets(QJTilesManager_Type::kNumberOfTileTypes) {
    TILE_DEBUG("TilesSet, Initialize QJTilesSetCollection");
}

QJTilesSetCollection::~QJTilesSetCollection() = default;
QJTilesSetCollection::QJTilesSetCollection(QJTilesSetCollection&& other) noexcept
    : fSets(std::move(other.fSets)) {
    // Leaves the source without slots, so a later add or get on it throws instead of finding an
    // empty slot.
    other.fSets.clear();
}
QJTilesSetCollection& QJTilesSetCollection::operator=(QJTilesSetCollection&& other) noexcept {
    fSets = std::move(other.fSets);
    other.fSets.clear();
    return *this;
}

void QJTilesSetCollection::addTilesSet(int32_t type, std::unique_ptr<QJTilesSet> tilesSet) {
    // The null test comes first because the type comparison reads through the pointer.
    if (!tilesSet || type != tilesSet->fTileType)
        programmingError(__PRETTY_FUNCTION__, __LINE__, "Mismatch of tile type inserting QJTilesSet.");
    // The unsigned cast lets one comparison reject negative types as well: -1 becomes 4294967295.
    if (uint32_t(type) >= uint32_t(QJTilesManager_Type::kNumberOfTileTypes))
        programmingError(__PRETTY_FUNCTION__, __LINE__, "Invalid TileType value.", {{"tileType", type}});
    if (size_t(type) >= fSets.size()) // a moved-from collection has no slots
        programmingError(__PRETTY_FUNCTION__, __LINE__, "Index out of bounds",
                         {{"index", type}, {"size", int64_t(fSets.size())}});
    // Takes ownership and destroys any set previously held for this type.
    fSets[size_t(type)] = std::move(tilesSet);
}

QJTilesSet* QJTilesSetCollection::getTilesSet(int32_t type) const {
    if (uint32_t(type) >= uint32_t(QJTilesManager_Type::kNumberOfTileTypes))
        programmingError(__PRETTY_FUNCTION__, __LINE__, "Invalid TileType value.", {{"tileType", type}});
    if (size_t(type) >= fSets.size())
        programmingError(__PRETTY_FUNCTION__, __LINE__, "Index out of bounds",
                         {{"index", type}, {"size", int64_t(fSets.size())}});
    // Null when no set has been added for the type. The collection keeps ownership, so the pointer
    // is good until that slot is replaced or the collection is destroyed.
    return fSets[size_t(type)].get();
}
