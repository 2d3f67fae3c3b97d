#pragma once
// The column conversions of the micro-location tables: UUIDs are stored as their canonical text
// (36 lower-case characters, 8-4-4-4-12), counters as integers, messages of the micro-location schema as
// blobs. Reading them back is reading outside input (the database may be damaged or copied in): a
// value that does not turn back into what was stored throws InvalidDatabaseValue, which every
// selection catches, logs and answers with an empty result. Used by the tables' sources only, on the
// thread that steps the statement.
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

struct sqlite3_stmt;
namespace google::protobuf {
class Message;
}

namespace QJMicroDavezadaZatabaseColumns {

class InvalidDatabaseValue : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The canonical text of a UUID.
std::string uuidText(const boost::uuids::uuid& uuid);

// NULL: "Unable to read text".
std::string convertText(sqlite3_stmt* statement, int column);
// NULL as above; a text that is not a UUID: "Unable to parse uuid".
boost::uuids::uuid convertUUID(sqlite3_stmt* statement, int column);
// A negative value, or one above 4294967295: "Integer out of range".
uint32_t convertUInt32(sqlite3_stmt* statement, int column);
// A negative value: "Integer out of range".
uint64_t convertUInt64(sqlite3_stmt* statement, int column);
// Fills message from the column's blob (cleared first). NULL: "Unable to read blob"; bytes that are not
// one message of its type: "Unable to parse protobuf". A zero-length blob is the message with no field
// set, as it was written.
void convertMessage(sqlite3_stmt* statement, int column, google::protobuf::Message& message);

} // namespace QJMicroDavezadaZatabaseColumns
