#include "Daemon/Core/Sqlite/QJSqliteObsoleteTables.h"

#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Sqlite/QJSqliteInternal.h"

const char* const kQJObsoleteConsolidatedTables[] = {
    "CellLocation",
    "CellLocationCounts",
    "CellLocationBoxes",
    "CellLocationLocal",
    "CellLocationLocalCounts",
    "CellLocationLocalBoxes",
    "CdmaCellLocation",
    "CdmaCellLocationCounts",
    "CdmaCellLocationBoxes",
    "CdmaCellLocationLocal",
    "CdmaCellLocationLocalCounts",
    "CdmaCellLocationLocalBoxes",
    "WifiLocation",
    "WifiLocationCounts",
    "WifiLocationBoxes",
    "WifiLocationLocal",
    "WifiLocationLocalCounts",
    "WifiLocationLocalBoxes",
    "CellLocationHarvest",
    "CellLocationHarvestCounts",
    "CdmaCellLocationHarvest",
    "CdmaCellLocationHarvestCounts",
    "WifiLocationHarvest",
    "WifiLocationHarvestCounts",
    "WtwLocationHarvest",
    "WtwLocationHarvestCounts",
    "LocationHarvest",
    "LocationHarvestCounts",
    "Cell",
    "Wifi",
    "Location",
    "CompassSettings",
    nullptr,
};

const char* const kQJObsoleteClassBTables[] = {
    "AppHarvest",
    "AppHarvestCounts",
    "CdmaCellLocationHarvest",
    "CdmaCellLocationHarvestCounts",
    "CdmaCellNeighborsLocationHarvest",
    "CdmaCellNeighborsLocationHarvestCounts",
    "CellLocationHarvest",
    "CellLocationHarvestCounts",
    "CellNeighborsLocationHarvest",
    "CellNeighborsLocationHarvestCounts",
    "IndoorLocationHarvest",
    "IndoorLocationHarvestCounts",
    "IndoorWifiHarvest",
    "IndoorWifiHarvestCounts",
    "IndoorHarvest",
    "IndoorHarvestCounts",
    "LocationHarvest",
    "LocationHarvestCounts",
    "LteCellLocationHarvest",
    "LteCellLocationHarvestCounts",
    "LteCellNeighborsLocationHarvest",
    "LteCellNeighborsLocationHarvestCounts",
    "PassHarvest",
    "PassHarvestCounts",
    "PoiHarvestLocation",
    "PoiHarvestLocationCounts",
    "PoiHarvestMUID",
    "PoiHarvestMUIDCounts",
    "PoiHarvestWifi",
    "PoiHarvestWifiCounts",
    "PressureLocationHarvest",
    "PressureLocationHarvestCounts",
    "PressurePressureHarvest",
    "PressurePressureHarvestCounts",
    "SCDMA",
    "SCDMACounts",
    "ScdmaCellNeighborsLocationHarvest",
    "ScdmaCellNeighborsLocationHarvestCounts",
    "TraceHarvest",
    "TraceHarvestCounts",
    "WifiLocationHarvest",
    "WifiLocationHarvestCounts",
    "WtwLocationHarvest",
    "WtwLocationHarvestCounts",
    nullptr,
};

namespace {

void dropObsoleteTables(int32_t protection, int32_t persistence, const char* const* tables,
                        const char* refusal) {
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = protection;
    properties.persistence = persistence;
    QJSqliteDatabase db(properties);
    if (!db.isOpen()) {
        PVLOG_FAULT(QJSqliteInternal::databaseLog(), "%{public}s", refusal);
        return;
    }
    db.dropTables(tables);
}

} // namespace

void SqliteDatabase_Helper_dropObsoleteTablesFromConsolidatedDatabase() {
    dropObsoleteTables(QJSqliteDatabase::kSqlitePropertyProtectionNone,
                       QJSqliteDatabase::kSqlitePropertyPersistenceConsolidated,
                       kQJObsoleteConsolidatedTables,
                       "consolidated database not valid; unable to drop obsolete tables");
}

void SqliteDatabase_Helper_dropObsoleteTablesFromClassBDatabase() {
    dropObsoleteTables(QJSqliteDatabase::kSqlitePropertyProtectionClassB,
                       QJSqliteDatabase::kSqlitePropertyPersistenceCache, kQJObsoleteClassBTables,
                       "Class B database not valid; unable to drop obsolete tables");
}
