#pragma once
// QJTilesSetGlobalProperties: the process-wide table from tile type to the root directory of its tiles,
// filled by each tiles set as it is made; tile ids and tile files find their directories here. Any
// thread (its own mutex). A type without a directory is a broken invariant of the caller.
#include <string>

class QJTilesSetGlobalProperties {
public:
    static void setRootDirectoryForTileType(int tileType, const std::string& directory);
    static std::string getRootDirectoryForTileType(int tileType);
};
