#pragma once
// QJTileFileDownloadDetails: one Wi-Fi tile download request as the tile downloader takes it. A plain
// value; stands here until the tile managers are built beside it.
#include <string>

struct QJTileFileDownloadDetails {
    bool cellIfCurrent = false;
    bool cellIfNotCurrent = false;
    bool redownload = false;
    double timeout = -1;
    int numNeighbors = 0;
    double timestamp = 0; // absolute seconds
    bool decompress = false;

    // "QJTileFileDownloadDetails(cellIfCurrent=..., ..., decompress=...)"; the age is taken from now.
    std::string toString() const;
};
