#pragma once
// The messages vantaged and the GNSS daemon exchange: proto::satd::Request, Response, Indication and
// Exception with their payloads (SatdProtocol.proto), the GNSS types (GnssTypes.proto), the raw
// measurement report (GnssMeas.proto) and the emergency messages (GnssEmergencyTypes.proto), as
// Debian's protoc generates them for the full runtime. Include this in .cpp files only; the generated
// headers are heavy.
//
// Reading what the GNSS daemon sends (ParseFromArray, into a fresh or a used message: a parse clears the
// message first):
// - a parse stops at the first malformed field (a truncated varint, length or sub-message, the stream's
//   recursion limit) and returns false, but the fields read before the failure stay set: a message
//   whose parse failed must not be used; drop it;
// - a number outside a field's enum is not stored: the field reads as absent, with its default, and the
//   number is kept among the unknown fields, as is a field of an unknown number, a known number with
//   another wire type, or anything under an extension number; unknown fields are written again after
//   all known fields;
// - repeated scalars are read in the unpacked and the packed form and written unpacked; text fields
//   that are not UTF-8 are logged by the library and kept unchanged.
// Building what vantaged sends:
// - setting an enum field to a number outside its enum asserts and ends the process (the generated
//   setters check with assert(), which is why NDEBUG stays off wherever these headers are compiled);
//   map our own values onto members first;
// - MergeFrom of a message into itself ends the process (the library's fatal check); CopyFrom of a
//   message onto itself does nothing.
// A message is used by one thread at a time. docs/SatdProtocol.md has the whole of it.
#ifdef NDEBUG
#error "the GNSS daemon protocol messages need NDEBUG off: their enum setters check with assert()"
#endif

#include "Daemon/Positioning/GPS/satd/proto/GnssEmergencyTypes.pb.h"
#include "Daemon/Positioning/GPS/satd/proto/GnssMeas.pb.h"
#include "Daemon/Positioning/GPS/satd/proto/GnssTypes.pb.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocol.pb.h"
