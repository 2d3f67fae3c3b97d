#pragma once
// QJGnssAssistanceFileDownloader: keeps one GNSS assistance file (predicted orbits or integrity) fresh on
// disk through a periodic QJFileUpdate, and hands the file to its owner whenever a usable copy is there:
// at set-up when one exists (expired or not; the owner decides what to do with an old one), and after
// every completed download that left a non-empty file.
//
// At set-up the next download is due at once when forced, when the file is missing, empty or fails the
// owner's check (a damaged copy is never handed over: it would reach the engine at every start), or when
// its modification time lies more than the cell interval away from now (either way); otherwise at its
// time + the cell interval, 5 s later when the owner was just handed the file. A download that leaves a
// file failing the check is not handed over either (a fault line); the next set-up fetches it again. Made,
// used and destroyed on the owner's silo; the updater reports there too. The GNSS controller makes one per
// file its device names (docs/AssistanceFiles.md).
#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/FileDownload/QJFileUpdateLinks.h"
#include "Daemon/Positioning/GPS/Device/QJGnssAssistanceFile.h"

#include <functional>
#include <memory>

class QJIntersiloUniverse;

class QJGnssAssistanceFileDownloader {
public:
    using FileUpdatedCallbackType = std::function<void(std::shared_ptr<QJGnssAssistanceFile>)>;
    // Whether the non-empty file at the path may be handed over (none: every non-empty file may).
    using FileCheck = std::function<bool(const std::string& path)>;

    static constexpr double kDownloadTimeout = 60.0;
    static constexpr double kCallbackDelay = 5.0; // s after the deadline when the file was just handed over

    QJGnssAssistanceFileDownloader(std::shared_ptr<QJIntersiloUniverse> universe,
                                   std::shared_ptr<QJGnssAssistanceFile> file, double cellInterval,
                                   double wifiInterval, FileUpdatedCallbackType callback,
                                   QJFileUpdateLinks links = QJFileUpdateLinks::shared(),
                                   FileCheck check = {});
    ~QJGnssAssistanceFileDownloader();
    QJGnssAssistanceFileDownloader(const QJGnssAssistanceFileDownloader&) = delete;
    QJGnssAssistanceFileDownloader& operator=(const QJGnssAssistanceFileDownloader&) = delete;

    void setupDownload(bool force);
    void onFileUpdated(QJFileUpdate::UpdateStatus status);

    // Whether the updater took its source and rate (false: idle, nothing is ever downloaded).
    bool isConfigured() const { return fConfigured; }
    const QJFileUpdate& updater() const { return *fFileUpdate; }
    const std::shared_ptr<QJGnssAssistanceFile>& assistanceFile() const { return fAssistanceFile; }

private:
    double fCellInterval;
    double fWifiInterval;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJGnssAssistanceFile> fAssistanceFile;
    FileUpdatedCallbackType fFileUpdatedCallback;
    FileCheck fCheck;
    std::unique_ptr<QJFileUpdate> fFileUpdate;
    bool fConfigured = false;
};
