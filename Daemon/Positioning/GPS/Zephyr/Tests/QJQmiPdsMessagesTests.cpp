// The PDS wire catalogue: records of each kind serialise to bytes written here by hand from the record
// tables (fixed, multi-field, counted8 and counted16 lists, lists of pairs, the hand-written records),
// typed requests round-trip through QMIServiceMsg, records that cannot be written refuse the whole
// message, readTlv takes exact TLVs only, and the name tables give their texts.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessages.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiTlv.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

using Bytes = std::vector<uint8_t>;

// Blanks are skipped before the digit count, so the grouping in the test strings is only for the
// eye and never splits or joins a byte. The text must hold hex digits and blanks alone and an even
// number of digits: a byte is pushed only when its second digit arrives.
Bytes hex(const char* text) {
    Bytes out;
    unsigned value = 0;
    int digits = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == ' ')
            continue;
        // In ASCII the digits sort up to '9' and the letters after it; or-ing 0x20 folds upper
        // case to lower. For "E8", 'E' gives 14 and '8' gives 14 * 16 + 8 = 232.
        value = value * 16 + unsigned(*p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10);
        if (++digits == 2) {
            out.push_back(uint8_t(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

// The TLV bytes of one record, as the wrapper writes them.
template <class T> Bytes encode(const T& value, uint8_t type = T::kType) {
    // The type is an argument because the same record may be written under a type other than its
    // own kType; the wrapper holds its own value, so the caller's record is left alone.
    qmi::MutableMessageBase::TlvWrapper<T> wrapper(type);
    wrapper.value = value;
    // Eight spare bytes of 0xEE give a serialiser that writes a little too much room to do so
    // inside the buffer. The cursor check below then reports the wrong size.
    Bytes out(wrapper.encodedSize() + 8, 0xEE);
    uint8_t* cursor = out.data();
    wrapper.serialize(cursor);
    // Announced and written sizes must agree, since a caller reserves room by encodedSize() before
    // it serialises. The resize that follows drops the spare bytes, so only written ones are
    // compared.
    EXPECT_EQ(size_t(cursor - out.data()), wrapper.encodedSize());
    out.resize(size_t(cursor - out.data()));
    return out;
}

// Field values are chosen so that each byte of a multi-byte field can be told apart or its place
// seen. A swapped field, a wrong width or a wrong byte order therefore changes the expected text.
TEST(QJQmiPdsMessagesTests, RecordsOfEachKindGiveTheirHandWrittenBytes) {
    pds::tlv::settings settings;
    settings.operatingMode = 3;
    settings.timeout = 0xFF;
    settings.interval = 1000;
    settings.accuracy = 50;
    pds::tlv::absoluteRefTime time;
    time.utcTimeMs = 0x0102030405060708ull;
    time.uncertaintyMs = 16;
    time.timeBase = 1;
    time.force = true;
    pds::tlv::injectedPositionLatitude latitude;
    latitude.latitude = 1.0;
    pds::tlv::peakAntennaGain gain;
    // A negative value shows that the field is signed and 16 bits wide: -2 is 0xFFFE, which goes
    // out low byte first as FE FF.
    gain.gain = -2;
    pds::tlv::suplUrlData url;
    url.url = "ab";
    pds::tlv::suplCert cert;
    cert.certificate = {1, 2, 3};
    pds::tlv::gpsPersistBlacklist blacklist;
    // The count is of entries, not bytes: two satellites give count 02, then four bytes, 02 01 and
    // 05 00, so the TLV length is 5.
    blacklist.svs = {0x0102, 5};
    pds::tlv::plosInfoList plos;
    // Each entry is a pair of one byte and a float. 1.0f is 0x3F800000, so the entry is 07 00 00
    // 80 3F, and with the count byte the length is 6.
    plos.items = {{7, 1.0f}};
    pds::tlv::apnData apn;
    apn.pdnType = 1;
    apn.apnName = "x";
    pds::tlv::XTRADatabaseData xtra;
    xtra.sequenceNumber = 2;
    // The total length is a field of its own and does not follow the data held here. The part's
    // own count is the separate 16-bit 01 00 before AA, giving 1 + 2 + 2 + 1 = 6 bytes.
    xtra.totalLength = 0x1234;
    xtra.data = {0xAA};
    pds::tlv::motionData motion;
    motion.motionState = 0x1FF; // only the low byte travels
    motion.motionMode = 0x102;
    motion.motionSubMode = 3;
    motion.probability = 0.5f;
    motion.age = 10;
    motion.timeout = 0x0102;
    pds::tlv::nmeaSentenceConfiguration nmea;
    nmea.sentenceMask = 0x1F;
    nmea.usbOutputEnable = true;
    pds::tlv::directionOfTravelData course;
    course.timeType = 1;
    course.timestampMs = 2;
    course.course = 1.0f;
    course.courseUncertainty = 2.0f;
    course.reliability = 4;

    // Each expected text reads as one byte of type, two bytes of length with the low byte first,
    // then the value. The empty URL and the empty list still have length 1, because their count
    // byte is written.
    const std::pair<Bytes, const char*> cases[] = {
        {encode(pds::tlv::lockState{true}), "01 0100 01"},
        {encode(pds::tlv::services{3}), "10 0800 0300000000000000"},
        {encode(settings), "01 0A00 03 FF E8030000 32000000"},
        {encode(time), "01 0E00 0807060504030201 10000000 01 01"},
        {encode(latitude), "11 0800 000000000000F03F"},
        {encode(gain), "01 0200 FEFF"},
        {encode(nmea), "01 0300 1F 01 00"},
        {encode(course), "01 1500 01000000 0200000000000000 0000803F 00000040 04"},
        {encode(url), "14 0300 02 6162"},
        {encode(pds::tlv::suplUrlData{}), "14 0100 00"},
        {encode(cert), "02 0500 0300 010203"},
        {encode(blacklist), "10 0500 02 0201 0500"},
        {encode(plos), "10 0600 01 07 0000803F"},
        {encode(pds::tlv::plosInfoList{}), "10 0100 00"},
        {encode(apn), "10 0600 01000000 01 78"},
        {encode(xtra), "01 0600 02 3412 0100 AA"},
        {encode(motion), "01 0B00 FF 02 03 0000003F 0A00 0201"},
    };
    // The expected text is also the failure label, as the table has no names.
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(bytes, hex(expected)) << expected;
}

// The hash and the IPv6 address have a fixed size and so need no count, while the URL, requestor
// id and client name each follow a count byte. A reader can find the later fields only by adding
// up these counts.
TEST(QJQmiPdsMessagesTests, TheSuplPromptCarriesItsUncountedStringsBareAndTheCountedOnesCounted) {
    pds::tlv::suplPrompt prompt;
    prompt.validMask = 0x0F;
    prompt.suplPrivacy = 1;
    prompt.suplHash = {1, 2, 3, 4, 5, 6, 7, 8};
    prompt.suplMode = 2;
    prompt.suplSessionId = 0x11;
    // The port takes four bytes on the wire: 7275 is 0x1C6B and goes out as 6B 1C 00 00.
    prompt.suplSlpServerIpv4Port = 7275;
    prompt.suplSlpServerIpv4Addr = 0x0A000001;
    prompt.suplSlpServerIpv6Port = 7276;
    // The address is held as eight 16-bit groups and each is written low byte first, so 0x2001
    // becomes 01 20 and 0x0db8 becomes B8 0D.
    prompt.suplSlpServerIpv6Addr = {0x2001, 0x0db8, 0, 0, 0, 0, 0, 1};
    prompt.suplSlpServerUrl = {'h'};
    prompt.suplDcs = 3;
    prompt.suplRequestorIdDcs = 4;
    prompt.suplClientNameDcs = 5; // the requestor id stays empty: its count byte 0 still travels
    prompt.suplClientName = {'c', 'n'};
    prompt.suplQopHorizAcc = 6;
    prompt.suplQopVertzAcc = 7;
    prompt.suplQopMaxLocAge = 8;
    prompt.suplQopDelay = 9;
    Bytes bytes = encode(prompt);
    // The 35 are the 3 bytes of type and length plus 32 of fixed fields, the three count bytes
    // among them. The hash adds 8, the address 16, the URL 1, the requestor id 0 and the client
    // name 2: 62 in all, so the length field says 59, or 0x3B.
    EXPECT_EQ(bytes.size(), 35u + 8 + 16 + 1 + 0 + 2);
    EXPECT_EQ(bytes, hex("11 3B00 0F000000 01 0102030405060708 02 11000000 6B1C0000 0100000A 6C1C0000"
                         "0120B80D000000000000000000000100 01 68 03 04 00 05 02 636E 06 07 08 09"));
}

TEST(QJQmiPdsMessagesTests, ATypedRequestRoundTripsThroughTheServiceMessage) {
    pds::setServiceState::Request request;
    getOrAddTlv<pds::tlv::lockState>(request, pds::tlv::lockState::kType).enabled = false;
    getOrAddTlv<pds::tlv::services>(request, pds::tlv::services::kType).allowedServices = 1;
    // Asking again for a type gives the same record: one TLV, with the second values.
    getOrAddTlv<pds::tlv::lockState>(request, pds::tlv::lockState::kType).enabled = true;
    auto message = QMIServiceMsg::create(request);
    ASSERT_NE(message, nullptr);
    ASSERT_EQ(message->tlvCount(), 2u);
    // The id 0x0021 stands low byte first after the leading byte. The 0F 00 00 00 is the size of
    // all TLVs together: 3 + 1 for the lock state and 3 + 8 for the services.
    EXPECT_EQ(message->serialize(), hex("00 2100 0000 00 0F000000 01 0100 01 10 0800 0100000000000000"));

    // Ids above 0xFF travel in 16 bits.
    qmi::MutableMessageBase imd(0x5559);
    auto& normal = getOrAddTlv<pds::tlv::ImdNormalOperationConfig>(imd, 0x10);
    normal.wlanAttachStatus = 1;
    normal.wlanChannel = 6;
    auto imdMessage = QMIServiceMsg::create(imd);
    ASSERT_NE(imdMessage, nullptr);
    EXPECT_EQ(imdMessage->serialize(), hex("00 5955 0000 00 08000000 10 0500 01000000 06"));

    // A copy is deep: changing the original's list leaves the copy's.
    qmi::MutableMessageBase blacklist(pds::setBlacklistSv::kMessageId);
    getOrAddTlv<pds::tlv::gpsPersistBlacklist>(blacklist, 0x10).svs = {3};
    // The second lookup on the original pushes into its existing record. Were the records shared
    // between the copies, the copy would show {3, 4} as well.
    qmi::MutableMessageBase copy = blacklist;
    getOrAddTlv<pds::tlv::gpsPersistBlacklist>(blacklist, 0x10).svs.push_back(4);
    EXPECT_EQ(getOrAddTlv<pds::tlv::gpsPersistBlacklist>(copy, 0x10).svs, std::vector<uint16_t>{3});
}

// An empty list is not the same as an absent TLV: asking for the record is enough to put it into
// the message, with a zero count and no entries.
TEST(QJQmiPdsMessagesTests, AnAllEmptyBlacklistStillCarriesTenTlvsOfACountByteEach) {
    qmi::MutableMessageBase request(pds::setBlacklistSv::kMessageId);
    getOrAddTlv<pds::tlv::gpsPersistBlacklist>(request, 0x10);
    getOrAddTlv<pds::tlv::gpsPersistClear>(request, 0x11);
    getOrAddTlv<pds::tlv::gloPersistBlacklist>(request, 0x12);
    getOrAddTlv<pds::tlv::gloPersistClear>(request, 0x13);
    getOrAddTlv<pds::tlv::bdsPersistBlacklist>(request, 0x14);
    getOrAddTlv<pds::tlv::bdsPersistClear>(request, 0x15);
    getOrAddTlv<pds::tlv::qzssPersistBlacklist>(request, 0x16);
    getOrAddTlv<pds::tlv::qzssPersistClear>(request, 0x17);
    getOrAddTlv<pds::tlv::galPersistBlacklist>(request, 0x18);
    getOrAddTlv<pds::tlv::galPersistClear>(request, 0x19);
    auto message = QMIServiceMsg::create(request);
    ASSERT_NE(message, nullptr);
    ASSERT_EQ(message->tlvCount(), 10u);
    for (uint8_t i = 0; i < 10; ++i) {
        // The TLVs come back by position here, in the sequence they were added.
        EXPECT_EQ(message->getTlv(size_t(i), true)->getType(), 0x10 + i);
        EXPECT_EQ(message->getTlv(size_t(i), true)->value(), Bytes{0});
    }
}

// Two limits apply. A one-byte count holds at most 255 entries, and the 16-bit TLV length holds at
// most 65535 bytes of value. The XTRA part spends 5 bytes before its data, so 65530 bytes of data
// just fit and 65531 do not.
TEST(QJQmiPdsMessagesTests, ARecordLongerThanItsCountOrLengthCanSayRefusesTheWholeMessage) {
    struct Case {
        const char* name;
        std::function<void(qmi::MutableMessageBase&)> fill;
        bool built;
    };
    const Case cases[] = {
        {"255 satellites",
         [](auto& m) { getOrAddTlv<pds::tlv::gpsPersistBlacklist>(m, 0x10).svs.resize(255); }, true},
        {"256 satellites",
         [](auto& m) { getOrAddTlv<pds::tlv::gpsPersistBlacklist>(m, 0x10).svs.resize(256); }, false},
        {"URL of 256 bytes",
         [](auto& m) { getOrAddTlv<pds::tlv::suplUrlData>(m, 0x14).url.assign(256, 'u'); }, false},
        {"XTRA part filling 65535",
         [](auto& m) { getOrAddTlv<pds::tlv::XTRADatabaseData>(m, 1).data.resize(65530); }, true},
        {"XTRA part past 65535",
         [](auto& m) { getOrAddTlv<pds::tlv::XTRADatabaseData>(m, 1).data.resize(65531); }, false},
        {"prompt client name of 256",
         [](auto& m) { getOrAddTlv<pds::tlv::suplPrompt>(m, 0x11).suplClientName.resize(256); }, false},
    };
    // Each case starts from a fresh request, so an oversized record cannot spoil the next case.
    for (const auto& c : cases) {
        qmi::MutableMessageBase request(0x0037);
        c.fill(request);
        EXPECT_EQ(QMIServiceMsg::create(request) != nullptr, c.built) << c.name;
        // Refusal shows in both ways of writing: create() gives null and serializeTlvs() gives no
        // bytes at all, never a shortened record.
        EXPECT_EQ(request.serializeTlvs().empty(), !c.built) << c.name;
    }
}

// The handler is a plain function without a context argument, so what it sees and what it answers
// must live in static members. They outlast a case, hence each case clears the list before its
// read.
struct ParsingErrors {
    static inline std::vector<std::pair<uint16_t, size_t>> seen;
    static inline bool answer = true;
    static bool handler(uint16_t id, uint16_t type, const uint8_t*, size_t length) {
        EXPECT_EQ(type, 0x10);
        seen.push_back({id, length});
        return answer;
    }
};

TEST(QJQmiPdsMessagesTests, ReadTlvTakesExactTlvsOnlyAndReportsTheOthers) {
    // The handler is set for the class and not for one response, so it would also serve later
    // tests; the last line of this test takes it out again.
    qmi::MessageBase::setParsingErrorHandler(&ParsingErrors::handler);
    ParsingErrors::seen.clear();
    struct Case {
        const char* name;
        const char* frame;
        bool result;
        bool called;
        size_t reported; // length handed to the parsing error handler, 0: none
    };
    // With the handler answering false, a true result can only come from a value that was really
    // read.
    ParsingErrors::answer = false;
    // The record is four bytes long, and the lengths 4, 3 and 5 stand on it and on either side of
    // it. The frame's own length moves along, for example 7 + 3 + 3 = 0x0D for the short one, so
    // the frame itself stays well formed.
    const Case cases[] = {
        {"exact", "06 7D00 0100 01 0E000000 02 0400 00000000 10 0400 03000000", true, true, 0},
        {"short", "06 7D00 0100 01 0D000000 02 0400 00000000 10 0300 030000", false, false, 3},
        {"long", "06 7D00 0100 01 0F000000 02 0400 00000000 10 0500 0300000000", false, false, 5},
        {"absent", "06 7D00 0100 01 07000000 02 0400 00000000", false, false, 0},
    };
    for (const auto& c : cases) {
        Bytes bytes = hex(c.frame);
        pds::getLppConfig::Response response(bytes.data(), bytes.size());
        ASSERT_TRUE(response.validateMsgId(pds::getLppConfig::kMessageId)) << c.name;
        ParsingErrors::seen.clear();
        bool called = false;
        bool result = readTlv<pds::tlv::lppConfig>(response, 0x10, [&](const pds::tlv::lppConfig& value) {
            called = true;
            EXPECT_EQ(value.enableMask, 3u);
        });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(called, c.called) << c.name;
        if (c.reported) {
            ASSERT_EQ(ParsingErrors::seen.size(), 1u) << c.name;
            EXPECT_EQ(ParsingErrors::seen[0], (std::pair<uint16_t, size_t>{0x007D, c.reported})) << c.name;
        } else {
            // An absent TLV gives false without a call to the handler, just as an exact one leaves
            // it alone.
            EXPECT_TRUE(ParsingErrors::seen.empty()) << c.name;
        }
    }
    // The handler's answer is readTlv's.
    ParsingErrors::answer = true;
    Bytes shortFrame = hex("06 7D00 0100 01 06000000 10 0300 030000");
    pds::getLppConfig::Response response(shortFrame.data(), shortFrame.size());
    // A true result therefore does not prove that the callback ran: here the value is one byte
    // short, the callback must stay out, and the handler's true is passed through.
    EXPECT_TRUE(readTlv<pds::tlv::lppConfig>(response, 0x10, [](const pds::tlv::lppConfig&) { FAIL(); }));
    qmi::MessageBase::setParsingErrorHandler(nullptr);
}

TEST(QJQmiPdsMessagesTests, TypedResponsesComeFromRepliesWithBytesOrWithTransportErrors) {
    // A timeout has no reply bytes, yet the typed response must still carry the error and count as
    // valid, so callers need one path only. Looking up a TLV in it finds nothing.
    auto timedOut = QMIServiceMsg::createTransportError(0x007D, qmi::TransportError::kTimedOut);
    auto response = makeTypedResponse<pds::getLppConfig>(*timedOut);
    EXPECT_EQ(response->getError(), qmi::Error(qmi::TransportError::kTimedOut));
    EXPECT_TRUE(response->isValid());
    EXPECT_FALSE(response->findTlvValue(0x10));

    // The result value is two 16-bit halves, 0x0001 and 0x001A; the second is the error that
    // getError() returns.
    Bytes bytes = hex("06 7D00 0100 01 07000000 02 0400 01001A00");
    auto reply = qmi::decodeFrame(bytes.data(), bytes.size());
    ASSERT_NE(reply, nullptr);
    auto typed = makeTypedResponse<pds::getLppConfig>(*reply);
    EXPECT_EQ(typed->getError(), qmi::kNoEffect);
    EXPECT_TRUE(typed->isValid());
    EXPECT_FALSE(makeTypedResponse<pds::setLppConfig>(*reply)->isValid()); // another id
}

TEST(QJQmiPdsMessagesTests, TheNameTablesGiveTheirTextsAndTheirUnhandledTexts) {
    // The tables differ on purpose in the test: 0x0066 is unhandled as a message name but known as
    // a sender name. The fallback text for a TLV also depends on the message id, and indication
    // types may exceed one byte, as 0x100 and 0xAA00 do.
    const std::pair<std::string, const char*> cases[] = {
        {pds::messageName(0x0000), "qmi::pds::QMI_PDS_RESET"},
        {pds::messageName(0x5559), "qmi::pds::QMI_PDS_EXT_SET_IMD_CONFIG"},
        {pds::messageName(0x0066), "UNHANDLED RESPONSE MSG ID"},
        {pds::messageName(0x0096), "UNHANDLED RESPONSE MSG ID"},
        {pds::messageName(0x1234), "UNHANDLED RESPONSE MSG ID"},
        {pds::senderName(0x0066), "QMI_PDS_INJECT_COURSE_OVER_GROUND"},
        {pds::senderName(0x0021), "qmi::pds::QMI_PDS_SET_GPS_SERVICE_STATE"},
        {pds::senderName(0x0096), ""},
        {pds::indicationName(0x0001), "qmi::pds::QMI_PDS_EVENT_REPORT_IND"},
        {pds::indicationName(0x555A), "qmi::pds::QMI_PDS_EXT_SV_IN_FIX_WITH_HEALTH_REPORT_IND"},
        {pds::indicationName(0x0085), "UNHANDLED INDICATION MSG ID"},
        {pds::indicationTlvName(0x0045, 0x10), "qmi::pds::QMI_PDS_IND_TLV_PPM_PAGE_REPORT"},
        {pds::indicationTlvName(0x0045, 0x01), "UNHANDLED PPM TLV TYPE"},
        {pds::indicationTlvName(0x0001, 0x13), "qmi::pds::QMI_PDS_IND_TLV_FIX_DATA"},
        {pds::indicationTlvName(0x0001, 0x100), "qmi::pds::QMI_PDS_IND_TLV_LAST"},
        {pds::indicationTlvName(0x0020, 0xAA00), "qmi::pds::QMI_PDS_MAV_DISTANCE_TRAVELED_IND"},
        {pds::indicationTlvName(0x0001, 0x23), "UNHANDLED IND TLV TYPE"},
        {pds::responseTlvName(0x0036, 0x02), "status response"},
        {pds::responseTlvName(0x0020, 0x01), "qmi::pds::QMI_PDS_GPS_SERVICE_STATE_RESP"},
        {pds::responseTlvName(0x0020, 0x10), "UNHANDLED service state tlv"},
        {pds::responseTlvName(0x0036, 0x01), "qmi::pds::QMI_PDS_GET_GPS_SERVICE_VERSION_RESP"},
        {pds::responseTlvName(0x003F, 0x01), "UNHANDLED dpo state tlv"},
        {pds::responseTlvName(0x007D, 0x10), "No TLV string definition"},
    };
    for (const auto& [got, expected] : cases)
        EXPECT_EQ(got, expected);
}

TEST(QJQmiPdsMessagesTests, TheCatalogueHoldsEachRecordOnceUnderItsOwnType) {
    ASSERT_EQ(pds::kRecordCount, 106u);
    // A type is unique only within its message, so the key is the pair of id and type. insert()
    // gives false in its second member when the key is already there.
    std::set<std::pair<uint16_t, uint8_t>> places;
    std::set<std::string> names;
    for (size_t i = 0; i < pds::kRecordCount; ++i) {
        const auto& r = pds::records()[i];
        EXPECT_TRUE(places.insert({r.messageId, r.type}).second) << r.name;
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
    }
    // A few sizes from the tables.
    auto size = [](const char* name) {
        for (size_t i = 0; i < pds::kRecordCount; ++i)
            if (std::string(pds::records()[i].name) == name)
                return pds::records()[i].fixedSize;
        // No expected size is 999, so a misspelt or removed name fails the comparison.
        return size_t(999);
    };
    // The sizes are sums of field widths without padding: 8 + 4 + 1 + 1 = 14 here, and 4 + 8 + 4 +
    // 4 + 1 = 21 for the next.
    EXPECT_EQ(size("absoluteRefTime"), 14u);
    EXPECT_EQ(size("directionOfTravelData"), 21u);
    EXPECT_EQ(size("suplPositionModes"), 13u);
    EXPECT_EQ(size("motionData"), 11u);
    EXPECT_EQ(size("ImdSimulateImdOperationConfig"), 9u);
    // Zero marks a record whose size depends on its contents, not an empty one.
    EXPECT_EQ(size("suplPrompt"), 0u);
}

TEST(QJQmiPdsMessagesTests, ReadTlvOverRandomLengthsNeverReadsPastTheValue) {
    // The fixed seed gives the same lengths and bytes on each run, so a failing round can be
    // repeated.
    std::mt19937 random(17);
    size_t reported = 0, read = 0;
    qmi::MessageBase::setParsingErrorHandler(
        [](uint16_t, uint16_t, const uint8_t*, size_t) { return false; });
    for (int round = 0; round < 5000; ++round) {
        // Lengths run from 0 to 23, around the 14 bytes of the record. At most 3 + 23 = 26 goes
        // into the frame's length, so one byte of it is enough.
        size_t length = random() % 24;
        Bytes frame = {
            0x06, 0x7D, 0x00, 0x01, 0x00, 0x01, uint8_t(3 + length), 0x00, 0x00, 0x00, 0x10, uint8_t(length),
            0x00};
        for (size_t i = 0; i < length; ++i)
            frame.push_back(uint8_t(random()));
        pds::getLppConfig::Response response(frame.data(), frame.size());
        bool called = false;
        readTlv<pds::tlv::absoluteRefTime>(response, 0x10,
                                           [&](const pds::tlv::absoluteRefTime&) { called = true; });
        EXPECT_EQ(called, length == 14);
        // The second counter counts rounds in which the callback stayed out; it does not count
        // calls of the handler.
        called ? ++read : ++reported;
    }
    // Both counters must move, or the loop would have tried only one of the two outcomes.
    EXPECT_GT(read, 0u);
    EXPECT_GT(reported, 0u);
    qmi::MessageBase::setParsingErrorHandler(nullptr);
}

} // namespace
