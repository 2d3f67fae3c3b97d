/*
 * Stores learned models as protobuf blobs, with UUID, generation time and type in columns of their
 * own so that queries can pick the newest or oldest rows without parsing blobs. Each public
 * operation first checks that the table is valid, then runs a prepared statement through the
 * shared helpers. Reading goes through one row reader whose column numbers depend on the common
 * column list. Pruning works either per model type or by age over all types.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModelTable.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationTableSupport.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

using namespace QJMicroLocationTableSupport;
using namespace QJMicroDavezadaZatabaseColumns;
namespace ml = QJMicroLocationProto;

namespace {

// The null name ends the list, as the array is passed on without a length.
const QJSqliteDatabase::ColumnInfo kModelColumns[] = {
    {"ModelUUID", QJSqliteDatabase::kColumnTypeText, false, false},
    {"GenerationTimestamp", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"ModelType", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"Model", QJSqliteDatabase::kColumnTypeBlob, false, false},
    {"RowId", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {nullptr, 0, false, false},
};

// readModelEntry addresses these columns by position and the insert binds its parameters in the
// same order, so a change here must be made in both.
const std::string kModelColumnList = "ModelUUID, GenerationTimestamp, ModelType, Model, RowId";
const std::string kModelInsert =
    "INSERT OR REPLACE INTO MicroLocationModels (" + kModelColumnList + ") VALUES (?, ?, ?, ?, ?)";
// Sets the order of the results of getMostRecentModels and the types that deleteUnneededModels
// prunes. A type left out here is neither returned by the former nor pruned by the latter.
constexpr ml::Model_ModelType kModelTypes[] = {ml::Model::PIVELLA, ml::Model::DOMIRA, ml::Model::NOTES};

using ModelEntry = QJMicroLocationModelTable::Entry;

// Column 2, the stored type, is not read: the entry takes its type from the decoded message. The
// message must therefore be converted before the entry is built.
ModelEntry readModelEntry(sqlite3_stmt* statement) {
    ml::Model model;
    const boost::uuids::uuid uuid = convertUUID(statement, 0);
    const double generationTimestamp = sqlite3_column_double(statement, 1);
    convertMessage(statement, 3, model);
    return ModelEntry(uuid, generationTimestamp, model);
}

} // namespace

QJMicroLocationModelTable::Entry::Entry(const boost::uuids::uuid& uuid, double generated,
                                        const ml::Model& message)
    : modelUUID(uuid), generationTimestamp(generated), modelType(message.modeltype()), model(message) {}

QJMicroLocationModelTable::QJMicroLocationModelTable(QJSqliteDatabase& database)
    : QJMicroLocationTable(database, {kTableName, kModelColumns, nullptr, true}) {}

// Rows are written with INSERT OR REPLACE, but as the row id is left to SQLite, two entries with
// the same model UUID become two rows.
bool QJMicroLocationModelTable::insertOrReplace(const std::vector<ModelEntry>& entries) {
    if (!checkValid("#Warning Table is not valid so we can't insert or replace"))
        return false;
    // Parameter 5 (RowId) stays unbound: SQLite gives every row a new id.
    return insertEach(
        fDatabase, prepared(kModelInsert), kModelInsert, entries, BindWording::kFor, 4,
        [](const ModelEntry& entry) -> const google::protobuf::Message& { return entry.model.get(); },
        [](sqlite3_stmt* s, const ModelEntry& entry) {
            // Binds parameters 1 to 3; the blob is parameter 4, whose number and message are
            // handed to insertEach separately.
            return QJSqliteDatabase::bind(s, 1, uuidText(entry.modelUUID)) &&
                   QJSqliteDatabase::bind(s, 2, entry.generationTimestamp) &&
                   QJSqliteDatabase::bind(s, 3, int32_t(entry.modelType));
        },
        ExecuteWording::kPrivate);
}

std::optional<ModelEntry>
QJMicroLocationModelTable::getMostRecentModelOfModelType(ml::Model_ModelType modelType) {
    if (!checkValid("#Warning Table is not valid so we can't get the most recent model"))
        return std::nullopt;
    // The inner query takes the newest row and the outer one orders a result of at most one row,
    // so the outer order has no effect on what is returned.
    sqlite3_stmt* statement = prepared(
        "SELECT * FROM (SELECT " + kModelColumnList +
        " FROM MicroLocationModels WHERE ModelType=?  ORDER BY GenerationTimestamp DESC LIMIT 1) ORDER BY "
        "GenerationTimestamp");
    if (!statement || !QJSqliteDatabase::bind(statement, 1, int32_t(modelType)))
        return std::nullopt;
    // No row and a row whose value does not convert both end as an empty list, so the caller sees
    // "none" in either case.
    std::vector<ModelEntry> entries = readRows<ModelEntry>(fDatabase, statement, readModelEntry);
    if (entries.empty())
        return std::nullopt;
    return std::move(entries.front());
}

std::vector<ModelEntry> QJMicroLocationModelTable::getMostRecentModels() {
    if (!checkValid("#Warning Table is not valid so we can't get the most recent model"))
        return {};
    std::vector<ModelEntry> entries;
    // A type without a model adds nothing, so the result holds zero to three entries and a
    // position does not tell the type; use the entry's modelType.
    for (ml::Model_ModelType type : kModelTypes)
        if (std::optional<ModelEntry> entry = getMostRecentModelOfModelType(type))
            entries.push_back(std::move(*entry));
    return entries;
}

// With keep 2 and models of one type generated at 10, 20 and 30, the row of 10 goes. With keep 0
// the inner selection is empty and all models of the three types go.
bool QJMicroLocationModelTable::deleteUnneededModels(uint32_t keep) {
    if (!checkValid("#Warning Table is not valid so we can't deleteUnneededModels()"))
        return false;
    QJ_MICROLOCATION_DEBUG("Keeping %{public}d models per model type", int(keep));
    // The type is bound twice, since the inner selection must rank the same type that the outer
    // delete touches; ranking over all types would let one type push out another's models.
    sqlite3_stmt* statement =
        prepared("DELETE FROM MicroLocationModels WHERE ModelType=? AND ModelUUID NOT IN ( "
                 "SELECT ModelUUID FROM MicroLocationModels WHERE ModelType=? ORDER BY "
                 "GenerationTimestamp DESC  LIMIT ?)");
    if (!statement) {
        QJ_MICROLOCATION_ERROR("Error getting a prepared statement");
        return false;
    }
    QJSqliteResettingStatement hold(&fDatabase, statement);
    // After a failure the remaining types are left alone.
    for (ml::Model_ModelType type : kModelTypes)
        if (!QJSqliteDatabase::bind(statement, 1, int32_t(type)) ||
            !QJSqliteDatabase::bind(statement, 2, int32_t(type)) ||
            !QJSqliteDatabase::bind(statement, 3, int64_t(keep)) || !fDatabase.executeStatement(statement))
            return false;
    return true;
}

// Age alone decides here, regardless of type, so the last model of a type can go too.
bool QJMicroLocationModelTable::deleteOldestRows(uint64_t rows) {
    if (!checkValid("#Warning Table is not valid so we can't deleteOldestRows"))
        return false;
    return deleteRows(
        "DELETE FROM MicroLocationModels WHERE ModelUUID IN (SELECT ModelUUID FROM MicroLocationModels "
        "ORDER BY GenerationTimestamp LIMIT ?)",
        rows);
}
