#pragma once
// QJWifiMTXDatabase: daily counters of how the access-point location service resolved the access points
// of Wi-Fi scans. Counters gather in memory per day, move into the table "WifiMTX" (the class-B cache
// database) at every synchronisation, and once the oldest stored day is 15 days old a fortnight of them
// is posted as one metrics message (identifier 0xA0018) and deleted. Days older than 19 days go unposted.
//
// No lock of its own: every caller holds the access-point location service's mutex.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class QJIntersiloUniverse;
class QJSqliteDatabase;
class QJSqliteTransaction;

struct QJWifiMTXRow {
    int32_t day = 0;
    uint32_t scanSearchCount = 0;
    uint32_t emptyScanCount = 0;
    uint32_t apSearchCount = 0;
    uint32_t scanHitCount = 0;
    uint32_t cacheScanHitCount = 0;
    uint32_t cacheAPHitCount = 0;
    uint32_t tileScanHitCount = 0;
    uint32_t tileAPHitCount = 0;
    uint32_t pxrScanHitCount = 0;
    uint32_t pxrAPHitCount = 0;

    bool isEmpty() const;
};

// The Wi-Fi look-up session message of the platform's metrics library (only the fields that are filled).
struct QJWifiMTXMetric {
    struct Day {
        int32_t dayIndex = 0;
        int32_t apSearchCount = 0;
        int32_t scanSearchCount = 0;
        int32_t emptyScanCount = 0;
        int32_t scanHitCount = 0;
        int32_t tileAPHitCount = 0;
        int32_t tileScanHitCount = 0;
        int32_t cacheAPHitCount = 0;
        int32_t cacheScanHitCount = 0;
        int32_t pxrAPHitCount = 0;
        int32_t pxrScanHitCount = 0;
    };
    std::vector<Day> days;
    int32_t daySpan = 0;
};

class QJWifiMTXDatabase {
public:
    static constexpr uint32_t kMetricId = 0xA0018;
    static constexpr const char* kTableName = "WifiMTX";

    class IExternal {
    public:
        virtual ~IExternal() = default;
        // True while protected data is unavailable.
        virtual bool isDataProtectionEnabled() = 0;
        virtual int32_t currentDay() = 0;
        virtual void postMetric(uint32_t metricId, const QJWifiMTXMetric& message) = 0;
    };

    // Asks the data-protection manager through universe (none, or an isolated one: never protected);
    // posts the message to the metrics service as its LocationWifiAPLocationProviderSession.
    class External : public IExternal {
    public:
        External(std::shared_ptr<QJIntersiloUniverse> universe, uint32_t secondsPerDay);
        bool isDataProtectionEnabled() override;
        int32_t currentDay() override;
        void postMetric(uint32_t metricId, const QJWifiMTXMetric& message) override;

    private:
        std::shared_ptr<QJIntersiloUniverse> fUniverse;
        uint32_t fSecondsPerDay;
    };

    // The length of a metrics day: "WifiMTXSecondsPerDay" (86400 when absent or 0).
    static uint32_t readSecondsPerDay();
    static int32_t dayNumber(double absoluteTime, uint32_t secondsPerDay);

    // external null: the real one over the shared vendor.
    explicit QJWifiMTXDatabase(std::unique_ptr<IExternal> external = nullptr);
    ~QJWifiMTXDatabase();
    QJWifiMTXDatabase(QJWifiMTXDatabase&&) noexcept;
    QJWifiMTXDatabase& operator=(QJWifiMTXDatabase&&) noexcept;

    void recordScanLookup(uint32_t apCount, uint32_t cacheHitCount, uint32_t tileHitCount, double scanTime);
    void recordPxrHits(uint32_t apCount);
    void syncNow();

    uint32_t secondsPerDay() const { return fSecondsPerDay; }
    // The counters still in memory (tests).
    const std::unordered_map<int32_t, QJWifiMTXRow>& pendingRows() const { return fRows; }

private:
    void sync(int32_t today);
    QJSqliteTransaction openTransaction();
    bool insertOrIgnore(int32_t day);
    bool update(const QJWifiMTXRow& row);
    bool purgeDBByValidAge(int32_t today);
    bool metricPushRowsExist(int32_t today);
    bool selectMetricRows(QJWifiMTXMetric& message);
    bool purgeDBMetricRows();
    QJWifiMTXRow& rowOf(int32_t day);

    std::unique_ptr<IExternal> fExternal;
    std::unordered_map<int32_t, QJWifiMTXRow> fRows;
    std::unique_ptr<QJSqliteDatabase> fDb;
    uint32_t fSecondsPerDay = 86400;
    std::string fTableName = kTableName;
};
