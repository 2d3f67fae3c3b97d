// The hands-free list: versions and what each version reads, the verdicts by device type, and the bounds
// that keep a downloaded list and a nearby device's name from costing more than a bounded match.
#include "Daemon/Shared/VehicleConnection/QJBTHandsfreeWhitelist.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

PVArrayRef strings(std::initializer_list<const char*> items) {
    std::vector<PVTypeRef> values;
    for (const char* item : items)
        values.push_back(PVString::create(item));
    return PVArray::create(values);
}

// A version 2 list: 001A2B and 0C4F7A listed; "Speaker..." names excluded for 0C4F7A (and for 00AA00,
// which is not listed, so its filter is not read).
PVDictionaryRef list(int version, std::initializer_list<const char*> words = {"CAR"}) {
    auto speaker = PVDictionary::create({{"Name", PVString::create("Speaker.*")}});
    return PVDictionary::create({{"version", PVNumber::createSInt32(version)},
                                 {"addresses", strings({"001A2B", "0C4F7A"})},
                                 {"filters", PVDictionary::create({{"0C4F7A", speaker}, {"00AA00", speaker}})},
                                 {"btNames", strings(words)}});
}

QJBTDeviceEntry entry(const std::string& address, const std::string& name, uint32_t type) {
    QJBTDeviceEntry e;
    e.device.address = address;
    e.device.name = name;
    e.device.deviceType = type;
    return e;
}

std::string xml(const PVTypeRef& value) {
    PVDataRef data = PVPropertyListCreateData(value, kPVPropertyListXMLFormat_v1_0);
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

TEST(HandsfreeWhitelist, VersionsAreLoadedOnlyWhenNewer) {
    pvtest::TemporaryRoot root;
    const std::string path = root.writeFile("list.plist", xml(list(3)));
    QJBTHandsfreeWhitelist whitelist;
    EXPECT_EQ(whitelist.version(), -1);
    ASSERT_TRUE(whitelist.load(path));
    EXPECT_EQ(whitelist.version(), 3);
    pvtest::LogCapture log;
    EXPECT_FALSE(whitelist.load(path)); // the same version again
    EXPECT_TRUE(log.contains("Will not load older handsfree whitelist version 3 than the current version 3"));
    EXPECT_FALSE(whitelist.load(list(2, {"OTHER"})));
    EXPECT_EQ(whitelist.btNameWords(), (std::set<std::string>{"CAR"}));
    ASSERT_TRUE(whitelist.load(list(4, {"OTHER"})));
    EXPECT_EQ(whitelist.btNameWords(), (std::set<std::string>{"OTHER"}));
    EXPECT_FALSE(whitelist.load(PVDictionaryRef()));
}

TEST(HandsfreeWhitelist, MissingMalformedAndLinkedFilesChangeNothing) {
    pvtest::TemporaryRoot root;
    QJBTHandsfreeWhitelist whitelist;
    pvtest::LogCapture log;
    EXPECT_FALSE(whitelist.load(root.path("absent.plist")));
    EXPECT_TRUE(log.contains("does not exist"));
    EXPECT_FALSE(whitelist.load(root.writeFile("bad.plist", "<plist><dict><key>")));
    EXPECT_TRUE(log.contains("is malformed"));
    const std::string good = root.writeFile("good.plist", xml(list(2)));
    ASSERT_EQ(::symlink(good.c_str(), root.path("link.plist").c_str()), 0);
    EXPECT_FALSE(whitelist.load(root.path("link.plist")));
    EXPECT_EQ(whitelist.version(), -1);
}

TEST(HandsfreeWhitelist, VersionOneReadsTheTopLevelKeysAsPrefixes) {
    QJBTHandsfreeWhitelist whitelist;
    ASSERT_TRUE(whitelist.load(PVDictionary::create({{"001A2B", PVBoolean::trueValue()},
                                                     {"btNames", strings({"CAR"})},
                                                     {"addresses", strings({"0C4F7A"})},
                                                     {"nothex", PVBoolean::trueValue()}})));
    EXPECT_EQ(whitelist.version(), 1);
    // "btNames" reads as b (11) and "addresses" as add (0xADD); "nothex" is skipped; "addresses" itself is
    // not read in version 1, and there are no filters.
    EXPECT_EQ(whitelist.whitelistedOuis(), (std::set<uint32_t>{0x1A2B, 0xB, 0xADD}));
    EXPECT_EQ(whitelist.btNameWords(), (std::set<std::string>{"CAR"}));
    EXPECT_TRUE(whitelist.ouiFilters().empty());
}

TEST(HandsfreeWhitelist, PrefixTextsKeepTheirLowSixDigits) {
    // Signs and blanks too, as the scanner reads them: "-" negates within the 24 bits.
    struct Case {
        const char* text;
        uint32_t oui;
    } cases[] = {{"001A2B", 0x1A2B},   {"1A2B", 0x1A2B}, {"A1B2C3D", 0x1B2C3D}, {"A1B2C3D4", 0xB2C3D4},
                 {"0x00ff10", 0xFF10}, {"12zz", 0x12},   {"+001A2B", 0x1A2B},   {"-1A2B", 0xFFE5D5},
                 {"-0x1A", 0xFFFFE6},  {"\v\f1A", 0x1A}};
    for (const Case& c : cases) {
        QJBTHandsfreeWhitelist whitelist;
        ASSERT_TRUE(whitelist.load(PVDictionary::create(
            {{"version", PVNumber::createSInt32(2)}, {"addresses", strings({c.text, "zz"})}})));
        EXPECT_EQ(whitelist.whitelistedOuis(), (std::set<uint32_t>{c.oui})) << c.text;
    }
}

TEST(HandsfreeWhitelist, VerdictsByTypePrefixFilterAndName) {
    QJBTHandsfreeWhitelist whitelist;
    ASSERT_TRUE(whitelist.load(list(2)));
    struct Case {
        const char* address;
        const char* name;
        uint32_t type;
        bool handsfree;
    } cases[] = {
        {"00:1a:2b:01:02:03", "Kit", 17, true},          // listed prefix
        {"0c:4f:7a:01:02:03", "Speaker 2", 17, false},   // listed, excluded by its filter
        {"0c:4f:7a:01:02:03", "My Speaker 2", 17, true}, // the filter matches whole names only
        {"11:22:33:01:02:03", "Kit", 17, false},         // not listed, no word
        {"11:22:33:01:02:03", "My car", 17, true},       // the word CAR in MY CAR
        {"11:22:33:01:02:03", "Carbon", 17, false},      // CAR inside CARBON is no whole word
        {"0c:4f:7a:01:02:03", "Speaker car", 17, true},  // a word admits whatever the filter says
        {"11:22:33:01:02:03", "Anything", 22, true},     // type 22: unless a filter excludes it
        {"0c:4f:7a:01:02:03", "Speaker", 22, false},     // type 22 excluded by its prefix's filter
        {"00:aa:00:01:02:03", "Speaker", 22, true},      // filters of prefixes not listed are not read
        {"00:1a:2b:01:02:03", "Kit", 16, false},         // headsets are never asked for
        {"00:1a:2b:01:02:03", "Kit", 19, false},
        {"001a2b010203", "Kit", 17, false},              // malformed address
    };
    for (const Case& c : cases)
        EXPECT_EQ(whitelist.isHandsfree(entry(c.address, c.name, c.type)), c.handsfree)
            << c.address << " " << c.name << " " << c.type;
    pvtest::LogCapture log;
    EXPECT_FALSE(whitelist.isHandsfree(entry("00:1a:2b:01:02:03", "Kit", 16)));
    EXPECT_TRUE(log.contains("#Warning Unexpected device type in handsfree check."));
}

TEST(HandsfreeWhitelist, LowerCaseWordsAdmitNoNameWithLetters) {
    QJBTHandsfreeWhitelist whitelist;
    ASSERT_TRUE(whitelist.load(list(2, {"car", "4X4"})));
    EXPECT_FALSE(whitelist.isHandsfree(entry("11:22:33:01:02:03", "my car", 17)));
    EXPECT_TRUE(whitelist.isHandsfree(entry("11:22:33:01:02:03", "the 4x4", 17)));
}

// A name is matched byte by byte, as it is upper-cased: a byte that is not text (a name cut inside a
// character, a device's own encoding) is one more character for a filter or a word.
TEST(HandsfreeWhitelist, NamesAreMatchedAsBytes) {
    auto filters = PVDictionary::create({{"0C4F7A", PVDictionary::create({{"Name", PVString::create("Speaker.*")}})},
                                         {"001A2B", PVDictionary::create({{"Name", PVString::create("Box ..")}})}});
    QJBTHandsfreeWhitelist whitelist;
    ASSERT_TRUE(whitelist.load(PVDictionary::create({{"version", PVNumber::createSInt32(2)},
                                                     {"addresses", strings({"001A2B", "0C4F7A"})},
                                                     {"filters", filters},
                                                     {"btNames", strings({"AUTO.", "T\xC3\xA9L"})}})));
    struct Case {
        const char* address;
        std::string name;
        uint32_t type;
        bool handsfree;
    } cases[] = {
        {"0c:4f:7a:01:02:03", "Speaker \xff", 22, false},       // excluded whatever its last byte
        {"0c:4f:7a:01:02:03", "Speaker \xc3", 17, false},       // a character cut short
        {"00:1a:2b:01:02:03", "Box \xc3\xa9", 22, false},        // two bytes for two dots
        {"00:1a:2b:01:02:03", "Box e", 22, true},
        {"11:22:33:01:02:03", "auto\xff" "x", 17, true},       // the dot takes the stray byte
        {"11:22:33:01:02:03", "my t\xc3\xa9l", 17, true},       // only a to z are upper-cased
        {"11:22:33:01:02:03", "my T\xc3\x89L", 17, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(whitelist.isHandsfree(entry(c.address, c.name, c.type)), c.handsfree)
            << c.address << " " << c.name << " " << c.type;
}

TEST(HandsfreeWhitelist, BadAndOversizedExpressionsAreDroppedAtLoad) {
    const std::string longExpression(QJBTHandsfreeWhitelist::kMaxExpressionBytes + 1, 'a');
    auto filters = PVDictionary::create(
        {{"001A2B", PVDictionary::create({{"Name", PVString::create("(unclosed")}})},
         {"0C4F7A", PVDictionary::create({{"Name", PVString::create(longExpression)}})}});
    QJBTHandsfreeWhitelist whitelist;
    ASSERT_TRUE(whitelist.load(PVDictionary::create({{"version", PVNumber::createSInt32(2)},
                                                     {"addresses", strings({"001A2B", "0C4F7A"})},
                                                     {"filters", filters},
                                                     {"btNames", strings({"(", "OK"})}})));
    EXPECT_TRUE(whitelist.ouiFilters().empty());
    EXPECT_EQ(whitelist.btNameWords(), (std::set<std::string>{"OK"}));
    EXPECT_TRUE(whitelist.isHandsfree(entry("00:1a:2b:01:02:03", "(unclosed", 17)));
}

TEST(HandsfreeWhitelist, NamesAreMatchedOnTheirFirst248Bytes) {
    auto filters = PVDictionary::create({{"001A2B", PVDictionary::create({{"Name", PVString::create("a*b")}})}});
    QJBTHandsfreeWhitelist whitelist;
    ASSERT_TRUE(whitelist.load(PVDictionary::create({{"version", PVNumber::createSInt32(2)},
                                                     {"addresses", strings({"001A2B"})},
                                                     {"filters", filters},
                                                     {"btNames", strings({"(A|AA)*C"})}})));
    // A long name of a nearby device: a bounded match, and what lies past 248 bytes is not seen.
    std::string name(100000, 'a');
    EXPECT_TRUE(whitelist.isHandsfree(entry("00:1a:2b:01:02:03", name + "b", 17)));
    EXPECT_FALSE(whitelist.isHandsfree(entry("00:1a:2b:01:02:03", name.substr(0, 247) + "b", 17)));
    EXPECT_FALSE(whitelist.isHandsfree(entry("11:22:33:01:02:03", name + "c", 17)));
}

TEST(HandsfreeWhitelist, LimitsOnPrefixesAndWords) {
    std::vector<PVTypeRef> ouis, words;
    for (size_t i = 0; i < QJBTHandsfreeWhitelist::kMaxOuis + 10; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "%06zx", i + 1);
        ouis.push_back(PVString::create(text));
    }
    for (size_t i = 0; i < QJBTHandsfreeWhitelist::kMaxNameWords + 10; ++i)
        words.push_back(PVString::create("W" + std::to_string(i)));
    QJBTHandsfreeWhitelist whitelist;
    ASSERT_TRUE(whitelist.load(PVDictionary::create({{"version", PVNumber::createSInt32(2)},
                                                     {"addresses", PVArray::create(ouis)},
                                                     {"btNames", PVArray::create(words)}})));
    EXPECT_EQ(whitelist.whitelistedOuis().size(), QJBTHandsfreeWhitelist::kMaxOuis);
    EXPECT_EQ(whitelist.btNameWords().size(), QJBTHandsfreeWhitelist::kMaxNameWords);
}

// Random lists and names (bounded): loading and judging never crash, whatever they hold.
TEST(HandsfreeWhitelist, RandomListsAndNames) {
    std::mt19937 random(20261230);
    const char alphabet[] = "aAbB09:.*+?()[]{}|\\^$ xyzCAR";
    auto text = [&](size_t maxLength) {
        std::string out(random() % (maxLength + 1), ' ');
        for (char& c : out)
            c = alphabet[random() % (sizeof alphabet - 1)];
        return out;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<PVTypeRef> addresses, names;
        PVDictionary::Map filters;
        for (int i = 0; i < 4; ++i) {
            const std::string oui = text(8);
            addresses.push_back(PVString::create(oui));
            filters[oui] = PVDictionary::create({{"Name", PVString::create(text(24))}});
            names.push_back(PVString::create(text(12)));
        }
        PVDictionary::Map top{{"addresses", PVArray::create(addresses)},
                              {"filters", PVDictionary::create(filters)},
                              {"btNames", PVArray::create(names)}};
        if (random() % 4)
            top["version"] = PVNumber::createSInt32(int32_t(random() % 5));
        QJBTHandsfreeWhitelist whitelist;
        whitelist.load(PVDictionary::create(top));
        int32_t announced = -1;
        EXPECT_EQ(QJBTHandsfreeWhitelist::announcedVersion(PVDictionary::create(top), announced),
                  top.count("version") != 0);
        for (int i = 0; i < 4; ++i) {
            char address[32];
            std::snprintf(address, sizeof address, "%02x:%02x:%02x:01:02:03", unsigned(random() % 256),
                          unsigned(random() % 256), unsigned(random() % 256));
            whitelist.isHandsfree(entry(random() % 3 ? address : text(20), text(300), 16 + random() % 8));
        }
    }
}

} // namespace
