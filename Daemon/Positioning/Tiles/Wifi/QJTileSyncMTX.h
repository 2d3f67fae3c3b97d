#pragma once
// QJTileSyncMTX: the tile sync's counts for the daemon metrics (sessions, empty requests, completed and
// errored sessions, tiles requested, tiles sent and their kilobytes, and the same for the current week).
// Kept under "TileSyncMtr" of the daemon cache as 11 numbers and saved after every counted event. The
// caller gives the time and holds the tile sync manager's mutex.
#include <cstdint>

namespace QJDaemonStats_Type {
struct LocationWifiTileSync;
}

class QJTileSyncMTX {
public:
    static constexpr const char* kCacheKey = "TileSyncMtr";

    void loadMetrics(double now);
    void startSession(double now);
    void endSession(bool error, double now);
    void tilesRequested(double now, int32_t count);
    void tileSynced(double now, int64_t bytes);
    // Fills the record, then the session counters start again.
    void report(QJDaemonStats_Type::LocationWifiTileSync& record, double now);
    void weekLongLogging(const char* reason, double now);
    void saveMetrics(double now);

    // Two significant digits above 100 (123 -> 120, 1009 -> 1000).
    static int32_t roundCount(int32_t value);
    static int32_t kilobytes(int64_t bytes) { return int32_t((bytes + 512) / 1024); }

    int32_t sessions = 0;
    int32_t empty = 0;
    int32_t completed = 0;
    int32_t errored = 0;
    int32_t synced = 0;
    int32_t size = 0;
    int32_t requested = 0;
    int32_t weekSynced = 0;
    int32_t weekSize = 0;
    double weekStart = 0;
    double lastSave = 0;
};
