#pragma once
// The store of the circular regions clients asked to monitor: the table "Fences" of the consolidated
// database, one row per fence keyed by (BundleId, Name, OnBehalfBundleId), brought up to the current
// columns when it is opened. Each operation runs one statement; no lock of its own: its one owner, the
// region authorization manager, calls it on its silo under its own lock.
//
// The file is outside input: a row without a key (NULL or -1, left by an older or damaged file) is skipped
// with a fault line by every read, NULL texts read as empty, and a stored key that would give a next key
// outside the positive 32-bit range makes getNextAvailableFenceKey fail instead of wrapping.
#include "Daemon/Core/Fence/QJFence.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

struct sqlite3_stmt;

class QJFenceDatabase {
public:
    // The "Fences" columns, ending with an entry without a name.
    static const QJSqliteDatabase::ColumnInfo kColumns[];
    // The daemon's "consolidated" database, without data protection.
    static QJSqliteDatabase::SqliteProperties defaultSqliteProperties();

    QJFenceDatabase();
    // Opens the database, adds the columns older tables lack (FenceForeignKey unless
    // withoutForeignKey) and creates the table when necessary; a database that cannot be opened is
    // logged and leaves the object without a connection.
    QJFenceDatabase(const QJSqliteDatabase::SqliteProperties& properties,
                    const QJSqliteDatabase::ColumnInfo* columns, bool withoutForeignKey);
    ~QJFenceDatabase();

    bool isOpen() const { return fDb && fDb->isOpen(); }
    QJSqliteDatabase* database() { return fDb.get(); }

    using Fence = QJFenceManager_Type::Fence;

    // False for the key kFenceKeyNotSet and when the insert fails (a second fence of the same identity).
    bool addFence(const Fence& fence, int32_t key);
    bool removeFence(const Fence& fence);
    bool removeAllFencesForBundleIncludingOnBehalf(const std::string& bundleId);
    bool getAllFences(std::vector<Fence>& out);
    bool getFencesForBundle(const std::string& bundleId, std::vector<Fence>& out);
    bool getFencesForBundleIncludingOnBehalf(const std::string& bundleId, std::vector<Fence>& out);
    bool getFence(const std::string& bundleId, const std::string& onBehalfBundleId,
                  const std::string& identifier, Fence& out);
    int32_t getFenceForeignKey(const std::string& bundleId, const std::string& onBehalfBundleId,
                               const std::string& identifier);
    bool fenceExists(const std::string& bundleId, const std::string& onBehalfBundleId,
                     const std::string& identifier);
    int32_t getNextAvailableFenceKey();
    bool getAllTakenForeignKeys(std::vector<int32_t>& out);
    int32_t numFencesForBundle(const std::string& bundleId);
    bool getBundleIds(std::vector<std::string>& out);
    void lastDownloadTimeChanged(const std::string& bundleId, const std::string& onBehalfBundleId,
                                 const std::string& identifier, double time);
    void markDataDownloadInvalid();
    void markDataDownloadInvalidForBundleAndOnBehalf(const std::string& bundleId,
                                                     const std::string& onBehalfBundleId);
    void clearAllFenceStatus();

private:
    enum class Read { All, Bundle, BundleOrOnBehalf };
    bool readFences(Read kind, const std::string& bundleId, std::vector<Fence>& out);
    // False when the table could not be changed (the change is rolled back).
    bool addColumnIfMissing(const QJSqliteDatabase::ColumnInfo* columns, const char* name, const char* step,
                            const char* presentText, const char* migrationValue, bool keysFromRowid);
    bool fixOnBehalfPrimaryKey(const QJSqliteDatabase::ColumnInfo* columns);
    void setDownloadTimeEverywhere(double value);
    bool runDelete(const char* sql, std::initializer_list<const std::string*> values,
                   const std::function<void()>& bindFailed);
    int lookupRow(sqlite3_stmt* statement, const std::string& bundleId, const std::string& onBehalfBundleId,
                  const std::string& identifier);

    std::unique_ptr<QJSqliteDatabase> fDb;
};
