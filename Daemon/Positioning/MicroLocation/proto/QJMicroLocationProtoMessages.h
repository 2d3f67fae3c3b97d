#pragma once
// The micro-location schema's messages (microlocation.proto, package QJMicroLocationProto) as Debian's
// protoc generates them for the full runtime, and the two routines every reader and writer of stored
// messages goes through. Include this in .cpp files only; headers name the messages through
// QJMicroLocationProtoFwd.h and hold them in QJMicroLocationMessage<T>.
//
// Reading a stored message (QJMicroLocationParse; a row's blob is outside input: the database may be
// damaged or copied in):
// - at most kQJMicroLocationMaxMessageBytes are read, nested at most the library's 100 levels deep; any
//   other input, or bytes that are not one message of the type, answer false and leave the message
//   cleared, never half read;
// - unknown fields are dropped after the parse, and with them an enumeration value outside its
//   enumeration (the field stays absent and reads as its default), so a message read and written again
//   carries only the schema's own fields, as the stored format has always been.
// Writing (QJMicroLocationSerialize): the standard encoding, fields in number order; a message larger
// than the reader's limit is refused, so nothing is stored that could not be read back.
// Setting an enumeration field to a value outside its enumeration asserts (the generated setters check
// with assert(), which is why NDEBUG stays off wherever this header is compiled); MergeFrom of a message
// into itself is the library's fatal check. A message is used by one thread at a time.
#ifdef NDEBUG
#error "the micro-location messages need NDEBUG off: their enum setters check with assert()"
#endif

#include "Daemon/Positioning/MicroLocation/proto/microlocation.pb.h"

#include <cstddef>
#include <string>

inline constexpr size_t kQJMicroLocationMaxMessageBytes = 32u << 20;

bool QJMicroLocationParse(google::protobuf::Message& message, const void* bytes, size_t length);
bool QJMicroLocationParse(google::protobuf::Message& message, const std::string& bytes);
bool QJMicroLocationSerialize(const google::protobuf::Message& message, std::string& out);
