// The NV query (decoding, comparison and its log lines) and the DMS controller against the simulated
// modem on the virtual clock: one pass of the 49 items in order, the one-day restart, a reconnection,
// a disconnection mid-pass and destruction with a read in flight; the shipped list and lists that are
// refused.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDmsController.h"

#include "Daemon/Positioning/GPS/Zephyr/QJQmiDmsNvQuery.h"
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>

namespace {

using QJQmiDmsNv::decodeValues;
using QJQmiDmsNv::text;
using QJQmiDmsNv::widen;

// The template argument picks the element type and count is the number of values asked for. The
// result is the text the log lines use, with a comma after each value, the last one included.
template <class T> std::string decoded(std::vector<uint8_t> bytes, uint32_t count) {
    return text(widen(decodeValues<T>(bytes.data(), bytes.size(), count)));
}

// Each row fixes one decoding rule: the signedness of the type, little-endian order, too few
// bytes, too many bytes, or a count of zero.
TEST(QJQmiDmsNvQueryTests, DecodingTable) {
    EXPECT_EQ(decoded<short>({0xFF, 0xFF}, 1), "-1,");
    EXPECT_EQ(decoded<unsigned short>({0xFF, 0xFF}, 1), "65535,");
    // Values are widened to signed 64-bit, so an unsigned one with its top bit set comes out
    // negative: 0x8000000000000001 prints as -9223372036854775807.
    EXPECT_EQ(decoded<unsigned long long>({0x01, 0, 0, 0, 0, 0, 0, 0x80}, 1), "-9223372036854775807,");
    // A value cut short is still decoded, with its absent high bytes taken as zero. 01 02 83 gives
    // 0x00830201, which is 8585729; the 0x83 is not sign-extended.
    EXPECT_EQ(decoded<int>({0x01, 0x02, 0x83}, 1), std::to_string(0x830201) + ",");
    // The count limits the result even when more data follows. The first four bytes are
    // 0xFFFFFF55, or -171, and the other four are ignored.
    EXPECT_EQ(decoded<int>({0x55, 0xFF, 0xFF, 0xFF, 0x07, 0, 0, 0}, 1), "-171,");
    // When the data ends before the count is reached, the list is shorter and is not padded: three
    // bytes for ten values give three values.
    EXPECT_EQ(decoded<unsigned char>({100, 0, 0}, 10), "100,0,0,");
    EXPECT_EQ(decoded<signed char>({0x80}, 1), "-128,");
    EXPECT_EQ(decoded<int>({1, 2, 3, 4}, 0), "");
}

// The reply handling through the library's reply objects, by case.
TEST(QJQmiDmsNvQueryTests, ReplyHandlingByCase) {
    // Builds a reply with the given result code, 0 being success. Without data the 0x10 TLV is
    // left out altogether, which is a different case from a TLV that is there but empty.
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
    // The payloads are little-endian 16-bit values: 73 0A is 0x0A73, or 2675, and 74 0A is 2676.
    // An error result and a transport time-out are expected to give the same "response failed"
    // line.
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
        // The decoder is asked for as many values as are expected, so surplus data can't cause a
        // mismatch. With an empty expected list it returns nothing for the bytes 1 and 2, and two
        // empty lists match.
        const size_t count = c.expected.size();
        QJQmiDmsNv::handleReply(444, c.reply, 0x5557, c.expected, true, false,
                                [count](const uint8_t* b, size_t n) {
                                    return widen(decodeValues<short>(b, n, uint32_t(count)));
                                });
        EXPECT_TRUE(log.contains(c.line)) << c.name << " " << (log.lines().empty() ? "" : log.lines().back());
    }
}

TEST(QJQmiDmsNvQueryTests, RandomRepliesAreHandledWithoutReadingPastTheData) {
    // The fixed seed makes each run produce the same frames, so a failing round can be repeated.
    std::mt19937 random(71);
    // Frames are 0 to 39 bytes long, so many end in the middle of an eight-byte value and some are
    // empty.
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> frame(random() % 40);
        for (auto& b : frame)
            b = uint8_t(random());
        QMIServiceMsgRef reply = qmi::decodeFrame(frame.data(), frame.size());
        // Random bytes that don't parse as a frame are wrapped as the item data of a well-formed
        // reply instead, so that they still reach the value decoder.
        if (!reply) {
            reply = QMIServiceMsg::create(uint16_t(0x5557));
            reply->addTlv(Tlv::create(0x10, frame.data(), frame.size()));
        }
        // Between 0 and 5 values are asked for, which can be more or fewer than the data holds;
        // the decoder may return fewer than count but not more.
        const uint32_t count = random() % 6;
        QJQmiDmsNv::handleReply(1, reply, 0x5557, std::vector<int64_t>(count, 0), true, false,
                                [count](const uint8_t* b, size_t n) {
                                    auto values = decodeValues<unsigned long long>(b, n, count);
                                    EXPECT_LE(values.size(), count);
                                    return widen(values);
                                });
    }
}

// Each test starts with a reset modem and no controller, so that it can install its responders
// before create() sends the first read. Time moves when a test advances the virtual clock, and
// drain() then lets the queued work finish.
class QJQmiDmsControllerTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        // The simulated modem is shared by the tests of the process, so its journal and responders
        // are cleared both before and after each one.
        pvsim::modem().reset();
        silo = QJDispatchSilo::create("DmsControllerTestSilo");
        universe = std::make_shared<QJIntersiloUniverse>(silo, nullptr);
    }
    void TearDown() override {
        // The controller goes before the modem is reset. A test may already have called destroy()
        // itself; resetting the empty pointer again does nothing.
        destroy();
        pvsim::modem().reset();
    }
    void create() {
        // The controller is built on its silo, and destroyed there too, so neither runs alongside
        // other work of that silo. The drain that follows lets the whole pass run as far as the
        // modem's answers take it.
        silo->sync([&] { controller = std::make_unique<QJQmiDmsController>(universe); });
        pvtest::drain();
    }
    void destroy() {
        silo->sync([&] { controller.reset(); });
        pvtest::drain();
    }
    // The NV items of the reads sent, in order.
    std::vector<uint32_t> reads() {
        // The journal is not cleared here, so the result grows through a test: 49 reads after one
        // pass, 98 after two.
        std::vector<uint32_t> items;
        for (const auto& request : pvsim::modem().journal()) {
            if (request.service != 2)
                continue;
            auto message = qmi::decodeFrame(request.frame.data(), request.frame.size());
            auto tlv = message ? message->getTlv(0x01) : nullptr;
            // Other requests to the service are passed over; a read is recognized by a 0x01 TLV of
            // exactly four bytes.
            if (!tlv || tlv->getValueLength() != 4)
                continue;
            const uint8_t* v = tlv->getValue();
            // The item number is little-endian: BC 01 00 00 is 0x1BC, or 444.
            items.push_back(uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 |
                            uint32_t(v[3]) << 24);
            // The message depends on the item number: those that fit in 16 bits go out as 0x5557,
            // larger ones as 0x5558. In the list, 7144 is the last of the first kind and 67225 the
            // first of the second. The check sits here, so each test that calls reads() makes it.
            EXPECT_EQ(request.messageId, items.back() < 0x10000 ? 0x5557 : 0x5558);
        }
        return items;
    }

    std::shared_ptr<QJDispatchSilo> silo;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJQmiDmsController> controller;
};

// The expected order of a pass. The first 36 items are below 0x10000 and the last 13 above. NV
// 1920 is the eighth, which the tests that stall a pass rely on.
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
    // One second short of a day: the timer must not have fired yet. The next second completes the
    // 86400 and a second full pass follows.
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
    // The day's timer fires with no client to read through. No read goes out and the state stays
    // Disconnected, but the pass is still owed and starts with the next connection.
    clock.advance(86400);
    pvtest::drain();
    EXPECT_EQ(reads().size(), kItems.size());
    // The state is read on the silo, where the controller does its work.
    silo->sync([&] { EXPECT_EQ(controller->state(), QJQmiDmsController::kStateDisconnected); });
    pvsim::modem().raiseEvent(2, qmi::kClientStarted);
    pvtest::drain();
    EXPECT_EQ(reads().size(), 2 * kItems.size());
}

TEST_F(QJQmiDmsControllerTests, ADisconnectionMidPassStartsAgainAtTheFirstItem) {
    pvsim::modem().setResponder(2, 0x5557, [](const QMIServiceMsg& request) {
        pvsim::Modem::Answer answer;
        auto tlv = request.getTlv(0x01);
        // 1920 is 0x0780, so its low byte 0x80 comes first and 0x07 second. Comparing two bytes is
        // enough, as this responder is installed for the message that carries items below 0x10000.
        answer.drop = tlv && tlv->getValue()[0] == (1920 & 0xFF) && tlv->getValue()[1] == (1920 >> 8);
        return answer;
    });
    create();
    auto first = reads();
    // The next item is read after the previous one is answered or times out. The virtual clock
    // stands still here, so the time-out can't release the pass and it stays at its eighth read.
    ASSERT_EQ(first.size(), 8u); // stalled on the unanswered NV 1920
    // Removing the responder lets NV 1920 be answered in the pass that follows; otherwise that one
    // would stall too.
    pvsim::modem().setResponder(2, 0x5557, nullptr);
    pvsim::modem().raiseEvent(2, qmi::kClientServerError);
    pvtest::drain();
    pvsim::modem().raiseEvent(2, qmi::kClientStarted);
    pvtest::drain();
    auto all = reads();
    ASSERT_GE(all.size(), 9u);
    // Index 8 is the ninth read, the first after the reconnection. It is 444 again, not 1920 or
    // the item after it, so progress from the cut pass is dropped.
    EXPECT_EQ(all[8], 444u);
}

// A pass begun by the day's timer and cut by a disconnection starts again at the next connection, as the
// first pass does; otherwise no timer is armed and the list is never read again.
TEST_F(QJQmiDmsControllerTests, ADisconnectionInADayLaterPassStartsAgainAtTheFirstItem) {
    create();
    ASSERT_EQ(reads().size(), kItems.size());
    pvsim::modem().setResponder(2, 0x5557, [](const QMIServiceMsg& request) {
        pvsim::Modem::Answer answer;
        auto tlv = request.getTlv(0x01);
        answer.drop = tlv && tlv->getValue()[0] == (1920 & 0xFF) && tlv->getValue()[1] == (1920 >> 8);
        return answer;
    });
    // The responder was installed after the first pass had finished, so it is the second pass,
    // begun by this advance, that stalls: 49 + 8 = 57 reads.
    clock.advance(86400);
    pvtest::drain();
    ASSERT_EQ(reads().size(), kItems.size() + 8); // stalled on the unanswered NV 1920
    pvsim::modem().setResponder(2, 0x5557, nullptr);
    pvsim::modem().raiseEvent(2, qmi::kClientStopped);
    pvtest::drain();
    pvsim::modem().raiseEvent(2, qmi::kClientStarted);
    pvtest::drain();
    auto all = reads();
    // 49 from the first pass, 8 from the cut one and 49 from its repeat make 106. The last 49 must
    // be the full list in order.
    ASSERT_EQ(all.size(), 2 * kItems.size() + 8);
    EXPECT_EQ(std::vector<uint32_t>(all.end() - kItems.size(), all.end()), kItems);
    // That pass was complete: the next one comes a day later.
    clock.advance(86400);
    pvtest::drain();
    // The repeated pass armed the day's timer again: 106 + 49 = 155.
    EXPECT_EQ(reads().size(), 3 * kItems.size() + 8);
}

// The machine's lines carry no name of their own (the QMI lines around them say what they are).
TEST_F(QJQmiDmsControllerTests, TheStateMachineLinesHaveNoPrefix) {
    // The setting applies to the whole process, so it is saved here and put back after the
    // capture, to leave other tests as they were.
    const bool showPrivate = PVLogShowPrivate();
    PVLogSetShowPrivate(true);
    std::vector<std::string> lines;
    {
        // The capture must be in place before create(), because the machine logs its first state
        // and the Connected event during the construction and the drain. The lines are copied out
        // before the capture ends.
        pvtest::LogCapture capture({.category = "Gnss"}, kPVLogTypeDebug);
        create();
        lines = capture.lines();
    }
    PVLogSetShowPrivate(showPrivate);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "state,0,Disconnected"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "current_state,Disconnected,event,Connected"), lines.end());
}

TEST_F(QJQmiDmsControllerTests, DestructionWithAReadInFlightPostsNothing) {
    pvsim::modem().setResponder(2, 0x5557, [](const QMIServiceMsg&) {
        pvsim::Modem::Answer answer;
        // No read gets an answer, so the pass stops at its first item with that read still
        // outstanding.
        answer.drop = true;
        return answer;
    });
    create();
    EXPECT_EQ(reads().size(), 1u);
    destroy();
    clock.advance(30); // past the response time-out of the read in flight
    pvtest::drain();
    // Had the time-out still reached the pass, the next item would have been read and the count
    // would be 2.
    EXPECT_EQ(reads().size(), 1u);
}

// The reads as the modem answers them: its item bytes (either message), a failure, no item data and an
// answer that never comes (the client's time-out), each logged as the query's own line, the pass going on.
TEST_F(QJQmiDmsControllerTests, EachReadIsLoggedAsTheModemAnswersIt) {
    // These three items are above 0xFFFF, so they are read with the other message and the
    // responder below doesn't see them. 2e000000ff has a fifth byte that is ignored, giving 46.
    // 55ffff lacks its high byte, so it decodes as 0x00FFFF55, or 16777045, and not as the
    // expected -171.
    ASSERT_TRUE(pvsim::modem().loadNvItemsText(R"({"items": [{"item": 69672, "s16": [-4]},
        {"item": 73751, "hex": "2e000000ff"}, {"item": 67297, "hex": "55ffff"}]})"));
    pvsim::modem().setResponder(2, 0x5557, [](const QMIServiceMsg& request) {
        pvsim::Modem::Answer answer;
        auto tlv = request.getTlv(0x01);
        // The low 16 bits identify the item in full, as 0x5557 carries numbers below 0x10000.
        const uint16_t nv = tlv ? uint16_t(tlv->getValue()[0] | tlv->getValue()[1] << 8) : 0;
        const uint8_t u64[] = {1, 0, 0, 0, 0, 0, 0, 0x80};
        if (nv == 444)
            answer.error = 3;
        else if (nv == 449)
            answer.drop = true;
        else if (nv == 452)
            answer.tlvs = {Tlv::create(0x10, u64, sizeof u64)};
        return answer;
    });
    pvtest::LogCapture log;
    create();
    // The failure on NV 444 doesn't stop the pass, which goes on to 449 and waits there.
    EXPECT_EQ(reads().size(), 2u) << "waiting for the answer to NV 449";
    // The client's time-out ends the wait for NV 449, and the remaining 47 reads then follow
    // without further delay.
    clock.advance(25);
    pvtest::drain();
    EXPECT_EQ(reads().size(), kItems.size());
    for (const char* line : {
             "#Warning,#bb.e,#dms,response failed,nv,444",
             "#Warning,#bb.e,#dms,response failed,nv,449",
             "#Warning,#bb.e,#dms,mismatch,nv,452,expected,3,receieved,-9223372036854775807,",
             "#Warning,#bb.e,#dms,missing value,nv,557",
             "#bb.e,#dms,matching,nv,69672,expected,-4,receieved,-4,",
             "#bb.e,#dms,matching,nv,73751,expected,46,receieved,46,",
             "#Warning,#bb.e,#dms,mismatch,nv,67297,expected,-171,receieved,16777045,",
         })
        EXPECT_TRUE(log.contains(line)) << line;
}

// The shipped list: the items in order, and the types and values of a few.
TEST(QJQmiDmsNvItemsTests, TheShippedListHasTheItemsInOrderWithTheirValues) {
    std::vector<QJQmiDmsNv::Item> items;
    ASSERT_TRUE(QJQmiDmsNv::loadItems(items));
    std::vector<uint32_t> ids;
    for (const auto& item : items)
        ids.push_back(item.nv);
    EXPECT_EQ(ids, kItems);
    auto find = [&](uint32_t nv) {
        for (const auto& item : items)
            if (item.nv == nv)
                return item;
        // An item that isn't in the list gives a default one, so the comparisons below report it
        // as a failure.
        return QJQmiDmsNv::Item{};
    };
    struct Case {
        uint32_t nv;
        const char* type;
        std::vector<int64_t> expected;
    };
    // The values depend on the type beside them: 0xFFBB as u16 is 65467, not a negative number,
    // while -171 and -4 are in signed items. The hexadecimal identifiers are those of kItems:
    // 0x106E1 is 67297, 0x11028 is 69672 and 0x12017 is 73751.
    const Case cases[] = {
        {444, "s16", {2675}},
        {452, "u64", {3}},
        {3520, "u16", {0xFFBB}},
        {4544, "u32", std::vector<int64_t>(32, 0)},
        {4955, "u32", {0xF90E99F0, 0x350500D0, 0x00082000, 0}},
        {7142, "u8", {100, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x106E1, "s32", {-171}},
        {0x11028, "s16", {-4}},
        {0x12017, "u32", {46}},
    };
    for (const Case& c : cases) {
        const auto item = find(c.nv);
        EXPECT_EQ(item.type, c.type) << c.nv;
        EXPECT_EQ(item.expected, c.expected) << c.nv;
    }
}

// A list that is missing or has a malformed row is refused with its error line: the controller reads
// nothing, now or a day later, and goes on running.
TEST_F(QJQmiDmsControllerTests, ARefusedListReadsNoItem) {
    pvtest::TemporaryRoot resources;
    // Kept as an optional so that a variable that was not set can be told from one set to an empty
    // string, and unset again at the end.
    std::optional<std::string> previous;
    if (const char* set = getenv("VANTAGED_RESOURCES"))
        previous = set;
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
    // The arguments are whole XML elements, not bare values, so that a case can give a key an
    // element of the wrong type, such as a string for the item number.
    auto row = [](const std::string& item, const std::string& type, const std::string& values) {
        return "<dict><key>Item</key>" + item + "<key>Type</key>" + type + "<key>Expected</key><array>" +
               values + "</array></dict>";
    };
    // A valid row comes first in the malformed lists. It makes the bad row number 1, counting from
    // 0, and shows that one bad row refuses the whole list: 444 is not read either.
    const std::string good = row("<integer>444</integer>", "<string>s16</string>", "<integer>2675</integer>");
    struct Case {
        const char* what;
        std::string text; // empty: no file
        std::string line;
    };
    const std::string unreadable = "#bb.e,#dms,NV list unreadable, no item is read: ";
    const std::string malformed = "#bb.e,#dms,NV list row 1 malformed, no item is read: ";
    const Case cases[] = {
        {"no file", "", unreadable},
        {"not a list", head + "<dict/></plist>", unreadable},
        {"not a property list", "NV 444", unreadable},
        {"unknown type",
         head + "<array>" + good +
             row("<integer>1</integer>", "<string>f32</string>", "<integer>1</integer>") + "</array></plist>",
         malformed},
        {"value out of its range",
         head + "<array>" + good +
             row("<integer>1</integer>", "<string>u8</string>", "<integer>256</integer>") +
             "</array></plist>",
         malformed},
        {"no values",
         head + "<array>" + good + row("<integer>1</integer>", "<string>u8</string>", "") +
             "</array></plist>",
         malformed},
        {"identifier not a number",
         head + "<array>" + good + row("<string>1</string>", "<string>u8</string>", "<integer>1</integer>") +
             "</array></plist>",
         malformed},
        {"missing type",
         head + "<array>" + good +
             "<dict><key>Item</key><integer>1</integer><key>Expected</key><array><integer>1"
             "</integer></array></dict></array></plist>",
         malformed},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Each case has its own folder, so the one without a file can't pick up a list written by
        // another case.
        const std::string folder = "res" + std::to_string(index++);
        if (!c.text.empty())
            resources.writeFile(folder + "/GNSS/DmsNvQueries.plist", c.text);
        // The variable must be set before create(), since the list is loaded as the controller
        // comes up.
        setenv("VANTAGED_RESOURCES", resources.path(folder).c_str(), 1);
        pvsim::modem().reset();
        {
            pvtest::LogCapture capture({.minimumType = kPVLogTypeError});
            create();
            // The whole capture is compared, so a second error line would fail the case as well as
            // a wrong one. The line ends with the full path of the list.
            EXPECT_EQ(capture.lines(),
                      std::vector<std::string>{c.line + resources.path(folder) + "/GNSS/DmsNvQueries.plist"})
                << c.what;
        }
        EXPECT_TRUE(controller->nvItems().empty()) << c.what;
        clock.advance(86400);
        pvtest::drain();
        EXPECT_TRUE(reads().empty()) << c.what;
        destroy();
    }
    // Later tests load the shipped list through the same lookup, so the variable must not keep
    // pointing into the temporary folder.
    if (previous)
        setenv("VANTAGED_RESOURCES", previous->c_str(), 1);
    else
        unsetenv("VANTAGED_RESOURCES");
}

} // namespace
