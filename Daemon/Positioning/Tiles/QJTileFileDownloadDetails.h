#pragma once
// QJTileFileDownloadDetails: the options of one tile download request, carried by value across the
// service protocols and kept by every tile file on a download list. A plain value.
#include <string>

struct QJTileFileDownloadDetails {
    bool cellIfCurrent = false;    // may come over cellular data when it is the current tile
    bool cellIfNotCurrent = false; // ... also when it is not
    bool redownload = false;
    double timeout = -1; // seconds; not above 0: the downloader's own
    int numNeighbors = 0;
    double timestamp = 0;          // absolute time of the request
    bool decompress = true;        // the server file is gzip-compressed
    bool updateMTimestamp = false; // touch a tile already held instead of fetching it

    // "QJTileFileDownloadDetails(cellIfCurrent=..., ..., decompress=...)"; the age is taken from now;
    // updateMTimestamp is not printed.
    std::string toString() const;
    // A new request for a tile already listed: these options, each permission or redownload either
    // request asked for kept.
    QJTileFileDownloadDetails mergedWith(const QJTileFileDownloadDetails& listed) const;
};
