#pragma once
// QJMicroLocationModelTable: the table "MicroLocationModels" of the micro-location database: the
// learned models, one per model type and learning run; the localizer loads the newest of each type,
// maintenance keeps the newest few per type. The micro-location database owns it; on the
// micro-location silo. Every operation on a table that is not valid logs a warning and answers false or
// nothing; a stored value that does not convert empties the selection.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTable.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationMessage.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <vector>

class QJMicroLocationModelTable : public QJMicroLocationTable {
public:
    static constexpr const char* kTableName = "MicroLocationModels";

    struct Entry {
        // The model type is the model's own.
        Entry(const boost::uuids::uuid& modelUUID, double generationTimestamp,
              const QJMicroLocationProto::Model& model);

        boost::uuids::uuid modelUUID;
        double generationTimestamp;
        QJMicroLocationProto::Model_ModelType modelType;
        QJMicroLocationMessage<QJMicroLocationProto::Model> model;
    };

    explicit QJMicroLocationModelTable(QJSqliteDatabase& database);

    // One row per entry, each with a new row id (nothing is replaced).
    bool insertOrReplace(const std::vector<Entry>& entries);
    // The newest model of the type by generation time; none in an empty table.
    std::optional<Entry> getMostRecentModelOfModelType(QJMicroLocationProto::Model_ModelType modelType);
    // The newest model of each of PIVELLA, DOMIRA and NOTES that has one, in that order.
    std::vector<Entry> getMostRecentModels();
    // Keeps the keep newest models of each of the three types; models of other type numbers stay.
    bool deleteUnneededModels(uint32_t keep);
    // The rows oldest models of all types together (and any other row repeating one of their UUIDs).
    bool deleteOldestRows(uint64_t rows);
};
