/*
 * Matches a finished download to the channel running it and tells a manager when its download list
 * is full.
 */
#include "Daemon/Positioning/Tiles/TileFiles/QJTileDownloadChannel.h"

#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"

#include <algorithm>

QJTileDownloadChannel::QJTileDownloadChannel(const char* label) : name(label) {}
QJTileDownloadChannel::~QJTileDownloadChannel() = default;

QJTileDownloadChannel* QJTileDownloadChannel::of(QJFileDownload* download,
                                                 std::initializer_list<QJTileDownloadChannel*> channels) {
    if (!download)
        return nullptr;
    for (QJTileDownloadChannel* channel : channels)
        if (channel->download.get() == download)
            return channel;
    return nullptr;
}

bool QJTileDownloadChannel::listIsFull(size_t size, int maxSize) {
    // A negative bound is raised to 0 before the cast; cast directly it would become a huge size_t
    // and the list would never count as full.
    if (size < size_t(std::max(maxSize, 0)))
        return false;
    TILE_DEBUG("TILES: cleanUpDownloadList, download list is too large, %lu", (unsigned long)size);
    return true;
}
