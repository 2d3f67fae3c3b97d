// The compass-calibration record against the fitted camera, its sanitised form and the focus actuator,
// read from the device profile's registry; and the record rules over random records.
#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceLocal.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using Local = QJMagnetometerCoexistenceLocal;

// Filler byte i is 0x40 + i, so in a record of up to 76 bytes none is zero and no two are equal
// (the last is 0x8B): a byte wrongly blanked, kept or taken from another place shows up.
std::vector<uint8_t> record(uint8_t version, size_t length = 76) {
    std::vector<uint8_t> r(length);
    for (size_t i = 0; i < length; ++i)
        r[i] = uint8_t(0x40 + i);
    if (length)
        r[0] = version;
    return r;
}

// Plist data elements hold base64: three bytes make four characters, and a tail of one or two
// bytes is padded with '='. The single byte 0x05 becomes 0x050000, whose top two groups of six
// bits are 1 and 16, giving BQ==. An empty vector gives an empty string.
std::string base64(const std::vector<uint8_t>& bytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += k[(v >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

class CoexistenceTest : public testing::Test {
protected:
    ~CoexistenceTest() override { PVDevice::reload(); }
    // A profile with the compass record and the camera's entries (a missing part is left out).
    void profile(const std::vector<uint8_t>* calibration, const std::vector<uint8_t>* serial,
                 const std::string& actuator = "") {
        // The actuator string goes in as raw plist XML, so that a test picks the value's type as
        // well as the value. The compass entry is written even without a calibration record; only
        // the key inside it is left out.
        std::string camera;
        if (serial)
            camera += "<key>BackCameraSerialNumber</key><data>" + base64(*serial) + "</data>";
        camera += actuator;
        root.writeFile(
            "etc/vantaged/device.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Registry</key>"
            "<array><dict><key>Name</key><string>compass</string><key>Properties</key><dict>" +
                (calibration ? "<key>compass-calibration</key><data>" + base64(*calibration) + "</data>"
                             : std::string()) +
                "</dict></dict><dict><key>Name</key><string>VeltrixH4CamIn</string><key>Properties</key>"
                "<dict>" +
                camera + "</dict></dict></array></dict></plist>\n");
        PVDevice::reload();
    }
    pvtest::TemporaryRoot root;
};

TEST_F(CoexistenceTest, TheCameraIsTheOriginalOneWhenItsSerialMatches) {
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
        std::optional<std::vector<uint8_t>> serial;
        bool original;
        const char* line;
    };
    const auto v5 = record(5), v6 = record(6);
    // The serial starts at byte 2 of the record: five bytes for version 5 (0x42 to 0x46), eight
    // for version 6 (0x42 to 0x49).
    const std::vector<uint8_t> serial5(v5.begin() + 2, v5.begin() + 7),
        serial8(v6.begin() + 2, v6.begin() + 10);
    // Differs from the right serial in one bit of its last byte (0x46 becomes 0x47), so a
    // comparison that stops a byte early would accept it.
    std::vector<uint8_t> other5 = serial5;
    other5[4] ^= 1;
    // The 75-byte case has a known version and still gets the version line: length and version are
    // judged together, and the line names only the version.
    for (const Case& c :
         {Case{"v5", v5, serial5, true, nullptr}, Case{"v6", v6, serial8, true, nullptr},
          Case{"v5 other camera", v5, other5, false, nullptr},
          Case{"v5 six-byte serial", v5, std::vector<uint8_t>(6, 0x42), false,
               "Incorrect back camera serial number length. Actual length 6. Expected length 5."},
          Case{"75 bytes", record(5, 75), serial5, false, "Unexpected kvar version: 5."},
          Case{"version 7", record(7), serial5, false, "Unexpected kvar version: 7."},
          Case{"one byte", record(5, 1), serial5, false, "Original serial number data is NULL."},
          Case{"no camera", v5, std::nullopt, false, "Invalid back camera serial number data."}}) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, opened before the profile changes, keeps a line of an earlier
        // case from satisfying this one.
        pvtest::LogCapture log;
        profile(&c.record, c.serial ? &*c.serial : nullptr);
        EXPECT_EQ(Local::deviceStillHasOriginalCamera(), c.original);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    profile(nullptr, &serial5);
    EXPECT_FALSE(Local::deviceStillHasOriginalCamera());
    EXPECT_TRUE(log.contains("Invalid kvar data."));
    EXPECT_TRUE(log.contains("#Warning Kvar data is NULL."));
}

TEST_F(CoexistenceTest, TheSanitisedRecordBlanksOnlyTheSerial) {
    struct Case {
        std::vector<uint8_t> record;
        size_t from, to; // the blanked bytes
    };
    // A range of 0 to 0 means that nothing may change: wrong length, unknown version, or a record
    // of two bytes. Version 5 loses bytes 2 to 6, version 6 bytes 2 to 9.
    for (const Case& c : {Case{record(5), 2, 7}, Case{record(6), 2, 10}, Case{record(5, 75), 0, 0},
                          Case{record(9), 0, 0}, Case{record(6, 2), 0, 0}}) {
        SCOPED_TRACE(testing::Message() << int(c.record[0]) << " " << c.record.size());
        profile(&c.record, nullptr);
        auto sanitized = Local::sanitizedCompassCalibrationData();
        ASSERT_TRUE(sanitized);
        ASSERT_EQ(sanitized->size(), c.record.size());
        for (size_t i = 0; i < c.record.size(); ++i)
            EXPECT_EQ((*sanitized)[i], i >= c.from && i < c.to ? 0 : c.record[i]) << i;
    }
    // One byte is too short for a copy to be returned, while the two-byte record above comes back
    // unchanged.
    const auto single = record(5, 1);
    profile(&single, nullptr);
    EXPECT_FALSE(Local::sanitizedCompassCalibrationData());
    profile(nullptr, nullptr);
    EXPECT_FALSE(Local::sanitizedCompassCalibrationData());
}

TEST_F(CoexistenceTest, TheFocusActuator) {
    struct Case {
        std::string property;
        std::optional<int32_t> id;
    };
    // Of the two negative IDs -1 gives no actuator but -2 passes, so the sign alone does not
    // decide. 4294967296 is 2^32, which cut to 32 bits would read as a plausible 0. Reals and
    // strings are refused, not converted.
    for (const Case& c :
         {Case{"<integer>77</integer>", 77}, Case{"<integer>-1</integer>", std::nullopt},
          Case{"<integer>-2</integer>", -2}, Case{"<integer>4294967296</integer>", std::nullopt},
          Case{"<real>7.5</real>", std::nullopt}, Case{"<string>7</string>", std::nullopt},
          Case{"", std::nullopt}}) {
        SCOPED_TRACE(c.property);
        profile(nullptr, nullptr,
                c.property.empty() ? "" : "<key>BackCameraModuleFocusActuatorID</key>" + c.property);
        EXPECT_EQ(Local::cameraVcmId(), c.id);
    }
}

// Its lines are the compass's: each goes to the unified log (category "Compass") and to the legacy log,
// the faults at its level 0, the others at 2.
TEST_F(CoexistenceTest, LinesAlsoGoToTheLegacyLog) {
    // Both captures open before the first call and stay open to the end, so the table below checks
    // the lines of all six calls together.
    QJLegacyLineCapture legacy;
    pvtest::LogCapture unified({}, kPVLogTypeDebug);
    const auto v5 = record(5);
    const std::vector<uint8_t> wrongSerial(6, 0x42);
    profile(&v5, &wrongSerial);
    EXPECT_FALSE(Local::deviceStillHasOriginalCamera());
    profile(&v5, nullptr, "<key>BackCameraModuleFocusActuatorID</key><real>7.5</real>");
    EXPECT_FALSE(Local::deviceStillHasOriginalCamera());
    EXPECT_EQ(Local::cameraVcmId(), std::nullopt);
    profile(nullptr, nullptr);
    EXPECT_FALSE(Local::deviceStillHasOriginalCamera());
    EXPECT_FALSE(Local::sanitizedCompassCalibrationData());
    EXPECT_EQ(Local::cameraVcmId(), std::nullopt);
    struct Case {
        const char* line;
        int level;
    };
    for (const Case& c :
         {Case{"Incorrect back camera serial number length. Actual length 6. Expected length 5.", 0},
          Case{"Invalid back camera serial number data.", 0}, Case{"VCM actuator ID data type", 2},
          Case{"Invalid kvar data.", 2}, Case{"#Warning Kvar data is NULL.", 2},
          Case{"#Warning KVAR data is NULL.", 2}, Case{"Bailing while checking VCM actuator ID.", 2}}) {
        EXPECT_TRUE(unified.contains(c.line)) << c.line;
        EXPECT_EQ(legacy.levelOf(c.line), c.level) << c.line;
    }
}

// The record rules over seeded random records: the copy keeps its length, only the serial of a 76-byte
// version 5 or 6 record is blanked, and a match needs a 76-byte record and an equal serial.
TEST(CoexistenceRecordTest, RandomRecordsKeepTheRules) {
    std::mt19937 random(137);
    for (int round = 0; round < 5000; ++round) {
        // About two thirds of the records get the length of 76 that the rules turn on; the rest
        // have 0 to 89 bytes, the empty record among them.
        std::vector<uint8_t> r(random() % 3 ? 76 : random() % 90);
        for (auto& b : r)
            b = uint8_t(random());
        // Left to chance, the first byte would be 5 or 6 in only one record of 128, and few
        // records would have a serial.
        if (!r.empty() && random() % 2)
            r[0] = uint8_t(5 + random() % 2);
        const std::vector<uint8_t> s = Local::sanitize(r);
        ASSERT_EQ(s.size(), r.size());
        // With n at 0 the blanked range is empty, so the loop then demands an exact copy.
        const size_t n = Local::serialLength(r);
        for (size_t i = 0; i < r.size(); ++i)
            ASSERT_EQ(s[i], i >= 2 && i < 2 + n ? 0 : r[i]);
        // A serial cut from the record is offered only when the record has one; otherwise one
        // random byte is repeated 0 to 9 times, which covers the lengths 5 and 8 as well as wrong
        // ones.
        const bool same = n && random() % 2;
        std::vector<uint8_t> serial = same ? std::vector<uint8_t>(r.begin() + 2, r.begin() + 2 + ptrdiff_t(n))
                                           : std::vector<uint8_t>(random() % 10, uint8_t(random()));
        if (Local::recordMatchesCamera(r, &serial)) {
            ASSERT_EQ(r.size(), 76u);
            ASSERT_EQ(serial.size(), n);
        }
    }
}

} // namespace
