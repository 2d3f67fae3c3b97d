#pragma once
// QJSkiRecorderDb: the ski history, one row per stored ski entry (a session's first entry and every
// finished run) in the table "SkiHistory" of the class-C cache database, with the catch-up queries of
// the ski service's clients and an insert handler through which the ski notifier hears of every stored
// entry. Entries go through the template's buffer: one that arrives while the database cannot be
// opened (before the first unlock) waits there and is written, and handed to the insert handler, once
// it can. The stored rows are never moved in time: the ski service only appends.
//
// Used on the ski notifier's silo; the template's mutex guards the database against the lock-state
// handler. The insert handler is always queued asynchronously on its own silo, never run under the mutex.
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"
#include "Platform/MotionFramework/QJSkiEntry.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QJSilo;

class QJSkiRecorderDb : public QJActivityRecorderDb<QJSkiEntry, QJActivityDB::ClassCDataProtectionPolicy> {
public:
    using Base = QJActivityRecorderDb<QJSkiEntry, QJActivityDB::ClassCDataProtectionPolicy>;
    using Uuid = std::array<uint8_t, 16>;
    using InsertHandler = std::function<void(const QJSkiEntry&)>;
    static constexpr const char* kTable = "SkiHistory";
    // The motion framework's result codes.
    enum Result : uint32_t { kSuccess = 100, kInvalidParameter = 107, kNotAvailable = 109 };

    explicit QJSkiRecorderDb(bool inMemory);
    ~QJSkiRecorderDb() override;

    bool isAccessible();
    // True when the entry was stored or waits in the buffer for the database; false when it was refused
    // (an implausible start time, a history that cannot be opened at all) or its insert failed.
    bool insertRecord(const QJSkiEntry& entry);
    // Both or neither (one without the other is a broken invariant).
    void setInsertHandler(std::shared_ptr<QJSilo> silo, InsertHandler handler);

    // The catch-up query: a reference with no database identifier but a session gives that session's
    // entries; otherwise the entries from the reference on (all of them for a reference of another
    // database), or the latest entry when none is that new.
    uint32_t query(const QJSkiEntry& reference, std::vector<QJSkiEntry>& out);
    uint32_t getEntries(const Uuid& sessionId, std::vector<QJSkiEntry>& out);
    uint32_t querySince(const QJSkiEntry& reference, std::vector<QJSkiEntry>& out);
    uint32_t getLatestEntry(QJSkiEntry& out, bool& found);
    // The newest count entries, oldest first.
    uint32_t getEntries(int64_t count, std::vector<QJSkiEntry>& out);
    // This database's own identifier (zero while it has none).
    Uuid databaseIdentifier();

    long aggregateRecords(const QJAggregationRules& rules) override;
    void getAllRecords(std::vector<QJSkiEntry>& records) override;
    void sanitizeAndStoreRecordUL(const QJSkiEntry& record, bool inTransaction) override;
    void deleteAllRecordsUL() override;
    void deleteRecordsAfterInsertUL(const QJSkiEntry& record) override;
    void shiftRecordsByUL(double seconds) override;
    int getMostRecentRecordUL(QJSkiEntry& out) override;
    int32_t getNumberOfRecords() override;
    void prepareSQLStatements() override;
    void insertRecordUL(const QJSkiEntry& record, bool flag) override;
    void readRecord(sqlite3_stmt* row, QJSkiEntry& record) override;

    static bool isZero(const uint8_t (&uuid)[16]);

private:
    bool accessibleUL();
    // Every row of a prepared statement into out (stamped with this database's identifier); false on a
    // step error.
    bool readRowsUL(sqlite3_stmt* statement, std::vector<QJSkiEntry>& out);
    // Every row of sql with its parameter bound by bind; false when the statement or the bind failed.
    bool readQueryUL(const char* sql, const std::function<bool(sqlite3_stmt*)>& bind, std::vector<QJSkiEntry>& out);
    void stampUL(QJSkiEntry& entry);

    std::shared_ptr<QJSilo> fHandlerSilo;
    InsertHandler fHandler;
    bool fLastInsertSucceeded = false;
    // A single entry's insert handler call, held until its own transaction has committed.
    bool fHoldAnnouncements = false;
    std::vector<std::function<void()>> fHeldAnnouncements;
};
