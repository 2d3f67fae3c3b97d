/*
 * Reads single columns of the current SQLite row back into C++ values and reports what it rejects
 * as InvalidDatabaseValue. Text is the base for UUIDs, which are parsed from the copied string,
 * while counters are range-checked and messages parsed straight from the blob. Nothing is kept
 * between calls, and results hold no pointer into the statement.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabaseColumns.h"

#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <sqlite3.h>

#include <limits>

namespace QJMicroDavezadaZatabaseColumns {

std::string uuidText(const boost::uuids::uuid& uuid) {
    return boost::uuids::to_string(uuid);
}

std::string convertText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (!text)
        throw InvalidDatabaseValue("Unable to read text");
    // The length is asked after the text, so it counts the bytes of the UTF-8 form just fetched.
    // The copy is needed because SQLite's pointer dies with the next step or conversion.
    return std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(statement, column)));
}

boost::uuids::uuid convertUUID(sqlite3_stmt* statement, int column) {
    const std::string text = convertText(statement, column);
    // The tables write only the canonical form; anything else is damage, whatever the parser would take.
    if (text.size() != 36)
        throw InvalidDatabaseValue("Unable to parse uuid");
    try {
        return boost::uuids::string_generator()(text);
    } catch (const std::runtime_error&) {
        throw InvalidDatabaseValue("Unable to parse uuid");
    }
}

uint32_t convertUInt32(sqlite3_stmt* statement, int column) {
    const int64_t value = sqlite3_column_int64(statement, column);
    // Compared in 64 bits before narrowing: 4294967296 would otherwise come back as 0.
    if (value < 0 || value > int64_t(std::numeric_limits<uint32_t>::max()))
        throw InvalidDatabaseValue("Integer out of range");
    return uint32_t(value);
}

uint64_t convertUInt64(sqlite3_stmt* statement, int column) {
    const int64_t value = sqlite3_column_int64(statement, column);
    // Without this test a stored -1 would turn into 18446744073709551615.
    if (value < 0)
        throw InvalidDatabaseValue("Integer out of range");
    return uint64_t(value);
}

void convertMessage(sqlite3_stmt* statement, int column, google::protobuf::Message& message) {
    // The type is tested because SQLite returns a null blob pointer for a zero-length blob too,
    // and that one is a valid message.
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        throw InvalidDatabaseValue("Unable to read blob");
    const void* bytes = sqlite3_column_blob(statement, column);
    const size_t length = size_t(sqlite3_column_bytes(statement, column));
    if (!QJMicroLocationParse(message, bytes, length))
        throw InvalidDatabaseValue("Unable to parse protobuf");
}

} // namespace QJMicroDavezadaZatabaseColumns
