#pragma once
// The tables' shared reading and writing steps, for their sources only (sqlite3.h stays out of their
// headers): one prepared statement reused for every entry of an insertion, and selections that turn
// each row into an entry, where a stored value that does not convert (InvalidDatabaseValue) empties
// the whole result.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabaseColumns.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace QJMicroLocationTableSupport {

// Wording of the bind failure: the recording-events table says "with sql", the others "for sql".
enum class BindWording { kWith, kFor };
// How a failed execution shows the statement: the models table keeps it private.
enum class ExecuteWording { kPublic, kPrivate };

// The rows of an insertion, one execution of the table's prepared statement per entry: the message of
// the entry (messageOf(entry)) serialized and bound as the blob of parameter blobIndex, the other
// columns bound by bind(statement, entry) (false on a failed bind). Stops at the first failure; an
// empty list is true. A message too large to be read back counts as a failed bind.
template <class Entry, class MessageOf, class Bind>
bool insertEach(QJSqliteDatabase& database, sqlite3_stmt* statement, const std::string& sql,
                const std::vector<Entry>& entries, BindWording wording, int blobIndex, MessageOf messageOf,
                Bind bind, ExecuteWording executeWording = ExecuteWording::kPublic) {
    if (entries.empty())
        return true;
    if (!statement) {
        QJ_MICROLOCATION_ERROR("Error getting a prepared statement");
        return false;
    }
    QJSqliteResettingStatement hold(&database, statement);
    std::string blob;
    for (const Entry& entry : entries) {
        sqlite3_clear_bindings(statement);
        if (!QJMicroLocationSerialize(messageOf(entry), blob) ||
            !QJSqliteDatabase::bindBlob(statement, blobIndex, blob.data(), blob.size()) ||
            !bind(statement, entry)) {
            if (wording == BindWording::kWith)
                QJ_MICROLOCATION_ERROR("Failed to bind on INSERT OR REPLACE with sql %{private}s",
                                       sql.c_str());
            else
                QJ_MICROLOCATION_ERROR("Failed to bind on INSERT OR REPLACE for sql %{private}s",
                                       sql.c_str());
            sqlite3_reset(statement);
            return false;
        }
        if (!database.executeStatement(statement)) {
            if (executeWording == ExecuteWording::kPrivate)
                QJ_MICROLOCATION_ERROR("Failed to execute statement. %{private}s", sql.c_str());
            else
                QJ_MICROLOCATION_ERROR("Failed to execute statement. %{public}s", sql.c_str());
            return false;
        }
    }
    return true;
}

// Steps the statement and reads each row (read(statement) -> T), holding the connection; the statement
// is reset afterwards. A value that does not convert logs "Error converting database values. %{public}s"
// and answers nothing: rows read before it are dropped too.
template <class T, class Read>
std::vector<T> readRows(QJSqliteDatabase& database, sqlite3_stmt* statement, Read read) {
    std::vector<T> rows;
    if (!statement)
        return rows;
    QJSqliteResettingStatement hold(&database, statement);
    try {
        while (database.step(statement) == QJSqliteDatabase::kResultRow)
            rows.push_back(read(statement));
    } catch (const QJMicroDavezadaZatabaseColumns::InvalidDatabaseValue& error) {
        QJ_MICROLOCATION_ERROR("Error converting database values. %{public}s", error.what());
        rows.clear();
    }
    return rows;
}

// A selection over a list (recording UUIDs, event types), made for the call: bindList(statement) binds
// the list from parameter 1 and answers the next parameter's index (0 on a failed bind), where the
// limit goes.
template <class T, class BindList, class Read>
std::vector<T> selectOverList(QJSqliteDatabase& database, const std::string& sql, BindList bindList,
                              uint32_t limit, Read read) {
    auto statement = database.createStatement(sql.c_str());
    sqlite3_stmt* s = statement->getStatement();
    if (!s)
        return {};
    const int index = bindList(s);
    if (!index || !QJSqliteDatabase::bind(s, index, int64_t(limit)))
        return {};
    return readRows<T>(database, s, read);
}

// The stored event the logic writes when it starts a learning recording, as the upper-case hexadecimal
// text of its 15 bytes for LIKE: type LOCALIZATION_REQUEST, any 8-byte time, a localization request
// holding only RECORDING_REQUEST.
inline constexpr const char* kLearningRecordingEventPattern = "'080111________________1A021002'";

// "?, ?, ?" for count parameters.
std::string placeholders(size_t count);

// A time bound handed over as text (the caller's decimal rendering of an absolute time): the number it
// names, bound as a double. None for a text that is not wholly a finite decimal number, which is logged.
std::optional<double> timeBound(const std::string& text);

// Binds the UUIDs' texts in order from parameter first on; the next parameter's index, or 0 at the first
// failed bind.
int bindUUIDs(sqlite3_stmt* statement, int first, const std::vector<boost::uuids::uuid>& uuids);

} // namespace QJMicroLocationTableSupport
