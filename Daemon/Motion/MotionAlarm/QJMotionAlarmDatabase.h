#pragma once
// QJMotionAlarmDatabase: the registered motion alarms in the table "MotionAlarm" of the daemon's shared
// class-C cache database, so they survive restarts. One alarm per (bundle identifier, name). Before the
// first unlock the database cannot be opened and every operation fails; the notifier then makes a new
// one. Used on the motion alarm notifier's silo only.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Motion/MotionAlarm/JXMotionAlarm.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJMotionAlarmDatabase {
public:
    // The shared class-C cache database; tests give a file of their own.
    QJMotionAlarmDatabase();
    explicit QJMotionAlarmDatabase(const QJSqliteDatabase::SqliteProperties& properties);
    ~QJMotionAlarmDatabase();

    bool isDbAccessible() const;
    std::optional<JXMotionAlarm> getAlarm(const std::string& bundleId, const std::string& name);
    // Sets alarm.alarmId to the new row.
    bool insertAlarm(JXMotionAlarm& alarm);
    bool updateAlarm(const JXMotionAlarm& alarm);
    // Insert, or update the row of the same bundle identifier and name (keeping its identifier).
    bool upsertAlarm(JXMotionAlarm& alarm);
    std::vector<JXMotionAlarm> getAllAlarms();
    std::vector<JXMotionAlarm> getAlarmsForBundle(const std::string& bundleId);
    std::optional<JXMotionAlarm> getAlarmForId(uint64_t alarmId);
    // True when the statement completed, also when no row matched.
    bool deleteAlarm(const std::string& bundleId, const std::string& name);

private:
    void prepareDatabase();
    std::vector<JXMotionAlarm> alarmsFromStatement(sqlite3_stmt* statement) const;

    QJSqliteDatabase::SqliteProperties fProperties;
    std::unique_ptr<QJSqliteDatabase> fDatabase;
};
