// The QMI frame and TLV codec: frames written by hand decode to their TLVs and encode back to the same
// bytes; frames whose lengths disagree with their bytes are refused; TLV reads never pass the value's
// end; TLV writes never pass the TLV's length; random bytes never crash the decoder.
#include "Platform/Baseband/QMIMessage.h"
#include "Platform/Baseband/QMIServiceMsg.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (int b : list)
        out.push_back(uint8_t(b));
    return out;
}

// Hexadecimal text, spaces ignored.
std::vector<uint8_t> hex(const char* text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (const char* p = text; *p; ++p)
        if (*p != ' ')
            digits.push_back(*p);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Service 6, id 0x5559, txid 0x0102, response, 15 bytes of TLVs: the result (success) and 0x10 of 5 bytes.
const std::vector<uint8_t> kGoldenFrame =
    hex("06 5955 0201 01 0F000000  02 0400 0000 0000  10 0500 0102030405");

TEST(QMIServiceMsgTests, AHandWrittenFrameDecodesAndEncodesBack) {
    std::string why;
    auto message = qmi::decodeFrame(kGoldenFrame.data(), kGoldenFrame.size(), &why);
    ASSERT_NE(message, nullptr) << why;
    EXPECT_EQ(message->getMessageId(), 0x5559);
    EXPECT_EQ(message->transactionId(), 0x0102);
    EXPECT_EQ(message->serviceType(), 6);
    EXPECT_EQ(message->kind(), qmi::FrameKind::kResponse);
    ASSERT_EQ(message->tlvCount(), 2u);
    EXPECT_FALSE(message->isError());
    auto tlv = message->getTlv(0x10);
    ASSERT_NE(tlv, nullptr);
    EXPECT_EQ(tlv->value(), bytes({1, 2, 3, 4, 5}));
    EXPECT_EQ(message->serialize(), kGoldenFrame);
    EXPECT_EQ(message->getTlv(0x11), nullptr);
}

TEST(QMIServiceMsgTests, FramesWhoseLengthsDisagreeAreRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        const char* reason;
    };
    const Case cases[] = {
        {"short header", hex("06 0100 0100"), "frame shorter than its header"},
        {"kind 3", hex("06 0100 0100 03 00000000"), "unknown frame kind"},
        {"length too long", hex("06 0100 0100 01 05000000 02"), "frame length disagrees with its bytes"},
        {"length too short", hex("06 0100 0100 01 00000000 02"), "frame length disagrees with its bytes"},
        {"length past the cap", hex("06 0100 0100 01 00002000"), "frame length disagrees with its bytes"},
        {"TLV header cut", hex("06 0100 0100 01 02000000 0201"), "TLV header cut short"},
        {"TLV value past the end", hex("06 0100 0100 01 05000000 10 0300 0102"),
         "TLV length runs past the frame"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(qmi::decodeFrame(c.frame.data(), c.frame.size(), &why), nullptr) << c.name;
        EXPECT_EQ(why, c.reason) << c.name;
    }
    // An empty frame body is a message without TLVs.
    auto empty = hex("02 2200 0000 02 00000000");
    auto message = qmi::decodeFrame(empty.data(), empty.size());
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->tlvCount(), 0u);
}

TEST(QMIServiceMsgTests, ReadsNeverPassTheValueAndShortReadsYieldZero) {
    auto tlv = Tlv::create(0x10, bytes({0x11, 0x22, 0x33}).data(), 3);
    uint16_t word = 0;
    EXPECT_TRUE(tlv->getWord(word));
    EXPECT_EQ(word, 0x2211);
    uint32_t dword = 7;
    EXPECT_FALSE(tlv->getDWord(dword));
    EXPECT_EQ(dword, 0u);
    EXPECT_EQ(tlv->readPosition(), 2u); // a failed read leaves the position
    uint8_t byte = 0;
    EXPECT_TRUE(tlv->getByte(byte));
    EXPECT_EQ(byte, 0x33);
    EXPECT_FALSE(tlv->getByte(byte));
    EXPECT_EQ(byte, 0);
    tlv->rewind();
    std::vector<uint8_t> data;
    EXPECT_FALSE(tlv->getData(4, data));
    EXPECT_TRUE(data.empty());

    // A string field whose count passes the end reads nothing.
    auto field = Tlv::create(0x11, bytes({0x05, 'a', 'b'}).data(), 3);
    std::string text = "x";
    EXPECT_FALSE(field->getStringField(text));
    EXPECT_EQ(text, "");
    EXPECT_EQ(field->readPosition(), 0u);

    Tlv::Reader reader(tlv.get());
    float f = 1;
    EXPECT_FALSE(reader.getFloat(f));
    EXPECT_EQ(f, 0.0f);
    EXPECT_TRUE(reader.getWord(word));
    EXPECT_EQ(reader.remaining(), 1u);
}

TEST(QMIServiceMsgTests, WritesStayInsideTheTlvAndOversizedTlvsAreNotMade) {
    auto message = QMIServiceMsg::create(0x0052);
    auto writer = message->createTlv(0x10, 5);
    ASSERT_TRUE(writer.isValid());
    EXPECT_TRUE(writer.putDWord(0x01020304));
    EXPECT_FALSE(writer.putWord(0xFFFF)); // would pass the fifth byte
    EXPECT_TRUE(writer.putByte(0x05));
    EXPECT_FALSE(writer.putByte(0x06));
    EXPECT_EQ(message->getTlv(0x10)->value(), bytes({4, 3, 2, 1, 5}));

    auto big = message->createTlv(0x11, 0x10000);
    EXPECT_FALSE(big.isValid());
    EXPECT_FALSE(big.putByte(1));
    EXPECT_EQ(message->tlvCount(), 1u);
    EXPECT_EQ(Tlv::create(1, 0x10000), nullptr);
    ASSERT_NE(Tlv::create(1, 0xFFFF), nullptr);
}

TEST(QMIServiceMsgTests, ResultTlvGivesTheErrorAndTransportErrorsTheirOwn) {
    auto reply = QMIServiceMsg::create(0x0021);
    reply->addResult(26);
    reply->setFrameFields(6, qmi::FrameKind::kResponse, 9);
    EXPECT_TRUE(reply->isError());
    EXPECT_EQ(reply->getNewError(), 26u);
    EXPECT_EQ(reply->getErrorString(), "QMI_ERR_NO_EFFECT");
    EXPECT_EQ(reply->transportError(), qmi::TransportError::kReplyCarriesResult);

    auto timeout = QMIServiceMsg::createTransportError(0x0021, qmi::TransportError::kTimedOut);
    EXPECT_TRUE(timeout->isError());
    EXPECT_EQ(timeout->getErrorString(), "timed out");
    EXPECT_STREQ(qmi::asString(0), "QMI_ERR_NONE");
    EXPECT_STREQ(qmi::asString(9999), "QMI_ERR_UNKNOWN");
}

// The modem's result TLV is outside input: a reply whose result says failure is an error however its code
// reads, both on the reply and on the typed response read from its bytes.
TEST(QMIServiceMsgTests, AResultThatSaysFailureIsNeverReadAsSuccess) {
    struct Case {
        const char* name;
        std::vector<uint8_t> result; // value of the result TLV; empty: no result TLV
        bool isError;
        qmi::Error error;
    };
    const Case cases[] = {
        {"success", bytes({0, 0, 0, 0}), false, qmi::kErrorNone},
        {"failure with its code", bytes({1, 0, 26, 0}), true, qmi::kNoEffect},
        {"failure without a code", bytes({1, 0, 0, 0}), true, qmi::kInternal},
        {"result cut short", bytes({1, 0}), true, qmi::kMalformedMessage},
        {"no result", {}, false, qmi::kErrorNone},
    };
    for (const auto& c : cases) {
        // u8 service 6, u16 id 0x0021, u16 txid 7, u8 kind 1 (response), u32 length, TLVs.
        std::vector<uint8_t> frame = bytes({6, 0x21, 0, 7, 0, 1, 0, 0, 0, 0});
        if (!c.result.empty()) {
            frame.push_back(qmi::kResultTlvType);
            frame.push_back(uint8_t(c.result.size()));
            frame.push_back(0);
            frame.insert(frame.end(), c.result.begin(), c.result.end());
        }
        frame[6] = uint8_t(frame.size() - qmi::kFrameHeaderSize);
        auto reply = qmi::decodeFrame(frame.data(), frame.size());
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->isError(), c.isError) << c.name;
        EXPECT_EQ(reply->getNewError(), c.error) << c.name;
        auto serialized = reply->serialize();
        qmi::ResponseBase typed(serialized.data(), serialized.size());
        EXPECT_EQ(typed.getError(), c.error) << c.name;
    }
}

TEST(QMIServiceMsgTests, MessageBaseOverBrokenBytesHoldsNoTlvs) {
    auto broken = kGoldenFrame;
    broken.pop_back();
    qmi::ResponseBase response(broken.data(), broken.size());
    EXPECT_FALSE(response.isValid());
    EXPECT_EQ(response.getError(), qmi::kMalformedMessage);
    EXPECT_FALSE(response.findTlvValue(0x10));

    qmi::ResponseBase good(kGoldenFrame.data(), kGoldenFrame.size());
    EXPECT_TRUE(good.validateMsgId(0x5559));
    auto value = good.findTlvValue(0x10);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->length, 5u);
    EXPECT_FALSE(good.validateMsgId(0x0059)); // the low byte alone is another id
}

TEST(QMIServiceMsgTests, RandomBytesNeverCrashTheDecoder) {
    std::mt19937 random(70);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> frame(random() % 48);
        for (auto& b : frame)
            b = uint8_t(random());
        if (frame.size() >= qmi::kFrameHeaderSize && random() % 2) { // make the length agree half the time
            frame[5] = uint8_t(random() % 3);
            frame[6] = uint8_t(frame.size() - qmi::kFrameHeaderSize);
            frame[7] = frame[8] = frame[9] = 0;
        }
        auto message = qmi::decodeFrame(frame.data(), frame.size());
        if (!message)
            continue;
        size_t total = 0;
        for (auto& tlv : message->tlvs())
            total += qmi::kTlvHeaderSize + tlv->getValueLength();
        ASSERT_EQ(total + qmi::kFrameHeaderSize, frame.size());
        ASSERT_EQ(message->serialize(), frame);
    }
}

} // namespace
