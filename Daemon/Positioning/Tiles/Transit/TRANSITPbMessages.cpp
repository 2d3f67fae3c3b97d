/*
 * Implements reading, writing, text output, comparison, hashing, copying and merging once for the
 * whole message family. A method stamped out by the macro at the end calls Codec, which walks the
 * message's fields() table and calls one helper per row; overload resolution on the member's type
 * then picks the scalar, message list, scalar list or nested message version. Nested messages come
 * back through their own methods, so the work recurses. A new kind of member therefore needs an
 * overload in each helper family, from readField to dictionaryField. While reading, failures
 * travel in the reader's error state, not in the helpers' return values.
 */
#include "Daemon/Positioning/Tiles/Transit/TRANSITPbMessages.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/PB/PBReader.h"
#include "Platform/PB/PBTextFormatter.h"
#include "Platform/PB/PBWriter.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <tuple>

namespace {

// Wire types of the Protocol Buffers encoding, held in the low three bits of a key. The types not
// named here belong to no field in these tables and go to the reader's skip.
constexpr uint32_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kEndGroup = 4;
// Kept in 64 bits so that products are formed in unsigned 64-bit arithmetic and then cut to their
// low 32 bits.
constexpr uint64_t kHashMultiplier = 2654435761u;

// The loop every readFrom runs: each key to field(tag, wireType), which answers false for a field it does
// not know or whose wire type is not its own; such a field is skipped.
bool readFields(PB::Reader& reader, const std::function<bool(uint32_t, uint32_t)>& field) {
    while (reader.hasMoreData()) {
        const uint64_t key = reader.readVarint();
        if (reader.hasError())
            return false;
        // A key of 42 (binary 101 010) splits into tag 5 and wire type 2, which in a market is one
        // element of tiles.
        const uint32_t tag = uint32_t(key >> 3), wireType = uint32_t(key & 7);
        if (wireType == kEndGroup)
            break;
        // True from field means the key was handled, not that its value was good. A value that
        // failed to decode is caught by the hasError test after the next key, or by the final
        // return.
        if (!field(tag, wireType) && !reader.skip(tag, wireType, 0))
            return false;
    }
    return !reader.hasError();
}

// Declared without a general body, so a field of a new scalar type does not build until it has its
// own specialization. Each one sets the optional even when the read fails, which is harmless only
// because the message as a whole then fails.
template <class T> void readScalar(PB::Reader& reader, std::optional<T>& out);
template <> void readScalar(PB::Reader& reader, std::optional<uint32_t>& out) {
    out = reader.readUInt32();
}
template <> void readScalar(PB::Reader& reader, std::optional<int32_t>& out) {
    out = reader.readInt32();
}
template <> void readScalar(PB::Reader& reader, std::optional<uint64_t>& out) {
    out = reader.readUInt64();
}
template <> void readScalar(PB::Reader& reader, std::optional<bool>& out) {
    // Any nonzero varint counts as true, so 2 reads as true and is written back as a plain bool.
    out = reader.readVarint() != 0;
}
template <> void readScalar(PB::Reader& reader, std::optional<double>& out) {
    double value = 0;
    reader.read(value);
    out = value;
}
template <> void readScalar(PB::Reader& reader, std::optional<std::string>& out) {
    std::string value;
    reader.read(value);
    out = std::move(value);
}

// Whatever is neither double nor string is taken as a varint. A type with another encoding, such
// as float, needs its own branch here as well as a readScalar.
template <class T> constexpr uint32_t wireTypeOf() {
    if constexpr (std::is_same_v<T, double>)
        return kFixed64;
    else if constexpr (std::is_same_v<T, std::string>)
        return kLengthDelimited;
    else
        return kVarint;
}

// Reads the field when its key carries the field's own wire type.
template <class T> bool scalar(PB::Reader& reader, uint32_t wireType, std::optional<T>& out) {
    // False sends the key back to readFields, which skips the value by the wire type it really
    // has. A tileX arriving as wire type 2 is passed over as a block of bytes and the field stays
    // as it was.
    if (wireType != wireTypeOf<T>())
        return false;
    // Overwrites an earlier value, so when a key is repeated the last one wins.
    readScalar(reader, out);
    return true;
}

template <class T>
bool element(PB::Reader& reader, uint32_t wireType, std::vector<std::shared_ptr<T>>& list) {
    if (wireType != kLengthDelimited)
        return false;
    // Each occurrence of the key adds a new element, unlike record, which keeps decoding into the
    // same object. The element joins the list before it is read.
    list.push_back(std::make_shared<T>());
    // A failed element fails the whole message (the reader's error state is set).
    reader.readSubmessage(*list.back());
    return true;
}

// In these overloads absence writes nothing while a present 0, false or empty string is written,
// so presence survives a round trip.
void writeScalar(PB::Writer& w, const std::optional<uint32_t>& v, uint32_t tag) {
    if (v)
        w.writeVarInt((unsigned int)*v, tag);
}
void writeScalar(PB::Writer& w, const std::optional<int32_t>& v, uint32_t tag) {
    if (v)
        w.writeVarInt(int(*v), tag);
}
void writeScalar(PB::Writer& w, const std::optional<uint64_t>& v, uint32_t tag) {
    if (v)
        w.writeVarInt((unsigned long long)*v, tag);
}
void writeScalar(PB::Writer& w, const std::optional<bool>& v, uint32_t tag) {
    if (v)
        w.write(*v, tag);
}
void writeScalar(PB::Writer& w, const std::optional<double>& v, uint32_t tag) {
    if (v)
        w.write(*v, tag);
}
void writeScalar(PB::Writer& w, const std::optional<std::string>& v, uint32_t tag) {
    if (v)
        w.write(*v, tag);
}
template <class T> void writeList(PB::Writer& w, const std::vector<std::shared_ptr<T>>& list, uint32_t tag) {
    // Elements are dereferenced without a test here and in the hash, compare, format and
    // dictionary helpers, so a list must never hold a null pointer.
    for (const auto& e : list)
        w.writeSubmessage(*e, tag);
}

template <class T> uint32_t hashField(const std::optional<T>& v) {
    // A present 0 also hashes to 0, so it collides with an absent field; isEqual still tells the
    // two apart.
    if (!v)
        return 0;
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::string>)
        return TRANSITPb::hashOf(*v);
    else
        return TRANSITPb::hashOf(uint64_t(*v));
}
template <class T> uint32_t hashList(const std::vector<std::shared_ptr<T>>& list) {
    uint32_t h = 0;
    // Order matters: elements a and b give hash(a) * 31 + hash(b), wrapping at 32 bits.
    for (const auto& e : list)
        h = h * 31 + e->hash();
    return h;
}
template <class T>
bool listsEqual(const std::vector<std::shared_ptr<T>>& a, const std::vector<std::shared_ptr<T>>& b) {
    if (a.size() != b.size())
        return false;
    // Compares contents position by position, so two lists with separate but equal elements are
    // equal.
    for (size_t i = 0; i < a.size(); ++i)
        if (!a[i]->isEqual(*b[i]))
            return false;
    return true;
}
template <class T> void formatScalar(PB::TextFormatter& f, const char* name, const std::optional<T>& v) {
    if (!v)
        return;
    if constexpr (std::is_same_v<T, uint64_t>)
        f.format(name, (unsigned long long)*v);
    else if constexpr (std::is_same_v<T, uint32_t>)
        f.format(name, (unsigned int)*v);
    else if constexpr (std::is_same_v<T, int32_t>)
        f.format(name, int(*v));
    else
        f.format(name, *v);
}
template <class T>
void formatList(PB::TextFormatter& f, const char* name, const std::vector<std::shared_ptr<T>>& list) {
    for (const auto& e : list)
        e->formatText(f, name);
}
// Leaves the target alone when the source has no value; merging and copyTo both rely on this.
template <class T> void take(std::optional<T>& into, const std::optional<T>& from) {
    if (from)
        into = from;
}

// One value per key, or a packed run.
template <class T> bool repeatedScalar(PB::Reader& r, uint32_t wire, std::vector<T>& out) {
    constexpr uint32_t own = wireTypeOf<T>();
    // A repeated string would match here first, since its own wire type is length-delimited, and
    // would never be taken for a packed run.
    if (wire == own) {
        std::optional<T> v;
        readScalar(r, v);
        out.push_back(*v);
        return true;
    }
    if (wire != kLengthDelimited)
        return false;
    PB::ReaderMark mark;
    if (!r.placeMark(mark)) {
        // Marks the message as failed but reports the key as handled, so readFields does not try
        // to skip a value whose reading has already begun.
        r.setError();
        return true;
    }
    // Reads values back to back until the marked run ends. The varint bytes 01 96 01 give 1 and
    // 150; a run of 16 bytes in a double field gives two values.
    while (r.hasMoreData()) {
        std::optional<T> v;
        readScalar(r, v);
        if (!r.hasError())
            out.push_back(*v);
    }
    // Must follow every successful placeMark, or the fields after the run would be read against
    // the run's bounds.
    r.recallMark(mark);
    return true;
}
template <class T> bool record(PB::Reader& r, uint32_t wire, std::shared_ptr<T>& out) {
    if (wire != kLengthDelimited)
        return false;
    // A second occurrence of the key decodes into the object already there, merging the two. That
    // object may be shared with another message through copyTo or mergeFrom, in which case the
    // other holder sees the new values too.
    if (!out)
        out = std::make_shared<T>();
    r.readSubmessage(*out);
    return true;
}
template <class T> bool recordsEqual(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
    // Two missing records are equal; a missing one differs from an empty one.
    return (!a && !b) || (a && b && a->isEqual(*b));
}

// Each kind of member a field table names: an optional scalar, a repeated message, a repeated scalar and
// one nested message.
template <class T> bool readField(PB::Reader& r, uint32_t wire, std::optional<T>& v) {
    return scalar(r, wire, v);
}
// In each family below this overload is more specialised than the one for a plain vector, so a
// vector of shared_ptr always lands here.
template <class T> bool readField(PB::Reader& r, uint32_t wire, std::vector<std::shared_ptr<T>>& list) {
    return element(r, wire, list);
}
template <class T> bool readField(PB::Reader& r, uint32_t wire, std::vector<T>& values) {
    return repeatedScalar(r, wire, values);
}
template <class T> bool readField(PB::Reader& r, uint32_t wire, std::shared_ptr<T>& message) {
    return record(r, wire, message);
}

template <class T> void writeField(PB::Writer& w, const std::optional<T>& v, uint32_t tag) {
    writeScalar(w, v, tag);
}
template <class T> void writeField(PB::Writer& w, const std::vector<std::shared_ptr<T>>& list, uint32_t tag) {
    writeList(w, list, tag);
}
template <class T> void writeField(PB::Writer& w, const std::vector<T>& values, uint32_t tag) {
    // Writes one key per value, never a packed run: macs holding 7 and 9 gives two keys of tag 4.
    // An empty array writes nothing and reads back as empty.
    for (const T& v : values)
        writeScalar(w, std::optional<T>(v), tag);
}
template <class T> void writeField(PB::Writer& w, const std::shared_ptr<T>& message, uint32_t tag) {
    if (message)
        w.writeSubmessage(*message, tag);
}

template <class T> void formatField(PB::TextFormatter& f, const char* name, const std::optional<T>& v) {
    formatScalar(f, name, v);
}
template <class T>
void formatField(PB::TextFormatter& f, const char* name, const std::vector<std::shared_ptr<T>>& list) {
    formatList(f, name, list);
}
template <class T> void formatField(PB::TextFormatter& f, const char* name, const std::vector<T>& values) {
    // Repeats the field's name for each value instead of printing one array.
    for (const T& v : values)
        formatScalar(f, name, std::optional<T>(v));
}
template <class T>
void formatField(PB::TextFormatter& f, const char* name, const std::shared_ptr<T>& message) {
    if (message)
        message->formatText(f, name);
}

// Presence counts, and a NaN equals nothing.
template <class T> bool fieldsEqual(const std::optional<T>& a, const std::optional<T>& b) {
    return a == b;
}
template <class T>
bool fieldsEqual(const std::vector<std::shared_ptr<T>>& a, const std::vector<std::shared_ptr<T>>& b) {
    return listsEqual(a, b);
}
template <class T> bool fieldsEqual(const std::vector<T>& a, const std::vector<T>& b) {
    // Order counts, and a NaN among the values makes the message unequal even to itself.
    return a == b;
}
template <class T> bool fieldsEqual(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
    return recordsEqual(a, b);
}

template <class T> uint32_t hashOfField(const std::optional<T>& v) {
    return hashField(v);
}
template <class T> uint32_t hashOfField(const std::vector<std::shared_ptr<T>>& list) {
    return hashList(list);
}
// XOR ignores order and cancels pairs: {5, 5} hashes to 0, as an empty array does. Equal arrays
// still hash alike, which is what the hash has to guarantee.
template <class T> uint32_t hashOfField(const std::vector<T>& values) {
    uint32_t h = 0;
    for (const T& v : values)
        h ^= hashField(std::optional<T>(v));
    return h;
}
template <class T> uint32_t hashOfField(const std::shared_ptr<T>& message) {
    return message ? message->hash() : 0;
}

// Merging takes the other's present scalars and appends its lists; a nested record held on both sides
// is merged into ours, one held only by the other is taken over (shared).
template <class T> void mergeField(std::optional<T>& into, const std::optional<T>& from) {
    take(into, from);
}
template <class T>
void mergeField(std::vector<std::shared_ptr<T>>& into, const std::vector<std::shared_ptr<T>>& from) {
    // Copies pointers, not elements, so a later change to an element shows in both messages.
    into.insert(into.end(), from.begin(), from.end());
}
template <class T> void mergeField(std::vector<T>& into, const std::vector<T>& from) {
    into.insert(into.end(), from.begin(), from.end());
}
template <class T> void mergeField(std::shared_ptr<T>& into, const std::shared_ptr<T>& from) {
    if (into && from)
        into->mergeFrom(*from);
    else if (from)
        into = from;
}

// copyTo: present scalars, and non-empty lists (their elements shared) and a set nested message.
template <class T> void copyField(std::optional<T>& into, const std::optional<T>& from) {
    take(into, from);
}
template <class T>
void copyField(std::vector<std::shared_ptr<T>>& into, const std::vector<std::shared_ptr<T>>& from) {
    // Replaces where mergeField appends: copying 2 tiles into a market that holds 3 leaves 2,
    // merging them leaves 5. An empty source list does not clear the target's.
    if (!from.empty())
        into = from;
}
template <class T> void copyField(std::vector<T>& into, const std::vector<T>& from) {
    if (!from.empty())
        into = from;
}
template <class T> void copyField(std::shared_ptr<T>& into, const std::shared_ptr<T>& from) {
    if (from)
        into = from;
}

// copyWithZone: nothing shared with the original.
template <class T> void deepCopyField(std::optional<T>& into, const std::optional<T>& from) {
    // Assigns even an absent value, unlike take, so the copy has the same presence as its source.
    into = from;
}
template <class T>
void deepCopyField(std::vector<std::shared_ptr<T>>& into, const std::vector<std::shared_ptr<T>>& from) {
    into.clear();
    // Each element makes its own deep copy, which carries the copying down through every nested
    // level.
    for (const auto& e : from)
        into.push_back(e->copyWithZone());
}
template <class T> void deepCopyField(std::vector<T>& into, const std::vector<T>& from) {
    into = from;
}
template <class T> void deepCopyField(std::shared_ptr<T>& into, const std::shared_ptr<T>& from) {
    into = from ? from->copyWithZone() : nullptr;
}

template <class T> PVTypeRef valueOf(const T& v) {
    if constexpr (std::is_same_v<T, bool>)
        return PVBoolean::create(v);
    else if constexpr (std::is_same_v<T, double>)
        return PVNumber::createDouble(v);
    else if constexpr (std::is_same_v<T, std::string>)
        return PVString::create(v);
    else if constexpr (std::is_same_v<T, int32_t>)
        return PVNumber::createSInt32(v);
    else if constexpr (std::is_same_v<T, uint32_t>)
        return PVNumber::createSInt64(v);
    else
        return PVNumber::createUInt64(v);
}
template <class T> void dictionaryField(PVMutableDictionary& d, const char* key, const std::optional<T>& v) {
    if (v)
        d.setValue(key, valueOf(*v));
}
template <class T>
void dictionaryField(PVMutableDictionary& d, const char* key, const std::vector<std::shared_ptr<T>>& list) {
    if (list.empty())
        return;
    std::vector<PVTypeRef> out;
    for (const auto& e : list)
        out.push_back(e->dictionaryRepresentation());
    d.setValue(key, PVArray::create(std::move(out)));
}
template <class T> void dictionaryField(PVMutableDictionary& d, const char* key, const std::vector<T>& values) {
    if (values.empty())
        return;
    std::vector<PVTypeRef> out;
    for (const T& v : values)
        out.push_back(valueOf(v));
    d.setValue(key, PVArray::create(std::move(out)));
}
template <class T>
void dictionaryField(PVMutableDictionary& d, const char* key, const std::shared_ptr<T>& message) {
    if (message)
        d.setValue(key, message->dictionaryRepresentation());
}

} // namespace

std::string TRANSITPb::indexOutOfRange(size_t index, size_t count) {
    // Two 20-digit numbers need 65 characters, so the text fits. Index 3 of 3 elements gives "idx
    // (3) is out of range (3)".
    char text[96];
    std::snprintf(text, sizeof text, "idx (%zu) is out of range (%zu)", index, count);
    return text;
}

uint32_t TRANSITPb::hashOf(uint64_t value) {
    // The product is taken modulo 2^32, so only the low half of the value counts: 1 and 2^32 + 1
    // hash alike.
    return uint32_t(value * kHashMultiplier);
}

uint32_t TRANSITPb::hashOf(double value) {
    // Dropping the sign makes 2.5 and -2.5 collide, but it also gives 0.0 and -0.0, which compare
    // equal, the same hash.
    const double v = std::fabs(value);
    // Infinity and NaN stop here, because converting them to an integer below would be undefined.
    if (!std::isfinite(v))
        return 0;
    const double r = std::floor(v + 0.5);
    // The remainder brings a value of any size into uint32_t range before the cast. For 2.25,
    // whole is 2 and fraction is 0.25 * 4294967295, cut to 1073741823; the sum 6382613345 wraps to
    // 2087646049.
    const uint32_t whole = uint32_t(std::fmod(r, 4294967295.0));
    const uint32_t fraction = uint32_t(uint64_t(std::fabs(v - r) * 4294967295.0));
    return uint32_t(kHashMultiplier * whole + fraction);
}

uint32_t TRANSITPb::hashOf(const std::string& value) {
    // The standard promises the same std::hash result only within one run of the program, so these
    // hashes must not be stored or sent.
    return uint32_t(std::hash<std::string>()(value));
}

// Each message class names this struct a friend, which lets it reach the private members and the
// private fields() table. Every function expands to one helper call per table row at compile time,
// with no lookup structure at run time.
struct TRANSITPb::Codec {
    template <class M> static bool read(M& m, PB::Reader& r) {
        return readFields(r, [&](uint32_t tag, uint32_t wire) {
            // The fold stops at the first row that accepts the key. Tag 2 in a market fails on row
            // 1, reads northWestLongitude on row 2 and leaves the rest untried; if no row accepts
            // it, the result is false and readFields skips the value.
            return std::apply(
                [&](const auto&... f) { return ((f.tag == tag && readField(r, wire, m.*f.member)) || ...); },
                M::fields());
        });
    }
    template <class M> static void write(const M& m, PB::Writer& w) {
        // Rows are written in table order, so a table must list its fields by number for the
        // output to follow that order. Unknown fields skipped while reading are kept nowhere and
        // do not reappear here.
        std::apply([&](const auto&... f) { (writeField(w, m.*f.member, f.tag), ...); }, M::fields());
    }
    template <class M> static void format(const M& m, PB::TextFormatter& formatter, const char* name) {
        formatter.beginObject(name);
        // Uses the table's name, not the member's: field 7 of a transit tile prints as
        // DEPRECATED_fingerprints. The dictionary keys come from the same place.
        std::apply([&](const auto&... f) { (formatField(formatter, f.name, m.*f.member), ...); },
                   M::fields());
        formatter.endObject();
    }
    template <class M> static bool equal(const M& a, const M& b) {
        // Stops at the first field that differs.
        return std::apply([&](const auto&... f) { return (fieldsEqual(a.*f.member, b.*f.member) && ...); },
                          M::fields());
    }
    template <class M> static uint32_t hash(const M& m) {
        // Field positions are not mixed in, so a tile with tileX 3 and tileY 5 hashes like one
        // with 5 and 3. Anything keyed by this hash must confirm a match with isEqual.
        return std::apply([&](const auto&... f) { return (hashOfField(m.*f.member) ^ ...); }, M::fields());
    }
    // The source comes first here, while merge takes the target first. Both parameters have the
    // same message type, so the compiler catches a swap only where the source is const.
    template <class M> static void copy(const M& from, M& into) {
        std::apply([&](const auto&... f) { (copyField(into.*f.member, from.*f.member), ...); }, M::fields());
    }
    template <class M> static std::shared_ptr<M> deepCopy(const M& from) {
        // Starts from an empty message, so every field of the result comes from the source.
        auto into = std::make_shared<M>();
        std::apply([&](const auto&... f) { (deepCopyField((*into).*f.member, from.*f.member), ...); },
                   M::fields());
        return into;
    }
    template <class M> static PVDictionaryRef dictionary(const M& m) {
        PVMutableDictionaryRef d = PVMutableDictionary::create();
        std::apply([&](const auto&... f) { (dictionaryField(*d, f.name, m.*f.member), ...); }, M::fields());
        return d;
    }
    template <class M> static void merge(M& into, const M& from) {
        std::apply([&](const auto&... f) { (mergeField(into.*f.member, from.*f.member), ...); }, M::fields());
    }
};

// Defines the methods that TRANSIT_PB_METHODS declares, each a plain forward to Codec. The two
// lists must match in name and signature.
#define TRANSIT_PB_DEFINE(Message)                                                                           \
    bool Message::readFrom(PB::Reader& reader) {                                                             \
        return TRANSITPb::Codec::read(*this, reader);                                                        \
    }                                                                                                        \
    void Message::writeTo(PB::Writer& writer) const {                                                        \
        TRANSITPb::Codec::write(*this, writer);                                                              \
    }                                                                                                        \
    void Message::formatText(PB::TextFormatter& formatter, const char* name) const {                         \
        TRANSITPb::Codec::format(*this, formatter, name);                                                    \
    }                                                                                                        \
    bool Message::isEqual(const Message& other) const {                                                      \
        return TRANSITPb::Codec::equal(*this, other);                                                        \
    }                                                                                                        \
    uint32_t Message::hash() const {                                                                         \
        return TRANSITPb::Codec::hash(*this);                                                                \
    }                                                                                                        \
    void Message::copyTo(Message& other) const {                                                             \
        TRANSITPb::Codec::copy(*this, other);                                                                \
    }                                                                                                        \
    std::shared_ptr<Message> Message::copyWithZone() const {                                                 \
        return TRANSITPb::Codec::deepCopy(*this);                                                            \
    }                                                                                                        \
    PVDictionaryRef Message::dictionaryRepresentation() const {                                              \
        return TRANSITPb::Codec::dictionary(*this);                                                          \
    }                                                                                                        \
    void Message::mergeFrom(const Message& other) {                                                          \
        TRANSITPb::Codec::merge(*this, other);                                                               \
    }

// A new message class needs a line here besides its fields() table, or its methods stay undefined
// at link time. The order of the lines is free, since the header already declares every class.
TRANSIT_PB_DEFINE(TRANSITPbRegionPreloadTile)
TRANSIT_PB_DEFINE(TRANSITPbRegionPreloadMarket)
TRANSIT_PB_DEFINE(TRANSITPbRegionPreloadManifest)
TRANSIT_PB_DEFINE(TRANSITPbMacModePair)
TRANSIT_PB_DEFINE(TRANSITPbLocationFingerprintV1)
TRANSIT_PB_DEFINE(TRANSITPbLocationFingerprintsV1)
TRANSIT_PB_DEFINE(TRANSITPbLocationFingerprint)
TRANSIT_PB_DEFINE(TRANSITPbLocationFingerprints)
TRANSIT_PB_DEFINE(TRANSITPbTransitTile)
