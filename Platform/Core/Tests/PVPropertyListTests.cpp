/*
 * Tests reading and writing of XML and binary property lists. Most tests build a value, write it,
 * read it back and compare with PVEqual; others pass the data through Python or plistutil, or feed
 * the reader hand-made bytes. The bplist helper assembles binary lists without checking them,
 * which lets tests state wrong sizes, counts and offsets. The last tests pin the binary writer's
 * exact bytes, check what each writer refuses, and damage good lists at random.
 */
#include "Platform/Core/PVCore.h"
#include "Platform/Core/Tests/PVCoreTestSupport.h"
#include "Platform/Testing/PVTestFiles.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>

namespace {

PVTypeRef str(const char* s) {
    return PVString::create(s);
}
PVTypeRef i64(int64_t v) {
    return PVNumber::createSInt64(v);
}

// One value of every kind, with the integers that libplist 2.2 gets wrong (2^63 and above).
PVDictionaryRef sample() {
    // Holds each byte value once, in order; the Python script compares this entry with
    // bytes(range(256)).
    std::vector<uint8_t> bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i);
    // Other tests depend on these entries. The Python script looks several up by key, and the
    // "every kind" case pins the size and digest of the whole binary form, so a change here must
    // be carried to both. NaN is left out because it equals nothing, itself included, and the date
    // has no fraction because XML keeps whole seconds only.
    return PVDictionary::create({
        {"string", str("h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93 \xF0\x9F\x98\x80")},
        {"ascii", str("plain")},
        {"empty", str("")},
        {"markup", str("<&>\"' \t\n")},
        {"neg", i64(-5)},
        {"min", i64(INT64_MIN)},
        {"big", PVNumber::createUInt64(1ull << 63)},
        {"max", PVNumber::createUInt64(UINT64_MAX)},
        {"small", PVNumber::createSInt16(7)},
        {"i32", PVNumber::createSInt32(70000)},
        {"i64", i64(5000000000LL)},
        {"real", PVNumber::createDouble(3.25)},
        {"tiny", PVNumber::createDouble(1e-300)},
        {"third", PVNumber::createDouble(1.0 / 3.0)},
        {"inf", PVNumber::createDouble(INFINITY)},
        {"yes", PVBoolean::create(true)},
        {"no", PVBoolean::create(false)},
        {"data", PVData::create(bytes)},
        {"nodata", PVData::create(nullptr, 0)},
        {"date", PVDate::create(700000000.0)},
        {"array", PVArray::create({i64(1), str("two"), PVArray::create({}), PVDictionary::create({})})},
        {"nested",
         PVDictionary::create(
             {{"deeper", PVDictionary::create({{"list", PVArray::create({PVBoolean::create(true)})}})}})},
    });
}

// Writes v, reads it back without telling the reader the format, and checks that the reader
// recognised the one used. Failures are recorded but do not stop the test; the result is then
// null, which callers must allow for.
PVTypeRef roundTrip(const PVTypeRef& v, PVPropertyListFormat format) {
    PVError error;
    auto data = PVPropertyListCreateData(v, format, &error);
    EXPECT_TRUE(data) << error.description;
    if (!data)
        return nullptr;
    PVPropertyListFormat seen{};
    auto back = PVPropertyListCreateWithData(data, &seen, &error);
    EXPECT_TRUE(back) << error.description;
    EXPECT_EQ(seen, format);
    return back;
}

TEST(PVPropertyListTest, RoundTripsEveryKindInBothFormats) {
    // An XML parser turns a bare carriage return into a line feed, so "a\rb" below comes back
    // equal only if the writer escapes it.
    for (auto format : {kPVPropertyListXMLFormat_v1_0, kPVPropertyListBinaryFormat_v1_0}) {
        EXPECT_TRUE(PVEqual(roundTrip(sample(), format), sample())) << format;
        // Top-level scalars and the characters only XML escapes.
        for (const PVTypeRef& v : {str("a\rb"), i64(-1), PVTypeRef(PVBoolean::create(false))})
            EXPECT_TRUE(PVEqual(roundTrip(v, format), v));
        // NaN needs its own check, since PVEqual cannot confirm it. The variable starts at 0, so a
        // getDouble that stored nothing would fail the test.
        double nan = 0;
        auto back = PVCast<PVNumber>(roundTrip(PVNumber::createDouble(NAN), format));
        ASSERT_TRUE(back);
        back->getDouble(nan);
        EXPECT_TRUE(std::isnan(nan));
    }
}

TEST(PVPropertyListTest, KeepsNegativeAndUnsignedSixtyFourBitIntegers) {
    // The table pairs numbers that share their 64 bits: INT64_MIN with 2^63, and -1 with
    // UINT64_MAX. A writer or reader that loses track of the sign would turn one into the other,
    // which the expected text and the comparison after the round trip both show.
    struct Case {
        PVTypeRef value;
        const char* xmlText;
    } cases[] = {
        {i64(-1), "<integer>-1</integer>"},
        {i64(INT64_MIN), "<integer>-9223372036854775808</integer>"},
        {i64(INT64_MAX), "<integer>9223372036854775807</integer>"},
        {PVNumber::createUInt64(1ull << 63), "<integer>9223372036854775808</integer>"},
        {PVNumber::createUInt64(UINT64_MAX), "<integer>18446744073709551615</integer>"},
    };
    for (const auto& c : cases) {
        auto xml = PVPropertyListCreateData(c.value, kPVPropertyListXMLFormat_v1_0);
        ASSERT_TRUE(xml);
        EXPECT_NE(std::string(xml->bytes(), xml->bytes() + xml->length()).find(c.xmlText), std::string::npos);
        for (auto format : {kPVPropertyListXMLFormat_v1_0, kPVPropertyListBinaryFormat_v1_0}) {
            auto back = PVCast<PVNumber>(roundTrip(c.value, format));
            ASSERT_TRUE(back);
            EXPECT_TRUE(back->equals(*PVCast<PVNumber>(c.value))) << c.xmlText << " format " << format;
        }
    }
    // Beyond 64 bits is refused, not wrapped.
    const char* tooBig = "<plist version=\"1.0\"><integer>18446744073709551616</integer></plist>";
    // The number is 2^64, one more than UINT64_MAX; cut to 64 bits it would read as 0.
    EXPECT_FALSE(PVPropertyListCreateWithData(tooBig, strlen(tooBig)));
}

// Runs a converter that reads in and writes out.xml and out.bin; returns whether it ran.
bool convertWith(const std::string& command) {
    // Only exit status 0 counts as success. A failed assert in the Python script ends it with
    // another status, so a value that Python read wrongly fails the calling test here.
    return std::system(command.c_str()) == 0;
}

// Both output files must hold the expected value, whichever format the converter was given. The
// ASSERT macros return from this function only, so the calling test continues with its next
// format. Files are read with a limit of 1 MiB (1 << 20).
void expectReadsBack(const pvcoretest::ScratchDirectory& dir, const PVTypeRef& expected) {
    for (const char* name : {"out.xml", "out.bin"}) {
        PVError error;
        auto data = PVDataCreateWithContentsOfFile(dir.path(name), 1 << 20, &error);
        ASSERT_TRUE(data) << error.description;
        auto back = PVPropertyListCreateWithData(data, nullptr, &error);
        ASSERT_TRUE(back) << name << ": " << error.description;
        EXPECT_TRUE(PVEqual(back, expected)) << name;
    }
}

TEST(PVPropertyListTest, InteroperatesWithPythonPlistlib) {
    if (!pvcoretest::haveTool("python3"))
        GTEST_SKIP() << "python3 not installed";
    for (auto format : {kPVPropertyListXMLFormat_v1_0, kPVPropertyListBinaryFormat_v1_0}) {
        // A new directory for each pass keeps the output of the previous format from being taken
        // for this one's. With two input formats and two output files, four conversions are
        // checked.
        pvcoretest::ScratchDirectory dir;
        auto data = PVPropertyListCreateData(sample(), format);
        ASSERT_TRUE(data);
        ASSERT_TRUE(PVDataWriteToFileAtomically(dir.path("in"), data->bytes(), data->length()));
        // plistlib checks the values it read from ours, then writes them in both formats for us to read.
        const std::string script =
            "import plistlib,sys\n"
            "v=plistlib.load(open(sys.argv[1]+'/in','rb'))\n"
            "assert v['big']==2**63 and v['max']==2**64-1 and v['neg']==-5 and v['min']==-2**63, v\n"
            "assert v['data']==bytes(range(256)) and v['yes'] is True and v['third']==1/3\n"
            "open(sys.argv[1]+'/out.xml','wb').write(plistlib.dumps(v,fmt=plistlib.FMT_XML))\n"
            "open(sys.argv[1]+'/out.bin','wb').write(plistlib.dumps(v,fmt=plistlib.FMT_BINARY))\n";
        ASSERT_TRUE(PVDataWriteToFileAtomically(dir.path("convert.py"), script.data(), script.size()));
        ASSERT_TRUE(convertWith("python3 " + dir.path("convert.py") + " " + dir.path()));
        expectReadsBack(dir, sample());
    }
}

TEST(PVPropertyListTest, InteroperatesWithPlistutil) {
    if (!pvcoretest::haveTool("plistutil"))
        GTEST_SKIP() << "plistutil not installed";
    // libplist 2.2 prints reals with six decimals in XML, so only values it can carry exactly.
    auto value = PVDictionary::create({
        {"string", str("h\xC3\xA9llo \xF0\x9F\x98\x80")},
        {"neg", i64(-5)},
        {"big", PVNumber::createUInt64(1ull << 63)},
        {"max", PVNumber::createUInt64(UINT64_MAX)},
        {"real", PVNumber::createDouble(3.25)},
        {"yes", PVBoolean::create(true)},
        {"data", PVData::create("\x00\x01\xff", 3)},
        {"array", PVArray::create({i64(1), PVDictionary::create({{"k", str("v")}})})},
    });
    for (auto format : {kPVPropertyListXMLFormat_v1_0, kPVPropertyListBinaryFormat_v1_0}) {
        pvcoretest::ScratchDirectory dir;
        auto data = PVPropertyListCreateData(value, format);
        ASSERT_TRUE(PVDataWriteToFileAtomically(dir.path("in"), data->bytes(), data->length()));
        ASSERT_TRUE(convertWith("plistutil -i " + dir.path("in") + " -o " + dir.path("out.xml") + " -f xml"));
        ASSERT_TRUE(convertWith("plistutil -i " + dir.path("in") + " -o " + dir.path("out.bin") + " -f bin"));
        expectReadsBack(dir, value);
    }
}

// Builds a binary list: the 8-byte header, the objects, the offset table and a 32-byte trailer.
// The first object therefore always lies at offset 8, which is why the callers' tables begin with
// 0x08. Sizes, count and top index go into the trailer as given and are not compared with the
// objects or offsets, so a caller can make them disagree on purpose.
std::vector<uint8_t> bplist(std::vector<uint8_t> objects, std::vector<uint8_t> offsets, uint8_t offsetSize,
                            uint8_t refSize, uint64_t count, uint64_t top) {
    std::vector<uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    out.insert(out.end(), objects.begin(), objects.end());
    // Must be taken after the objects and before the offsets are appended, as it is the place
    // where the table starts. With two bytes of objects it is 8 + 2 = 10.
    uint64_t table = out.size();
    out.insert(out.end(), offsets.begin(), offsets.end());
    uint8_t trailer[32] = {};
    trailer[6] = offsetSize;
    trailer[7] = refSize;
    // The three trailer numbers are big-endian, 8 bytes each. For a count of 601 (0x259), i = 6
    // shifts by 8 and stores 0x02, and i = 7 shifts by 0 and stores 0x59.
    for (int i = 0; i < 8; ++i) {
        trailer[8 + i] = uint8_t(count >> (56 - 8 * i));
        trailer[16 + i] = uint8_t(top >> (56 - 8 * i));
        trailer[24 + i] = uint8_t(table >> (56 - 8 * i));
    }
    out.insert(out.end(), trailer, trailer + 32);
    return out;
}

// An ASCII string of 20 bytes (read eight at a time, then the rest) is refused for a byte of 0x80 or more
// at any place, and read whole otherwise.
TEST(PVPropertyListTest, AnASCIIStringRefusesAHighByteAnywhere) {
    // The pass with at = -1 changes no byte and shows that the string is otherwise valid. The
    // others put the high byte at each place in turn: 0 to 7 and 8 to 15 fall in the two groups of
    // eight, 16 to 19 in the rest.
    for (int at = -1; at < 20; ++at) {
        // 0x5F marks an ASCII string whose length is too large for the marker's low four bits, so
        // it follows as an integer object: 0x10 for one byte, then 20.
        std::vector<uint8_t> object = {0x5F, 0x10, 20};
        for (int i = 0; i < 20; ++i)
            object.push_back(uint8_t(i == at ? 0x80 + i : 'a' + i));
        const std::vector<uint8_t> bytes = bplist(object, {0x08}, 1, 1, 1, 0);
        PVError error;
        auto value = PVCast<PVString>(PVPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &error));
        if (at < 0) {
            ASSERT_TRUE(value) << error.description;
            EXPECT_EQ(value->str(), "abcdefghijklmnopqrst");
        } else {
            EXPECT_FALSE(value) << at;
            EXPECT_EQ(error.code, kPVPropertyListReadCorruptError) << at;
        }
    }
}

// Each case must be refused with the right code, or accepted where the code is 0. Accepted cases
// sit among the refused ones to show that the damage, not the form around it, causes the refusal:
// the valid one-integer list differs from "offset size 0" in a single trailer byte.
TEST(PVPropertyListTest, RefusesMalformedInput) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        long code;
    };
    // Takes the characters without the terminating zero, which would otherwise be an extra byte at
    // the end of the input.
    auto text = [](const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); };
    // Corrupt means that the input breaks the format; unsupported means a form the reader
    // recognises but does not take, such as a UID, a null object, an integer beyond 64 bits or an
    // entity declaration.
    const long corrupt = kPVPropertyListReadCorruptError, unsupported = kPVPropertyListReadUnsupportedError;
    // In the binary cases an object's high four bits give its kind and the low four its size. 0x13
    // announces an integer of 2^3 = 8 bytes where one follows, and 0xA1 0x00 is an array whose one
    // element is object 0, itself. Two object bytes occupy offsets 8 and 9, so offset 0x0A already
    // points into the table. The integer beyond 64 bits has 16 bytes and the value 2^64.
    std::vector<Case> cases = {
        {"empty", {}, corrupt},
        {"header only", text("bplist00"), corrupt},
        {"valid one-int list", bplist({0x10, 0x01}, {0x08}, 1, 1, 1, 0), 0},
        {"offset size 0", bplist({0x10, 0x01}, {0x08}, 0, 1, 1, 0), corrupt},
        {"ref size 9", bplist({0x10, 0x01}, {0x08}, 1, 9, 1, 0), corrupt},
        {"top beyond count", bplist({0x10, 0x01}, {0x08}, 1, 1, 1, 1), corrupt},
        {"count beyond table", bplist({0x10, 0x01}, {0x08}, 1, 1, 1000, 0), corrupt},
        {"offset into table", bplist({0x10, 0x01}, {0x0A}, 1, 1, 1, 0), corrupt},
        {"offset into header", bplist({0x10, 0x01}, {0x02}, 1, 1, 1, 0), corrupt},
        {"int runs past objects", bplist({0x13, 0x01}, {0x08}, 1, 1, 1, 0), corrupt},
        {"string runs past objects", bplist({0x5F, 0x10, 0x7F}, {0x08}, 1, 1, 1, 0), corrupt},
        {"array contains itself", bplist({0xA1, 0x00}, {0x08}, 1, 1, 1, 0), corrupt},
        {"reference to missing object", bplist({0xA1, 0x05}, {0x08}, 1, 1, 1, 0), corrupt},
        {"non-string key", bplist({0xD1, 0x01, 0x01, 0x10, 0x01}, {0x08, 0x0B}, 1, 1, 2, 0), corrupt},
        {"lone surrogate", bplist({0x61, 0xD8, 0x00}, {0x08}, 1, 1, 1, 0), corrupt},
        {"non-ASCII in ASCII string", bplist({0x51, 0xE9}, {0x08}, 1, 1, 1, 0), corrupt},
        {"UID", bplist({0x80, 0x01}, {0x08}, 1, 1, 1, 0), unsupported},
        {"null object", bplist({0x00}, {0x08}, 1, 1, 1, 0), unsupported},
        {"int beyond 64 bits",
         bplist({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, {0x08}, 1, 1, 1, 0), unsupported},
        {"not XML", text("hello"), corrupt},
        {"unclosed XML", text("<plist><dict><key>a</key>"), corrupt},
        {"entity declaration",
         text("<!DOCTYPE plist [<!ENTITY a \"b\">]><plist><string>&a;</string></plist>"), unsupported},
        {"entity declared, never used", text("<!DOCTYPE plist [<!ENTITY a \"b\">]><plist><true/></plist>"),
         unsupported},
        {"parameter entity", text("<!DOCTYPE plist [<!ENTITY % p \"\">]><plist><true/></plist>"),
         unsupported},
        {"unparsed entity",
         text("<!DOCTYPE plist [<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"u\" NDATA n>]><plist><true/>"
              "</plist>"),
         unsupported},
        // Found by fuzzing: UTF-16 (little endian, with its mark) hid the declaration from a byte search.
        {"entity declaration in UTF-16",
         pvtest::bytesFromHex(
             "fffe3c00210044004f00430054005900500045002000610020005b003c00210045004e0054004900540059002000"
             "7800200022002200"
             "3e005d003e003c0073007400720069006e0067003e0061003c002f0073007400720069006e0067003e00"),
         unsupported},
        {"document type without entities",
         text("<!DOCTYPE plist PUBLIC \"-//Veltrix//DTD PLIST 1.0//EN\" \"http://localhost/x.dtd\"><plist>"
              "<string>&amp;&#65;</string></plist>"),
         0},
        {"unknown element", text("<plist><thing/></plist>"), corrupt},
        {"two top values", text("<plist><true/><false/></plist>"), corrupt},
        {"key without value", text("<plist><dict><key>a</key></dict></plist>"), corrupt},
        {"value without key", text("<plist><dict><string>a</string><true/></dict></plist>"), corrupt},
        {"bad integer", text("<plist><integer>12x</integer></plist>"), corrupt},
        {"bad real", text("<plist><real>1.5.5</real></plist>"), corrupt},
        {"bad date", text("<plist><date>2001-13-01T00:00:00Z</date></plist>"), corrupt},
        {"bad base64", text("<plist><data>!!!!</data></plist>"), corrupt},
        {"text in array", text("<plist><array>x<true/></array></plist>"), corrupt},
        {"markup in string", text("<plist><string>a<b/></string></plist>"), corrupt},
        {"boolean with text", text("<plist><true>no</true></plist>"), corrupt},
    };
    for (const auto& c : cases) {
        // A new error for each case, so that a code left by an earlier refusal cannot satisfy the
        // checks below. For the "empty" case data() may be null, with a size of 0.
        PVError error;
        auto v = PVPropertyListCreateWithData(c.bytes.data(), c.bytes.size(), nullptr, &error);
        if (c.code == 0) {
            EXPECT_TRUE(v) << c.name << ": " << error.description;
            continue;
        }
        EXPECT_FALSE(v) << c.name;
        EXPECT_EQ(error.code, c.code) << c.name << ": " << error.description;
        EXPECT_EQ(error.domain, kPVPropertyListErrorDomain);
    }
}

// These are forms that the reader must accept from others: hexadecimal integers with spaces around
// them, character references, CDATA, comments between a key and its value, and a value without the
// plist element. Dates count from the start of 2001, so 1970 is minus 11323 days of 86400 seconds,
// or -978307200.
TEST(PVPropertyListTest, ReadsOtherWritersForms) {
    struct Case {
        const char* xml;
        PVTypeRef expected;
    } cases[] = {
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><integer> 0x1F </integer></plist>", i64(31)},
        {"<plist><real>+infinity</real></plist>", PVNumber::createDouble(INFINITY)},
        {"<plist><real>1e3</real></plist>", PVNumber::createDouble(1000)},
        {"<plist><string/></plist>", str("")},
        {"<plist><string>a&amp;b&#x263A;</string></plist>", str("a&b\xE2\x98\xBA")},
        {"<plist><string><![CDATA[<x>]]></string></plist>", str("<x>")},
        {"<plist><date>2001-01-01T00:00:00Z</date></plist>", PVDate::create(0)},
        {"<plist><date>1970-01-01T00:00:00Z</date></plist>", PVDate::create(-978307200)},
        {"<plist><!-- note --><dict><key>k</key><!-- x --><false/></dict></plist>",
         PVDictionary::create({{"k", PVBoolean::create(false)}})},
        {"<true/>", PVBoolean::create(true)},
    };
    for (const auto& c : cases) {
        PVError error;
        auto v = PVPropertyListCreateWithData(c.xml, strlen(c.xml), nullptr, &error);
        EXPECT_TRUE(PVEqual(v, c.expected)) << c.xml << ": " << error.description;
    }
}

TEST(PVPropertyListTest, RefusesInputBeyondItsLimits) {
    PVPropertyListLimits limits;
    limits.maxBytes = 100;
    // The 200 bytes of data alone exceed the limit of 100, whatever the header and trailer add.
    auto big =
        PVPropertyListCreateData(PVData::create(std::vector<uint8_t>(200)), kPVPropertyListBinaryFormat_v1_0);
    PVError error;
    EXPECT_FALSE(PVPropertyListCreateWithData(big, nullptr, &error, limits));
    EXPECT_EQ(error.code, kPVPropertyListReadTooLargeError);

    // Two hundred arrays around one integer make 201 levels, as the integer counts as one. The
    // default limit refuses that, and a maxDepth of exactly 201 accepts it. The writers must still
    // take this depth, or there would be nothing to read.
    PVTypeRef deep = i64(1);
    for (int i = 0; i < 200; ++i)
        deep = PVArray::create({deep});
    for (auto format : {kPVPropertyListXMLFormat_v1_0, kPVPropertyListBinaryFormat_v1_0}) {
        auto data = PVPropertyListCreateData(deep, format);
        ASSERT_TRUE(data);
        EXPECT_FALSE(PVPropertyListCreateWithData(data, nullptr, &error));
        EXPECT_EQ(error.code, kPVPropertyListReadTooDeepError) << format;
        PVPropertyListLimits deepEnough;
        deepEnough.maxDepth = 201;
        EXPECT_TRUE(PVPropertyListCreateWithData(data, nullptr, &error, deepEnough)) << error.description;

        // Twenty references to one number object. The binary form stores a shared object once, so
        // the reader has to count each appearance: with the array that makes 21 elements, over the
        // cap of 10, though the list holds only two objects.
        std::vector<PVTypeRef> many(20, i64(1));
        PVPropertyListLimits few;
        few.maxElements = 10;
        EXPECT_FALSE(PVPropertyListCreateWithData(PVPropertyListCreateData(PVArray::create(many), format),
                                                  nullptr, &error, few));
        EXPECT_EQ(error.code, kPVPropertyListReadTooManyElementsError) << format;
    }
}

TEST(PVPropertyListTest, DepthStaysBoundedWhateverTheCallerAllows) {
    PVTypeRef deep = i64(1);
    // The same nesting as the bytes built below, kept in memory for the writer's check at the end
    // of the test.
    for (int i = 0; i < 600; ++i)
        deep = PVArray::create({deep});
    // Written by hand: our writers refuse such nesting themselves.
    std::vector<uint8_t> objects = {0x10, 0x01};
    // Offsets and references take two bytes here because both pass 255: there are 601 objects, and
    // the last one starts at 8 + 2 + 599 * 3 = 1807, stored as 0x07 0x0F.
    std::vector<uint8_t> offsets = {0x00, 0x08};
    for (int i = 1; i <= 600; ++i) {
        // The position must be taken before the object is appended. Object i is an array of one
        // element that refers to object i - 1, so object 600 is the outermost and is passed as the
        // top.
        uint16_t at = uint16_t(8 + objects.size());
        offsets.push_back(uint8_t(at >> 8));
        offsets.push_back(uint8_t(at));
        objects.insert(objects.end(), {0xA1, uint8_t((i - 1) >> 8), uint8_t(i - 1)});
    }
    auto bytes = bplist(objects, offsets, 2, 2, 601, 600);
    PVPropertyListLimits generous;
    generous.maxDepth = 1000000;
    PVError error;
    // A maxDepth of a million does not help: the reader has a ceiling of its own. It lies at 201
    // or above, since the test before this one reads 201 levels, and below the 601 used here.
    EXPECT_FALSE(PVPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &error, generous));
    EXPECT_EQ(error.code, kPVPropertyListReadTooDeepError);
    EXPECT_FALSE(PVPropertyListCreateData(deep, kPVPropertyListBinaryFormat_v1_0, &error));
}

// Objects of a binary list may be referenced many times; the element cap counts the expanded tree, so 40
// levels of arrays that each reference the next twice (2^40 elements) are refused at once.
TEST(PVPropertyListTest, SharedBinaryObjectsCannotMultiply) {
    std::vector<uint8_t> objects = {0x10, 0x01};
    std::vector<uint8_t> offsets = {0x08};
    // Object i is an array that names object i - 1 twice, so it expands to 2^i integers. The whole
    // list takes 203 bytes. One-byte offsets are enough, as object 40 starts at 8 + 2 + 39 * 3 =
    // 127.
    for (int i = 1; i <= 40; ++i) {
        offsets.push_back(uint8_t(8 + objects.size()));
        objects.insert(objects.end(), {0xA2, uint8_t(i - 1), uint8_t(i - 1)});
    }
    auto bytes = bplist(objects, offsets, 1, 1, 41, 40);
    PVError error;
    EXPECT_FALSE(PVPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &error));
    EXPECT_EQ(error.code, kPVPropertyListReadTooManyElementsError);
    // The same shape a few levels deep is fine, and the shared leaves come back shared.
    auto small = bplist({0x10, 0x01, 0xA2, 0x00, 0x00}, {0x08, 0x0A}, 1, 1, 2, 1);
    auto v = PVCast<PVArray>(PVPropertyListCreateWithData(small.data(), small.size()));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->valueAt(0), v->valueAt(1));
}

// The binary writer writes each string (by text) and each shared object once, in a list of a few objects
// and in one of many alike (past the writer's short table): the trailer counts the distinct objects.
TEST(PVPropertyListTest, BinaryWritingUniquesStringsAndSharedObjectsInSmallAndLargeLists) {
    // Reads the object count back from the trailer, the last 32 bytes of the data: a big-endian
    // number in bytes 8 to 15, the same place where bplist stores it.
    auto objectCount = [](const PVDataRef& data) {
        const uint8_t* trailer = data->bytes() + data->length() - 32;
        uint64_t count = 0;
        for (int i = 8; i < 16; ++i)
            count = count << 8 | trailer[i];
        return count;
    };
    // With 3 keys, key0 and key2 hold the shared array and key1 holds the text "key0", because
    // max(0, 1 - 2) is 0. The objects are the dictionary, three keys, the array and "inner": 1 + 3
    // + 2 = 6. With 40 keys there are 43.
    for (int keys : {3, 40}) {
        PVTypeRef shared = PVArray::create({str("inner")});
        PVDictionary::Map entries;
        for (int i = 0; i < keys; ++i) {
            const std::string key = "key" + std::to_string(i);
            // Even keys hold the shared array; odd ones a string equal to the key two before.
            entries[key] = i % 2 == 0 ? shared : str(("key" + std::to_string(std::max(0, i - 2))).c_str());
        }
        PVTypeRef top = PVDictionary::create(std::move(entries));
        PVDataRef data = PVPropertyListCreateData(top, kPVPropertyListBinaryFormat_v1_0);
        ASSERT_TRUE(data);
        // The dictionary, its keys (the odd values name keys), the array and its one string.
        EXPECT_EQ(objectCount(data), uint64_t(1 + keys + 2)) << keys;
        EXPECT_TRUE(PVEqual(PVPropertyListCreateWithData(data), top)) << keys;
        // The buffer starts with other bytes to show that writing replaces its contents and does
        // not append to them.
        std::vector<uint8_t> buffer = {1, 2, 3};
        ASSERT_TRUE(PVPropertyListWrite(top, kPVPropertyListBinaryFormat_v1_0, buffer));
        EXPECT_EQ(buffer, data->vector()) << "written into a buffer: the same bytes, nothing else";
    }
}

// The binary writer's bytes for a table of lists, pinned: the size and an FNV-1a digest of what this
// writer wrote when its bytes were last checked by hand and by other readers. Any change of layout, object
// order, uniquing or integer sizes shows here, so a faster writer must write exactly these bytes.
TEST(PVPropertyListTest, BinaryWritingKeepsItsBytes) {
    auto digest = [](const std::vector<uint8_t>& bytes) {
        // The multiplication wraps modulo 2^64, which is well defined for an unsigned type. The
        // result depends on the order of the bytes as well as their values, so objects of the same
        // size that change places are noticed even though the total size stays equal.
        uint64_t h = 14695981039346656037ull;
        for (uint8_t b : bytes)
            h = (h ^ b) * 1099511628211ull;
        return h;
    };
    // Makes an array of count strings, either all different or, with shareStrings, only item0 to
    // item6 over and over, so that almost every element repeats an earlier text.
    auto many = [](int count, bool shareStrings) {
        std::vector<PVTypeRef> values;
        for (int i = 0; i < count; ++i)
            values.push_back(str(("item" + std::to_string(shareStrings ? i % 7 : i)).c_str()));
        return PVArray::create(std::move(values));
    };
    PVTypeRef shared = PVDictionary::create({{"k", i64(1)}, {"other", str("v")}});
    PVDictionary::Map wide;
    // Every third key, starting with key0, holds the same dictionary object, 14 of the 40; the
    // others hold different integers. Keys, numbers and a shared object thus all go through the
    // writer's larger table.
    for (int i = 0; i < 40; ++i)
        wide["key" + std::to_string(i)] = i % 3 == 0 ? shared : i64(i * 1000);
    // Something like a location message: an object of a class with its fields, in an archive's layout.
    PVTypeRef fix = PVDictionary::create(
        {{"$archiver", str("PVKeyedArchiver")},
         {"$version", PVNumber::createSInt32(1)},
         {"$top", PVDictionary::create(
                      {{"root", PVDictionary::create(
                                    {{"$class", str("PVDictionary")},
                                     {"$entries",
                                      PVDictionary::create(
                                          {{"latitude", PVNumber::createDouble(37.33)},
                                           {"longitude", PVNumber::createDouble(-122.03)},
                                           {"accuracy", PVNumber::createDouble(5)},
                                           {"timestamp", PVDate::create(790000000.5)},
                                           {"type", i64(1)},
                                           {"name", str("latitude")},
                                           {"flags", PVArray::create({PVBoolean::create(true),
                                                                      PVBoolean::create(false)})}})}})}})}});
    struct Case {
        const char* name;
        PVTypeRef value;
        size_t size;
        uint64_t digest;
    };
    // The sizes can be worked out by hand. One integer takes 8 bytes of header, 2 of object, 1 of
    // offset and 32 of trailer: 43. The 300 different strings take 8 + 604 for the array with
    // two-byte references, 2290 for the strings, 301 * 2 for the offsets and 32: 3536. With 7
    // strings the references shrink to one byte, and the total is 402.
    const Case cases[] = {
        {"one integer", i64(1), 43, 0x3df4b86e66b9e80full},
        {"empty string", str(""), 42, 0x255df5941ad02c01ull},
        {"empty array", PVArray::create({}), 42, 0xb72b511bb0a56551ull},
        {"empty dictionary", PVDictionary::create({}), 42, 0x92c8a40eed2c0081ull},
        {"every kind", sample(), 766, 0xbdf616853ae84df8ull},
        {"a fix message", fix, 273, 0x9b420a6acc6684c1ull},
        {"shared objects", PVArray::create({shared, shared, PVArray::create({shared}), str("k")}), 71, 0xa962b23da8924614ull},
        {"a key equal to a value", PVDictionary::create({{"same", str("same")}, {"x", str("same")}}), 55, 0x2d804dec21ee65afull},
        {"past the short tables", PVDictionary::create(std::move(wide)), 592, 0x25cf149457b0b4a5ull},
        {"300 objects (two-byte references)", many(300, false), 3536, 0x5128122204f25af5ull},
        {"300 values of 7 strings", many(300, true), 402, 0xb8ecfc415a1efc7dull},
        {"long texts", PVArray::create({str(std::string(20, 'a').c_str()), str(std::string(300, 'b').c_str()),
                                        str("\xE2\x9C\x93 check")}),
         394, 0x67a26506b6dfbbc6ull},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(PVPropertyListWrite(c.value, kPVPropertyListBinaryFormat_v1_0, bytes)) << c.name;
        EXPECT_EQ(bytes.size(), c.size) << c.name;
        EXPECT_EQ(digest(bytes), c.digest) << c.name << ": 0x" << std::hex << digest(bytes);
        // The digest shows only that the bytes are unchanged; reading them back shows that they
        // still mean the value.
        EXPECT_TRUE(PVEqual(PVPropertyListCreateWithData(bytes.data(), bytes.size()), c.value)) << c.name;
    }
}

TEST(PVPropertyListTest, WritingRefusesWhatNoPropertyListCanHold) {
    PVError error;
    // XML 1.0 has no way to hold the control character U+0007, not even as a character reference,
    // while the binary form stores it like any other.
    EXPECT_FALSE(PVPropertyListCreateData(str("bell\x07"), kPVPropertyListXMLFormat_v1_0, &error));
    EXPECT_EQ(error.code, kPVPropertyListWriteInvalidError);
    EXPECT_TRUE(PVPropertyListCreateData(str("bell\x07"), kPVPropertyListBinaryFormat_v1_0));
    // An array that contains itself has no end, so both writers must give up with an error instead
    // of descending until the stack runs out.
    auto loop = PVMutableArray::create();
    loop->append(loop);
    for (auto format : {kPVPropertyListXMLFormat_v1_0, kPVPropertyListBinaryFormat_v1_0})
        EXPECT_FALSE(PVPropertyListCreateData(loop, format, &error)) << format;
    loop->removeAll(); // break the cycle so the array is freed
    EXPECT_FALSE(PVPropertyListCreateData(nullptr, kPVPropertyListXMLFormat_v1_0, &error));

    // XML 1.0 holds no U+FFFE or U+FFFF either, in a value or a key; their neighbours are fine.
    struct Case {
        const char* text;
        bool xml;
    } cases[] = {{"\uffff", false},    {"a\ufffe", false},     {"\ufffd", true},
                 {"\U00010000", true}, {"\uefbf\ubfbf", true}, {"\uffef", true}};
    // In UTF-8 the refused U+FFFF is EF BF BF and U+FFFE is EF BF BE. The accepted U+FFFD (EF BF
    // BD) and U+FFEF (EF BF AF) begin with the same two bytes, so a check that looked at those
    // alone would refuse too much.
    for (const Case& c : cases) {
        // Each text is tried as a value and as a dictionary key, since a check made only on string
        // values would let a bad key through. The binary form must take all of them.
        for (const PVTypeRef& value :
             {str(c.text), PVTypeRef(PVDictionary::create({{c.text, PVBoolean::trueValue()}}))}) {
            PVError xmlError;
            PVDataRef xml = PVPropertyListCreateData(value, kPVPropertyListXMLFormat_v1_0, &xmlError);
            EXPECT_EQ(bool(xml), c.xml) << c.text;
            if (xml) {
                EXPECT_TRUE(PVEqual(PVPropertyListCreateWithData(xml, nullptr), value)) << c.text;
            } else {
                EXPECT_EQ(xmlError.code, kPVPropertyListWriteInvalidError);
            }
            EXPECT_TRUE(PVPropertyListCreateData(value, kPVPropertyListBinaryFormat_v1_0)) << c.text;
        }
    }
    // Found by fuzzing: a binary list holding "\uffff" (as a client may send it) was written as XML that
    // our own reader then refused.
    const auto binary = pvtest::bytesFromHex(
        "62706c697374303061ffff08000000000000010100000000000000010000000000000000000000000000000b");
    PVTypeRef fromClient = PVPropertyListCreateWithData(binary.data(), binary.size(), nullptr, &error);
    ASSERT_TRUE(fromClient) << error.description;
    EXPECT_FALSE(PVPropertyListCreateData(fromClient, kPVPropertyListXMLFormat_v1_0, &error));
    EXPECT_EQ(error.code, kPVPropertyListWriteInvalidError);
}

// Bounded random damage to valid lists of both formats: every input gives a value or an error, never a
// crash, and whatever is read can be written again.
TEST(PVPropertyListTest, SurvivesRandomDamage) {
    // With a fixed seed mt19937 gives the same numbers on every run and platform, so a failing
    // round can be repeated. The remainders below keep that property; the standard distributions
    // may differ between libraries.
    std::mt19937 rng(20240613);
    PVPropertyListLimits limits;
    limits.maxElements = 10000;
    for (auto format : {kPVPropertyListBinaryFormat_v1_0, kPVPropertyListXMLFormat_v1_0}) {
        auto good = PVPropertyListCreateData(sample(), format);
        ASSERT_TRUE(good);
        for (int round = 0; round < 1500; ++round) {
            // Each round starts from the undamaged bytes, so damage does not add up beyond the 1
            // to 8 edits of one round.
            std::vector<uint8_t> bytes = good->vector();
            int edits = 1 + int(rng() % 8);
            // The cut below may leave nothing when at is 0. The check for empty then ends the
            // edits, since the next remainder would divide by zero.
            for (int e = 0; e < edits && !bytes.empty(); ++e) {
                size_t at = rng() % bytes.size();
                // The four kinds of damage are a byte replaced, one bit flipped, the end cut off
                // and a byte inserted. The last two also shift or remove what follows, so a binary
                // list's trailer is no longer where it was written.
                switch (rng() % 4) {
                case 0:
                    bytes[at] = uint8_t(rng());
                    break;
                case 1:
                    bytes[at] ^= uint8_t(1u << (rng() % 8));
                    break;
                case 2:
                    bytes.resize(at);
                    break;
                default:
                    bytes.insert(bytes.begin() + long(at), uint8_t(rng()));
                }
            }
            PVError error;
            auto v = PVPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &error, limits);
            if (!v) {
                EXPECT_FALSE(error.description.empty());
                continue;
            }
            // Only the binary form is required here, as a damaged string may hold characters that
            // the XML writer rightly refuses.
            EXPECT_TRUE(PVPropertyListCreateData(v, kPVPropertyListBinaryFormat_v1_0));
        }
    }
}

} // namespace
