#pragma once
// QJTileDownloadChannel: one of the two file downloads a tile manager runs its download list over
// ("Small" may use cellular data, "Large" may not), with the pieces both managers share: the factory
// that makes a channel's download, finding the channel of a finished download, and the bound on the
// download list.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

class QJFileDownload;
class QJSilo;

struct QJTileDownloadChannel {
    // Makes a channel's file download (allowsCellular for "Small"); tests give one of their own.
    using Factory = std::function<std::unique_ptr<QJFileDownload>(
        const std::shared_ptr<QJSilo>& silo, void (*callback)(QJFileDownload*, bool, void*), void* context,
        bool allowsCellular)>;

    explicit QJTileDownloadChannel(const char* label);
    ~QJTileDownloadChannel();
    const char* name;
    bool inUse = false;
    double startTime = 0;
    std::unique_ptr<QJFileDownload> download;
    // Which transfer the channel runs: a manager advances it at each start and cancel, so that a completion
    // still queued from an earlier transfer of the same (reused) download is told apart.
    uint64_t transfer = 0;

    // The channel whose download this is, or null (none, or a download no channel runs).
    static QJTileDownloadChannel* of(QJFileDownload* download,
                                     std::initializer_list<QJTileDownloadChannel*> channels);
    // Whether a download list of this size has reached the bound (a negative bound counts as 0), logged.
    static bool listIsFull(size_t size, int maxSize);
};
