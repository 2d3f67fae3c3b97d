/*
 * Checks the packet codec, the keyed archive and the peer identity helpers by building bytes from
 * known values, changing them and comparing what the decoder returns or which error code it sets.
 * Packets come from validPacket, or from packet with a header the test fills itself. Archives come
 * either from the encoder, or from archiveOf and dictionaryNode, which write the stored layout by
 * hand so that a test can hold what the encoder refuses. The tests share these builders but no
 * state, so they can run in any order.
 */
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVIPCPeer.h"
#include "Platform/IPC/PVIPCWire.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/IPC/Tests/PVIPCDamage.h"
#include "Platform/Testing/PVTestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

PVDictionaryRef sampleBody() {
    return PVDictionary::create(
        {{"kQJConnectionMessageNameKey", PVString::create("kQJConnectionMessageLocation")},
         {"n", PVNumber::createSInt32(7)}});
}

// Puts the header into exactly kPVIPCHeaderSize bytes and appends the body. bodyLength is not
// derived here: the caller sets it, so a header that disagrees with its body is written as it
// stands.
std::vector<uint8_t> packet(const PVIPCHeader& header, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> bytes(kPVIPCHeaderSize);
    PVIPCWriteHeader(header, bytes.data());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Builds a packet that the decoder accepts when its flags allow a body and it is told the same
// descriptor count. The descriptors are just a number in the header; nothing is attached.
std::vector<uint8_t> validPacket(uint32_t flags = 0, uint32_t descriptors = 0) {
    std::vector<uint8_t> body;
    EXPECT_TRUE(PVIPCEncodeBody(sampleBody(), body));
    PVIPCHeader h;
    h.flags = flags;
    h.messageId = 5;
    // A reply must name the message it answers, so the reply flag brings a nonzero id. Without the
    // flag the field stays 0.
    h.replyId = (flags & kPVIPCFlagIsReply) ? 3 : 0;
    h.bodyLength = uint32_t(body.size());
    h.descriptorCount = descriptors;
    return packet(h, body);
}

TEST(PVIPCWire, RoundTripKeepsHeaderAndBody) {
    auto bytes = validPacket(kPVIPCFlagWantsReply, 2);
    PVIPCDecodedPacket out;
    PVError error;
    // The third argument is the number of descriptors that came with the bytes. It has to equal
    // the header's count, here 2 and 2.
    ASSERT_TRUE(PVIPCDecodePacket(bytes.data(), bytes.size(), 2, out, &error)) << error.description;
    EXPECT_EQ(out.header.flags, kPVIPCFlagWantsReply);
    EXPECT_EQ(out.header.messageId, 5u);
    EXPECT_EQ(out.header.descriptorCount, 2u);
    EXPECT_TRUE(PVEqual(out.body, sampleBody()));
}

// Each case makes one change to a good packet and names the error code it must give, so a refusal
// for another reason shows up as a wrong code.
TEST(PVIPCWire, RefusesBrokenPackets) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        size_t descriptors;
        long code;
    };
    // The indexes are byte offsets into the header and move if its layout does. The mismatch case
    // leaves the bytes alone and claims 1 descriptor where the header says 0. The case after it
    // puts 100 in both the byte and the argument, so that it aims at the cap and not at a
    // disagreement. The oversized packet also no longer fits its bodyLength, yet must report the
    // size, so the size has to be checked before the length.
    const std::vector<Case> cases = {
        {"truncated header", [](auto& b) { b.resize(20); }, 0, kPVIPCErrorMalformed},
        {"bad magic", [](auto& b) { b[0] ^= 1; }, 0, kPVIPCErrorMalformed},
        {"bad version", [](auto& b) { b[4] = 9; }, 0, kPVIPCErrorMalformed},
        {"unknown flag", [](auto& b) { b[11] = 0x80; }, 0, kPVIPCErrorMalformed},
        {"body cut short", [](auto& b) { b.pop_back(); }, 0, kPVIPCErrorMalformed},
        {"body longer than said", [](auto& b) { b.push_back(0); }, 0, kPVIPCErrorMalformed},
        {"descriptor count mismatch", [](auto&) {}, 1, kPVIPCErrorDescriptorMismatch},
        {"too many descriptors", [](auto& b) { b[32] = 100; }, 100, kPVIPCErrorDescriptorMismatch},
        {"body not a plist", [](auto& b) { b[kPVIPCHeaderSize] = 'x'; }, 0, kPVIPCErrorMalformed},
        {"oversized", [](auto& b) { b.resize(kPVIPCMaxPacketBytes + 1); }, 0, kPVIPCErrorTooLarge},
    };
    for (const Case& c : cases) {
        // A new packet for each case keeps the damage of one from reaching the next.
        auto bytes = validPacket();
        c.damage(bytes);
        PVIPCDecodedPacket out;
        PVError error;
        EXPECT_FALSE(PVIPCDecodePacket(bytes.data(), bytes.size(), c.descriptors, out, &error)) << c.name;
        EXPECT_EQ(error.code, c.code) << c.name << ": " << error.description;
    }
}

// Both bodies are well-formed property lists with a correct length, so what gets them refused is
// the array at the root or the nesting.
TEST(PVIPCWire, RefusesBodiesThatAreNotDictionariesOrTooDeep) {
    PVTypeRef deep = PVString::create("x");
    // Wraps the string in kPVIPCMaxDepth + 2 arrays, and the dictionary below adds one more level.
    // With a limit of 10 that would be 13 containers, clearly past it however the leaf is counted.
    for (unsigned i = 0; i < kPVIPCMaxDepth + 2; ++i)
        deep = PVArray::create({deep});
    for (const PVTypeRef& value :
         {PVTypeRef(PVArray::create({})), PVTypeRef(PVDictionary::create({{"d", deep}}))}) {
        // Written with the property list writer and not PVIPCEncodeBody, so that the body reaches
        // the decoder without passing the encoder's own checks.
        PVDataRef data = PVPropertyListCreateData(value, kPVPropertyListBinaryFormat_v1_0);
        ASSERT_TRUE(data);
        PVIPCHeader h;
        h.bodyLength = uint32_t(data->length());
        auto bytes = packet(h, data->vector());
        PVIPCDecodedPacket out;
        EXPECT_FALSE(PVIPCDecodePacket(bytes.data(), bytes.size(), 0, out));
    }
}

TEST(PVIPCWire, RequestsAndRepliesNeedTheirIds) {
    std::vector<uint8_t> body;
    ASSERT_TRUE(PVIPCEncodeBody(sampleBody(), body));
    // Three ways to lack an id: a request with message id 0, a reply with reply id 0, and a packet
    // that is both and has a message id but no reply id.
    for (uint32_t flags : {uint32_t(kPVIPCFlagWantsReply), uint32_t(kPVIPCFlagIsReply),
                           uint32_t(kPVIPCFlagWantsReply | kPVIPCFlagIsReply)}) {
        PVIPCHeader h;
        h.flags = flags;
        // Replies get a message id so that the missing reply id is the one thing wrong with them.
        // The length below is correct for the same reason.
        h.messageId = (flags & kPVIPCFlagIsReply) ? 1 : 0;
        h.bodyLength = uint32_t(body.size());
        auto bytes = packet(h, body);
        PVIPCDecodedPacket out;
        EXPECT_FALSE(PVIPCDecodePacket(bytes.data(), bytes.size(), 0, out)) << flags;
    }
}

TEST(PVIPCWire, ControlPacketsCarryNothing) {
    // bodyLength keeps its default, which agrees with the empty body passed to packet.
    PVIPCHeader h;
    h.flags = kPVIPCFlagGoodbye;
    auto bytes = packet(h, {});
    PVIPCDecodedPacket out;
    ASSERT_TRUE(PVIPCDecodePacket(bytes.data(), bytes.size(), 0, out));
    // Success with a null body is the normal result for a control packet, so a caller has to look
    // at the flags before it uses the body.
    EXPECT_FALSE(out.body);
    // The reverse: the length is right and the body is a good dictionary, but a hello may not
    // carry one.
    auto withBody = validPacket(kPVIPCFlagHello);
    EXPECT_FALSE(PVIPCDecodePacket(withBody.data(), withBody.size(), 0, out));
}

TEST(PVIPCWire, EncodingRefusesMessagesBeyondThePacketLimit) {
    // The data alone fills the whole packet limit, so the property list around it and the header
    // push the message over. The sender learns of it while encoding.
    std::vector<uint8_t> big(kPVIPCMaxPacketBytes, 1);
    std::vector<uint8_t> out;
    PVError error;
    EXPECT_FALSE(PVIPCEncodeBody(PVDictionary::create({{"d", PVData::create(big)}}), out, &error));
    EXPECT_EQ(error.code, kPVIPCErrorTooLarge);
}

// An object of a class is modelled as a dictionary with its class name under the class key.
// emplace does not replace an existing key, so fields must not already hold that one.
PVTypeRef customObject(const char* className, PVDictionary::Map fields) {
    fields.emplace(kPVKeyedArchiveClassKey, PVString::create(className));
    return PVDictionary::create(std::move(fields));
}

// One value of each plain kind, plus a dictionary inside an array. The default set has to admit
// them all, and 2.5 is exact in binary, so equality does not hang on rounding.
TEST(PVKeyedArchive, PlainValuesRoundTripWithTheDefaultSet) {
    PVTypeRef payload = PVDictionary::create(
        {{"s", PVString::create("text")},
         {"n", PVNumber::createDouble(2.5)},
         {"b", PVBoolean::trueValue()},
         {"d", PVData::create("ab", 2)},
         {"t", PVDate::create(700000000.0)},
         {"a", PVArray::create(
                   {PVNumber::createSInt32(1), PVDictionary::create({{"x", PVString::create("y")}})})}});
    PVDataRef archive = PVKeyedArchiveCreateData(payload);
    ASSERT_TRUE(archive);
    PVError error;
    PVTypeRef back = PVKeyedArchiveCopyRootObject(archive, PVKeyedArchiveDefaultClasses(), &error);
    ASSERT_TRUE(back) << error.description;
    EXPECT_TRUE(PVEqual(back, payload));
}

TEST(PVKeyedArchive, ClassesOutsideTheAllowedSetRejectTheWholeArchive) {
    PVTypeRef peer = customObject("_QJRangingPeer", {{"address", PVString::create("aa:bb")}});
    PVTypeRef payload = PVDictionary::create({{"peers", PVArray::create({peer})}});
    // The encoder takes no set of allowed classes, so this succeeds. The set is applied when
    // decoding.
    PVDataRef archive = PVKeyedArchiveCreateData(payload);
    ASSERT_TRUE(archive);

    PVError error;
    // The object sits two containers down, yet the result is null and not a dictionary with a gap:
    // one class outside the set fails the whole decode.
    EXPECT_FALSE(PVKeyedArchiveCopyRootObject(archive, PVKeyedArchiveDefaultClasses(), &error));
    EXPECT_EQ(error.code, kPVKeyedArchiveClassNotAllowedError);
    // The message must name the class, so that whoever reads it knows which entry the set lacks.
    EXPECT_NE(error.description.find("_QJRangingPeer"), std::string::npos);

    // The same bytes decode once the name is added, which shows that the set was the sole reason
    // for the refusal.
    PVKeyedArchiveClassSet extended = PVKeyedArchiveDefaultClasses();
    extended.insert("_QJRangingPeer");
    PVTypeRef back = PVKeyedArchiveCopyRootObject(archive, extended, &error);
    ASSERT_TRUE(back) << error.description;
    EXPECT_TRUE(PVEqual(back, payload));
    EXPECT_EQ(PVKeyedArchiveClassName(
                  PVCast<PVArray>(PVCast<PVDictionary>(back)->valueForKey("peers"))->valueAt(0)),
              "_QJRangingPeer");
}

TEST(PVKeyedArchive, ASingleClassAllowsItsOwnScalarFieldsOnly) {
    PVTypeRef request =
        customObject("QJSensorRecorderSensorAvailable", {{"dataType", PVNumber::createSInt32(2)}});
    PVDataRef archive = PVKeyedArchiveCreateData(request);
    ASSERT_TRUE(archive);
    // The set holds nothing but the object's class, yet its number field passes: a scalar directly
    // in an object's field needs no entry of its own.
    EXPECT_TRUE(PVKeyedArchiveCopyRootObject(archive, {"QJSensorRecorderSensorAvailable"}));

    // Alone, the class does not admit plain containers or other values.
    PVTypeRef nested = customObject("QJSensorRecorderSensorAvailable", {{"list", PVArray::create({})}});
    EXPECT_FALSE(
        PVKeyedArchiveCopyRootObject(PVKeyedArchiveCreateData(nested), {"QJSensorRecorderSensorAvailable"}));
    // A string at the root is no object's field, so its class is looked up in the set and is not
    // found.
    EXPECT_FALSE(PVKeyedArchiveCopyRootObject(PVKeyedArchiveCreateData(PVString::create("x")),
                                              {"QJSensorRecorderSensorAvailable"}));
}

// In turn: the name of a plain class, an empty name, a name starting with '$', which the layout's
// own keys use, and a class value that is no string.
TEST(PVKeyedArchive, UnusableClassNamesAreNotArchived) {
    for (PVTypeRef bad :
         {customObject("PVString", {}), customObject("", {}), customObject("$x", {}),
          PVTypeRef(PVDictionary::create({{kPVKeyedArchiveClassKey, PVNumber::createSInt32(1)}}))}) {
        PVError error;
        EXPECT_FALSE(PVKeyedArchiveCreateData(bad, &error));
        EXPECT_EQ(error.code, kPVKeyedArchiveInvalidObjectError);
    }
    EXPECT_FALSE(PVKeyedArchiveCreateData(nullptr));
}

TEST(PVKeyedArchive, ForeignOrDamagedArchivesDoNotDecode) {
    // Checks the error code on both outcomes, 0 with a value and the corrupt code without one, so
    // each call below tests more than its own EXPECT shows.
    auto decode = [](const PVTypeRef& archiveValue) {
        PVDataRef data = PVPropertyListCreateData(archiveValue, kPVPropertyListBinaryFormat_v1_0);
        PVError error;
        PVTypeRef value = PVKeyedArchiveCopyRootObject(data, PVKeyedArchiveDefaultClasses(), &error);
        EXPECT_EQ(error.code, value ? 0L : long(kPVKeyedArchiveCorruptError)) << error.description;
        return value;
    };
    auto archive = [](const char* archiver, PVTypeRef root) {
        return PVDictionary::create({{"$archiver", PVString::create(archiver)},
                                     {"$version", PVNumber::createSInt32(1)},
                                     {"$top", PVDictionary::create({{"root", root}})}});
    };
    // The good case comes first: it proves that the hand-built wrapper is accepted, so the
    // refusals after it come from what each one changes.
    EXPECT_TRUE(decode(archive("PVKeyedArchiver", PVString::create("ok"))));
    EXPECT_FALSE(decode(archive("Other", PVString::create("ok"))));
    // A dictionary node without a class, or a class without its entries.
    EXPECT_FALSE(decode(archive("PVKeyedArchiver", PVDictionary::create({{"a", PVString::create("b")}}))));
    // The class is PVDictionary, whose content belongs under "$entries". Finding "$fields" there
    // counts as having no entries.
    EXPECT_FALSE(
        decode(archive("PVKeyedArchiver", PVDictionary::create({{"$class", PVString::create("PVDictionary")},
                                                                {"$fields", PVDictionary::create({})}}))));
    // Just the eight bytes that open a binary property list, with no objects and no trailer after
    // them.
    EXPECT_FALSE(PVKeyedArchiveCopyRootObject(PVData::create("bplist00", 8), PVKeyedArchiveDefaultClasses()));
}

// Wraps a root that is already in the stored layout. The encoder is not involved, so its checks
// cannot stop a malformed or too deep root.
PVDataRef archiveOf(const PVTypeRef& root) {
    return PVPropertyListCreateData(PVDictionary::create({{"$archiver", PVString::create("PVKeyedArchiver")},
                                                          {"$version", PVNumber::createSInt32(1)},
                                                          {"$top", PVDictionary::create({{"root", root}})}}),
                                    kPVPropertyListBinaryFormat_v1_0);
}

// The stored form of a plain dictionary: one node of two keys, with the real entries in a second
// dictionary. Each such node therefore costs two levels of the property list.
PVTypeRef dictionaryNode(PVDictionary::Map entries) {
    return PVDictionary::create({{"$class", PVString::create("PVDictionary")},
                                 {"$entries", PVDictionary::create(std::move(entries))}});
}

TEST(PVKeyedArchive, AClassKeyAmongDictionaryEntriesRejectsTheArchive) {
    // Found by fuzzing: {"$class":"PVDictionary","$entries":{"$class":"QJEvil"}} decoded with the default
    // set into an object of class "QJEvil".
    const auto reproducer = pvtest::bytesFromHex(
        "62706c6973743030d301020304050d592461726368697665725424746f70582476657273696f6e5f100f50564b657965"
        "644172636869766572d1060754726f6f74d208090a0b5624636c6173735824656e74726965735c505644696374696f6e"
        "617279d1080c56514a4576696c1001080f191e27393c41464d5663666d0000000000000101000000000000000e000000"
        "0000000000000000000000006f");
    PVError error;
    EXPECT_FALSE(PVKeyedArchiveCopyRootObject(reproducer.data(), reproducer.size(),
                                              PVKeyedArchiveDefaultClasses(), &error));
    EXPECT_EQ(error.code, kPVKeyedArchiveCorruptError);

    // With QJEvil allowed, the refusals below cannot come from the set. They must come from the
    // key itself.
    PVKeyedArchiveClassSet evil = PVKeyedArchiveDefaultClasses();
    evil.insert("QJEvil");
    // The value under the key must not matter: an allowed class, a number, a container and the
    // plain dictionary's own name are all refused.
    for (PVTypeRef classValue :
         {PVTypeRef(PVString::create("QJEvil")), PVTypeRef(PVNumber::createSInt32(1)),
          PVTypeRef(PVDictionary::create({})), PVTypeRef(PVString::create("PVDictionary"))}) {
        PVDataRef data = archiveOf(dictionaryNode({{"$class", classValue}, {"a", PVString::create("b")}}));
        ASSERT_TRUE(data);
        EXPECT_FALSE(PVKeyedArchiveCopyRootObject(data, evil, &error));
        EXPECT_EQ(error.code, kPVKeyedArchiveCorruptError);
        // Deeper down too.
        data =
            archiveOf(PVArray::create({dictionaryNode({{"x", dictionaryNode({{"$class", classValue}})}})}));
        EXPECT_FALSE(PVKeyedArchiveCopyRootObject(data, evil, &error));
    }
}

TEST(PVKeyedArchive, DepthIsCountedInNodesForDecodingAndEncodingAlike) {
    // The root is node 1; each array, dictionary or object adds one, whatever its layout costs.
    enum Kind { kArray, kDictionary, kObject };
    // Builds from the leaf outwards. The leaf is a node itself, so the loop starts at 1: nodes = 3
    // gives a string inside two containers. archived picks the stored layout for the decoder,
    // otherwise the plain form that the encoder takes.
    auto nested = [](Kind kind, unsigned nodes, bool archived) {
        PVTypeRef value = PVString::create("leaf");
        for (unsigned i = 1; i < nodes; ++i) {
            switch (kind) {
            case kArray:
                value = PVArray::create({value});
                break;
            case kDictionary:
                value = archived ? dictionaryNode({{"k", value}}) : PVDictionary::create({{"k", value}});
                break;
            case kObject:
                value =
                    archived
                        ? PVTypeRef(PVDictionary::create({{"$class", PVString::create("QJBox")},
                                                          {"$fields", PVDictionary::create({{"k", value}})}}))
                        : PVTypeRef(
                              PVDictionary::create({{"$class", PVString::create("QJBox")}, {"k", value}}));
                break;
            }
        }
        return value;
    };
    PVKeyedArchiveClassSet allowed = PVKeyedArchiveDefaultClasses();
    allowed.insert("QJBox");
    for (Kind kind : {kArray, kDictionary, kObject}) {
        // The limit itself, one past it and twice it. An array costs one property list level per
        // node and a dictionary two, so a limit counted in levels with room for dictionaries would
        // let arrays through at nearly double the nodes.
        for (unsigned nodes :
             {kPVKeyedArchiveMaxDepth, kPVKeyedArchiveMaxDepth + 1, 2 * kPVKeyedArchiveMaxDepth}) {
            const bool fits = nodes <= kPVKeyedArchiveMaxDepth;
            PVDataRef encoded = PVKeyedArchiveCreateData(nested(kind, nodes, false));
            EXPECT_EQ(bool(encoded), fits) << "kind " << kind << ", " << nodes << " nodes";
            // The property list writer has to accept even the deepest value, so that the refusal
            // is the archive decoder's.
            PVDataRef data = archiveOf(nested(kind, nodes, true));
            ASSERT_TRUE(data);
            PVError error;
            PVTypeRef decoded = PVKeyedArchiveCopyRootObject(data, allowed, &error);
            EXPECT_EQ(bool(decoded), fits) << "kind " << kind << ", " << nodes << " nodes";
            if (decoded) {
                EXPECT_TRUE(PVKeyedArchiveCreateData(decoded)) << "what decodes archives again";
            }
        }
    }
}

TEST(PVIPCPeer, ProcStatStartTimeSurvivesOddCommandNames) {
    uint64_t start = 0;
    // In /proc/<pid>/stat the state letter is field 3, so the numbers 1 to 18 are fields 4 to 21
    // and 424242 is field 22, the start time.
    std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 424242 19 20\n";
    // The command name is "a) b) (c" and may hold spaces and parentheses. Fields have to be
    // counted from the last ')': counting from the first would take " b) (c)" for fields and shift
    // the rest.
    EXPECT_TRUE(PVIPCParseProcStatStartTime("12 (a) b) (c)" + fields, start));
    EXPECT_EQ(start, 424242u);
    EXPECT_FALSE(PVIPCParseProcStatStartTime("12 (a) S 1 2", start));
    EXPECT_FALSE(PVIPCParseProcStatStartTime("no parenthesis", start));
}

TEST(PVIPCPeer, AuditTokenText) {
    PVIPCPeerIdentity peer;
    peer.pid = 42;
    peer.uid = 501;
    peer.gid = 20;
    peer.realUid = 501;
    peer.realGid = 20;
    // The start time has 64 bits and fills the last two places of the text, high half first: 2^32
    // + 7 gives 1 and 7.
    peer.startTime = (uint64_t(1) << 32) + 7;
    EXPECT_EQ(PVAuditTokenDescription(peer.auditToken()), "501|501|20|501|20|42|1|7");
}

// Bounded random damage to packets and archives: nothing may crash, leak past the caps or hang.
TEST(PVIPCFuzz, RandomPacketsAndArchivesDecodeOrFailCleanly) {
    // The seed is fixed and the engine's sequence is set by the standard, so a failing round comes
    // back on the next run.
    std::mt19937 random(20240611);
    PVTypeRef peer = customObject("_QJRangingPeer", {{"address", PVString::create("aa:bb")}});
    PVDataRef archive =
        PVKeyedArchiveCreateData(PVDictionary::create({{"peers", PVArray::create({peer, peer})},
                                                       {"when", PVDate::create(1.0)},
                                                       {"n", PVNumber::createSInt64(-3)}}));
    ASSERT_TRUE(archive);
    // The archive travels as a data value inside the body, so one changed byte can hit the header,
    // the body's property list or the archive within it.
    std::vector<uint8_t> body;
    ASSERT_TRUE(PVIPCEncodeBody(PVDictionary::create({{"kQJConnectionMessageNameKey",
                                                       PVString::create("kQJConnectionMessageRanging")},
                                                      {"kQJConnectionMessageInfoKey", archive}}),
                                body));
    PVIPCHeader h;
    h.bodyLength = uint32_t(body.size());
    const std::vector<uint8_t> seedPacket = packet(h, body);
    PVKeyedArchiveClassSet allowed = PVKeyedArchiveDefaultClasses();
    allowed.insert("_QJRangingPeer");

    // Takes the bytes by value, so the seeds stay whole for each round, and the generator by
    // reference, so that the rounds differ. A cut at offset 0 can leave no bytes at all, so the
    // decoders meet empty input too.
    auto mutate = [&](std::vector<uint8_t> bytes) { return pvipctest::damage(std::move(bytes), random); };
    int decodedPackets = 0, decodedArchives = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> damaged = mutate(seedPacket);
        PVIPCDecodedPacket out;
        // The seed's header says 0 descriptors, so a count of 1 in about half the rounds also
        // exercises the mismatch path.
        if (PVIPCDecodePacket(damaged.data(), damaged.size(), random() % 2, out))
            ++decodedPackets;
        // The archive is damaged on its own and not taken from the packet, so its decoder gets an
        // input in each round even when the packet is refused.
        std::vector<uint8_t> damagedArchive = mutate(archive->vector());
        if (PVKeyedArchiveCopyRootObject(damagedArchive.data(), damagedArchive.size(), allowed))
            ++decodedArchives;
    }
    // Some damage is harmless (a changed string byte); most is refused. Either way we got here.
    EXPECT_LT(decodedPackets, 3000);
    // Asks for at least one refusal and sets no lower bound on successes. The main result is that
    // the loop came to its end.
    EXPECT_LT(decodedArchives, 3000);
}

} // namespace
