/*
 * Decodes, encodes and prints the PXR messages in the protobuf wire format. Each readFrom gives
 * parseFields a switch from tag to member; the switch calls varint, string, message or element,
 * and the Field they return tells the loop to go on, skip or stop. Each writeTo and formatText
 * goes through the overloads of put and show, which pick the form by the member's type and leave
 * out unset optionals. Tags are written out separately in readFrom and writeTo and must agree, so
 * a new field needs a line in both and one in formatText.
 */
#include "External/PXR/PXRMessages.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/PB/PBReader.h"
#include "Platform/PB/PBTextFormatter.h"
#include "Platform/PB/PBWriter.h"

#include <cmath>
#include <tuple>
#include <typeinfo>

namespace {

// What reading one field did to the reader. kTaken means the value has been consumed, kUnknown
// that only the key has, so the loop must skip the value, and kFailed ends the parse. A handler
// must not return kUnknown after reading part of a value.
enum class Field { kUnknown, kTaken, kFailed };

// The field loop every message shares: keys until the end of the range, an end-group key ends the
// message, unknown fields are skipped, and each known field is read by `field`.
template <typename F> bool parseFields(PB::Reader& reader, F&& field) {
    // An empty range never enters the loop and succeeds, so a message of no bytes is valid and
    // leaves the members as they were.
    while (reader.hasMoreData()) {
        const uint64_t key = reader.readVarint();
        // A key cut short must be caught here, before its bits are taken apart and a member is
        // chosen by them.
        if (reader.hasError())
            return false;
        // The low three bits are the wire type and the rest is the field number: 0x12 gives wire
        // type 2 and number 2.
        const uint32_t wireType = static_cast<uint32_t>(key & 7);
        // The number in an end-group key is not compared with anything, so 0x04 and 0x0C both end
        // the message. Bytes behind it stay unread.
        if (wireType == 4)
            return !reader.hasError();
        // A field number beyond 32 bits would alias a known one once narrowed; it is unknown.
        const uint64_t number = key >> 3;
        // For example 2^32 + 1 would narrow to 1 and be stored in the member with tag 1.
        Field result = number > UINT32_MAX ? Field::kUnknown : field(static_cast<uint32_t>(number), wireType);
        if (result == Field::kFailed)
            return false;
        // Only an unknown field still has its value ahead. Skipping after kTaken would swallow the
        // field that follows.
        if (result == Field::kUnknown && !reader.skip(static_cast<uint32_t>(number), wireType, 0))
            return false;
    }
    return !reader.hasError();
}

// A known field is read as its own type whatever wire type its key carries, as the server protocol
// reads it: a varint field sent length-delimited takes the length as its value and the bytes behind it
// are read as further keys. Every length is still checked against the bytes that are there.
template <typename T> Field varint(PB::Reader& reader, uint32_t, T& out) {
    // The varint is taken as plain two's complement with no zigzag step. Ten bytes holding 2^64 -
    // 1 become -1 in an int32_t or int64_t, and a value too wide for T keeps its low bits. A bool
    // compares all 64 bits with zero, so 256 is true.
    const uint64_t v = reader.readVarint();
    if constexpr (std::is_same_v<T, bool>)
        out = v != 0;
    else
        out = static_cast<T>(v);
    return reader.hasError() ? Field::kFailed : Field::kTaken;
}

template <typename T> Field varint(PB::Reader& reader, uint32_t wireType, std::optional<T>& out) {
    // The field counts as present once its key is read: a value cut short leaves it 0 and the parse
    // failed.
    T value{};
    // value is a plain T, so this call picks the overload above and not this one again.
    Field f = varint(reader, wireType, value);
    out = value;
    return f;
}

// Unlike varint, a failed read leaves the member untouched: the text goes to a local first and is
// moved in only once it is complete. The unused wire type keeps the signature in line with the
// other field readers.
Field string(PB::Reader& reader, uint32_t, std::optional<std::string>& out) {
    std::string value;
    reader.read(value);
    if (reader.hasError())
        return Field::kFailed;
    out = std::move(value);
    return Field::kTaken;
}

// A second occurrence of a singular message replaces the first rather than merging into it.
template <typename M> Field message(PB::Reader& reader, uint32_t, std::optional<M>& out) {
    // emplace destroys an earlier value and starts from a fresh message. If the read fails, the
    // optional stays set and holds whatever was read up to then.
    out.emplace();
    return reader.readSubmessage(*out) ? Field::kTaken : Field::kFailed;
}

// Each occurrence of the tag appends one element, so order on the wire is order in the vector,
// even with other fields in between. The element is added before it is read, so a failed parse
// leaves a partly filled last element behind.
template <typename M> Field element(PB::Reader& reader, uint32_t, std::vector<M>& out) {
    out.emplace_back();
    return reader.readSubmessage(out.back()) ? Field::kTaken : Field::kFailed;
}

// The overload, and with it the encoding, follows from the member's declared type. Changing that
// type in the header can change the bytes written without any edit to writeTo.
void put(PB::Writer& w, int32_t v, uint32_t tag) {
    w.writeVarInt(static_cast<int>(v), tag);
}
void put(PB::Writer& w, uint32_t v, uint32_t tag) {
    w.writeVarInt(static_cast<unsigned int>(v), tag);
}
// Going through uint64_t keeps the bit pattern: -1 is written as 2^64 - 1, which varint casts back
// to -1 when read.
void put(PB::Writer& w, int64_t v, uint32_t tag) {
    w.writeVarInt(static_cast<unsigned long long>(static_cast<uint64_t>(v)), tag);
}
// Without this overload a bool would promote to int and be written by the int32_t one.
void put(PB::Writer& w, bool v, uint32_t tag) {
    w.write(v, tag);
}
void put(PB::Writer& w, const std::string& v, uint32_t tag) {
    w.write(v, tag);
}
// Takes the base class, so one overload serves each message type held in an optional.
void put(PB::Writer& w, const PB::Base& v, uint32_t tag) {
    w.writeSubmessage(v, tag);
}
// An unset optional writes nothing, not even a key, while one set to 0 or false is written, so
// presence survives a round trip. Overloads for plain values must stand above this template: the
// call on *v looks them up from here and would not find one added below in this namespace.
template <typename T> void put(PB::Writer& w, const std::optional<T>& v, uint32_t tag) {
    if (v)
        put(w, *v, tag);
}
// Each element gets its own key with the same tag, and an empty vector writes nothing. The direct
// call to writeSubmessage means that T has to be a message; a vector of numbers needs another
// overload.
template <typename T> void put(PB::Writer& w, const std::vector<T>& v, uint32_t tag) {
    for (const T& element : v)
        w.writeSubmessage(element, tag);
}

// The show overloads mirror put with a label in place of a tag, so a type newly used for a member
// needs one of each.
void show(PB::TextFormatter& f, const char* name, int32_t v) {
    f.format(name, static_cast<int>(v));
}
void show(PB::TextFormatter& f, const char* name, uint32_t v) {
    f.format(name, static_cast<unsigned int>(v));
}
void show(PB::TextFormatter& f, const char* name, bool v) {
    f.format(name, v);
}
// This applies to each int64_t member shown, whatever it means. One that is not a coordinate would
// need a different overload, or 500000000 would print as 5.
void show(PB::TextFormatter& f, const char* name, int64_t v) {
    // The formatter has no signed 64-bit form; coordinates read best as degrees anyway.
    f.format(name, PXRDegreesFromCoordinate(v));
}
void show(PB::TextFormatter& f, const char* name, const std::string& v) {
    f.format(name, v);
}
void show(PB::TextFormatter& f, const char* name, const PB::Base& v) {
    v.formatText(f, name);
}
// An unset field is missing from the text instead of printing as 0, so the text tells unset from
// zero.
template <typename T> void show(PB::TextFormatter& f, const char* name, const std::optional<T>& v) {
    if (v)
        show(f, name, *v);
}
// Elements are printed one after another under the same name, without an index; an empty vector
// leaves no trace.
template <typename T> void show(PB::TextFormatter& f, const char* name, const std::vector<T>& v) {
    for (const T& element : v)
        element.formatText(f, name);
}

} // namespace

// Coordinates are whole numbers of 1e-8 degree, cut toward zero: 12.5 becomes 1250000000, and a
// scaled -1.5 becomes -1, not -2.
int64_t PXRCoordinateFromDegrees(double degrees) {
    const double scaled = std::trunc(degrees * 1e8);
    // The test is negated because each comparison with NaN is false, which sends NaN into the
    // return. Casting a double outside the int64_t range is undefined, hence the bounds just
    // inside 2^63. The 0 returned is also a real coordinate, so a caller cannot tell the two
    // apart.
    if (!(scaled > -9.2e18 && scaled < 9.2e18)) // NaN or beyond the integer's range
        return 0;
    return static_cast<int64_t>(scaled);
}

// Turns 1250000000 back into 12.5. Digits cut off by PXRCoordinateFromDegrees do not come back.
double PXRDegreesFromCoordinate(int64_t coordinate) {
    return static_cast<double>(coordinate) / 1e8;
}

// PXRLocation

bool PXRLocation::readFrom(PB::Reader& r) {
    // Only members whose tags occur are touched. Reading into an object that is already filled
    // keeps its other optionals and, in messages with vectors, appends to them, so start from a
    // fresh object to get just the decoded content. The lambda borrows r and this, which is fine
    // because parseFields does not keep it.
    return parseFields(r, [&](uint32_t tag, uint32_t wt) {
        switch (tag) {
        case 1:
            return varint(r, wt, latitude);
        case 2:
            return varint(r, wt, longitude);
        case 3:
            return varint(r, wt, accuracy);
        case 4:
            return varint(r, wt, locationType);
        case 5:
            return varint(r, wt, altitude);
        case 6:
            return varint(r, wt, verticalAccuracy);
        case 7:
            return varint(r, wt, confidence);
        case 11:
            return varint(r, wt, score);
        case 12:
            return varint(r, wt, reach);
        case 13:
            return varint(r, wt, infoMask);
        default:
            // Nothing has been consumed at this point, so parseFields skips the value. The field
            // is not stored anywhere and is lost when the message is written again.
            return Field::kUnknown;
        }
    });
}

// Fields go out in rising tag order whatever order they arrived in, so decoding and encoding again
// need not give the same bytes.
void PXRLocation::writeTo(PB::Writer& w) const {
    put(w, latitude, 1);
    put(w, longitude, 2);
    put(w, accuracy, 3);
    put(w, locationType, 4);
    put(w, altitude, 5);
    put(w, verticalAccuracy, 6);
    put(w, confidence, 7);
    put(w, score, 11);
    put(w, reach, 12);
    put(w, infoMask, 13);
}

// The name comes from the containing message, which passes its own label for this member.
// beginObject and endObject have to stay paired, or the nesting of the text around it would be
// off.
void PXRLocation::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    show(f, "latitude", latitude);
    show(f, "longitude", longitude);
    show(f, "accuracy", accuracy);
    show(f, "locationType", locationType);
    show(f, "altitude", altitude);
    show(f, "verticalAccuracy", verticalAccuracy);
    show(f, "confidence", confidence);
    show(f, "score", score);
    show(f, "reach", reach);
    show(f, "infoMask", infoMask);
    f.endObject();
}

// PXRWirelessAP

bool PXRWirelessAP::readFrom(PB::Reader& r) {
    return parseFields(r, [&](uint32_t tag, uint32_t wt) {
        switch (tag) {
        case 1:
            return string(r, wt, macID);
        case 2:
            return message(r, wt, location);
        case 21:
            return varint(r, wt, channel);
        default:
            return Field::kUnknown;
        }
    });
}

void PXRWirelessAP::writeTo(PB::Writer& w) const {
    // macID is required for writing, and dereferencing an empty optional is undefined. readFrom
    // accepts a message without it, so code that writes a decoded access point must first make
    // sure that it is set.
    PV_ASSERT(macID.has_value());
    put(w, *macID, 1);
    put(w, location, 2);
    put(w, channel, 21);
}

void PXRWirelessAP::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    // Printing goes through the optional overload and so copes with a missing macID, unlike
    // writeTo.
    show(f, "macID", macID);
    show(f, "location", location);
    show(f, "channel", channel);
    f.endObject();
}

// PXRCellTower and PXRScdmaCellTower

bool PXRCellTower::readFrom(PB::Reader& r) {
    return parseFields(r, [&](uint32_t tag, uint32_t wt) {
        switch (tag) {
        case 1:
            return varint(r, wt, mcc);
        case 2:
            return varint(r, wt, mnc);
        case 3:
            return varint(r, wt, cellID);
        case 4:
            return varint(r, wt, lacID);
        case 5:
            return message(r, wt, location);
        case 11:
            // The numbers jump from 5 to 11, and the key still fits one byte: 11 * 8 + 0 is 0x58.
            // Keys need a second byte from tag 16 on.
            return varint(r, wt, arfcn);
        case 12:
            return varint(r, wt, psc);
        default:
            return Field::kUnknown;
        }
    });
}

void PXRCellTower::writeTo(PB::Writer& w) const {
    put(w, mcc, 1);
    put(w, mnc, 2);
    put(w, cellID, 3);
    put(w, lacID, 4);
    put(w, location, 5);
    put(w, arfcn, 11);
    put(w, psc, 12);
}

// Compares member by member through tuples of references, so nothing is copied, and an unset
// optional differs from one set to 0. The typeid test keeps a tower of a derived class from
// equalling a plain PXRCellTower with the same fields. A member added to the class must also be
// added to the tie, or towers differing only in it would compare equal.
bool PXRCellTower::operator==(const PXRCellTower& other) const {
    auto fields = [](const PXRCellTower& t) {
        return std::tie(t.mcc, t.mnc, t.cellID, t.lacID, t.location, t.arfcn, t.psc);
    };
    return typeid(*this) == typeid(other) && fields(*this) == fields(other);
}

void PXRCellTower::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    show(f, "mcc", mcc);
    show(f, "mnc", mnc);
    show(f, "cellID", cellID);
    show(f, "lacID", lacID);
    show(f, "location", location);
    show(f, "arfcn", arfcn);
    show(f, "psc", psc);
    f.endObject();
}

// PXRLteCellTower

bool PXRLteCellTower::readFrom(PB::Reader& r) {
    return parseFields(r, [&](uint32_t tag, uint32_t wt) {
        switch (tag) {
        case 1:
            return varint(r, wt, mcc);
        case 2:
            return varint(r, wt, mnc);
        case 3:
            return varint(r, wt, cellID);
        case 4:
            // Tag 4 fills tacID here and lacID in PXRCellTower, and the tags after location differ
            // too. Bytes of one tower kind can therefore decode as the other without an error but
            // with members missing or misplaced.
            return varint(r, wt, tacID);
        case 5:
            return message(r, wt, location);
        case 6:
            return varint(r, wt, uarfcn);
        case 7:
            return varint(r, wt, pid);
        default:
            return Field::kUnknown;
        }
    });
}

void PXRLteCellTower::writeTo(PB::Writer& w) const {
    put(w, mcc, 1);
    put(w, mnc, 2);
    put(w, cellID, 3);
    put(w, tacID, 4);
    put(w, location, 5);
    put(w, uarfcn, 6);
    put(w, pid, 7);
}

void PXRLteCellTower::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    show(f, "mcc", mcc);
    show(f, "mnc", mnc);
    show(f, "cellID", cellID);
    show(f, "tacID", tacID);
    show(f, "location", location);
    show(f, "uarfcn", uarfcn);
    show(f, "pid", pid);
    f.endObject();
}

// PXRCdmaCellTower

bool PXRCdmaCellTower::readFrom(PB::Reader& r) {
    return parseFields(r, [&](uint32_t tag, uint32_t wt) {
        switch (tag) {
        case 1:
            return varint(r, wt, mcc);
        // Tag 2, which is mnc in PXRCellTower and PXRLteCellTower, has no case here and is skipped
        // when it occurs. The location consequently sits at 6 and not at 5.
        case 3:
            return varint(r, wt, sid);
        case 4:
            return varint(r, wt, nid);
        case 5:
            return varint(r, wt, bsid);
        case 6:
            return message(r, wt, location);
        case 7:
            return varint(r, wt, zoneid);
        case 8:
            return varint(r, wt, bandclass);
        case 9:
            return varint(r, wt, channel);
        case 10:
            return varint(r, wt, pnoffset);
        default:
            return Field::kUnknown;
        }
    });
}

void PXRCdmaCellTower::writeTo(PB::Writer& w) const {
    put(w, mcc, 1);
    put(w, sid, 3);
    put(w, nid, 4);
    put(w, bsid, 5);
    put(w, location, 6);
    put(w, zoneid, 7);
    put(w, bandclass, 8);
    put(w, channel, 9);
    put(w, pnoffset, 10);
}

void PXRCdmaCellTower::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    show(f, "mcc", mcc);
    show(f, "sid", sid);
    show(f, "nid", nid);
    show(f, "bsid", bsid);
    show(f, "location", location);
    show(f, "zoneid", zoneid);
    show(f, "bandclass", bandclass);
    show(f, "channel", channel);
    show(f, "pnoffset", pnoffset);
    f.endObject();
}

// PXRCdmaEvdoTower

bool PXRCdmaEvdoTower::readFrom(PB::Reader& r) {
    return parseFields(r, [&](uint32_t tag, uint32_t wt) {
        switch (tag) {
        case 1:
            // Tag 1 is text here and a number in the other tower messages. Since values are read
            // by the member's type and not by the key's wire type, mixing up the two message types
            // would misread the bytes from the first field on.
            return string(r, wt, sectorid);
        case 2:
            return varint(r, wt, bandclass);
        case 3:
            return varint(r, wt, channel);
        case 4:
            return varint(r, wt, pnoffset);
        case 5:
            return message(r, wt, location);
        default:
            return Field::kUnknown;
        }
    });
}

void PXRCdmaEvdoTower::writeTo(PB::Writer& w) const {
    put(w, sectorid, 1);
    put(w, bandclass, 2);
    put(w, channel, 3);
    put(w, pnoffset, 4);
    put(w, location, 5);
}

void PXRCdmaEvdoTower::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    show(f, "sectorid", sectorid);
    show(f, "bandclass", bandclass);
    show(f, "channel", channel);
    show(f, "pnoffset", pnoffset);
    show(f, "location", location);
    f.endObject();
}

// PXRLocationRequest

bool PXRLocationRequest::readFrom(PB::Reader& r) {
    return parseFields(r, [&](uint32_t tag, uint32_t wt) {
        switch (tag) {
        case 1:
            return element(r, wt, cellTowers);
        case 2:
            return element(r, wt, wirelessVUv);
        case 3:
            return varint(r, wt, numberOfSurroundingCells);
        case 4:
            return varint(r, wt, numberOfSurroundingWifis);
        case 5:
            return string(r, wt, appBundleId);
        // From here on the keys take two bytes: tag 21 with wire type 2 is 21 * 8 + 2 = 170, sent
        // as 0xAA 0x01.
        case 21:
            return element(r, wt, cdmaCellTowers);
        case 22:
            return element(r, wt, cdmaEvdoTowers);
        case 23:
            return varint(r, wt, numberOfSurroundingCdmaCells);
        case 24:
            return varint(r, wt, numberOfSurroundingCdmaEvdoCells);
        case 25:
            return element(r, wt, lteCellTowers);
        case 26:
            return varint(r, wt, numberOfSurroundingLteCells);
        case 27:
            return element(r, wt, scdmaCellTowers);
        case 28:
            return varint(r, wt, numberOfSurroundingScdmaCells);
        default:
            return Field::kUnknown;
        }
    });
}

void PXRLocationRequest::writeTo(PB::Writer& w) const {
    put(w, cellTowers, 1);
    put(w, wirelessVUv, 2);
    // The counts are independent fields and are not derived from the vectors: they are written as
    // set, even when the matching vector is empty or of another size.
    put(w, numberOfSurroundingCells, 3);
    put(w, numberOfSurroundingWifis, 4);
    put(w, appBundleId, 5);
    put(w, cdmaCellTowers, 21);
    put(w, cdmaEvdoTowers, 22);
    put(w, numberOfSurroundingCdmaCells, 23);
    put(w, numberOfSurroundingCdmaEvdoCells, 24);
    put(w, lteCellTowers, 25);
    put(w, numberOfSurroundingLteCells, 26);
    put(w, scdmaCellTowers, 27);
    put(w, numberOfSurroundingScdmaCells, 28);
}

void PXRLocationRequest::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    show(f, "cellTowers", cellTowers);
    show(f, "wirelessVUv", wirelessVUv);
    show(f, "numberOfSurroundingCells", numberOfSurroundingCells);
    show(f, "numberOfSurroundingWifis", numberOfSurroundingWifis);
    show(f, "appBundleId", appBundleId);
    show(f, "cdmaCellTowers", cdmaCellTowers);
    show(f, "cdmaEvdoTowers", cdmaEvdoTowers);
    show(f, "numberOfSurroundingCdmaCells", numberOfSurroundingCdmaCells);
    show(f, "numberOfSurroundingCdmaEvdoCells", numberOfSurroundingCdmaEvdoCells);
    show(f, "lteCellTowers", lteCellTowers);
    show(f, "numberOfSurroundingLteCells", numberOfSurroundingLteCells);
    show(f, "scdmaCellTowers", scdmaCellTowers);
    show(f, "numberOfSurroundingScdmaCells", numberOfSurroundingScdmaCells);
    f.endObject();
}

// PXRLocationResponse

bool PXRLocationResponse::readFrom(PB::Reader& r) {
    return parseFields(r, [&](uint32_t tag, uint32_t wt) {
        switch (tag) {
        case 1:
            return element(r, wt, cellTowers);
        case 2:
            return element(r, wt, wirelessVUv);
        case 21:
            return element(r, wt, cdmaCellTowers);
        case 22:
            // Tag numbers are not shared between messages: 22 is the LTE list here but
            // cdmaEvdoTowers in PXRLocationRequest and PXRNearbyResponse. A switch copied from one
            // of those would fill the wrong vector.
            return element(r, wt, lteCellTowers);
        case 23:
            return element(r, wt, scdmaCellTowers);
        default:
            return Field::kUnknown;
        }
    });
}

// The members are all vectors, so a response without results encodes to no bytes, and readFrom
// accepts that as a valid empty message.
void PXRLocationResponse::writeTo(PB::Writer& w) const {
    put(w, cellTowers, 1);
    put(w, wirelessVUv, 2);
    put(w, cdmaCellTowers, 21);
    put(w, lteCellTowers, 22);
    put(w, scdmaCellTowers, 23);
}

void PXRLocationResponse::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    show(f, "cellTowers", cellTowers);
    show(f, "wirelessVUv", wirelessVUv);
    show(f, "cdmaCellTowers", cdmaCellTowers);
    show(f, "lteCellTowers", lteCellTowers);
    show(f, "scdmaCellTowers", scdmaCellTowers);
    f.endObject();
}

// PXRNearbyRequest

bool PXRNearbyRequest::readFrom(PB::Reader& r) {
    return parseFields(r, [&](uint32_t tag, uint32_t wt) {
        switch (tag) {
        case 1:
            return varint(r, wt, latitude);
        case 2:
            return varint(r, wt, longitude);
        case 3:
            return varint(r, wt, needCellsTowers);
        case 4:
            return varint(r, wt, numberOfSurroundingWifis);
        case 21:
            return varint(r, wt, technology);
        case 31:
            return varint(r, wt, wifiGranularity);
        case 32:
            // Tag 32 with wire type 0 gives the key 256, sent as 0x80 0x02.
            return varint(r, wt, radius);
        default:
            return Field::kUnknown;
        }
    });
}

void PXRNearbyRequest::writeTo(PB::Writer& w) const {
    put(w, latitude, 1);
    put(w, longitude, 2);
    put(w, needCellsTowers, 3);
    put(w, numberOfSurroundingWifis, 4);
    put(w, technology, 21);
    put(w, wifiGranularity, 31);
    put(w, radius, 32);
}

void PXRNearbyRequest::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    show(f, "latitude", latitude);
    show(f, "longitude", longitude);
    show(f, "needCellsTowers", needCellsTowers);
    show(f, "numberOfSurroundingWifis", numberOfSurroundingWifis);
    show(f, "technology", technology);
    show(f, "wifiGranularity", wifiGranularity);
    show(f, "radius", radius);
    f.endObject();
}

// PXRNearbyResponse

bool PXRNearbyResponse::readFrom(PB::Reader& r) {
    return parseFields(r, [&](uint32_t tag, uint32_t wt) {
        switch (tag) {
        case 1:
            return element(r, wt, cellTowers);
        case 2:
            return element(r, wt, wirelessVUv);
        case 21:
            return element(r, wt, cdmaCellTowers);
        case 22:
            return element(r, wt, cdmaEvdoTowers);
        case 23:
            // LTE and SCDMA towers sit one tag higher than in PXRLocationResponse, because 22
            // holds the EVDO list here. Keep these numbers in step with writeTo below, not with
            // the other response.
            return element(r, wt, lteCellTowers);
        case 24:
            return element(r, wt, scdmaCellTowers);
        default:
            return Field::kUnknown;
        }
    });
}

void PXRNearbyResponse::writeTo(PB::Writer& w) const {
    put(w, cellTowers, 1);
    put(w, wirelessVUv, 2);
    put(w, cdmaCellTowers, 21);
    put(w, cdmaEvdoTowers, 22);
    put(w, lteCellTowers, 23);
    put(w, scdmaCellTowers, 24);
}

// A response without towers still prints its object, only with nothing inside.
void PXRNearbyResponse::formatText(PB::TextFormatter& f, const char* name) const {
    f.beginObject(name);
    show(f, "cellTowers", cellTowers);
    show(f, "wirelessVUv", wirelessVUv);
    show(f, "cdmaCellTowers", cdmaCellTowers);
    show(f, "cdmaEvdoTowers", cdmaEvdoTowers);
    show(f, "lteCellTowers", lteCellTowers);
    show(f, "scdmaCellTowers", scdmaCellTowers);
    f.endObject();
}
