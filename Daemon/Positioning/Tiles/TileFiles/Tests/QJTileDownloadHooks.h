#pragma once
// Real file downloads for a tile manager's channels whose completion, once handed to the manager, runs
// afterCompletion in the same silo turn: what other silo work does between a finished transfer and the
// manager's posted completion steps.
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileDownloadChannel.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tiletest {

class TileDownloadHooks {
public:
    QJTileDownloadChannel::Factory factory() {
        return [this](const std::shared_ptr<QJSilo>& silo, QJFileDownload::Callback callback, void* context,
                      bool allowsCellular) {
            fHooks.push_back(std::make_unique<Hook>(Hook{callback, context, this}));
            auto download = std::make_unique<QJFileDownload>(silo, &completed, fHooks.back().get());
            download->setAllowsCellularAccess(allowsCellular);
            return download;
        };
    }
    // Runs once, after the next completion the manager was handed.
    std::function<void()> afterCompletion;

private:
    struct Hook {
        QJFileDownload::Callback callback;
        void* context;
        TileDownloadHooks* hooks;
    };
    static void completed(QJFileDownload* download, bool success, void* context) {
        auto* hook = static_cast<Hook*>(context);
        hook->callback(download, success, hook->context);
        if (auto after = std::exchange(hook->hooks->afterCompletion, nullptr))
            after();
    }
    std::vector<std::unique_ptr<Hook>> fHooks;
};

} // namespace tiletest
