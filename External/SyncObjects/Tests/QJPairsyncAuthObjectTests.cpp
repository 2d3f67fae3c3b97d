/*
 * Checks the record's writer and reader against each other, against protoc's raw decoding and
 * against hand-made bytes. Most tests build an object, write it and bring it back through read(),
 * so a change to the wire format shows up as a byte difference or as an unequal object. Malformed
 * and random input then covers how the reader fails and what it keeps. The last tests cover
 * merging, copying, the change interface and the text forms, and confirm that writing without a
 * client key ends the process.
 */
#include "External/SyncObjects/QJPairsyncAuthObject.h"

#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVRunProgram.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace {

// protoc --decode_raw of bytes: protoc's own reading of what we wrote.
std::string decodeRaw(const std::string& bytes) {
    std::string text;
    // A failed protoc run is recorded but does not stop the test; the captured text goes into the
    // failure message and is still returned to the caller's comparison.
    EXPECT_TRUE(pvtest::runProgram({QJ_PROTOC, "--decode_raw"}, text, bytes)) << text;
    return text;
}

// The object comes back even when the read fails, so tests can look at the fields kept before the
// error. A caller that leaves out ok gets no sign of a failure.
QJPairsyncAuthObject read(const std::string& bytes, bool* ok = nullptr) {
    QJPairsyncAuthObject object;
    const bool result = object.readFrom(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (ok)
        *ok = result;
    return object;
}

QJAuthSyncVectorClock clock(const char* key, uint32_t value) {
    QJAuthSyncVectorClock c;
    c.setKey(key);
    c.setValue(value);
    return c;
}

} // namespace

TEST(QJPairsyncAuthObjectTest, FieldsAreWrittenInNumberOrderAsProtocReadsThem) {
    QJPairsyncAuthObject toggle;
    toggle.setClientKey("TOGGLE");
    toggle.setAuthMask(1);
    // Set to false rather than left out: a present false must still be written, which is the "3:
    // 0" in the expected text.
    toggle.setClearClient(false);
    toggle.setNotification(QJPairsyncAuthObject::kNotificationToggle);
    toggle.setOperationType(QJPairsyncAuthObject::kOperationTypeAdd);
    toggle.addVectorClocks(clock("kQJToggleNotificationOnCompanion", 7));
    toggle.addVectorClocks(clock("kQJToggleNotificationOnWristara", 300));
    EXPECT_EQ(decodeRaw(toggle.writeTo()), "1: \"TOGGLE\"\n2: 1\n3: 0\n4: 1\n5: 1\n"
                                           "6 {\n  1: \"kQJToggleNotificationOnCompanion\"\n  2: 7\n}\n"
                                           "6 {\n  1: \"kQJToggleNotificationOnWristara\"\n  2: 300\n}\n");
    bool ok = false;
    EXPECT_TRUE(read(toggle.writeTo(), &ok).isEqual(toggle));
    EXPECT_TRUE(ok);

    // An operation type that was never set is still written, as 0, while the unset optional fields
    // leave no trace.
    QJPairsyncAuthObject keyOnly;
    keyOnly.setClientKey("com.example.app");
    EXPECT_EQ(decodeRaw(keyOnly.writeTo()), "1: \"com.example.app\"\n5: 0\n");
    // 0x0a is field 1 with wire type 2 (1 * 8 + 2), 0x0f the key's 15 bytes, and 0x28 field 5 as a
    // varint (5 * 8 + 0). The length 19 = 2 + 15 + 2 must be given, or the string would end before
    // the closing zero byte. The literal is split because the "c" after \x0f would otherwise be
    // read as another hex digit.
    EXPECT_EQ(keyOnly.writeTo(), std::string("\x0a\x0f"
                                             "com.example.app"
                                             "\x28\x00",
                                             19));
    EXPECT_TRUE(read(keyOnly.writeTo()).isEqual(keyOnly));
}

TEST(QJPairsyncAuthObjectTest, AbsentAndZeroOptionalFieldsDiffer) {
    QJPairsyncAuthObject absent;
    absent.setClientKey("k");
    QJPairsyncAuthObject zero = absent;
    zero.setAuthMask(0);
    // Presence alone makes the difference: the zero mask adds its tag and a zero byte, although
    // authMask() reads 0 on both objects.
    EXPECT_NE(absent.writeTo(), zero.writeTo());
    EXPECT_FALSE(absent.isEqual(zero));
    EXPECT_TRUE(read(zero.writeTo()).hasAuthMask());
    EXPECT_FALSE(read(absent.writeTo()).hasAuthMask());
    zero.setHasAuthMask(false);
    EXPECT_TRUE(absent.isEqual(zero));
}

// Each presence setter sets or clears only the presence: a value set stays, a field made present reads
// zero, and a field made absent is not written.
TEST(QJPairsyncAuthObjectTest, ThePresenceSettersTouchOnlyThePresence) {
    // Member pointers and small functions let one loop run the same steps on the three fields;
    // value widens bool and int32_t to uint32_t so that they compare alike.
    struct Field {
        const char* name;
        void (QJPairsyncAuthObject::*setHas)(bool);
        bool (QJPairsyncAuthObject::*has)() const;
        std::function<void(QJPairsyncAuthObject&)> setValue;
        std::function<uint32_t(const QJPairsyncAuthObject&)> value;
    };
    // The values set here are nonzero, so a presence setter that wrongly cleared a value would be
    // noticed against the default 0.
    const Field fields[] = {
        {"authMask", &QJPairsyncAuthObject::setHasAuthMask, &QJPairsyncAuthObject::hasAuthMask,
         [](QJPairsyncAuthObject& o) { o.setAuthMask(6); },
         [](const QJPairsyncAuthObject& o) { return o.authMask(); }},
        {"clearClient", &QJPairsyncAuthObject::setHasClearClient, &QJPairsyncAuthObject::hasClearClient,
         [](QJPairsyncAuthObject& o) { o.setClearClient(true); },
         [](const QJPairsyncAuthObject& o) { return uint32_t(o.clearClient()); }},
        {"notification", &QJPairsyncAuthObject::setHasNotification, &QJPairsyncAuthObject::hasNotification,
         [](QJPairsyncAuthObject& o) { o.setNotification(2); },
         [](const QJPairsyncAuthObject& o) { return uint32_t(o.notification()); }},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        QJPairsyncAuthObject absent;
        absent.setClientKey("k");
        // Copied from absent, so the two differ only by the field under test and can be compared
        // byte for byte at the end.
        QJPairsyncAuthObject object = absent;
        (object.*f.setHas)(true);
        EXPECT_TRUE((object.*f.has)());
        EXPECT_EQ(f.value(object), 0u);
        EXPECT_TRUE(read(object.writeTo()).isEqual(object));
        EXPECT_FALSE(object.isEqual(absent));
        f.setValue(object);
        // Taken before presence is set a second time: setting it on a field that already has a
        // value must not bring back 0.
        const uint32_t set = f.value(object);
        (object.*f.setHas)(true);
        EXPECT_EQ(f.value(object), set);
        (object.*f.setHas)(false);
        EXPECT_FALSE((object.*f.has)());
        EXPECT_EQ(object.writeTo(), absent.writeTo());
        EXPECT_TRUE(object.isEqual(absent));
    }
}

TEST(QJPairsyncAuthObjectTest, TheReaderSkipsUnknownFieldsAndStopsAtAnEndGroup) {
    struct Case {
        std::string bytes;
        bool ok;
        std::string key;
        uint32_t mask;
    };
    // A tag byte is field * 8 + wire type: 0x3c is field 7 with end-group type 4, and 0x15 is
    // field 2 marked fixed32, whose next byte is nevertheless read as a varint. In the 32-bit case
    // the varint is 1 + (0x10 << 28) = 2^32 + 1, which leaves 1. Lengths are explicit so that
    // embedded zero bytes survive.
    const std::vector<Case> cases = {
        // field 7 as varint, fixed64, bytes and fixed32 before the mask
        {std::string("\x0a\x01k\x38\x05\x39", 6) + std::string(8, '\0') + "\x3a\x02xy\x3d" +
             std::string(4, '\0') + "\x10\x09",
         true, "k", 9},
        // an end-group tag ends the read; what follows is not read
        {std::string("\x0a\x01k\x3c\x10\x09", 6), true, "k", 0},
        // a known field with another wire type is read as its type says
        {std::string("\x0a\x01k\x15\x03", 5), true, "k", 3},
        // only the low 32 bits of a varint count
        {std::string("\x10\x81\x80\x80\x80\x10", 6), true, "", 1},
        // a truncated length fails, keeping what came before
        {std::string("\x10\x02\x0a\x05k", 5), false, "", 2},
        // an eleven-byte varint fails
        {std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12), false, "", 0},
        // wire type 7 is no wire type
        {std::string("\x3f", 1), false, "", 0},
        // a broken vector clock fails the whole read
        {std::string("\x0a\x01k\x32\x02\x0a\x05", 7), false, "k", 0},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected result, so the check fails if read() does not
        // store one.
        bool ok = !c.ok;
        QJPairsyncAuthObject object = read(c.bytes, &ok);
        EXPECT_EQ(ok, c.ok) << testing::PrintToString(c.bytes);
        EXPECT_EQ(object.clientKey(), c.key) << testing::PrintToString(c.bytes);
        EXPECT_EQ(object.authMask(), c.mask) << testing::PrintToString(c.bytes);
    }
}

// A record is made only from bytes that read whole; readFrom keeps the fields before an error, but no
// record is made of them.
TEST(QJPairsyncAuthObjectTest, OnlyBytesThatReadWholeMakeARecord) {
    QJPairsyncAuthObject sound;
    sound.setClientKey("k");
    sound.setAuthMask(4);
    sound.setClearClient(false);
    sound.setOperationType(QJPairsyncAuthObject::kOperationTypeAdd);
    // The bytes end with 0x28 0x01, the operation type, because no vector clocks are set. Dropping
    // the last byte in the cases below therefore leaves a tag without its value; adding a clock
    // here would make that case cut something else.
    const std::string bytes = sound.writeTo();
    struct Case {
        std::string bytes;
        bool made;
    };
    const std::vector<Case> cases = {
        {bytes, true},
        {"", true},                                 // nothing to read: an empty record
        {bytes.substr(0, bytes.size() - 1), false}, // the operation type's value cut off
        {std::string("\x0a\x01k\x10", 4), false},   // the mask's value cut off
        {std::string("\x0a\x05k", 3), false},       // the key's length beyond the end
        {std::string("\x0a\x01k\x3f", 4), false},   // no such wire type
    };
    for (const Case& c : cases) {
        auto object = QJPairsyncAuthObject::initWithData(PVData::create(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(object != nullptr, c.made) << testing::PrintToString(c.bytes);
        // Empty input makes a record too, but one without the fields of sound, so only the
        // nonempty case that succeeds is compared.
        if (object && !c.bytes.empty()) {
            EXPECT_TRUE(object->isEqual(sound));
        }
    }
}

TEST(QJPairsyncAuthObjectTest, RandomInputNeverBreaksTheReader) {
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 random(15);
    for (int i = 0; i < 20000; ++i) {
        std::string bytes(random() % 64, '\0');
        // About a quarter of the bytes are forced to 0x0a, 0x12 or 0x1a, the length-delimited tags
        // of fields 1 to 3. Purely random bytes would seldom get past the first tag or produce a
        // client key.
        for (char& b : bytes)
            b = char(random() % 4 == 0 ? 0x0a + (random() % 3) * 8 : random());
        QJPairsyncAuthObject object;
        // The key must be checked before writeTo(), which ends the process without one. Objects
        // from failed reads skip the round trip but still go through the dictionary and
        // description calls below.
        if (object.readFrom(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) &&
            object.hasClientKey()) {
            QJPairsyncAuthObject again = read(object.writeTo());
            EXPECT_TRUE(again.isEqual(object));
        }
        (void)object.dictionaryRepresentation();
        (void)object.description();
    }
}

TEST(QJPairsyncAuthObjectTest, MergeCopyAndTheChangeFace) {
    QJPairsyncAuthObject a;
    a.setClientKey("a");
    a.setAuthMask(3);
    a.addVectorClocks(clock("x", 1));
    QJPairsyncAuthObject b;
    b.setClearClient(true);
    b.setOperationType(QJPairsyncAuthObject::kOperationTypeDelete);
    b.addVectorClocks(clock("y", 2));
    // Fields absent from b leave those of a alone, so key and mask stay. The present flag and the
    // operation type are taken over, and b's clock is appended to a's instead of replacing it.
    a.mergeFrom(b);
    EXPECT_EQ(a.clientKey(), "a");
    EXPECT_EQ(a.authMask(), 3u);
    EXPECT_TRUE(a.clearClient());
    EXPECT_EQ(a.operationType(), 3);
    EXPECT_EQ(a.vectorClocksCount(), 2u);
    auto copy = a.copy();
    EXPECT_TRUE(copy->isEqual(a));
    EXPECT_EQ(copy->hash(), a.hash());
    EXPECT_EQ(a.changeType(), 3);
    // 4 lies outside the accepted 1 to 3, so the call changes nothing and the type stays 3.
    a.setChangeType(4);
    EXPECT_EQ(a.operationType(), 3);
    QJPairsyncAuthObject fresh;
    // The stored operation type is still 0 here; changeType() reports anything other than 2 or 3
    // as 1.
    EXPECT_EQ(fresh.changeType(), 1);
    fresh.setSyncId("key");
    EXPECT_EQ(fresh.objectIdentifier(), "key");
    EXPECT_EQ(fresh.sequencer(), nullptr);
}

TEST(QJPairsyncAuthObjectTest, TextsAndDictionary) {
    EXPECT_EQ(QJPairsyncAuthObject::notificationAsString(5), "(unknown: 5)");
    EXPECT_EQ(QJPairsyncAuthObject::notificationAsString(2), "MIGRATION_SYNC_RESET_VERSION_NUMBERS");
    // Unknown text falls back to 0 for a notification and 1 for an operation type, so the result
    // cannot tell unknown text from RESET or the add type.
    EXPECT_EQ(QJPairsyncAuthObject::StringAsNotification("nothing"), 0);
    EXPECT_EQ(QJPairsyncAuthObject::StringAsOperationType("nothing"), 1);
    QJPairsyncAuthObject reset;
    reset.setClientKey("RESET");
    reset.setAuthMask(1);
    // Notification 0 is a real value. Its presence, not its number, selects the global form of the
    // description, which leaves out the client key.
    reset.setNotification(0);
    EXPECT_EQ(reset.description(), "[notification: 0, globalAuth: 1]");
    QJPairsyncAuthObject client;
    client.setClientKey("com.example.app");
    client.setAuthMask(2);
    EXPECT_EQ(client.description(), "[clientKey: com.example.app, auth: 2, clear: 0]");
    PVDictionaryRef d = reset.dictionaryRepresentation();
    EXPECT_EQ(d->valueForKeyAs<PVString>("notification")->str(), "RESET");
    // The operation type appears even when unset, as the text for an unknown 0, whereas absent
    // vector clocks give no entry.
    EXPECT_EQ(d->valueForKeyAs<PVString>("operationType")->str(), "(unknown: 0)");
    EXPECT_EQ(d->valueForKey("vectorClocks"), nullptr);
}

TEST(QJPairsyncAuthObjectDeathTest, WritingWithoutAClientKeyEndsTheProcess) {
    QJPairsyncAuthObject object;
    // The statement runs in a child process, so the expected abort does not take the other tests
    // down.
    EXPECT_DEATH(object.writeTo(), "assertion failure");
}
