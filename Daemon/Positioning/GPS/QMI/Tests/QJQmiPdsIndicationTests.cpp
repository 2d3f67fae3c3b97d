// The position-service manager's indication decoding: the unpackers over hand-made TLVs (fix lengths,
// heading ranges, satellite counts, communication events, service states), random TLVs, and the raised
// notifications through the simulated modem (a fix, a heading-only fix, cached states for a late
// subscriber).
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Log/PVLog.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

namespace {

using namespace QJQmiClientManager_Type;

// Builds the value of a TLV by hand. Each put appends the raw object bytes of its argument in host
// order with no padding between fields, so the chain of calls is the wire layout itself. On a
// little-endian host a uint16_t 0xFFFE is appended as FE FF.
class Bytes {
public:
    template <class T> Bytes& put(T v) {
        // The width comes from the static type of the argument, which is why callers write
        // uint8_t(12) or 12.5f. A plain 12 would append four bytes and a plain 12.5 eight, and
        // every field after it would move.
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        fBytes.insert(fBytes.end(), p, p + sizeof v);
        return *this;
    }
    // fBytes is left as it was, so a caller can drop a byte and build a second TLV from the same
    // object. Several tests use the returned TLV after the temporary Bytes is gone, so they rely
    // on the TLV not pointing into fBytes.
    TlvRef tlv(uint8_t type) const { return Tlv::create(type, fBytes.data(), fBytes.size()); }
    std::vector<uint8_t> fBytes;
};

// A fix TLV of 105 bytes with the given position and heading; the validity mask marks the heading.
Bytes fixBytes(double lat, double lon, float heading, uint32_t validity = kFixHeadingValid) {
    Bytes b;
    // Running sizes help when a field is changed: the mask takes 4 bytes, the calendar fields
    // bring it to 12, the milliseconds to 14 and the next byte to 15.
    b.put(validity).put(uint16_t(2026)).put(uint8_t(12)).put(uint8_t(0)).put(uint8_t(27));
    b.put(uint8_t(18)).put(uint8_t(30)).put(uint8_t(15)).put(uint16_t(250)).put(uint8_t(18));
    // The 64-bit time agrees with the calendar fields above: its remainder within a day is
    // 66615250 ms, which is 18:30:15 and 250 ms. The position ends at byte 43, and the five floats
    // that follow end at byte 63.
    b.put(uint64_t(1798396215250ull)).put(uint32_t(20)).put(lat).put(lon);
    b.put(12.5f).put(-30.0f).put(1.5f).put(0.25f).put(heading);
    // Seven uncertainties end at byte 91. The values differ from each other so that a reader
    // taking the wrong one shows up: the first, 5.0, is checked as the horizontal uncertainty and
    // the last, 0.75, as the vertical speed uncertainty.
    for (float v : {5.0f, 6.0f, 4.0f, 45.0f, 8.0f, 0.5f, 0.75f})
        b.put(v);
    // One confidence byte, three floats and the mode byte add 14 to the 91 before them, which
    // gives the 105 the decoder insists on.
    b.put(uint8_t(68)).put(1.2f).put(0.9f).put(1.1f).put(uint8_t(3));
    return b;
}

TEST(QJQmiPdsUnpackers, FixDataIsExactlyOneHundredAndFiveBytes) {
    QJQmiFixResult fix;
    auto good = fixBytes(37.25, -122.5, 90.0f).tlv(0x13);
    ASSERT_TRUE(QJQmiPdsManager::unpackTlvToFixData(*good, fix));
    EXPECT_DOUBLE_EQ(fix.fLatitude, 37.25);
    EXPECT_DOUBLE_EQ(fix.fLongitude, -122.5);
    EXPECT_EQ(fix.fGpsTime.tm_year, 2026); // as the engine sends it, no offset
    EXPECT_EQ(fix.fGpsTime.tm_mon, 12);
    // The TLV has no day-of-year field, and the decoder marks that with -1, since 0 would be a
    // real value of tm_yday.
    EXPECT_EQ(fix.fGpsTime.tm_yday, -1);
    EXPECT_EQ(fix.fMilliseconds, 250);
    EXPECT_EQ(fix.fUtcTime, 1798396215250ull);
    EXPECT_FLOAT_EQ(fix.fHorizontalUncertainty, 5.0f);
    EXPECT_FLOAT_EQ(fix.fVerticalSpeedUncertainty, 0.75f);
    EXPECT_EQ(fix.fHorizontalConfidence, 68);
    EXPECT_FLOAT_EQ(fix.fVdop, 1.1f);
    EXPECT_EQ(fix.fPositionMode, 3);
    auto bytes = fixBytes(1, 2, 3);
    // Dropping the last byte leaves 104, so the length test alone has to refuse the TLV. The log
    // line gives the received length first and the expected one second.
    bytes.fBytes.pop_back();
    QJQmiFixResult shortFix;
    pvtest::LogCapture log;
    EXPECT_FALSE(QJQmiPdsManager::unpackTlvToFixData(*bytes.tlv(0x13), shortFix));
    EXPECT_TRUE(log.contains("PDS fix data Tlv length incorrect 104 105"));
}

// The check works in place on both arguments: it may fold the heading to 0 or clear the heading
// bit of the mask. An out-of-range heading loses its bit but keeps its value, so a consumer has to
// look at the mask before using the number.
TEST(QJQmiPdsUnpackers, HeadingsAreKeptInsideACircle) {
    struct Case {
        float heading;
        float expect;
        bool valid;
    };
    // The fold to 0 starts between 359.99 and 359.995, so a heading that would be shown as 360.00
    // becomes 0 and stays valid. Both -0.5 and 361 lie outside the circle and lose the bit, while
    // NaN passes through with its bit kept.
    const Case cases[] = {{0.0f, 0.0f, true},   {359.99f, 359.99f, true}, {359.995f, 0.0f, true},
                          {360.0f, 0.0f, true}, {-0.5f, -0.5f, false},    {361.0f, 361.0f, false},
                          {NAN, NAN, true}};
    for (const Case& c : cases) {
        // Bit 0 is a bystander: it is set beside the heading bit to show that clearing one
        // validity flag leaves the others alone.
        unsigned mask = kFixHeadingValid | 1u;
        float heading = c.heading;
        QJQmiPdsManager::headingRangeCheck(mask, heading);
        EXPECT_EQ((mask & kFixHeadingValid) != 0, c.valid) << c.heading;
        EXPECT_EQ(mask & 1u, 1u);
        // NaN compares unequal even to itself, so the float comparison below could not succeed for
        // that case.
        if (std::isnan(c.expect)) {
            EXPECT_TRUE(std::isnan(heading));
        } else {
            EXPECT_FLOAT_EQ(heading, c.expect) << c.heading;
        }
    }
    // Without the heading bit the value counts as not sent and is left alone, even when it is as
    // far out of range as 500.
    unsigned noHeading = 0;
    float heading = 500.0f;
    QJQmiPdsManager::headingRangeCheck(noHeading, heading);
    EXPECT_FLOAT_EQ(heading, 500.0f);
}

TEST(QJQmiPdsUnpackers, SatelliteReportsMustMatchTheirCount) {
    // Builds a satellite report of 6 header bytes (mask, one byte, count) and 18 bytes for each
    // entry, so two entries make 42 bytes. The claimed count and the entries really written are
    // separate arguments, which lets a case make them disagree.
    auto report = [](uint8_t count, size_t entries, uint32_t mask = 0x3) {
        Bytes b;
        b.put(mask).put(uint8_t(1)).put(count);
        for (size_t i = 0; i < entries; ++i)
            b.put(uint32_t(0xFF))
                .put(uint8_t(1))
                .put(uint8_t(i + 1))
                .put(uint8_t(0))
                .put(uint8_t(2))
                .put(uint8_t(1))
                .put(uint8_t(1))
                .put(45.0f)
                .put(uint16_t(32767))
                .put(uint16_t(355));
        return b.tlv(0x17);
    };
    QJQmiSatInfo info;
    ASSERT_TRUE(QJQmiPdsManager::unpackSatelliteInfoData(*report(2, 2), info));
    ASSERT_EQ(info.numSv, 2);
    EXPECT_EQ(info.sv[1].prn, 2);
    EXPECT_EQ(info.sv[2].prn, 0) << "entries past the count stay empty";
    // The signal strength is sent in tenths, so 355 becomes 35.5.
    EXPECT_FLOAT_EQ(info.sv[0].cno, 35.5f);
    // The azimuth is a 16-bit fraction of a full circle: 32767 * 360 / 65535 is about 179.997
    // degrees. Dividing by 65536 would give about 179.995, which the tolerance of 1e-4 tells
    // apart.
    EXPECT_NEAR(info.sv[0].azimuth, 32767 * 360.0 / 65535.0, 1e-4);
    // 33 entries: the first 32 are kept.
    ASSERT_TRUE(QJQmiPdsManager::unpackSatelliteInfoData(*report(33, 33), info));
    // The length is matched against the count as sent, 6 + 33 * 18 = 600 bytes, and the cut to 32
    // applies to what is stored. Cutting the count first would make this report look too long.
    EXPECT_EQ(info.numSv, 32);
    EXPECT_EQ(info.sv[31].prn, 32);
    // A count the bytes disagree with is refused.
    EXPECT_FALSE(QJQmiPdsManager::unpackSatelliteInfoData(*report(3, 2), info));
    // info still held 32 satellites from the report before, so a zero here shows that a refusal
    // clears the count and leaves no stale satellites to a caller that ignores the result.
    EXPECT_EQ(info.numSv, 0);
    // Without bit 1 of the mask the entries stay empty.
    ASSERT_TRUE(QJQmiPdsManager::unpackSatelliteInfoData(*report(2, 2, 0x1), info));
    // The earlier reports put prn 1 in this entry, so the zero also shows that a record used again
    // is emptied before it is filled.
    EXPECT_EQ(info.sv[0].prn, 0);
}

TEST(QJQmiPdsUnpackers, CommEventsAndServiceStates) {
    struct Comm {
        std::vector<uint8_t> bytes;
        bool ok;
        const char* fault; // the fault line an out-of-range byte gives
    };
    // An event needs two bytes, type then protocol. The pair 4 and 11 is accepted while 5 and 12
    // are refused, which pins both upper limits. The out-of-range byte is logged in lower-case
    // hexadecimal, so 12 reads 0xc.
    const Comm comms[] = {{{}, false, "invalid QMI_PDS_IND_TLV_PDS_COM_EVT msg"},
                          {{4}, false, "invalid QMI_PDS_IND_TLV_PDS_COM_EVT msg"},
                          {{4, 11}, true, nullptr},
                          {{5, 0}, false, "invalid fPdsCommEventType 0x5"},
                          {{0, 12}, false, "invalid fPdsCommEventProtocol 0xc"}};
    for (const Comm& c : comms) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        QJCommEvent event;
        auto tlv = Tlv::create(0x1B, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(QJQmiPdsManager::unpackPdsCommEvents(*tlv, event), c.ok) << c.bytes.size();
        if (c.fault) {
            EXPECT_TRUE(log.contains(c.fault)) << c.fault;
        }
    }
    struct State {
        std::vector<uint8_t> bytes;
        bool ok;
        bool on;
        uint8_t tracking;
    };
    // The first byte says whether the service is on and the second is the tracking state, with 2
    // as the highest accepted. State 3 and a one-byte value are both refused with the outputs set
    // to off and 0.
    const State states[] = {
        {{1, 2}, true, true, 2}, {{0, 1}, true, false, 1}, {{1, 3}, false, false, 0}, {{1}, false, false, 0}};
    for (const State& s : states) {
        // Both start values differ from what a refusal must leave, false and 0, so an unpacker
        // that returned early without writing its outputs would fail the checks below.
        bool on = true;
        uint8_t tracking = 9;
        auto tlv = Tlv::create(0x01, s.bytes.data(), s.bytes.size());
        EXPECT_EQ(QJQmiPdsManager::unpackGpsServiceStateInd(*tlv, on, tracking), s.ok);
        EXPECT_EQ(on, s.on);
        EXPECT_EQ(tracking, s.tracking);
    }
    struct Spoof {
        uint64_t engine;
        int32_t carried;
    };
    // The values 0, 1, 2, 4 and 8 are carried as they are, while two bits together (3) or the next
    // bit (16) become 0. The last case has 1 in its low 32 bits: narrowing to 32 bits before the
    // comparison would report 1 where 0 is expected.
    for (Spoof s : {Spoof{0, 0}, Spoof{1, 1}, Spoof{2, 2}, Spoof{3, 0}, Spoof{4, 4}, Spoof{8, 8},
                    Spoof{16, 0}, Spoof{0x100000001ull, 0}})
        EXPECT_EQ(QJQmiPdsManager::spoofStatusFromEngine(s.engine), s.carried) << s.engine;
}

TEST(QJQmiPdsUnpackers, RandomTlvsAreReadInsideTheirBounds) {
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    // Lengths run from 0 to 129, which takes in the 105 bytes of a fix.
    std::mt19937 random(1807);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> value(random() % 130);
        for (auto& b : value)
            b = uint8_t(random());
        // Byte 5 is the satellite count, after the 4-byte mask and one more byte. A value of 60
        // bytes gets (60 - 6) / 18 = 3, which fits exactly, whereas 61 bytes also get 3 and leave
        // one byte too many. Purely random counts would seldom get past the length check.
        if (round % 5 == 0 && value.size() >= 6)
            value[5] = uint8_t((value.size() - 6) / 18); // now and then a count that fits
        for (uint8_t type : {0x12, 0x13, 0x17, 0x1B, 0x1C, 0x28, 0x01, 0x10}) {
            auto tlv = Tlv::create(type, value.data(), value.size());
            int status = 0;
            std::string text;
            QJQmiFixResult fix;
            QJQmiSatInfo info;
            QJCommEvent event;
            ExtendedPositionStatusFailureReason reason = 0;
            bool on = false;
            uint8_t tracking = 0;
            // The results are ignored on purpose, because each unpacker also meets TLVs of other
            // types here. The expectations cover what has to hold of the outputs whether or not
            // the TLV was accepted.
            QJQmiPdsManager::unpackSessionStatus(*tlv, status);
            QJQmiPdsManager::unpackFixSource(*tlv, status, text);
            QJQmiPdsManager::unpackTlvToFixData(*tlv, fix);
            if (QJQmiPdsManager::unpackSatelliteInfoData(*tlv, info)) {
                EXPECT_LE(info.numSv, 32);
                for (size_t i = info.numSv; i < info.sv.size(); ++i)
                    EXPECT_EQ(info.sv[i].valid, 0u) << "an entry past the count was filled";
            }
            QJQmiPdsManager::unpackPdsCommEvents(*tlv, event);
            QJQmiPdsManager::unpackExtendedPositionStatusFailureReason(*tlv, reason);
            // The highest failure reason is 12. The unsigned cast makes a negative value fail too,
            // and since reason starts at 0, an out-of-range reason must not have been stored.
            EXPECT_LE(uint32_t(reason), 12u);
            QJQmiPdsManager::unpackNmea(*tlv, text);
            QJQmiPdsManager::unpackGpsServiceStateInd(*tlv, on, tracking);
            EXPECT_LE(tracking, 2);
        }
    }
}

// A SUPL INIT TLV: the fixed fields with the given mask and counts, each string written only when given.
struct SuplInitSpec {
    // The default mask is 0x40 for the URL, 0x100 for the requestor and 0x200 for the client name,
    // so all three strings are present. A case that drops a bit drops that string's bytes with it.
    uint32_t mask = 0x340;
    std::string url = "h-slp.example.net";
    // A case sets this to claim a length the bytes do not have. Since 0xFF stands for the real
    // length, a claimed count of 255 cannot be asked for.
    uint8_t urlCount = 0xFF; // 0xFF: the url's own length
    std::string requestor = "\x01\x02\x03";
    std::string client = "\x41\x42";
};
Bytes suplInitBytes(const SuplInitSpec& spec) {
    // The part without strings is 56 bytes, with the URL count at offset 46 and the string bytes
    // starting at 47. The default strings add 17, 3 and 2 bytes, which makes 78.
    Bytes b;
    b.put(spec.mask).put(uint8_t(1));
    for (int i = 0; i < 8; ++i)
        b.put(uint8_t(0xA0 + i));
    b.put(uint8_t(2)).put(uint32_t(0x1234)).put(uint32_t(7275)).put(uint32_t(0x0A000001)).put(uint32_t(7276));
    for (int i = 0; i < 16; ++i)
        b.put(uint8_t(i));
    // The count is written whether or not the mask has the string's bit, and the bit alone decides
    // about the bytes. A decoder that trusted the count without the bit would read the following
    // fields as text.
    auto text = [&](const std::string& s, uint32_t bit, uint8_t count) {
        b.put(count);
        if (spec.mask & bit)
            b.fBytes.insert(b.fBytes.end(), s.begin(), s.end());
    };
    text(spec.url, 0x40, spec.urlCount == 0xFF ? uint8_t(spec.url.size()) : spec.urlCount);
    b.put(uint8_t(0x11)).put(uint8_t(0x12));
    text(spec.requestor, 0x100, uint8_t(spec.requestor.size()));
    b.put(uint8_t(0x13));
    text(spec.client, 0x200, uint8_t(spec.client.size()));
    b.put(uint8_t(21)).put(uint8_t(22)).put(uint8_t(23)).put(uint8_t(24));
    return b;
}

TEST(QJQmiPdsUnpackers, SuplInitFieldsAreReadWhileTheyFitAndStringsFollowTheirBits) {
    SuplInitInfo info;
    auto full = suplInitBytes({});
    ASSERT_TRUE(QJQmiPdsManager::unpackNetworkSupl(*full.tlv(0x19), info));
    EXPECT_EQ(info.uiValid_mask, 0x340u);
    EXPECT_EQ(info.supl_hash[7], 0xA7);
    EXPECT_EQ(info.uiSupl_slp_server_ipv4_port, 7275u);
    EXPECT_EQ(info.supl_slp_server_ipv6_addr[15], 15);
    EXPECT_EQ(std::string(info.supl_slp_server_url), "h-slp.example.net");
    EXPECT_EQ(info.ucSupl_requestor_id_len, 3);
    EXPECT_EQ(std::string(info.supl_requestor_id), "\x01\x02\x03");
    EXPECT_EQ(std::string(info.supl_client_name), "AB");
    EXPECT_EQ(info.ucSupl_client_name_dcs, 0x13);
    // This is the last byte of the TLV, so a right value here shows that the three variable
    // strings before it were stepped over by their exact lengths.
    EXPECT_EQ(info.ucSupl_qop_delay, 24);

    // No URL bit: the count of 20 is read but no URL bytes, so the next byte is the coding scheme.
    SuplInitSpec noUrl;
    // Clearing the mask drops the requestor and client name as well. Their counts of 3 and 2 are
    // still in the bytes, so these must be read and not followed, just like the URL's count of 20.
    noUrl.mask = 0;
    noUrl.urlCount = 20;
    ASSERT_TRUE(QJQmiPdsManager::unpackNetworkSupl(*suplInitBytes(noUrl).tlv(0x19), info));
    // The stored length is 0 although the count said 20, so the record describes the text it holds
    // and not the count that came with it.
    EXPECT_EQ(info.ucSupl_slp_server_url_len, 0);
    EXPECT_EQ(info.ucSupl_dcs, 0x11);
    EXPECT_EQ(info.ucSupl_qop_delay, 24);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint8_t type;
        const char* line;
    };
    auto fixed = suplInitBytes(noUrl).fBytes; // 56 bytes
    ASSERT_EQ(fixed.size(), 56u);
    // The URL claims 200 bytes but brings 17, for a TLV of 56 + 17 = 73 bytes. After the count 47
    // are read and 26 remain, which are the numbers of the expected log line.
    SuplInitSpec longUrl;
    longUrl.mask = 0x40;
    longUrl.urlCount = 200;
    // There are two length checks. Below 54 bytes the TLV is refused at once, and from there on
    // each field is checked as it is read: 55 bytes pass the first check and fail at the last
    // field, with 0 bytes left where 1 is needed.
    std::vector<Case> cases = {
        {"53 bytes", std::vector<uint8_t>(fixed.begin(), fixed.begin() + 53), 0x19,
         "SUPL: invalid tlv 25, expected,25,length,53,minlength,54"},
        {"55 bytes", std::vector<uint8_t>(fixed.begin(), fixed.begin() + 55), 0x19,
         "SUPL: invalid number of bytes reamining 0, expected 1"},
        {"url longer than the bytes", suplInitBytes(longUrl).fBytes, 0x19,
         "SUPL: invalid number of bytes reamining 26, expected 200"},
        {"wrong type", fixed, 0x18, "SUPL: invalid tlv 24, expected,25,length,56,minlength,54"},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        auto tlv = Tlv::create(c.type, c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(QJQmiPdsManager::unpackNetworkSupl(*tlv, info)) << c.what;
        EXPECT_TRUE(log.contains(c.line)) << c.what;
        // The closing trace line has to appear on the refusing paths too, so a new early return in
        // the decoder must also log it.
        EXPECT_EQ(log.lines().back().find("end") != std::string::npos, true) << c.what;
    }
}

// The decode's trace: each field's offset and the bytes left, arrays as lower-case hexadecimal, the
// summary (a URL not received says so), and "end" last on success too.
TEST(QJQmiPdsUnpackers, SuplInitTraceGivesOffsetsHexAndEndsWithEnd) {
    struct Case {
        SuplInitSpec spec;
        std::vector<std::string> lines;
    };
    SuplInitSpec noUrl;
    noUrl.mask = 0x300;
    noUrl.urlCount = 20;
    // The offsets follow from the layout. The hash starts at 5, leaving 78 - 5 = 73. The coding
    // scheme comes after the URL at 47 + 17 = 64 with 14 left. Without the URL it starts at 47 of
    // 61 bytes, again with 14 left, because the missing text shortens both numbers.
    const Case cases[] = {
        {{},
         {"SUPL: Init TLV length 78", "SUPL: tlv.getLength(),78,bytesRead,0,bytesRemain,78",
          "SUPL: about to get info.supl_hash, len, 8, bytesRead, 5, bytesRemain, 73",
          "SUPL: read array [a0a1a2a3a4a5a6a7]",
          "SUPL: about to get info.ucSupl_dcs, len, 1, bytesRead, 64, bytesRemain, 14", "SUPL: read 0x11",
          "SUPL: supl_slp_server_url                 = h-slp.example.net",
          "SUPL: supl_requestor_id                   = 010203",
          "SUPL: supl_client_name                    = 4142"}},
        {noUrl,
         {"SUPL: about to get info.ucSupl_dcs, len, 1, bytesRead, 47, bytesRemain, 14",
          "SUPL: info.ucSupl_slp_server_url_len\t\t= 0x0",
          "SUPL: supl_slp_server_url                 = not received"}},
    };
    // The strings and arrays are private values; shown here, and hidden again on every way out.
    struct ShowPrivate {
        // Read by the member initializer, before the constructor body changes the setting, so it
        // holds the value to go back to. The destructor restores it even when an ASSERT returns
        // from the test early, which keeps private values hidden in the tests that run later.
        bool before = PVLogShowPrivate();
        ShowPrivate() { PVLogSetShowPrivate(true); }
        ~ShowPrivate() { PVLogSetShowPrivate(before); }
    } showPrivate;
    for (const Case& c : cases) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        SuplInitInfo info;
        ASSERT_TRUE(QJQmiPdsManager::unpackNetworkSupl(*suplInitBytes(c.spec).tlv(0x19), info));
        for (const std::string& line : c.lines)
            EXPECT_TRUE(log.contains(line)) << line;
        // An ASSERT is needed here, since back() on an empty list is undefined and an EXPECT would
        // go on to it.
        ASSERT_FALSE(log.lines().empty());
        EXPECT_NE(log.lines().back().find("end"), std::string::npos);
    }
}

TEST(QJQmiPdsUnpackers, SuplCompanionsAndEndsDecodeTheirTables) {
    struct Case {
        uint8_t type;
        std::vector<uint8_t> bytes;
        bool ok;
        int32_t value; // source, trigger, url length or success
    };
    auto word = [](int32_t v) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    // The first byte is the URL's length and has to account for all the bytes after it, so one
    // byte too many is refused just like one too few.
    std::vector<uint8_t> url3 = {3, 'a', 'b', 'c'};
    std::vector<uint8_t> url3plus = {3, 'a', 'b', 'c', 'd'};
    std::vector<uint8_t> url3short = {3, 'a', 'b'};
    // In a refused URL the length still reads 3, so the caller must go by the result and not by
    // the length. An empty 0x2A value is accepted as no URL. For 0x31 status 0 alone means
    // success: 7 and the unnamed 40 decode without error but as a failed session.
    const std::vector<Case> cases = {
        {0x2B, word(0), true, kSuplInitSource_SMS_1x},
        {0x2B, word(3), true, kSuplInitSource_UDP},
        {0x2B, word(4), false, 0},
        {0x2B, {1, 0, 0}, false, 0},
        {0x29, word(-1), true, kSupleTriggerSingleShot},
        {0x29, word(1), true, kSuplTriggerAreaEvent},
        {0x29, word(2), false, 0},
        {0x2A, url3, true, 3},
        {0x2A, url3plus, false, 3},
        {0x2A, url3short, false, 3},
        {0x2A, {}, true, 0},
        {0x31, word(0), true, 1},
        {0x31, word(7), true, 0},
        {0x31, word(40), true, 0},
        {0x31, {0, 0}, false, 0},
    };
    for (const Case& c : cases) {
        auto tlv = Tlv::create(c.type, c.bytes.data(), c.bytes.size());
        // The outputs are fresh for each case, so the zeros expected of refused TLVs cannot be
        // left over from the case before.
        SuplInitSource source = 0;
        SuplTriggerType trigger = 0;
        SuplEmergencyNotification emergency;
        SuplEndInfo end;
        bool ok = false;
        int32_t value = 0;
        switch (c.type) {
        case 0x2B:
            ok = QJQmiPdsManager::unpackSuplInitSource(*tlv, source);
            value = source;
            break;
        case 0x29:
            ok = QJQmiPdsManager::unpackSuplTriggerType(*tlv, trigger);
            value = trigger;
            break;
        case 0x2A:
            ok = QJQmiPdsManager::unpackSuplEmergencyNotification(*tlv, emergency);
            value = emergency.eslpUrlLength;
            if (ok) {
                // The expected text starts after the length byte. The empty value has no such
                // byte, and begin() + 1 would then lie past its end.
                EXPECT_EQ(std::string(emergency.eslpUrl),
                          std::string(c.bytes.begin() + (c.bytes.empty() ? 0 : 1), c.bytes.end()));
            }
            break;
        default:
            ok = QJQmiPdsManager::unpackNetworkSuplEnd(*tlv, end);
            value = end.success;
            break;
        }
        EXPECT_EQ(ok, c.ok) << int(c.type) << " " << c.bytes.size();
        EXPECT_EQ(value, c.value) << int(c.type) << " " << c.bytes.size();
    }
    // Every companion refuses a TLV of another type.
    auto other = Tlv::create(0x30, word(0).data(), 4);
    SuplInitSource source = 0;
    SuplTriggerType trigger = 0;
    SuplEmergencyNotification emergency;
    SuplEndInfo end;
    EXPECT_FALSE(QJQmiPdsManager::unpackSuplInitSource(*other, source));
    EXPECT_FALSE(QJQmiPdsManager::unpackSuplTriggerType(*other, trigger));
    EXPECT_FALSE(QJQmiPdsManager::unpackSuplEmergencyNotification(*other, emergency));
    EXPECT_FALSE(QJQmiPdsManager::unpackNetworkSuplEnd(*other, end));
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Both codes are failures. The first has a name in the log and the second prints as unknown,
    // so an unlisted code still gives a complete line.
    QJQmiPdsManager::unpackNetworkSuplEnd(*Tlv::create(0x31, word(7).data(), 4), end);
    QJQmiPdsManager::unpackNetworkSuplEnd(*Tlv::create(0x31, word(40).data(), 4), end);
    EXPECT_TRUE(log.contains(
        "SUPL: got SUPL_END, code,7,SUPL_SESSION_END_STATUS_FAILURE_POS_METHOD_MISMATCH,success,0"));
    EXPECT_TRUE(log.contains("SUPL: got SUPL_END, code,40,unknown,success,0"));
}

// A PPM measurement TLV with the given pilot count and room for `room` pilots.
Bytes ppmMeasurement(uint8_t count, int room) {
    Bytes b;
    // The part before the pilots is 13 bytes, count included, and each pilot takes 6. The
    // frequency 0xFFFE is chosen because it prints as -2 when read signed and as 65534 when not.
    b.put(uint32_t(1000)).put(uint8_t(1)).put(uint16_t(0xFFFE)).put(uint8_t(2)).put(uint16_t(3));
    b.put(uint8_t(4)).put(uint8_t(5)).put(count);
    for (int i = 0; i < room; ++i)
        b.put(uint16_t(10 + i)).put(uint8_t(6)).put(uint8_t(7)).put(uint16_t(100 + i));
    return b;
}

TEST(QJQmiPdsUnpackers, PpmPilotsAreLimitedToTwentyAndMustFitTheirTlv) {
    struct Case {
        uint8_t count;
        int room;
        bool ok;
        int pilots;
        const char* line;
        PVLogType level; // an out-of-range count or a short TLV is a fault
    };
    // The count is cut to 20 before the length is checked: 25 claimed pilots with room for 20 have
    // 13 + 120 = 133 bytes and pass, though 25 would need 163. With 4 claimed and 3 present the
    // TLV has 31 bytes where 37 are needed and is refused.
    for (const Case& c :
         {Case{3, 3, true, 3, "PPM_MEAS_REPORT   2 fPilotPhase 102", kPVLogTypeDebug},
          Case{25, 20, true, 20, "More pilots than expected max: 25 > 20", kPVLogTypeFault},
          Case{4, 3, false, 0, "TLV length shorter than expected for data read. 4 31 37", kPVLogTypeFault},
          Case{0, 0, true, 0, "PPM_MEAS_REPORT fNumPilots 0", kPVLogTypeDebug}}) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        QJPpmMeasurementReport report;
        EXPECT_EQ(
            QJQmiPdsManager::unpackPpmMeasurementReport(*ppmMeasurement(c.count, c.room).tlv(0x11), report),
            c.ok)
            << int(c.count);
        // A refused TLV must leave no pilots behind, so the expected number is 0 although the
        // count byte said 4.
        EXPECT_EQ(report.fNumPilots, c.pilots) << int(c.count);
        EXPECT_TRUE(log.contains(c.line, {.type = c.level})) << c.line;
    }
    auto tooShort = ppmMeasurement(0, 0);
    // This leaves 12 bytes, one short of the part every measurement must have, so the refusal does
    // not depend on any pilot.
    tooShort.fBytes.pop_back();
    QJPpmMeasurementReport report;
    EXPECT_FALSE(QJQmiPdsManager::unpackPpmMeasurementReport(*tooShort.tlv(0x11), report));
    // The report's log prints the CDMA frequencies signed.
    QJQmiPpmReport ppm;
    ASSERT_TRUE(
        QJQmiPdsManager::unpackPpmMeasurementReport(*ppmMeasurement(1, 1).tlv(0x11), ppm.measurement));
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJQmiPdsManager::logPpmInformation(ppm);
    EXPECT_TRUE(log.contains("REF:,ref_time_ms,1000,ref_band_class,1,ref_cdma_freq,-2,ref_total_rx_power,2"));
    EXPECT_TRUE(
        log.contains("PILOT:,pilot_pn_offset,10,pilot_strength,6,pilot_rms_err_phase,7,pilot_phase,100"));
}

TEST(QJQmiPdsUnpackers, RandomSuplPpmAndSvUseTlvsStayInsideTheirRecords) {
    std::mt19937 random(4121);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> value(random() % 120);
        for (auto& b : value)
            b = uint8_t(random());
        // The URL bit lies in the mask's lowest byte, which comes first in the value, so setting
        // it here makes the decoder follow a random URL count.
        if (round % 3 == 0 && value.size() >= 4)
            value[0] |= 0x40; // now and then a URL to read
        SuplInitInfo info;
        if (QJQmiPdsManager::unpackNetworkSupl(*Tlv::create(0x19, value.data(), value.size()), info)) {
            EXPECT_GE(value.size(), 54u);
            // Each string must have its terminating zero at its stored length. That also bounds
            // the length, since a count taken as sent could otherwise index past the array.
            EXPECT_EQ(info.supl_slp_server_url[info.ucSupl_slp_server_url_len], 0);
            EXPECT_EQ(info.supl_requestor_id[info.ucSupl_requestor_id_len], 0);
            EXPECT_EQ(info.supl_client_name[info.ucSupl_client_name_len], 0);
        }
        SuplEmergencyNotification emergency;
        if (QJQmiPdsManager::unpackSuplEmergencyNotification(*Tlv::create(0x2A, value.data(), value.size()),
                                                             emergency)) {
            // An accepted notification is either empty, with length 0, or exactly one length byte
            // plus the URL, so nothing may remain unread.
            EXPECT_EQ(value.empty() ? 0u : value.size() - 1, emergency.eslpUrlLength);
        }
        QJPpmMeasurementReport measurement;
        QJQmiPdsManager::unpackPpmMeasurementReport(*Tlv::create(0x11, value.data(), value.size()),
                                                    measurement);
        EXPECT_LE(measurement.fNumPilots, 20);
        QJPpmPageReport page;
        QJQmiPdsManager::unpackPpmPageReport(*Tlv::create(0x10, value.data(), value.size()), page);
        auto message = QMIServiceMsg::create(uint16_t(0x555A));
        // The fix time is a 64-bit number, so its TLV is held to 8 bytes. Longer random values
        // then get past it to the satellite list, and shorter ones still try an incomplete time.
        message->addTlv(Tlv::create(0x01, value.data(), std::min<size_t>(value.size(), 8)));
        message->addTlv(Tlv::create(0x02, value.data(), value.size()));
        QJQmiExtSvInFixReport_t report;
        if (QJQmiPdsManager::unpackSvUseReport(*message, report)) {
            EXPECT_LE(report.svCount, 32u);
            for (size_t i = report.svCount; i < report.sv.size(); ++i)
                EXPECT_EQ(report.sv[i].svid, 0u) << "an entry past the count was filled";
        }
    }
}

// Septet k as the packing reads: bits 7k to 7k+6 of the byte string, least significant bit first.
std::vector<char> referenceSeptets(const std::vector<uint8_t>& bytes) {
    // A slow second reading of the same packing for the test to compare with. It spreads the bytes
    // into single bits and regroups them in sevens, so it shares no shifting logic with a
    // byte-wise unpacker.
    std::vector<int> bits;
    for (uint8_t b : bytes)
        for (int i = 0; i < 8; ++i)
            bits.push_back((b >> i) & 1);
    std::vector<char> out;
    // The last group may be incomplete, and its missing bits count as 0. So n bytes give 8n / 7
    // septets rounded up: 7 bytes give exactly 8, and 1 byte gives 2.
    for (size_t start = 0; start < bits.size(); start += 7) {
        int v = 0;
        for (int i = 0; i < 7; ++i)
            if (start + size_t(i) < bits.size())
                v |= bits[start + size_t(i)] << i;
        out.push_back(char(v));
    }
    // A final septet of 13, the carriage return, is the padding GSM packing uses when seven bits
    // are left over. It turns into the end of the text, while a 13 anywhere earlier is kept.
    if (!out.empty() && out.back() == 13)
        out.back() = 0;
    return out;
}

TEST(QJQmiPdsUnpackers, Gsm7TextsAgreeWithABitByBitReading) {
    std::mt19937 random(2338);
    for (int round = 0; round < 500; ++round) {
        std::vector<uint8_t> bytes(1 + random() % 40);
        for (auto& b : bytes)
            b = uint8_t(random());
        // At most 40 bytes go in, which makes 46 septets, so 400 characters leave ample room. The
        // 0x55 filling makes a write past the last septet visible.
        std::vector<char> out(400, char(0x55));
        unpackGsm7String(out.data(), reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
        const auto expected = referenceSeptets(bytes);
        EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + long(expected.size())), expected);
        EXPECT_EQ(out[expected.size()], char(0x55)) << "nothing written past the septets";
    }
    // "hellohello" packed in 7 bytes gives 8 septets, the caller keeping 7 + 7/7.
    const uint8_t hello[] = {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9};
    char out[16] = {};
    unpackGsm7String(out, reinterpret_cast<const char*>(hello), 7);
    // By hand, the low seven bits of E8 are 0x68, 'h'. Its top bit and the low six bits of 32 make
    // 0x65, 'e'. The 56 bits are used up by eight letters and no terminator is written, so the
    // length is given explicitly.
    EXPECT_EQ(std::string(out, 8), std::string("hellohel"));
    const uint8_t a = 0x41;
    // One byte still writes two characters: 'A' from the low seven bits, then a septet from the
    // one remaining bit. The buffer is preset to 1 to show that the second is really written, so a
    // caller must leave room for it.
    char two[2] = {1, 1};
    unpackGsm7String(two, reinterpret_cast<const char*>(&a), 1);
    EXPECT_EQ(two[0], 'A');
    EXPECT_EQ(two[1], 0);
    std::string hex;
    const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(QJHexEncodeBytes(hex, bytes, 3), "00ab7f");
    EXPECT_EQ(QJHexEncodeBytes(hex, bytes, 0), "");
    // The array has 3 bytes, so this length has to be turned down before any byte is read. The
    // result is an empty string, as it is for a length of 0.
    EXPECT_EQ(QJHexEncodeBytes(hex, bytes, 0x7FFFFFFFu), "");
}

TEST(QJQmiPdsUnpackers, PromptsStopAtATextLongerThanTheBytesLeft) {
    // header, type 1, two values, text 1 "hellohel" (7 bytes), text 2 empty, values 4 and 5, requestor id of
    // 7 bytes, value 6, text 4 of 50 bytes that are not there.
    std::vector<uint8_t> value = {1,    0,    0,    0,    1,    2,    3, 7,  0xE8, 0x32,
                                  0x9B, 0xFD, 0x46, 0x97, 0xD9, 0,    4, 5,  7,    0xE8,
                                  0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9, 6, 50, 1};
    auto tlv = Tlv::create(0x1A, value.data(), value.size());
    QJPdsNetworkPrompt prompt;
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    ASSERT_TRUE(QJQmiPdsManager::unpackNetworkPromptInfo(*tlv, prompt));
    EXPECT_EQ(prompt.fNotificationType, 1);
    // Lengths in the record count characters after unpacking, not bytes: 7 packed bytes give 7 + 7
    // / 7 = 8.
    EXPECT_EQ(prompt.fText1Length, 8);
    EXPECT_EQ(std::string(prompt.fText1), "hellohel");
    EXPECT_EQ(prompt.fRequestorIdLength, 8);
    EXPECT_EQ(prompt.fValue6, 6);
    // Text 4 claims 50 bytes and one is left. Decoding stops there, yet the call returned true:
    // the fields before it stay filled and this length stays 0, so success does not mean that the
    // whole prompt was read.
    EXPECT_EQ(prompt.fText4Length, 0);
    EXPECT_TRUE(log.contains("Critical error processing MTLR request TLV. Len 8"));
    std::vector<uint8_t> vx = {1, 0, 0, 0, 1, 2, 3, 0, 0, 0, 4, 0, 0, 0, 5, 6, 3, 'a', 'b', 'c'};
    QJPdsNetworkPromptVx promptVx;
    auto vxTlv = Tlv::create(0x18, vx.data(), vx.size());
    ASSERT_TRUE(QJQmiPdsManager::unpackNetworkPromptInfoVx(*vxTlv, promptVx));
    EXPECT_EQ(std::string(promptVx.fRequestorId), "abc");
    // Byte 16 is the requestor id's length, after 4 + 1 + 1 + 4 + 4 + 1 + 1 bytes. Claiming 4 with
    // 3 present still succeeds but gives an empty id, and the "abc" of the call before must not
    // survive in the reused record.
    vx[16] = 4;
    vxTlv = Tlv::create(0x18, vx.data(), vx.size());
    ASSERT_TRUE(QJQmiPdsManager::unpackNetworkPromptInfoVx(*vxTlv, promptVx));
    EXPECT_EQ(std::string(promptVx.fRequestorId), "");
    std::mt19937 random(1808);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> bytes(random() % 80);
        // About two bytes in three are below 20. Small counts fit the bytes left more often, so
        // the random prompts reach the later texts instead of stopping at the first.
        for (auto& b : bytes)
            b = uint8_t(random() % 3 ? random() % 20 : random());
        QJPdsNetworkPrompt p;
        QJPdsNetworkPromptVx pv;
        auto t = Tlv::create(0x1A, bytes.data(), bytes.size());
        // Nothing is asserted in this loop. It catches a crash or a hang, or an access that a
        // memory checker reports when the tests run under one.
        QJQmiPdsManager::unpackNetworkPromptInfo(*t, p);
        QJQmiPdsManager::unpackNetworkPromptInfoVx(*t, pv);
    }
}

// ---- through the modem

struct Received {
    // One delivered notification, copied so that the test can look at it after the callback has
    // returned.
    Notification n;
    QJQmiPdsManager_Type::NotificationData data;
};

// Runs the real manager against the simulated modem on a virtual clock. A test subscribes, sends
// an indication and then takes what arrived. The callback fills received on the subscriber's silo
// while the test reads it from its own thread, so both go through mutex.
class QJQmiPdsIndicationTests : public pvtest::VirtualClockTest {
protected:
    // The order matters: the device profile and the resets come first, then the service classes,
    // then the vendor that hands out their proxies. The modem's answer is installed before
    // startClient, so that the state is there when the client asks for it.
    void SetUp() override {
        pvtest::writeDeviceProfile(root, pvtest::registryProfile("baseband", "VeltrixBaseband"));
        pvsim::Telephony::reset();
        pvsim::modem().reset();
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(41));
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        QJQmiPdsManagerAdapter::registerServiceClass();
        vendor = QJServiceVendor::create();
        vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService")
            ->syncgetIsRegisteredOnCell();
        pvtest::drain();
        const uint8_t state[] = {1, 1};
        // Answers the service-state request with on and tracking state 1. The lambda copies the
        // array, because it is called after SetUp and its locals are gone.
        pvsim::modem().setResponder(6, 0x0020, [state](const QMIServiceMsg&) {
            pvsim::Modem::Answer answer;
            answer.tlvs.push_back(Tlv::create(0x01, state, sizeof state));
            return answer;
        });
        pds = vendor->proxyForService<QJQmiPdsManagerProtocol>("QJQmiPdsManager");
        pds->startClient();
        pvtest::drain();
        // Lets 5.5 virtual seconds pass in quarter-second steps. Draining after each step lets
        // work started by one timer set the next before the clock moves again, which a single jump
        // would not do.
        for (int i = 0; i < 22; ++i) {
            clock.advance(0.25);
            pvtest::drain();
        }
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // against a client that did not start.
        ASSERT_TRUE(pds->syncgetIsClientRunning());
        universe =
            std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("PdsIndicationSubscriber"), vendor);
    }
    // The client is destroyed first and on its own silo, since its callback holds a bare pointer
    // to this fixture. The proxy is released before the services retire, and the drain runs what
    // is still queued before the simulated modem is cleared.
    void TearDown() override {
        if (client)
            universe->silo()->sync([&] { client.reset(); });
        pds.reset();
        vendor->retireAllServices();
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
        pvsim::modem().reset();
    }
    // The first call creates the client and later calls add to its registrations. After a test
    // resets the client, the next call makes a new one, which is how a late subscriber is played.
    void subscribe(std::initializer_list<Notification> numbers) {
        universe->silo()->sync([&] {
            if (!client)
                client = QJQmiPdsManager_Type::Client::create(
                    [](int, const Notification& n, const QJQmiPdsManager_Type::NotificationData& d,
                       void* context) {
                        auto* self = static_cast<QJQmiPdsIndicationTests*>(context);
                        std::lock_guard<std::mutex> lock(self->mutex);
                        self->received.push_back({n, d});
                    },
                    this, universe);
            for (Notification n : numbers)
                client->registerForNotification(n);
        });
        // Cached states are sent in answer to a registration, so they must have arrived before the
        // caller takes them.
        pvtest::drain();
    }
    // Sends an indication from service 6 and waits until its work is done, so a take right after
    // it sees all it raised.
    void indicate(uint16_t id, std::vector<TlvRef> tlvs) {
        pvsim::modem().indicate(6, id, tlvs);
        pvtest::drain();
    }
    // Hands over the notifications and empties the list in one step, so each call returns what
    // came since the last one.
    std::vector<Received> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(received, {});
    }

    // Declared first and therefore destroyed last, after the members that may still use files
    // below it.
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJQmiPdsManagerProtocol> pds;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJQmiPdsManager_Type::Client> client;
    std::mutex mutex;
    std::vector<Received> received;
};

TEST_F(QJQmiPdsIndicationTests, EventReportsRaiseFixesSessionStatusAndSatellites) {
    subscribe({kNotificationFix, kNotificationSessionStatus, kNotificationSatelliteInfo, kNotificationNmea});
    const uint8_t status = 0;
    const uint32_t source = 0x81;
    Bytes sats;
    // A report with no satellites is still valid: six bytes with both mask bits set. It has to
    // raise its notification so that subscribers learn of an empty sky.
    sats.put(uint32_t(0x3)).put(uint8_t(0)).put(uint8_t(0));
    // sizeof counts the terminating zero, so 12 bytes are sent for 11 characters, and the sentence
    // must arrive without it.
    const char nmea[] = "$GPGGA,1*00";
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    indicate(0x0001, {Tlv::create(0x12, &status, 1), Bytes().put(source).tlv(0x1C),
                      fixBytes(37.25, -122.5, 90.0f).tlv(0x13), sats.tlv(0x17),
                      Tlv::create(0x10, reinterpret_cast<const uint8_t*>(nmea), sizeof nmea)});
    auto got = take();
    // Five TLVs give four notifications, because the source raises nothing by itself. It and the
    // session status are carried inside the fix.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].n, kNotificationSessionStatus);
    EXPECT_EQ(got[0].data.sessionStatus, 0);
    ASSERT_EQ(got[1].n, kNotificationFix);
    const QJQmiFixResult& fix = got[1].data.fix;
    EXPECT_DOUBLE_EQ(fix.fLatitude, 37.25);
    EXPECT_EQ(fix.fFixSource, 0x81u);
    EXPECT_EQ(fix.fSessionStatus, 0);
    // No heading uncertainty was sent, which is marked by -1 in the first element alone; the third
    // stays 0. A reader has to test element 0 before using the others.
    EXPECT_FLOAT_EQ(fix.fHeadingUncertainty[0], -1.0f);
    EXPECT_FLOAT_EQ(fix.fHeadingUncertainty[2], 0.0f);
    EXPECT_EQ(got[1].data.fResult, 0);
    EXPECT_EQ(got[2].n, kNotificationSatelliteInfo);
    EXPECT_EQ(got[3].n, kNotificationNmea);
    EXPECT_EQ(got[3].data.sentence, "$GPGGA,1*00");
    // The position is private in the log.
    EXPECT_TRUE(log.contains("source(0x81 - GA)"));
    EXPECT_FALSE(log.contains("37.25000000"));
}

TEST_F(QJQmiPdsIndicationTests, AHeadingUncertaintyAloneRaisesAFixWithoutAPosition) {
    subscribe({kNotificationFix});
    Bytes heading;
    heading.put(1.0f).put(2.0f).put(3.0f).put(4.0f);
    indicate(0x0001, {heading.tlv(0x24)});
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    // With no fix TLV the latitude is -1, which is also a real latitude, so this fix must not be
    // taken for a position.
    EXPECT_DOUBLE_EQ(got[0].data.fix.fLatitude, -1.0);
    EXPECT_EQ(got[0].data.fix.fSessionStatus, -1); // no session-status TLV
    EXPECT_FLOAT_EQ(got[0].data.fix.fHeadingUncertainty[3], 4.0f);
    // A 104-byte fix raises nothing.
    auto bytes = fixBytes(1, 2, 3);
    bytes.fBytes.pop_back();
    indicate(0x0001, {bytes.tlv(0x13)});
    EXPECT_TRUE(take().empty());
}

TEST_F(QJQmiPdsIndicationTests, CachedStatesReachALateSubscriber) {
    // The state arrives before anyone has subscribed and must still reach the subscriber made
    // further down, unlike the spoofing report sent the same way.
    const uint8_t active[] = {1, 2};
    indicate(0x0020, {Tlv::create(0x01, active, sizeof active)});
    indicate(0x009F, {Bytes().put(uint64_t(4)).tlv(0x10)}); // nobody listens yet: not kept
    subscribe({kNotificationSpoofingReport});
    indicate(0x009F, {Bytes().put(uint64_t(2)).tlv(0x10)});
    take();
    // Ends the first subscription, so that what comes next can only be the manager's stored states
    // and not a live delivery.
    universe->silo()->sync([&] { client.reset(); });
    subscribe({kNotificationGpsServiceState, kNotificationSpoofingReport, kNotificationFix});
    auto got = take();
    // Three registrations give two notifications: no fix is kept, so that one waits for the next
    // report.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].n, kNotificationGpsServiceState);
    EXPECT_EQ(got[0].data.value, 2);
    EXPECT_EQ(got[1].n, kNotificationSpoofingReport);
    EXPECT_EQ(got[1].data.value, 2);
    EXPECT_EQ(pds->syncgetAutoTrackingSessionState(), 2);
    // Tracking state 3 is carried as 0 and leaves the reported state alone.
    const uint8_t odd[] = {1, 3};
    indicate(0x0020, {Tlv::create(0x01, odd, sizeof odd)});
    got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.value, 0);
    EXPECT_EQ(pds->syncgetAutoTrackingSessionState(), 2);
}

TEST_F(QJQmiPdsIndicationTests, CommEventsAndMalformedTlvsGoOnWithTheNextTlv) {
    subscribe({kNotificationCommEvent, kNotificationDpoStatus, kNotificationPositionReliability});
    const uint8_t comm[] = {2, 3};
    const uint8_t badComm[] = {7, 3};
    const uint8_t dpo = 1;
    const uint8_t reliability[] = {1, 2, 3};
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Each TLV that cannot be used stands before a good one. The communication event type 7 is
    // past the limit of 4, the reliability has three bytes where two are right, and 0x99 is
    // unknown. Stopping at any of them would lose the event or the DPO state after it.
    indicate(0x0001, {Tlv::create(0x1B, badComm, 2), Tlv::create(0x20, reliability, 3),
                      Tlv::create(0x99, &dpo, 1), Tlv::create(0x1B, comm, 2), Tlv::create(0x30, &dpo, 1)});
    auto got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].n, kNotificationCommEvent);
    EXPECT_EQ(got[0].data.commEvent.fPdsCommEventProtocol, 3);
    EXPECT_EQ(got[1].n, kNotificationDpoStatus);
    EXPECT_TRUE(got[1].data.dpo.fDpoState);
    EXPECT_TRUE(log.contains("invalid CommEvent message"));
    EXPECT_TRUE(log.contains("Corrupted Position Reliability Indicator TLV 3"));
    EXPECT_TRUE(log.contains("Unhandled TLV type 153 for indication: QMI_PDS_EVENT_REPORT_IND"));
}

TEST_F(QJQmiPdsIndicationTests, TheTypedDpoStateCarriesAllItsFieldsAndAFiveByteTimeIsNotRead) {
    subscribe({kNotificationDpoState});
    const uint8_t engaged = 1;
    Bytes time;
    // Six bytes, a 16-bit week and a 32-bit count of milliseconds. The short form used later drops
    // the last of them.
    time.put(uint16_t(2300)).put(uint32_t(123456));
    Bytes reasons;
    reasons.put(uint32_t(0x801)).put(uint32_t(1));
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    indicate(0x5558, {Tlv::create(0x01, &engaged, 1), time.tlv(0x10), reasons.tlv(0x11)});
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].data.dpo.fDpoState);
    EXPECT_EQ(got[0].data.dpo.fGpsWeek, 2300);
    EXPECT_EQ(got[0].data.dpo.fGpsMilliseconds, 123456u);
    // The two words make one 64-bit set of reasons with the first as the low half: 0x801 and 1
    // give 0x100000801. The warning prints it without bit 0, so bit 0 is the one reason of these
    // three that is recognised.
    EXPECT_EQ(got[0].data.dpo.fDisengageReasons, 0x100000801ull);
    EXPECT_TRUE(log.contains("#Warning DPO: unhandled DPO disengage reasons 0x100000800"));
    auto shortTime = time;
    shortTime.fBytes.pop_back();
    indicate(0x5558, {Tlv::create(0x01, &engaged, 1), shortTime.tlv(0x10)});
    got = take();
    ASSERT_EQ(got.size(), 1u);
    // The short time is left out as a whole, week included, although the two bytes of the week
    // were there. The notification is still raised with the state that did decode.
    EXPECT_EQ(got[0].data.dpo.fGpsWeek, 0);
    EXPECT_TRUE(log.contains("#Warning TLV parse:,msg,21848,tlv,16,size,5"));
    // The indication installed the manager's handler for the typed readers of every message.
    EXPECT_EQ(qmi::MessageBase::parsingErrorHandler(), &QJQmiPdsManager::tlvParsingErrorHandler);
    // The handler is shared by all messages in the process, so it is removed here to keep it from
    // the tests that run later.
    qmi::MessageBase::setParsingErrorHandler(nullptr);
}

TEST_F(QJQmiPdsIndicationTests, NetworkSuplRequestsCarryWhatDecodedAndEndsClearTheEmergency) {
    subscribe({kNotificationNetworkInitiatedSupl, kNotificationSuplEnd});
    const uint32_t trigger = 1, source = 2;
    const uint8_t url[] = {3, 'e', 's', 'l'};
    const uint8_t badUrl[] = {3, 'e', 's', 'l', 'p'};
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Four TLVs make one notification, with one bit of the mask for each that decoded, hence 0xF.
    // The request is decoded ahead of the general loop, which then skips type 25 with the log line
    // checked below.
    indicate(0x0001, {suplInitBytes({}).tlv(0x19), Bytes().put(source).tlv(0x2B), Tlv::create(0x2A, url, 4),
                      Bytes().put(trigger).tlv(0x29)});
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    const SuplInfo& info = got[0].data.supl;
    EXPECT_EQ(info.receiveTlvs.bitMask, 0xFu);
    EXPECT_EQ(info.initSource, kSuplInitSource_WAP_Push);
    EXPECT_EQ(info.triggerType, kSuplTriggerAreaEvent);
    EXPECT_EQ(std::string(info.emergencyNotification.eslpUrl), "esl");
    EXPECT_EQ(std::string(info.suplInitInfo.supl_slp_server_url), "h-slp.example.net");
    // The trigger type is logged as unexpected and delivered all the same, so this line does not
    // mean that the request was dropped.
    EXPECT_TRUE(log.contains("SUPL: unexpected trigger type 1"));
    EXPECT_TRUE(log.contains("SUPL: skipping TLV 25 since it should already have been handled "));

    // A malformed companion clears only its own bit; a malformed request raises nothing.
    indicate(0x0001, {suplInitBytes({}).tlv(0x19), Tlv::create(0x2A, badUrl, 5)});
    got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.supl.receiveTlvs.bitMask, kSuplInitInfoValid);
    auto broken = suplInitBytes({});
    // Cut to 53 bytes, one below the minimum, the request is refused. The source sent with it is
    // well formed but says nothing without a request, so no notification follows.
    broken.fBytes.resize(53);
    indicate(0x0001, {broken.tlv(0x19), Bytes().put(source).tlv(0x2B)});
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(log.contains("SUPL: failed to decode SUPL init prompt correctly "));

    // Ends: the status decides success; a short end TLV raises nothing.
    indicate(0x0001, {Bytes().put(uint32_t(7)).tlv(0x31)});
    indicate(0x0001, {Bytes().put(uint32_t(0)).tlv(0x31)});
    indicate(0x0001, {Tlv::create(0x31, url, 2)});
    got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].n, kNotificationSuplEnd);
    EXPECT_FALSE(got[0].data.suplEnd.success);
    EXPECT_TRUE(got[1].data.suplEnd.success);
    EXPECT_TRUE(
        log.contains("#Warning SUPL: SUPL_END received when fEmergencySuplShouldBeActive already inactive"));
}

// The network's SUPL request or end of a report reaches the controllers before that report's fix.
TEST_F(QJQmiPdsIndicationTests, NetworkSuplOfAReportIsRaisedBeforeItsFix) {
    subscribe({kNotificationFix, kNotificationNetworkInitiatedSupl, kNotificationSuplEnd});
    struct Case {
        const char* name;
        TlvRef supl;
        Notification expected;
    } cases[] = {
        {"request", suplInitBytes({}).tlv(0x19), kNotificationNetworkInitiatedSupl},
        {"end", Bytes().put(uint32_t(0)).tlv(0x31), kNotificationSuplEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fix comes first in the list, so the order checked below is made by the manager and
        // does not follow from the order of the TLVs.
        indicate(0x0001, {fixBytes(37.25, -122.5, 90.0f).tlv(0x13), c.supl});
        auto got = take();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].n, c.expected);
        EXPECT_EQ(got[1].n, kNotificationFix);
    }
}

TEST_F(QJQmiPdsIndicationTests, PpmReportsAreRaisedEvenWithoutTheirTlvsAndSvUseIsLimited) {
    subscribe({kNotificationPpmReport, kNotificationSvUseInFix});
    Bytes page;
    page.put(uint32_t(5))
        .put(uint16_t(6))
        .put(uint8_t(7))
        .put(uint16_t(8))
        .put(uint16_t(9))
        .put(uint16_t(10));
    page.put(uint16_t(11));
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    indicate(0x0045, {page.tlv(0x10), ppmMeasurement(25, 20).tlv(0x11), Tlv::create(0x12, nullptr, 0)});
    // This report has no page and a measurement claiming 4 pilots with bytes for 3. It is raised
    // anyway with 0 pilots, so a subscriber must expect an empty record.
    indicate(0x0045, {ppmMeasurement(4, 3).tlv(0x11)});
    auto got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data.ppm.page.fPageNid, 11);
    EXPECT_EQ(got[0].data.ppm.measurement.fNumPilots, 20);
    // The twentieth pilot was written with phase 100 + 19, so all the pilots up to the limit are
    // read from their own places.
    EXPECT_EQ(got[0].data.ppm.measurement.fPilots[19].fPilotPhase, 119);
    EXPECT_EQ(got[1].data.ppm.measurement.fNumPilots, 0);
    EXPECT_TRUE(log.contains("#Warning Unhandled TLV type in PPM report: 18"));
    EXPECT_TRUE(log.contains("#Warning No paging TLV in PPM report indication."));
    EXPECT_TRUE(log.contains("#Warning No measurement TLV in PPM report indication."));

    // 33 satellites are cut to 32; entries are 23 bytes; no satellites raise nothing.
    Bytes list;
    // One count byte and 33 entries of 23 bytes make 760. The length has to be matched with the 33
    // that were sent, while the record keeps 32.
    list.put(uint8_t(33));
    for (int i = 0; i < 33; ++i)
        list.put(uint8_t(i + 1))
            .put(1.5f)
            .put(2.5f)
            .put(3.5f)
            .put(4.5f)
            .put(uint16_t(i))
            .put(uint8_t(i % 2))
            .put(uint8_t(1))
            .put(uint8_t(0))
            .put(uint8_t(7));
    indicate(0x555A, {Bytes().put(uint64_t(123456789)).tlv(0x01), list.tlv(0x02)});
    indicate(0x555A, {Bytes().put(uint64_t(1)).tlv(0x01), Bytes().put(uint8_t(0)).tlv(0x02)});
    // The time TLV is missing here, so the report is malformed although its list is good. Of the
    // three indications only the first raises anything.
    indicate(0x555A, {list.tlv(0x02)});
    got = take();
    ASSERT_EQ(got.size(), 1u);
    const auto& report = got[0].data.svInFix;
    EXPECT_EQ(report.fixTime, 123456789u);
    ASSERT_EQ(report.svCount, 32u);
    EXPECT_EQ(report.sv[31].svid, 32);
    EXPECT_EQ(report.sv[3].svUsed, 1);
    EXPECT_TRUE(report.sv[3].isGoodParity);
    EXPECT_FLOAT_EQ(report.sv[3].dopplerUnc, 4.5f);
    EXPECT_TRUE(log.contains("#Warning GPS_SV_USE,Received more svs,33,than can be handled,32"));
    EXPECT_TRUE(log.contains("GPS_SV_USE,Malformed message,missing mandatory tlv"));
}

// The records of the event report's loop, in TLV order; an out-of-range failure reason raises nothing.
TEST_F(QJQmiPdsIndicationTests, EventReportLoopRecordsCarryTheirFieldsAndNmeaStopsAt511Characters) {
    subscribe({kNotificationExtendedPositionNmea, kNotificationSensorDataUsage, kNotificationTimeSource,
               kNotificationExtendedPositionStatusFailure, kNotificationNetworkPromptVx, kNotificationNmea,
               kNotificationPositionReliability});
    Bytes ext;
    // A mode byte, a 16-bit value and then the sentence. It has no terminating zero, so its end is
    // the end of the TLV.
    ext.put(uint8_t(5)).put(uint16_t(0));
    for (char c : std::string("$GPRMC,x"))
        ext.put(c);
    Bytes usage;
    usage.put(uint16_t(3)).put(uint16_t(4));
    Bytes ts;
    ts.put(uint8_t(1)).put(uint8_t(2)).put(1.5f).put(uint16_t(7));
    for (uint32_t i = 0; i < 6; ++i)
        ts.put(i + 10);
    Bytes vx;
    // Character literals have type char in C++, so 'h' and 'i' add one byte each and match the
    // count of 2 before them.
    vx.put(uint32_t(0xAB))
        .put(uint8_t(1))
        .put(uint8_t(2))
        .put(uint32_t(3))
        .put(uint32_t(4))
        .put(uint8_t(5))
        .put(uint8_t(6))
        .put(uint8_t(2))
        .put('h')
        .put('i');
    std::string longNmea(600, 'N');
    const uint8_t rel[] = {1, 2};
    // Eight TLVs go in and seven notifications come out, in the same order. The failure reason 4
    // is raised, and 13 is past the highest value of 12.
    indicate(0x0001,
             {ext.tlv(0x11), usage.tlv(0x21), ts.tlv(0x22), Bytes().put(uint32_t(4)).tlv(0x28), vx.tlv(0x18),
              Tlv::create(0x25, reinterpret_cast<const uint8_t*>(longNmea.data()), longNmea.size()),
              Tlv::create(0x20, rel, 2), Bytes().put(uint32_t(13)).tlv(0x28)});
    auto got = take();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].data.extendedPosMode, 5);
    EXPECT_EQ(got[0].data.sentence, "$GPRMC,x");
    EXPECT_EQ(got[1].data.sensorUsage, 3);
    EXPECT_EQ(got[1].data.sensorAiding, 4);
    EXPECT_TRUE(got[2].data.timeSource.fIsValid);
    EXPECT_EQ(got[2].data.timeSource.fSource, 2);
    EXPECT_FLOAT_EQ(got[2].data.timeSource.fUncertainty, 1.5f);
    EXPECT_EQ(got[2].data.timeSource.fExtra16, 7);
    EXPECT_EQ(got[2].data.timeSource.fExtra32[5], 15u);
    EXPECT_EQ(got[3].data.value, 4);
    EXPECT_EQ(got[4].data.promptVx.fValue6, 6);
    EXPECT_STREQ(got[4].data.promptVx.fRequestorId, "hi");
    EXPECT_EQ(got[5].data.sentence.size(), 511u);
    EXPECT_EQ(got[6].data.horizontalReliability, 1);
    EXPECT_EQ(got[6].data.verticalReliability, 2);
}

// The engine's time-sync request is answered only within a tracking session, with the reference counter
// and the same sensor time twice; a running engine that reports itself off raises engine-off; a service
// mask (TLV 0x10) overrides the state byte.
TEST_F(QJQmiPdsIndicationTests, TimeSyncNeedsASessionAndAnEngineOffStateIsRaisedToAll) {
    subscribe({kNotificationEngineOff, kNotificationGpsServiceState});
    pvsim::modem().clearJournal();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // No tracking session is running yet, so the request is turned down with a warning. The same
    // request is repeated later within a session.
    indicate(0x0001, {Bytes().put(uint32_t(77)).tlv(0x1F)});
    EXPECT_TRUE(log.contains("#Warning GPS_SEN_AID: QMI_PDS_INJECT_TIME_SYNC_DATA,not sent"));
    pds->startTrackingSessionWithTimeout(255, 1, 400, 0);
    pvtest::drain();
    // Without a sleep the monotonic and continuous clocks would agree, and the checks below could
    // not tell which one the manager had read.
    clock.sleep(30); // the continuous clock runs ahead from here
    pvtest::drain();
    // Starting the session sends messages of its own, so the journal is emptied again to leave
    // what the one request causes.
    pvsim::modem().clearJournal();
    indicate(0x0001, {Bytes().put(uint32_t(77)).tlv(0x1F)});
    int n = 0;
    for (const auto& r : pvsim::modem().journal())
        if (r.messageId == 0x0053) {
            ++n;
            auto m = qmi::decodeFrame(r.frame.data(), r.frame.size());
            auto v = m->getTlv(uint8_t(0x01))->value();
            ASSERT_EQ(v.size(), 12u);
            EXPECT_EQ(v[0], 77);
            // The 12 bytes are the counter, then the sensor time twice, so bytes 4 to 7 must equal
            // bytes 8 to 11.
            EXPECT_TRUE(std::equal(v.begin() + 4, v.begin() + 8, v.begin() + 8));
            // The sensor time is the monotonic clock (it stops in sleep) in whole milliseconds.
            const uint32_t sensorMs =
                uint32_t(v[4]) | uint32_t(v[5]) << 8 | uint32_t(v[6]) << 16 | uint32_t(v[7]) << 24;
            EXPECT_EQ(sensorMs, uint32_t(PVMachAbsoluteTime() / 1000000));
            EXPECT_NE(sensorMs, uint32_t(PVMachContinuousTime() / 1000000));
        }
    // The checks in the loop run only if a matching message exists, so this count is what fails
    // when no answer was sent, or more than one.
    EXPECT_EQ(n, 1);
    take();
    const uint8_t off[] = {0, 1};
    indicate(0x0020, {Tlv::create(0x01, off, 2)});
    auto got = take();
    ASSERT_EQ(got.size(), 2u);
    // The engine reports itself off while a session is running. Engine-off is raised first and the
    // service state second, still carrying tracking state 1.
    EXPECT_EQ(got[0].n, kNotificationEngineOff);
    EXPECT_EQ(got[1].data.value, 1);
    EXPECT_FALSE(pds->syncgetIsGpsServiceEnabled());
    const uint8_t on[] = {0, 2};
    // The state byte says off but bit 0 of the mask says on, and the mask wins, so the service
    // counts as enabled again.
    indicate(0x0020, {Tlv::create(0x01, on, 2), Bytes().put(uint64_t(1)).tlv(0x10)});
    EXPECT_TRUE(pds->syncgetIsGpsServiceEnabled());
}

} // namespace
