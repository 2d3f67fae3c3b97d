#pragma once
// The network location provider ("QJNetworkLocationProvider"): resolves through the location server the
// cells and access points that the caches don't know. Callers hand it lists of cells and addresses; it
// holds back what is cached or was asked recently (the pending lists), sends the rest through its
// requester, stores every answer and tells its subscribers when a query stored positions, finished or
// failed (notifications 0 to 3, whose data carries the query's tag). Failed location queries are retried
// with growing delays by a timer of the daemon's main run loop, which enters the silo to re-query; old
// entries are purged by a persistent timer. Lives on "QJNetworkLocationProviderSilo"; every operation
// runs there under the notifier's recursive mutex.
//
// Each radio-technology family has a local cache (positions seen on the device while on a cell) and a
// server cache (the server's answers, negative ones included), managed location tables that live in the
// daemon's cache database or in memory while protected data is unavailable; the server's access points
// are kept by the Wi-Fi access-point location service (docs/LocationServer.md).
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocolTypes.h"
#include "Daemon/Positioning/Network/QJNetworkLocationReplies.h"
#include "Daemon/Positioning/Network/QJNetworkLocationRequester.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

class QJCellDavezadaZatabase;
class QJCdmaCellDavezadaZatabase;
class QJLteCellDavezadaZatabase;
template <class Database, class DataType> class QJManagedDavezadaZatabase;
class PVRunLoopTimer;
class PVTraceActivity;
class QJPersistentTimer;
class QJPowerAssertion;
class QJSqliteDatabase;
class QJWifiAccessPointLocationService;

struct QJNetworkLocationProvider_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationCellLocationsUpdated = 0;
    static constexpr Notification kNotificationWifiLocationsUpdated = 1;
    static constexpr Notification kNotificationQueryFinished = 2;
    static constexpr Notification kNotificationQueryFailed = 3;

    struct NotificationData {
        int32_t tag = -1;
        int32_t wifisStored = 0;
        int32_t cellsStored = 0;
    };

    using Notifier = QJNotifier<Notification, NotificationData>;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJNetworkLocationProvider", nullptr, callback, context,
                                            universe);
        }
    };
};

// The provider's window on the rest of the daemon.
class QJINetworkLocationProviderExternal {
public:
    virtual ~QJINetworkLocationProviderExternal() = default;
    virtual int getReachability() = 0;
    virtual bool isDataAvailable() = 0;
    // 1 enabled, anything else disabled.
    virtual int getLocationServicesEnabled() = 0;
};

// Sees every access-point answer (the Wi-Fi tiles), synchronously on the provider's silo.
class QJNetworkLocationServerResponseListener {
public:
    virtual ~QJNetworkLocationServerResponseListener() = default;
    // Forget what the answers so far were counted towards.
    virtual void reset() = 0;
    virtual void onWifiPxrResponse(const std::vector<QJPxrWifiAccessPoint>& accessPoints,
                                   bool isNearbyQuery) = 0;
};

class QJNetworkLocationProvider : public QJNetworkLocationProvider_Type::Notifier {
public:
    // How well a cached position matches a cell: 0 none, 1 weak, 2 strong, 3 exact.
    enum BestMatchLevel : int32_t {
        kBestMatchNone = 0,
        kBestMatchWeak = 1,
        kBestMatchStrong = 2,
        kBestMatchExact = 3
    };

    using Cell = QJTelephonyService_Type::Cell;
    using ScdmaCell = QJTelephonyService_Type::ScdmaCell;
    using CdmaCell = QJTelephonyService_Type::CdmaCell;
    using LteCell = QJTelephonyService_Type::LteCell;
    template <typename K> using PendingList = std::map<K, double, QJTelephonyService_Type::CellOrder>;
    using GsmDatabase = QJManagedDavezadaZatabase<QJCellDavezadaZatabase, Cell>;
    using CdmaDatabase = QJManagedDavezadaZatabase<QJCdmaCellDavezadaZatabase, CdmaCell>;
    using LteDatabase = QJManagedDavezadaZatabase<QJLteCellDavezadaZatabase, LteCell>;

    // The five query statistics, reported and cleared by getMetric.
    using LocationNetworkQueries = QJNetworkLocationQueries;

    // A stored access point of a server answer, with the fences it was asked for.
    struct StoredAccessPoint {
        QJPxrWifiAccessPoint accessPoint;
        std::set<int32_t> fenceKeys;
    };

    // wifis: the access-point location service (the process's one when null).
    QJNetworkLocationProvider(std::shared_ptr<QJIntersiloUniverse> universe,
                              std::unique_ptr<QJINetworkLocationProviderExternal> external,
                              std::shared_ptr<QJWifiAccessPointLocationService> wifis = nullptr);
    ~QJNetworkLocationProvider() override;

    std::string notificationName(QJNetworkLocationProvider_Type::Notification n) override;
    bool registerForNotificationInternal(QJNetworkLocationProvider_Type::Notification) override {
        return true;
    }
    bool unregisterForNotificationInternal(QJNetworkLocationProvider_Type::Notification) override {
        return true;
    }

    int queryLocations(const std::vector<Cell>& gsm, const std::vector<ScdmaCell>& scdma,
                       const std::vector<CdmaCell>& cdma, const std::vector<LteCell>& lte,
                       const std::vector<QJMacAddress>& wifis, bool useCache, bool isPiggybackNearbyWifis,
                       bool isPiggybackNearbyCells);
    int queryNearbys(const QJDaemonLocation& location, const std::vector<int32_t>& fenceKeys);
    void requeryLocations();

    bool isBroadConnection();
    void setPrivateMode(bool privateMode);
    bool privateMode() const { return fPrivateMode; }
    void getMetric(LocationNetworkQueries& out);
    void addResponseListener(QJNetworkLocationServerResponseListener* listener);
    void removeResponseListener(QJNetworkLocationServerResponseListener* listener);

    // What the daemon status, telephony and companion notifications change.
    void onReachabilityChanged(int32_t from, int32_t to);
    void onDataIndicator(int32_t slot, int32_t indicator);
    void onCompanionConnected(bool connected);
    int32_t reachability() const { return fReachability; }
    // Only "kDataStatusNotification" is handled: the slot's data indicator.
    void onTelephonyNotification(const std::string& name, const PVDictionaryRef& info);
    // Location services switched off (any state but 1) or reset: every cache is cleared.
    void onLocationServicesStatus(int32_t state);
    void onLocationServicesReset();
    // 1 available; anything else keeps protected data unavailable. At availability every managed table
    // that exists moves its in-memory rows into the file, and the obsolete lock cache goes (once).
    void handleDataProtectionStatusChanged(int32_t availability);
    bool isDataProtectionEnabled() const { return fDataProtectionEnabled; }

    // The cell caches (the local and the server entries reconciled); the location is filled in place.
    bool getLocation_GSM(const Cell& cell, QJDaemonLocation& location);
    bool getLocation_SCDMA(const ScdmaCell& cell, QJDaemonLocation& location);
    bool getLocation_CDMA(const CdmaCell& cell, QJDaemonLocation& location);
    bool getLocation_LTE(const LteCell& cell, QJDaemonLocation& location);
    bool getLocation_CELL(const QJCell& cell, QJDaemonLocation& location);
    // A position seen on the device while on the cell, kept unless the server places the cell near it.
    bool setLocation_GSM(const Cell& cell, const QJDaemonLocation& location);
    bool setLocation_SCDMA(const ScdmaCell& cell, const QJDaemonLocation& location);
    bool setLocation_CDMA(const CdmaCell& cell, const QJDaemonLocation& location);
    bool setLocation_LTE(const LteCell& cell, const QJDaemonLocation& location);
    // The best position the caches hold for the cell or an area around it.
    BestMatchLevel getBestMatchLocation_GSM(const Cell& cell, QJDaemonLocation& location);
    BestMatchLevel getBestMatchLocation_SCDMA(const ScdmaCell& cell, QJDaemonLocation& location);
    BestMatchLevel getBestMatchLocation_CDMA(const CdmaCell& cell, QJDaemonLocation& location);
    BestMatchLevel getBestMatchLocation_LTE(const LteCell& cell, QJDaemonLocation& location);
    BestMatchLevel getBestMatchLocation(const QJCell& cell, QJDaemonLocation& location);

    // The managed tables, made on first use.
    GsmDatabase& localGsm();
    GsmDatabase& serverGsm();
    GsmDatabase& localScdma();
    GsmDatabase& serverScdma();
    CdmaDatabase& localCdma();
    CdmaDatabase& serverCdma();
    LteDatabase& localLte();
    LteDatabase& serverLte();
    QJWifiAccessPointLocationService& wifiAccessPoints() { return *fWifis; }
    QJPowerAssertion& powerAssertion() { return *fPowerAssertion; }

    void resetRetryCounters(const std::string& reason);
    void rescheduleOnReachability();
    bool isRetryTimerNeeded();
    bool hasRetryTimer() const { return fRetryTimer != nullptr; }
    void trimPendingQueries();
    void clearPxrDatabaseEntries();
    void clearDatabaseEntriesByAge(double age);
    // The purge timer's work: entries and pending items older than the purge threshold go.
    void onPurgeTimer();

    // Every entry from outside the silo (the notifier clients, the purge timer, the requester) runs
    // inside one: it names the callback to the profiling hook, checks the silo and, with default logging
    // of "Notifier" on, runs the callback inside the activity "QJ: <qualifiedName>" and logs it.
    class CallbackScope {
    public:
        CallbackScope(const QJNetworkLocationProvider& provider, const char* qualifiedName);
        ~CallbackScope();
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;

    private:
        std::unique_ptr<PVTraceActivity> fActivity;
    };

    // The server caches' entries and the pending lists, read by the tests and diagnostics.
    std::optional<QJDaemonLocation> serverLocation(const Cell& cell);
    std::optional<QJDaemonLocation> serverLocation(const LteCell& cell);
    std::optional<QJDaemonLocation> serverLocation(const CdmaCell& cell);
    std::optional<StoredAccessPoint> storedAccessPoint(const QJMacAddress& address);
    size_t pendingCount() const;
    const PendingList<Cell>& pendingGsm() const { return fPendingGsm; }
    const PendingList<CdmaCell>& pendingCdma() const { return fPendingCdma; }
    const PendingList<LteCell>& pendingLte() const { return fPendingLte; }
    const std::map<QJMacAddress, double>& pendingWifis() const { return fPendingWifis; }
    int32_t queryRetries() const { return fQueryRetries; }
    // The nearby queries whose fence keys are still recorded (those in flight).
    size_t nearbyQueriesInFlight() const { return fNearbyFenceKeys.size(); }
    QJNetworkLocationRequesterPXR& requester() { return *fRequester; }

    static constexpr double kCacheFreshness = 28800;
    static constexpr double kPendingFreshness = 3600;
    static constexpr size_t kMaximumPendingCells = 300;
    static constexpr size_t kMaximumPendingWifis = 600;
    static constexpr size_t kTrimmedPending = 60;
    static constexpr int32_t kMaximumRetries = 5;
    static constexpr double kLongestRetrySequence = 5400;

private:
    int query(const std::vector<Cell>& gsm, const std::vector<ScdmaCell>& scdma,
              const std::vector<CdmaCell>& cdma, const std::vector<LteCell>& lte,
              const std::vector<QJMacAddress>& wifis);
    void scheduleRetryTimer(const std::string& reason);
    void cancelRetryTimer(const std::string& reason);
    // On the silo, for a firing of timer; a timer cancelled or replaced meanwhile changes nothing.
    void onRetryTimer(const PVRunLoopTimer* timer);
    void publish(QJNetworkLocationProvider_Type::Notification n, int32_t tag);
    void removeLockCache();
    template <class Database> Database& managed(std::unique_ptr<Database>& table, const char* name);
    // Calls f on every managed table that exists, in the order the unlock migrates them.
    template <class F> void forEachExistingTable(F&& f);

    // The requester's callbacks, on the silo.
    static QJNetworkLocationRequester::Listener listener(QJNetworkLocationProvider* self);
    void onCellLocation(const Cell& cell, const QJDaemonLocation* location);
    void logGsmRecord(const Cell& key, const QJDaemonLocation* location);
    void onScdmaCellLocation(const ScdmaCell& cell, const QJDaemonLocation* location);
    void onLteCellLocation(const LteCell& cell, const QJDaemonLocation* location);
    void onCdmaCellLocation(const CdmaCell& cell, const QJDaemonLocation* location);
    void onWifiLocationSeriesComplete(const std::vector<QJPxrWifiAccessPoint>& known,
                                      const std::vector<QJPxrWifiAccessPoint>& unknown, int32_t type,
                                      int32_t tag);
    void onCellLocationSeries(bool begins);
    void onLocationError(int32_t tag);
    void onNearbyError(int32_t tag);
    void onFinished(int32_t tag);

    std::unique_ptr<QJINetworkLocationProviderExternal> fExternal;
    bool fDataProtectionEnabled = false;
    std::unique_ptr<GsmDatabase> fLocalGsm, fServerGsm, fLocalScdma, fServerScdma;
    std::unique_ptr<CdmaDatabase> fLocalCdma, fServerCdma;
    std::unique_ptr<LteDatabase> fLocalLte, fServerLte;
    std::shared_ptr<QJWifiAccessPointLocationService> fWifis;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion;
    QJDistanceCalc fDistanceCalc;
    bool fUseTransactions = true;
    bool fIsUseEVDOTransmittedLocations = false;
    bool fLockCacheRemoved = false;
    // The connections in a transaction during a cell series.
    std::vector<QJSqliteDatabase*> fSeriesTransactions;
    PendingList<Cell> fPendingGsm;
    PendingList<Cell> fPendingScdma;
    PendingList<CdmaCell> fPendingCdma;
    PendingList<LteCell> fPendingLte;
    std::map<QJMacAddress, double> fPendingWifis;
    int32_t fQueryRetries = 0;
    double fRetrySequenceStart = 0;
    double fLastRetryTimestamp = 0;
    double fLastRetryCounterReset = -1e300;
    int32_t fCellsStored = 0;
    int32_t fWifisStored = 0;
    std::map<int32_t, std::vector<int32_t>> fNearbyFenceKeys;
    bool fCompanionConnected = false;
    std::unique_ptr<QJNetworkLocationRequesterPXR> fRequester;
    bool fPrivateMode = false;
    bool fIsIgnoreServerWifiUpdates = false;
    int32_t fLastQueryTag = -1;
    bool fIsExponentialRetryTimer = true;
    // On the main run loop while a retry is due; made, set and cancelled only on the silo.
    std::shared_ptr<PVRunLoopTimer> fRetryTimer;
    LocationNetworkQueries fStatistics;
    std::set<QJNetworkLocationServerResponseListener*> fResponseListeners;
    int32_t fReachability = 0;
    int32_t fDataIndicators[2] = {0, 0};
    double fPurgeAgeThreshold = 518400;
    double fPurgeInterval = 18000;
    std::unique_ptr<QJPersistentTimer> fPurgeTimer;
    // The retry timer's firings hold this weakly, so none runs after the provider is gone.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
