#pragma once
// The SQLite gyro calibration databases. QJGyroCalibrationDatabaseLocalBase owns the connection to
// "gyroCal.db" (or the "GyroCalDbFile" setting's path), reads the factory table, copies the file on
// request and holds the plausibility limit of a bias (75 per axis). QJGyroCalibrationDatabaseLocal keeps
// one table, "GyroCalibration" (Temperature, Time, BiasX, BiasY, BiasZ), which a new table is seeded with
// from the factory table; while it has clients of its fit (or since a call that needs the data) the table
// lives in a QJGyroCalibrationCache and every accepted insert refits and publishes, and the cache is
// written back in one transaction when the last client goes and at shutdown. An empty cache is never
// written: after a wipe without a later insert the old rows return at the next caching.
//
// Everything runs on the service's silo; insert, getBiasFit, shutdown and the caching hold the notifier
// mutex.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationCache.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabase.h"
#include "Shared/Motion/SensorCalibration/QJGyroFactoryTable.h"

#include <memory>

class QJGyroCalibrationDatabaseLocalBase : public QJGyroCalibrationDatabase {
public:
    static constexpr float kMaximumBias = 75.0f;

    explicit QJGyroCalibrationDatabaseLocalBase(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJGyroCalibrationDatabaseLocalBase() override;

    // Unprotected, persistence "gyroCal", the "GyroCalDbFile" path when set.
    static QJSqliteDatabase::SqliteProperties getSqlProperties();
    // The factory table ("GYTTOverride" when set, else the gyro's registry entry) appended to out.
    static void readFactoryData(QJGyroFactoryRecords& out);
    static bool isBiasPlausible(const QJMotionTypeRotationRate& bias);

    // A copy of the open database beside the default file, "<default without extension>-<suffix>.db".
    std::optional<std::string> dumpDatabase(const std::string& suffix) override;

protected:
    QJSqliteDatabase& database() { return *fDatabase; }

private:
    std::unique_ptr<QJSqliteDatabase> fDatabase;
};

class QJGyroCalibrationDatabaseLocal : public QJGyroCalibrationDatabaseLocalBase {
public:
    static constexpr const char* kTable = "GyroCalibration";
    static constexpr const char* kOutlierVersion = "1475";

    explicit QJGyroCalibrationDatabaseLocal(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJGyroCalibrationDatabaseLocal() override;

    bool insert(const QJMotionTypeRotationRate& bias, const QJMotionTypeVector3& variance, float temperature,
                double timestamp) override;
    bool getBiasFit(QJMotionTypeGyroBiasFit& fit) override;
    bool wipeDatabase() override;
    int32_t getNumTemperatures() override;
    void startFactoryGYTT() override;
    bool getGyroStats(QJMotionTypeRotationRate& bias, QJMotionTypeRotationRate& slope,
                      QJMotionTypeRotationRate& l2Error, bool dynamic) override;
    int32_t getMaxDynamicTemperature() override;
    void shutdown() override;

    bool registerForNotificationInternal(Type::Notification n) override;
    bool unregisterForNotificationInternal(Type::Notification n) override;

    bool isCached() const { return fCached; }
    bool isWriteThrough() const { return fWriteThrough; }
    const QJGyroCalibrationCache& cache() const { return fCache; }

    // Whether every axis of the bias is a multiple of 1/256 (within 0.001 of one), as factory values are.
    static bool isFactoryValue(const QJMotionTypeRotationRate& bias);

private:
    void cacheAllEntries(QJGyroCalibrationCache& cache);
    void cacheEntriesBetweenTemperatures(float low, float high, QJGyroCalibrationCache& cache);
    void writeCacheToDatabase();
    void publishFit();

    QJGyroCalibrationCache fCache;
    bool fCached = false;
    bool fWriteThrough = false;
};
