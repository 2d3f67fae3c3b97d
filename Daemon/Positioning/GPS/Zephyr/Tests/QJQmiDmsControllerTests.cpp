// The NV query (decoding, comparison and its log lines) and the DMS controller against the simulated
// modem on the virtual clock: one pass of the 49 items in order, the one-day restart, a reconnection,
// a disconnection mid-pass and destruction with a read in flight.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDmsController.h"

#include "Daemon/Positioning/GPS/Zephyr/QJQmiDmsNvQuery.h"
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using QJQmiDmsNv::decodeValues;
using QJQmiDmsNv::text;
using QJQmiDmsNv::widen;

template <class T> std::string decoded(std::vector<uint8_t> bytes, uint32_t count) {
    return text(widen(decodeValues<T>(bytes.data(), bytes.size(), count)));
}

TEST(QJQmiDmsNvQueryTests, DecodingTable) {
    EXPECT_EQ(decoded<short>({0xFF, 0xFF}, 1), "-1,");
    EXPECT_EQ(decoded<unsigned short>({0xFF, 0xFF}, 1), "65535,");
    EXPECT_EQ(decoded<unsigned long long>({0x01, 0, 0, 0, 0, 0, 0, 0x80}, 1), "-9223372036854775807,");
    EXPECT_EQ(decoded<int>({0x01, 0x02, 0x83}, 1), std::to_string(0x830201) + ",");
    EXPECT_EQ(decoded<int>({0x55, 0xFF, 0xFF, 0xFF, 0x07, 0, 0, 0}, 1), "-171,");
    EXPECT_EQ(decoded<unsigned char>({100, 0, 0}, 10), "100,0,0,");
    EXPECT_EQ(decoded<signed char>({0x80}, 1), "-128,");
    EXPECT_EQ(decoded<int>({1, 2, 3, 4}, 0), "");
}

// The reply handling through the library's reply objects, by case.
TEST(QJQmiDmsNvQueryTests, ReplyHandlingByCase) {
    auto reply = [](qmi::Error error, std::optional<std::vector<uint8_t>> data) {
        QMIServiceMsgRef message = QMIServiceMsg::create(uint16_t(0x5557));
        message->setFrameFields(2, qmi::FrameKind::kResponse, 1);
        message->addResult(error);
        if (data)
            message->addTlv(Tlv::create(0x10, data->data(), data->size()));
        return message;
    };
    struct Case {
        const char* name;
        QMIServiceMsgRef reply;
        std::vector<int64_t> expected;
        const char* line;
    };
    const Case cases[] = {
        {"match",
         reply(0, std::vector<uint8_t>{0x73, 0x0A}),
         {2675},
         "#bb.e,#dms,matching,nv,444,expected,2675,receieved,2675,"},
        {"mismatch",
         reply(0, std::vector<uint8_t>{0x74, 0x0A}),
         {2675},
         "#Warning,#bb.e,#dms,mismatch,nv,444,expected,2675,receieved,2676,"},
        // Fewer values than expected: only those are compared, and the item is a mismatch.
        {"short item",
         reply(0, std::vector<uint8_t>{0x73, 0x0A}),
         {2675, 5},
         "#Warning,#bb.e,#dms,mismatch,nv,444,expected,2675,5,receieved,2675,"},
        {"empty expected",
         reply(0, std::vector<uint8_t>{1, 2}),
         {},
         "#bb.e,#dms,matching,nv,444,expected,receieved,"},
        {"no data", reply(0, std::nullopt), {2675}, "#Warning,#bb.e,#dms,missing value,nv,444"},
        {"error", reply(1, std::nullopt), {2675}, "#Warning,#bb.e,#dms,response failed,nv,444"},
        {"time-out",
         QMIServiceMsg::createTransportError(0x5557, qmi::TransportError::kTimedOut),
         {2675},
         "#Warning,#bb.e,#dms,response failed,nv,444"},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log;
        const size_t count = c.expected.size();
        QJQmiDmsNv::handleReply(444, c.reply, 0x5557, c.expected, true, false,
                                [count](const uint8_t* b, size_t n) {
                                    return widen(decodeValues<short>(b, n, uint32_t(count)));
                                });
        EXPECT_TRUE(log.contains(c.line)) << c.name << " " << (log.lines().empty() ? "" : log.lines().back());
    }
}

TEST(QJQmiDmsNvQueryTests, RandomRepliesAreHandledWithoutReadingPastTheData) {
    std::mt19937 random(71);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> frame(random() % 40);
        for (auto& b : frame)
            b = uint8_t(random());
        QMIServiceMsgRef reply = qmi::decodeFrame(frame.data(), frame.size());
        if (!reply) {
            reply = QMIServiceMsg::create(uint16_t(0x5557));
            reply->addTlv(Tlv::create(0x10, frame.data(), frame.size()));
        }
        const uint32_t count = random() % 6;
        QJQmiDmsNv::handleReply(1, reply, 0x5557, std::vector<int64_t>(count, 0), true, false,
                                [count](const uint8_t* b, size_t n) {
                                    auto values = decodeValues<unsigned long long>(b, n, count);
                                    EXPECT_LE(values.size(), count);
                                    return widen(values);
                                });
    }
}

class QJQmiDmsControllerTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        pvsim::modem().reset();
        silo = QJDispatchSilo::create("DmsControllerTestSilo");
        universe = std::make_shared<QJIntersiloUniverse>(silo, nullptr);
    }
    void TearDown() override {
        destroy();
        pvsim::modem().reset();
    }
    void create() {
        silo->sync([&] { controller = std::make_unique<QJQmiDmsController>(universe); });
        pvtest::drain();
    }
    void destroy() {
        silo->sync([&] { controller.reset(); });
        pvtest::drain();
    }
    // The NV items of the reads sent, in order.
    std::vector<uint32_t> reads() {
        std::vector<uint32_t> items;
        for (const auto& request : pvsim::modem().journal()) {
            if (request.service != 2)
                continue;
            auto message = qmi::decodeFrame(request.frame.data(), request.frame.size());
            auto tlv = message ? message->getTlv(0x01) : nullptr;
            if (!tlv || tlv->getValueLength() != 4)
                continue;
            const uint8_t* v = tlv->getValue();
            items.push_back(uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 |
                            uint32_t(v[3]) << 24);
            EXPECT_EQ(request.messageId, items.back() < 0x10000 ? 0x5557 : 0x5558);
        }
        return items;
    }

    std::shared_ptr<QJDispatchSilo> silo;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJQmiDmsController> controller;
};

const std::vector<uint32_t> kItems = {444,   449,   452,   557,   1349,  1624,  1713,  1920,  1923,  1935,
                                      1937,  1991,  3520,  4544,  4627,  4955,  5596,  6267,  6486,  6755,
                                      6760,  6763,  6764,  6765,  6786,  6789,  6790,  6816,  6845,  6846,
                                      6849,  6851,  7141,  7142,  7143,  7144,  67225, 67297, 67298, 67299,
                                      69672, 69746, 70192, 70326, 71564, 71599, 72601, 73586, 73751};

TEST_F(QJQmiDmsControllerTests, OnePassReadsTheItemsInOrderAndRestartsADayLater) {
    create();
    EXPECT_EQ(controller->nvItems(), kItems);
    EXPECT_EQ(reads(), kItems);
    // A reconnection before the day is over reads nothing.
    pvsim::modem().raiseEvent(2, qmi::kClientStopped);
    pvtest::drain();
    pvsim::modem().raiseEvent(2, qmi::kClientStarted);
    pvtest::drain();
    EXPECT_EQ(reads().size(), kItems.size());
    clock.advance(86399);
    pvtest::drain();
    EXPECT_EQ(reads().size(), kItems.size());
    clock.advance(1);
    pvtest::drain();
    EXPECT_EQ(reads().size(), 2 * kItems.size());
}

TEST_F(QJQmiDmsControllerTests, TheRestartWhileDisconnectedWaitsForTheNextConnection) {
    create();
    pvsim::modem().raiseEvent(2, qmi::kClientStopped);
    pvtest::drain();
    clock.advance(86400);
    pvtest::drain();
    EXPECT_EQ(reads().size(), kItems.size());
    silo->sync([&] { EXPECT_EQ(controller->state(), QJQmiDmsController::kStateDisconnected); });
    pvsim::modem().raiseEvent(2, qmi::kClientStarted);
    pvtest::drain();
    EXPECT_EQ(reads().size(), 2 * kItems.size());
}

TEST_F(QJQmiDmsControllerTests, ADisconnectionMidPassStartsAgainAtTheFirstItem) {
    pvsim::modem().setResponder(2, 0x5557, [](const QMIServiceMsg& request) {
        pvsim::Modem::Answer answer;
        auto tlv = request.getTlv(0x01);
        answer.drop = tlv && tlv->getValue()[0] == (1920 & 0xFF) && tlv->getValue()[1] == (1920 >> 8);
        return answer;
    });
    create();
    auto first = reads();
    ASSERT_EQ(first.size(), 8u); // stalled on the unanswered NV 1920
    pvsim::modem().setResponder(2, 0x5557, nullptr);
    pvsim::modem().raiseEvent(2, qmi::kClientServerError);
    pvtest::drain();
    pvsim::modem().raiseEvent(2, qmi::kClientStarted);
    pvtest::drain();
    auto all = reads();
    ASSERT_GE(all.size(), 9u);
    EXPECT_EQ(all[8], 444u);
}

TEST_F(QJQmiDmsControllerTests, DestructionWithAReadInFlightPostsNothing) {
    pvsim::modem().setResponder(2, 0x5557, [](const QMIServiceMsg&) {
        pvsim::Modem::Answer answer;
        answer.drop = true;
        return answer;
    });
    create();
    EXPECT_EQ(reads().size(), 1u);
    destroy();
    clock.advance(30); // past the response time-out of the read in flight
    pvtest::drain();
    EXPECT_EQ(reads().size(), 1u);
}

} // namespace
