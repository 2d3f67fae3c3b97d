#pragma once
// QJTilesManagerUtility: the stateless helpers every tiles manager shares: whether a location lies in a
// tile (the current tile) or is recent, the connectivity tests, the tiles set of a type, the tile file
// class of a type, recognising tile data files in a tile directory (stray files are deleted) and dropping
// a tile already held under a new tile's id. Each runs on its caller's silo and touches only what it is
// given.
#include "Daemon/Shared/Tiles/QJTilesManager_Type.h"
#include "Platform/Time/PVTime.h"

#include <memory>
#include <string>

class QJTileDownloadPolicy;
class QJTileFile;
class QJTilesSet;
class QJTilesSetCollection;
struct QJDaemonLocation;

namespace QJTilesManagerUtility {

struct FileNameClass {
    bool isTileFile = false;
    bool shouldDelete = false;
};

// Accuracy in (0, 3000] m, younger than maxAge, and inside the tile widened on every side by
// min(max(height / 20, width / 20), 0.01) degrees.
bool isCurrentTile(QJTileFile& tile, double maxAge, QJDaemonLocation location, PVAbsoluteTime now);
// Accuracy above 0 and at most 1800 s old.
bool isLocationRecent(const QJDaemonLocation& location, PVAbsoluteTime now);
bool isAnyConnectivity(int reachability, bool isCompanionConnected);
bool isLargeConnectivity(int reachability, bool isCompanionConnected);
// The set of the type; a type without a set is a broken invariant of the caller.
QJTilesSet& getTilesSet(int32_t tileType, const QJTilesSetCollection& collection);
// A new tile file of the type's class; empty for a type no class serves (logged).
std::unique_ptr<QJTileFile> allocateTile(int32_t tileType, QJTileDownloadPolicy* policy);
// "t" and exactly eight digits is a tile file; names ending ".ignore" or ".plist" stay; others go.
FileNameClass classifyFileName(const std::string& name);
// classifyFileName, deleting directory + "/" + name when it says so.
bool isTileFileNameOrDelete(const std::string& name, const std::string& directory);
// One set's step of a protection pass while the device is locked, for a location that is recent or not.
// Recent and about to lock: the tiles on the server that the location touches (the set's check radius)
// become readable and are listed, the others are protected. Recent: listed tiles the location left are
// protected and unlisted. Not recent: every listed tile is protected and the list emptied, unless one
// refuses. Returns the listed tiles counted (none when not recent); prefix names the manager in the lines.
int updateSetProtection(QJTilesSet& set, const QJDaemonLocation& location, bool recent, bool isAboutToLock,
                        const char* prefix);
// Before tile goes into set's map: the tile held under its id leaves the map, its file deleted unless it
// is the same file.
void deleteIfDuplicate(QJTileFile& tile, QJTilesSet& set, const char* reason);
// The power-log events of a tile transfer (event "vantaged", sent only while power logging is on): at a
// start "getTile" with the rule's results (and "protection" where the manager gives it), at a completion
// "gotTile" with "success" and "protection". The tile is named by its local file name.
void sendTileStartPowerEvent(const QJTileFile& tile, const bool* protection, bool isCurrentTile,
                             bool isAllowCellular);
void sendTileCompletionPowerEvent(const QJTileFile& tile, bool success, bool protection);

} // namespace QJTilesManagerUtility
