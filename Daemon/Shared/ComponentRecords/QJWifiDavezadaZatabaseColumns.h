#pragma once
// The table description of the Wi-Fi access-point database (QJWifiDavezadaZatabase): fifteen columns and
// the terminating entry; the primary key is the pair (MAC, FenceForeignKey), written as a separate clause.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"

extern const QJSqliteDatabase::ColumnInfo kQJWifiDavezadaZatabaseColumns[16];

// What the database's constructor does with its table's name once the database is open: creates the table
// with this description, no index and no serial-number scoping. False when it was not created.
bool QJWifiDavezadaZatabaseCreateTable(QJSqliteDatabase& database, const char* table);
