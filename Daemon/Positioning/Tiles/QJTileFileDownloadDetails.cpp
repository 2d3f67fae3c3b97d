/*
 * Renders a tile download's settings as one line of text and combines two such settings into one,
 * where a permission or redownload request made by either side holds in the result.
 */
#include "Daemon/Positioning/Tiles/QJTileFileDownloadDetails.h"

#include "Platform/Time/PVTime.h"

#include <cstdio>

std::string QJTileFileDownloadDetails::toString() const {
    char text[300];
    std::snprintf(
        text, sizeof text,
        "QJTileFileDownloadDetails(cellIfCurrent=%d, cellIfNotCurrent=%d, redownload=%d, timeout=%.1f, "
        "numNeighbors=%d, timestamp=%.1f, age=, %.1f, decompress=%d)",
        cellIfCurrent ? 1 : 0, cellIfNotCurrent ? 1 : 0, redownload ? 1 : 0, timeout, numNeighbors, timestamp,
        PVAbsoluteTimeGetCurrent() - timestamp, decompress ? 1 : 0);
    return text;
}

QJTileFileDownloadDetails
QJTileFileDownloadDetails::mergedWith(const QJTileFileDownloadDetails& listed) const {
    // Starting from a copy means timeout, numNeighbors, timestamp and decompress stay those of
    // this object; the listed ones are ignored. Neither input changes.
    QJTileFileDownloadDetails merged = *this;
    merged.redownload = redownload || listed.redownload;
    merged.cellIfCurrent = cellIfCurrent || listed.cellIfCurrent;
    merged.cellIfNotCurrent = cellIfNotCurrent || listed.cellIfNotCurrent;
    return merged;
}
