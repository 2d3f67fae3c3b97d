#include "Daemon/Positioning/Regions/QJFenceDatabase.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <cstring>
#include <string>
#include <vector>

namespace {
constexpr const char* kTable = "Fences";
} // namespace

const QJSqliteDatabase::ColumnInfo QJFenceDatabase::kColumns[] = {
    {"BundleId", QJSqliteDatabase::kColumnTypeText, true, false},
    {"Name", QJSqliteDatabase::kColumnTypeText, true, false},
    {"Timestamp", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Latitude", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Longitude", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Distance", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"DesiredAccuracy", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"SetupComplete", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"LastStatus", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"MonitorFlags", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"OnBehalfBundleId", QJSqliteDatabase::kColumnTypeText, true, false},
    {"ReferenceFrame", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"FenceForeignKey", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};

QJSqliteDatabase::SqliteProperties QJFenceDatabase::defaultSqliteProperties() {
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionNone;
    properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceConsolidated;
    properties.readOnly = false;
    properties.maintainRowCounts = false;
    return properties;
}

QJFenceDatabase::QJFenceDatabase() : QJFenceDatabase(defaultSqliteProperties(), kColumns, false) {}

QJFenceDatabase::QJFenceDatabase(const QJSqliteDatabase::SqliteProperties& properties,
                                 const QJSqliteDatabase::ColumnInfo* columns, bool withoutForeignKey)
    : fDb(std::make_unique<QJSqliteDatabase>(properties)) {
    if (!fDb->isOpen()) {
        QJ_LEGACY_FAULT("Fence: No access to DB");
        return;
    }
    if (fDb->tableExists(kTable)) {
        addColumnIfMissing(columns, "MonitorFlags");
        addColumnIfMissing(columns, "ReferenceFrame");
        addColumnIfMissing(columns, "OnBehalfBundleId");
        QJSqliteDatabase::ColumnInfo info{};
        if (fDb->getColumnInfo(kTable, "OnBehalfBundleId", info) && !info.primaryKey) {
            // Re-created with the columns it has so far (the foreign key may come after).
            std::vector<QJSqliteDatabase::ColumnInfo> present;
            for (const QJSqliteDatabase::ColumnInfo* c = columns; c->name; ++c) {
                QJSqliteDatabase::ColumnInfo found{};
                if (fDb->getColumnInfo(kTable, c->name, found))
                    present.push_back(*c);
            }
            present.push_back({nullptr, QJSqliteDatabase::kColumnTypeNull, false, false});
            fDb->fixPrimaryKey(kTable, present.data());
        }
        if (!withoutForeignKey)
            addColumnIfMissing(columns, "FenceForeignKey");
    }
    fDb->createTableIfNecessary(kTable, columns, nullptr, false);
}

QJFenceDatabase::~QJFenceDatabase() = default;

void QJFenceDatabase::addColumnIfMissing(const QJSqliteDatabase::ColumnInfo* columns, const char* name) {
    QJSqliteDatabase::ColumnInfo info{};
    if (fDb->getColumnInfo(kTable, name, info))
        return;
    for (const QJSqliteDatabase::ColumnInfo* c = columns; c->name; ++c)
        if (std::strcmp(c->name, name) == 0) {
            // The names come from our own column table, never from outside.
            const std::string sql = std::string("ALTER TABLE ") + kTable + " ADD COLUMN " + name + " " +
                                    QJSqliteDatabase::columnTypeName(c->type);
            fDb->executeSql(sql.c_str());
            return;
        }
}
