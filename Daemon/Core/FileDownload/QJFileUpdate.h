#pragma once
// QJFileUpdate: keeps one downloaded file fresh. It downloads a URL to a local path at a period (a shorter
// one while on Wi-Fi), pulls the next download forward to a deadline when asked, backs off exponentially
// after failures, remembers when the file was last downloaded across restarts (the daemon cache, key
// "FileUpdate." + URL), checks data reachability before it downloads, and on the watch may rely on the
// nearby paired phone instead. Its owners (GNSS assistance, the geomagnetic and elevation models, the
// signal-environment file, reference ephemeris, the hands-free list) hear about it through OnUpdated.
//
// It lives on its universe's silo: its timer, its notifier clients and its downloader's completions run
// there; make and destroy it there too. The public operations may come from other threads: a recursive
// mutex ("QJFileUpdate") guards the state, the synchronous questions to the daemon status service are
// asked before it is taken, and OnUpdated is called after it is released, so the owner may call back in.
#include "Daemon/Core/CallbackDrop/QJCallbackDropManager.h"
#include "Daemon/Core/FileDownload/QJFileUpdateLinks.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class QJDispatchSilo;
class QJFileDownload;
class QJIntersiloUniverse;
class QJTimer;

class QJFileUpdate {
public:
    enum UpdateStatus : int32_t {
        kUpdateStatusDownloadStarted = 1,
        kUpdateStatusFileUpdated = 2, // a new file is in place at the destination
        kUpdateStatusFailed = 3,      // a download could not be started or failed
    };
    using OnUpdated = void (*)(QJFileUpdate* update, UpdateStatus status, void* context);

    // Made on the universe's silo, with the shared links (QJFileUpdateLinks::shared()) or the given ones.
    QJFileUpdate(std::shared_ptr<QJIntersiloUniverse> universe, OnUpdated callback, void* context);
    QJFileUpdate(std::shared_ptr<QJIntersiloUniverse> universe, OnUpdated callback, void* context,
                 QJFileUpdateLinks links);
    virtual ~QJFileUpdate();
    QJFileUpdate(const QJFileUpdate&) = delete;
    QJFileUpdate& operator=(const QJFileUpdate&) = delete;

    // The URL, the destination and the per-download timeout (30 s for one that is not positive); makes
    // the destination's missing directories. False, changing nothing, while a download runs. Schedules
    // nothing.
    virtual bool setUpdateSource(const std::string& url, const std::string& destination, double timeout);
    // The period between downloads and the one while on Wi-Fi (which is never longer than the other when
    // that is positive); turns reachability notifications on and schedules the next download.
    virtual bool setUpdateRate(double rate, double wifiRate);
    // The next download comes at the latest at time (absolute time).
    virtual void setDownloadDeadline(double time);
    // Stops everything: notifications off, a running download cancelled (its outcome never reported),
    // rates and deadline -1, nothing scheduled. A later setUpdateRate starts again.
    virtual void cancelUpdate();
    // No attempt before time (absolute time) from the next scheduling on, unless time is earlier than
    // what is already set.
    virtual void setRetryNotBefore(double time);

    std::string getDownloadSource() const;
    std::string getDownloadDestination() const;
    // On the watch, downloads may then go through the nearby paired phone when own reachability is 0.
    void setDownloadViaCompanion(bool viaCompanion) { fDownloadViaCompanion = viaCompanion; }

    // The state, for owners' diagnostics and tests.
    std::string cacheKey() const;
    std::string temporaryPath() const;
    double downloadTimeout() const;
    double updateRate() const;
    double wifiUpdateRate() const;
    double deadline() const;
    double retryNotBefore() const;
    int32_t retryCount() const;
    bool isDownloading() const;
    bool isCompanionNearby() const { return fCompanionNearby; }
    // The absolute time the timer is set to fire at, or kQJTimerNever.
    double nextFireTime() const;
    // The cached time of the last download, when the destination exists and the cache holds one.
    bool getLastDownloadTime(double& time) const;
    // Whether the calling thread holds the mutex (the synchronous questions must never be asked then).
    bool isLockedByCurrentThread() const;

private:
    static void statusTrampoline(int client, const int32_t& notification, const int32_t& reachability,
                                 void* context);
    static void companionTrampoline(int client, const QJCompanionNotifier_Type::Notification& notification,
                                    const QJCompanionNotifier_Type::NotificationData& data, void* context);
    static void downloadedTrampoline(QJFileDownload* download, bool success, void* context);

    void onStatusNotification(int32_t notification, int32_t reachability);
    void onCompanionNotification(int32_t notification,
                                 const QJCompanionNotifier_Type::NotificationData& data);
    void onDownloaded(bool success);
    void onTimer();

    int32_t askReachability() const;
    // These run under the mutex.
    bool checkForDownloadTimeout();
    void scheduleDownload(int32_t reachability);
    void backOff();
    void setTimerFireTime(double time);
    void callOnUpdated(UpdateStatus status);

    mutable BasicMutex fMutex;
    const std::shared_ptr<QJIntersiloUniverse> fUniverse;
    const std::shared_ptr<QJDispatchSilo> fSilo;
    const OnUpdated fCallback;
    void* const fContext;
    const QJFileUpdateLinks fLinks;
    QJCallbackDropManager fDropManager; // guards the timer updates queued from other threads
    std::unique_ptr<QJFileDownload> fDownloader;
    std::shared_ptr<QJTimer> fTimer;
    double fTimerFireTime;
    int32_t fRetryCount = 0;
    double fDownloadTimeout = -1;
    double fUpdateRate = -1;
    double fWifiUpdateRate = -1;
    double fDeadline = -1;
    double fDownloadStart = -1;
    double fRetryNotBefore = -1;
    bool fDownloading = false;
    std::string fCacheKey;
    std::string fURL;
    std::string fDestination;
    std::string fTemporaryPath;
    std::unique_ptr<QJFileUpdateStatusClient> fStatusClient;
    std::unique_ptr<QJCompanionNotifier_Type::Client> fCompanionClient;
    bool fCompanionRegistered = false;
    std::atomic<bool> fDownloadViaCompanion{false};
    std::atomic<bool> fCompanionNearby{false};
};
