// The companion link's frame checks over random input: bounded runs of random packets and of random
// frame dictionaries, none of which may crash, and every accepted frame reads the same when written again.
#include "Platform/Companion/PVCompanionLink.h"
#include "Platform/Core/PVCore.h"
#include "Platform/IPC/PVIPCWire.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Picks a value without regard to the key it will be stored under, so most fields get a wrong kind
// and the decoder's checks are what sorts them out.
PVTypeRef randomValue(std::mt19937& rng) {
    switch (rng() % 6) {
    case 0:
        return PVString::create(std::string(rng() % 300, char('a' + rng() % 26)));
    case 1:
        // The difference of two 32-bit draws gives negative numbers too, and magnitudes beyond
        // what 32 bits hold.
        return PVNumber::createSInt64(int64_t(rng()) - int64_t(rng()));
    case 2:
        return PVNumber::createDouble(double(rng()) / 7.0);
    case 3:
        return PVBoolean::create(rng() % 2);
    case 4:
        return PVDictionary::create({{"k", PVString::create("v")}});
    default:
        // The real kind names are among the choices; without them a random "Kind" would hardly
        // ever match and almost no frame would be accepted.
        return PVString::create(std::vector<const char*>{"Hello", "Message", "Ack", ""}[rng() % 4]);
    }
}

// A failed ASSERT leaves only this helper, so the caller's loop goes on with its next input. The
// message payload is not compared here.
void expectRoundTrip(const PVCompanionLinkFrame& frame) {
    PVCompanionLinkFrame again;
    ASSERT_TRUE(PVCompanionLinkDecodeFrame(PVCompanionLinkEncodeFrame(frame), again, nullptr));
    EXPECT_EQ(again.kind, frame.kind);
    EXPECT_EQ(again.identifier, frame.identifier);
    EXPECT_EQ(again.service, frame.service);
    EXPECT_EQ(again.priority, frame.priority);
    EXPECT_EQ(again.success, frame.success);
    EXPECT_EQ(again.code, frame.code);
    EXPECT_EQ(again.model, frame.model);
    EXPECT_EQ(again.osVersion, frame.osVersion);
    EXPECT_EQ(again.uniqueID, frame.uniqueID);
    EXPECT_EQ(again.serialNumber, frame.serialNumber);
}

} // namespace

TEST(PVCompanionLinkFrameTests, RandomFrameDictionariesAreCheckedFieldByField) {
    // A fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(23);
    const char* keys[] = {"Kind", "Service", "ID",        "Priority", "Message",     "Success",
                          "Code", "Model",   "OSVersion", "UniqueID", "SerialNumber"};
    size_t accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        PVDictionary::Map map;
        // Each key is left out one time in four, which covers missing fields as well as wrong
        // ones.
        for (const char* key : keys)
            if (rng() % 4 != 0)
                map[key] = randomValue(rng);
        PVCompanionLinkFrame frame;
        std::string why;
        if (!PVCompanionLinkDecodeFrame(PVDictionary::create(std::move(map)), frame, &why)) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        ++accepted;
        EXPECT_LE(frame.identifier.size(), kPVCompanionLinkMaxNameLength);
        EXPECT_LE(frame.service.size(), kPVCompanionLinkMaxNameLength);
        EXPECT_LE(frame.model.size(), kPVCompanionLinkMaxNameLength);
        EXPECT_LE(frame.uniqueID.size(), kPVCompanionLinkMaxNameLength);
        EXPECT_LE(frame.serialNumber.size(), kPVCompanionLinkMaxNameLength);
        if (frame.kind == PVCompanionLinkFrame::Kind::Message) {
            EXPECT_TRUE(frame.message);
        }
        expectRoundTrip(frame);
    }
    // Guards against a run in which everything is refused and the checks above never execute.
    EXPECT_GT(accepted, 0u);
}

TEST(PVCompanionLinkFrameTests, RandomPacketsNeverGetPastTheChecksUnnoticed) {
    std::mt19937 rng(5);
    PVCompanionLinkFrame ack;
    ack.kind = PVCompanionLinkFrame::Kind::Ack;
    ack.identifier = "companion-1";
    ack.success = true;
    std::vector<uint8_t> body;
    ASSERT_TRUE(PVIPCEncodeBody(PVCompanionLinkEncodeFrame(ack), body));
    PVIPCHeader header;
    header.bodyLength = uint32_t(body.size());
    // A valid packet is the header bytes followed by the body, with the header's bodyLength equal
    // to the body's size; the loop damages copies of it.
    std::vector<uint8_t> good(kPVIPCHeaderSize);
    PVIPCWriteHeader(header, good.data());
    good.insert(good.end(), body.begin(), body.end());
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> bytes = good;
        // Overwrites one to four bytes. A position may be drawn twice or receive the value it had,
        // so some packets stay intact and are rightly accepted.
        for (unsigned flips = 1 + rng() % 4; flips; --flips)
            bytes[rng() % bytes.size()] = uint8_t(rng());
        // One packet in eight is also cut short, to anything from 0 bytes to one less than its
        // full size.
        if (rng() % 8 == 0)
            bytes.resize(rng() % bytes.size());
        PVIPCDecodedPacket packet;
        if (!PVIPCDecodePacket(bytes.data(), bytes.size(), 0, packet, nullptr) || !packet.body)
            continue;
        PVCompanionLinkFrame frame;
        if (PVCompanionLinkDecodeFrame(packet.body, frame, nullptr))
            expectRoundTrip(frame);
    }
}
