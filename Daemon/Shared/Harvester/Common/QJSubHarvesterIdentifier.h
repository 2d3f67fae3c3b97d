#pragma once
// The collectors' identities: the identifier, its type name (the archive directory's name and the log's
// "subHarvester" value) and the request code its uploads state.
#include <cstdint>

enum QJSubHarvesterIdentifier : int32_t {
    kQJSubHarvesterIdentifierCell = 0,
    kQJSubHarvesterIdentifierWifi = 1,
    kQJSubHarvesterIdentifierTracks = 2,
    kQJSubHarvesterIdentifierRealtime = 3,
    kQJSubHarvesterIdentifierApp = 4,
    kQJSubHarvesterIdentifierPass = 5,
    kQJSubHarvesterIdentifierIndoor = 6,
    kQJSubHarvesterIdentifierPressure = 7,
    kQJSubHarvesterIdentifierPoi = 8,
    kQJSubHarvesterIdentifierTrace = 9,
    kQJSubHarvesterIdentifierUnknown = 10,
};

// "QJSubHarvesterCell" ... "QJSubHarvesterTrace"; "Unknown" for 10 and "QJSubHarvesterApp" above it (and
// for a negative identifier, which no collector has).
const char* QJSubHarvesterIdentifierName(int32_t identifier);
// 100 cell and Wi-Fi, 101 tracks and realtime, 102 app, 103 pass, 105 indoor, 106 pressure, 108 POI,
// 109 trace, 0 unknown, 102 above it.
uint32_t QJSubHarvesterRequestCode(int32_t identifier);
