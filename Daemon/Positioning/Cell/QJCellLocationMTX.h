#pragma once
// How the cell location provider obtains its positions: location attempts and how their cells were
// resolved, location-server replies, cell tile downloads. The counters survive restarts in the daemon
// cache ("CellLocationMtx", 17 numbers), are logged as a weekly summary and handed to the statistics hub,
// after which the report counters start again. A plain member of the provider, used on its silo; every
// operation takes the current absolute time from its caller.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"

#include <cstdint>

class QJCellLocationMTX {
public:
    void loadMetrics(double now);
    void locationAttempt(int32_t network, int32_t tiles, int32_t unknown, double now);
    void pxrReply(int32_t cells, double now);
    void tileDownloaded(bool isCurrent, int32_t size, double now);
    void report(QJDaemonStats_Type::LocationCellTowerSources& metric, double now);
    void saveMetrics(double now);
    void weekLongLogging(const char* name, double now);

    static int32_t coarsen(int32_t count);

    // Fields in the stored order.
    int32_t attempts = 0, network = 0, tiles = 0, unknown = 0, nPxr = 0, cellsPxr = 0, nCurrent = 0,
            bytesCurrent = 0, nNeighbor = 0, bytesNeighbor = 0;
    int32_t weeklyAttempts = 0, weeklyReplies = 0, weeklyReplyCells = 0, weeklyDownloads = 0, weeklyBytes = 0;
    double weekStart = 0, lastSave = 0;
};
