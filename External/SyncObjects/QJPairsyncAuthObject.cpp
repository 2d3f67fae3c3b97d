/*
 * Turns an authorization-change record between protobuf bytes, an in-memory object and a
 * dictionary. Reading uses a hand-written cursor with a sticky error: initWithData calls readFrom,
 * which walks the tags through readFields, stores the known fields and hands nested clocks to
 * their own class. Writing goes through the generated qjsync message instead. Fields other than
 * the operation type can be unset, and the writer, mergeFrom, isEqual and the dictionary tell an
 * unset scalar from one set to zero. The operation type has no unset state, so it is written,
 * merged and compared every time.
 */
#include "External/SyncObjects/QJPairsyncAuthObject.h"

#include "External/SyncObjects/QJPairsyncAuthObject.pb.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/PB/PBReader.h"

#include <functional>

namespace {

constexpr uint32_t kHashMultiplier = 2654435761u;
// Bounds the recursion of skipField, so that nested start-group tags in the input cannot exhaust
// the stack: 64 nested groups are skipped, a 65th is an error.
constexpr int kMaxGroupDepth = 64;

// Good only within one run of the process: std::hash promises no stable values across runs or
// libraries, so the result must not be stored or sent.
uint32_t stringHash(const std::string& text) {
    return uint32_t(std::hash<std::string>{}(text));
}

// The lenient reader both sides of the sync use: a cursor over the bytes that records its first error.
class Reader {
public:
    // The bytes are borrowed, not copied, and must outlive the reader and the pointers that
    // readBytes hands out.
    Reader(const uint8_t* bytes, size_t length) : fPos(bytes), fEnd(bytes + length) {}

    bool atEnd() const { return fPos >= fEnd; }
    bool hasError() const { return fError; }

    // At most 10 bytes; a longer or truncated varint is an error.
    uint64_t readVarint() {
        uint64_t value = 0;
        for (int i = 0; i < 10; ++i) {
            if (fPos >= fEnd)
                return fail();
            const uint8_t byte = *fPos++;
            // Seven bits a byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300. The widening
            // to 64 bits comes before the shift, which reaches 63 on the tenth byte.
            value |= uint64_t(byte & 0x7F) << (7 * i);
            if (!(byte & 0x80))
                return value;
        }
        return fail();
    }
    // A length-delimited field's bytes.
    bool readBytes(const uint8_t*& start, size_t& length) {
        const uint64_t n = readVarint();
        // The error test is needed because a failed varint returns 0, which would pass for an
        // empty field. The length is compared with the bytes left while still 64 bits wide, before
        // it is narrowed or added to the pointer: a length of 5 with 3 bytes left fails here.
        if (fError || n > uint64_t(fEnd - fPos)) {
            fail();
            return false;
        }
        start = fPos;
        length = size_t(n);
        fPos += n;
        return true;
    }
    // Gives an empty string on error as well as for an empty field; hasError tells them apart.
    std::string readString() {
        const uint8_t* start = nullptr;
        size_t length = 0;
        return readBytes(start, length) ? std::string(reinterpret_cast<const char*>(start), length)
                                        : std::string();
    }
    void skip(size_t n) {
        if (n > size_t(fEnd - fPos))
            fail();
        else
            fPos += n;
    }
    // Skips one field of the wire type (a group up to its matching end).
    void skipField(uint32_t wireType, int depth = 0) {
        switch (wireType) {
        case 0:
            readVarint();
            break;
        case 1:
            skip(8);
            break;
        case 2: {
            const uint8_t* start = nullptr;
            size_t length = 0;
            readBytes(start, length);
            break;
        }
        case 3:
            if (depth >= kMaxGroupDepth) {
                fail();
                break;
            }
            // Each pass skips one member of the group. A nested group consumes its own end tag in
            // the recursive call, so the end tag seen here closes this level. Its field number is
            // not compared with the start tag's.
            while (!fError) {
                // Input that ends before the end-group tag is an error, unlike the end of input
                // between top-level fields.
                if (atEnd()) {
                    fail();
                    break;
                }
                const uint64_t tag = readVarint();
                if (fError)
                    break;
                if ((tag & 7) == 4)
                    break;
                skipField(uint32_t(tag & 7), depth + 1);
            }
            break;
        case 5:
            skip(4);
            break;
        default:
            fail();
            break;
        }
    }
    // Moving to the end makes atEnd true, so loops over the reader stop and later reads fail too.
    // The 0 lets readVarint return the call directly.
    uint64_t fail() {
        fError = true;
        fPos = fEnd;
        return 0;
    }

private:
    const uint8_t* fPos;
    const uint8_t* fEnd;
    bool fError = false;
};

// Reads tags until the end of the input, an error or an end-group tag, handing each field number and
// wire type to field (false from it fails the read); whether the read met no error.
template <class Field> bool readFields(Reader& reader, Field&& field) {
    while (!reader.atEnd() && !reader.hasError()) {
        const uint64_t tag = reader.readVarint();
        if (reader.hasError())
            break;
        const uint32_t wireType = uint32_t(tag & 7);
        // An end-group tag at the top level ends the read successfully, and the bytes after it are
        // ignored.
        if (wireType == 4)
            break;
        // The low three bits are the wire type and the rest the field number: tag 0x32 is field 6,
        // length-delimited.
        if (!field(tag >> 3, wireType))
            return false;
    }
    return !reader.hasError();
}

// An entry of vectorClocks decodes by its own class's rules (Platform/PB's reader).
bool readVectorClock(const uint8_t* bytes, size_t length, QJAuthSyncVectorClock& clock) {
    // This is Platform/PB's reader, not the local class above; it sees just the entry's own bytes,
    // so a clock cannot read into the fields that follow it.
    PB::Reader reader(bytes, length);
    return clock.readFrom(reader);
}

// A presence bit set or cleared alone: a field made present keeps its value, or reads as zero.
template <class T> void setPresence(std::optional<T>& field, bool has) {
    if (!has)
        field.reset();
    else if (!field)
        field = T{};
}

// Validity is checked before the name is looked up, so a number outside the enumeration still
// shows in the text, as in "(unknown: 99)".
template <class Name> std::string enumText(int32_t value, bool (*isValid)(int), Name name) {
    return isValid(value) ? std::string(name(value)) : "(unknown: " + std::to_string(value) + ")";
}

} // namespace

std::shared_ptr<QJPairsyncAuthObject> QJPairsyncAuthObject::initWithData(const PVDataRef& data) {
    // Bytes that do not read are no record: the fields read before the error would otherwise be taken
    // for a whole change (a truncated record applying its client's mask as read so far).
    auto object = std::make_shared<QJPairsyncAuthObject>();
    // Null or zero-length data gives an empty object, not null; null is returned just for bytes
    // that fail to read.
    if (data && !object->readFrom(data->bytes(), data->length()))
        return nullptr;
    return object;
}

// Returns a reference, so an unset key needs a string that outlives the call. Callers cannot tell
// unset from empty here.
const std::string& QJPairsyncAuthObject::clientKey() const {
    static const std::string empty;
    return fClientKey ? *fClientKey : empty;
}

// Setting presence on an unset mask creates an explicit 0, which writeTo sends and isEqual tells
// apart from an unset mask.
void QJPairsyncAuthObject::setHasAuthMask(bool has) {
    setPresence(fAuthMask, has);
}

void QJPairsyncAuthObject::setHasClearClient(bool has) {
    setPresence(fClearClient, has);
}

void QJPairsyncAuthObject::setHasNotification(bool has) {
    setPresence(fNotification, has);
}

// The list comes into being with its first entry, so a record read without clocks keeps it unset.
void QJPairsyncAuthObject::addVectorClocks(QJAuthSyncVectorClock clock) {
    if (!fVectorClocks)
        fVectorClocks.emplace();
    fVectorClocks->push_back(std::move(clock));
}

const QJAuthSyncVectorClock& QJPairsyncAuthObject::vectorClocksAtIndex(size_t index) const {
    PV_ASSERT_MSG(fVectorClocks && index < fVectorClocks->size(), "vector clock index out of range");
    return (*fVectorClocks)[index];
}

// The texts of both enumerations are the .proto's value names.
std::string QJPairsyncAuthObject::notificationAsString(int32_t notification) {
    return enumText(notification, qjsync::QJPairsyncAuthObject_Notification_IsValid,
                    [](int32_t v) { return qjsync::QJPairsyncAuthObject_Notification_Name(v); });
}

// Unknown text falls back to kNotificationReset with no sign of failure. The "(unknown: N)" form
// from notificationAsString is such text, so it does not convert back to N.
int32_t QJPairsyncAuthObject::StringAsNotification(const std::string& text) {
    qjsync::QJPairsyncAuthObject_Notification value;
    return qjsync::QJPairsyncAuthObject_Notification_Parse(text, &value) ? int32_t(value)
                                                                         : int32_t(kNotificationReset);
}

std::string QJPairsyncAuthObject::operationTypeAsString(int32_t type) {
    return enumText(type, qjsync::QJPairsyncAuthObject_OperationType_IsValid,
                    [](int32_t v) { return qjsync::QJPairsyncAuthObject_OperationType_Name(v); });
}

int32_t QJPairsyncAuthObject::StringAsOperationType(const std::string& text) {
    qjsync::QJPairsyncAuthObject_OperationType value;
    return qjsync::QJPairsyncAuthObject_OperationType_Parse(text, &value) ? int32_t(value)
                                                                          : int32_t(kOperationTypeAdd);
}

std::string QJPairsyncAuthObject::writeTo() const {
    // Reading does not require a client key, so an object that initWithData accepted may still be
    // unfit for writing.
    PV_ASSERT_MSG(fClientKey.has_value(), "nil != self->_clientKey");
    qjsync::QJPairsyncAuthObject message;
    message.set_clientkey(*fClientKey);
    if (fAuthMask)
        message.set_authmask(*fAuthMask);
    if (fClearClient)
        message.set_clearclient(*fClearClient);
    if (fNotification)
        message.set_notification(*fNotification);
    message.set_operationtype(fOperationType);
    if (fVectorClocks) {
        for (const QJAuthSyncVectorClock& clock : *fVectorClocks) {
            qjsync::QJAuthSyncVectorClock* out = message.add_vectorclocks();
            if (clock.hasKey())
                out->set_key(clock.key());
            if (clock.hasValue())
                out->set_value(clock.value());
        }
    }
    std::string bytes;
    message.SerializeToString(&bytes);
    return bytes;
}

PVDataRef QJPairsyncAuthObject::data() const {
    const std::string bytes = writeTo();
    return PVData::create(bytes.data(), bytes.size());
}

// Fields are stored as they are met, so after a false return the object holds what was read before
// the error. A repeated scalar or key keeps its last value, while repeated clocks add up.
bool QJPairsyncAuthObject::readFrom(const uint8_t* bytes, size_t length) {
    Reader reader(bytes, length);
    // Known field numbers are read as their type says, whatever wire type the tag carries.
    return readFields(reader, [&](uint64_t number, uint32_t wireType) {
        switch (number) {
        case 1:
            fClientKey = reader.readString();
            return true;
        case 2:
            fAuthMask = uint32_t(reader.readVarint());
            return true;
        case 3:
            fClearClient = uint32_t(reader.readVarint()) != 0;
            return true;
        case 4:
            // Keeping the low 32 bits restores negative numbers: -1 travels as a ten-byte varint
            // of 64 one bits and comes back as -1.
            fNotification = int32_t(uint32_t(reader.readVarint()));
            return true;
        case 5:
            fOperationType = int32_t(uint32_t(reader.readVarint()));
            return true;
        case 6: {
            const uint8_t* start = nullptr;
            size_t size = 0;
            if (!reader.readBytes(start, size))
                return true; // the reader holds the error
            QJAuthSyncVectorClock clock;
            const bool ok = readVectorClock(start, size, clock);
            // The clock is added even when its own read failed; the false returned next then fails
            // the whole read.
            addVectorClocks(std::move(clock));
            return ok;
        }
        default:
            reader.skipField(wireType);
            return true;
        }
    });
}

void QJPairsyncAuthObject::mergeFrom(const QJPairsyncAuthObject& other) {
    if (other.fClientKey)
        fClientKey = other.fClientKey;
    if (other.fAuthMask)
        fAuthMask = other.fAuthMask;
    if (other.fClearClient)
        fClearClient = other.fClearClient;
    if (other.fNotification)
        fNotification = other.fNotification;
    // Overwritten unconditionally, so merging a record whose type was never set still replaces
    // this one's type with that record's default.
    fOperationType = other.fOperationType;
    if (other.fVectorClocks) {
        for (const QJAuthSyncVectorClock& clock : *other.fVectorClocks)
            addVectorClocks(clock);
    }
}

bool QJPairsyncAuthObject::isEqual(const QJPairsyncAuthObject& other) const {
    return fClientKey == other.fClientKey && fAuthMask == other.fAuthMask &&
           fClearClient == other.fClearClient && fNotification == other.fNotification &&
           fOperationType == other.fOperationType && fVectorClocks == other.fVectorClocks;
}

// Equal objects hash equally, but the reverse does not hold: an unset mask and a mask of 0 both
// contribute nothing, and equal mask and notification numbers cancel out in the XOR. isEqual
// decides.
uint32_t QJPairsyncAuthObject::hash() const {
    uint32_t h = stringHash(clientKey());
    if (fAuthMask)
        h ^= *fAuthMask * kHashMultiplier;
    if (fClearClient)
        h ^= uint32_t(*fClearClient) * kHashMultiplier;
    if (fNotification)
        h ^= uint32_t(*fNotification) * kHashMultiplier;
    h ^= uint32_t(fOperationType) * kHashMultiplier;
    // The list's hash is its count, as the platform's arrays hash.
    h ^= uint32_t(vectorClocksCount());
    return h;
}

PVDictionaryRef QJPairsyncAuthObject::dictionaryRepresentation() const {
    PVDictionary::Map entries;
    if (fClientKey) {
        // A key for which PVString::create gives null is left out of the dictionary.
        if (auto key = PVString::create(*fClientKey))
            entries.emplace("clientKey", key);
    }
    if (fAuthMask)
        entries.emplace("authMask", PVNumber::createUInt64(*fAuthMask));
    if (fClearClient)
        entries.emplace("clearClient", PVBoolean::create(*fClearClient));
    if (fNotification)
        entries.emplace("notification", PVString::create(notificationAsString(*fNotification)));
    entries.emplace("operationType", PVString::create(operationTypeAsString(fOperationType)));
    // An empty list is left out just like an unset one.
    if (vectorClocksCount() > 0) {
        std::vector<PVTypeRef> clocks;
        for (const QJAuthSyncVectorClock& clock : *fVectorClocks)
            clocks.push_back(clock.dictionaryRepresentation());
        entries.emplace("vectorClocks", PVArray::create(std::move(clocks)));
    }
    return PVDictionary::create(std::move(entries));
}

std::string QJPairsyncAuthObject::description() const {
    // Large enough for the fixed text with two full-width ints, at most 52 characters in the
    // notification form. The client key has no length limit and is therefore joined as a string
    // outside the buffer.
    char text[64];
    if (fNotification) {
        // The mask is printed as a signed int, so 4294967295 shows as -1.
        snprintf(text, sizeof text, "[notification: %d, globalAuth: %d]", notification(), int(authMask()));
        return text;
    }
    snprintf(text, sizeof text, ", auth: %d, clear: %d]", int(authMask()), int(clearClient()));
    return "[clientKey: " + (fClientKey ? *fClientKey : std::string("(null)")) + text;
}

// Reports an unrecognized stored type as an add, while writeTo, isEqual and hash keep using the
// raw number.
int32_t QJPairsyncAuthObject::changeType() const {
    return fOperationType == kOperationTypeUpdate || fOperationType == kOperationTypeDelete
               ? fOperationType
               : kOperationTypeAdd;
}

void QJPairsyncAuthObject::setChangeType(int32_t type) {
    // A type outside the range is ignored and the earlier one stays. The test relies on
    // kOperationTypeAdd being the lowest constant and kOperationTypeDelete the highest.
    if (type >= kOperationTypeAdd && type <= kOperationTypeDelete)
        fOperationType = type;
}
