/*
 * Pins down the behaviour callers may rely on in the PV value layer: which input the factories
 * refuse, how numbers convert, when two values count as equal, and who may change a container. The
 * later tests carry the same values out to Base64 text, to files and to bundle directories, and
 * read them back. Refusal shows up as a null reference, a false return or a filled PVError, so
 * most tests pair an accepted input with a near miss that must fail. Each test builds its own
 * values and none uses a result left by another.
 */
#include "Platform/Core/PVCore.h"
#include "Platform/Core/Tests/PVCoreTestSupport.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(PVStringTest, AcceptsOnlyWellFormedUTF8) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},     // U+1F600
        {"\xC0\xAF", false},            // overlong '/'
        {"\xE0\x80\xAF", false},        // overlong
        {"\xED\xA0\x80", false},        // surrogate U+D800
        {"\xF4\x90\x80\x80", false},    // above U+10FFFF
        {"\xC3", false},                // truncated
        {"\x80", false},                // lone continuation
        {std::string("a\0b", 3), true}, // U+0000 is a character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PVIsValidUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        // The factory has to agree with the validator on every row. The view carries its length,
        // so the row with an embedded zero arrives as three bytes and is not cut at the first.
        EXPECT_EQ(PVString::create(std::string_view(c.bytes)) != nullptr, c.valid);
    }
    // A null C string gives no object, unlike the empty string in the first row, which is a valid
    // value.
    EXPECT_EQ(PVString::create(static_cast<const char*>(nullptr)), nullptr);
}

// The exact-representability rule: the result tells exactness, the output holds the nearest value.
TEST(PVNumberTest, ReadsReportExactRepresentability) {
    // Each helper checks the return value and the output separately, because an inexact read
    // returns false and still has to deliver a value.
    auto i16 = [](const PVNumberRef& n, int16_t expect, bool exact) {
        int16_t v = 0;
        EXPECT_EQ(n->getSInt16(v), exact);
        EXPECT_EQ(v, expect);
    };
    auto i32 = [](const PVNumberRef& n, int32_t expect, bool exact) {
        int32_t v = 0;
        EXPECT_EQ(n->getSInt32(v), exact);
        EXPECT_EQ(v, expect);
    };
    auto i64 = [](const PVNumberRef& n, int64_t expect, bool exact) {
        int64_t v = 0;
        EXPECT_EQ(n->getSInt64(v), exact);
        EXPECT_EQ(v, expect);
    };
    auto u64 = [](const PVNumberRef& n, uint64_t expect, bool exact) {
        uint64_t v = 0;
        EXPECT_EQ(n->getUInt64(v), exact);
        EXPECT_EQ(v, expect);
    };
    auto f64 = [](const PVNumberRef& n, double expect, bool exact) {
        double v = 0;
        EXPECT_EQ(n->getDouble(v), exact);
        EXPECT_EQ(v, expect);
    };
    // Fractions are cut toward zero, so 3.5 gives 3 and -3.5 gives -3 rather than -4.
    i32(PVNumber::createDouble(3.5), 3, false);
    i32(PVNumber::createDouble(-3.5), -3, false);
    i32(PVNumber::createDouble(3.0), 3, true);
    // NaN has no nearest integer; the expected output is 0, reported as inexact.
    i32(PVNumber::createDouble(NAN), 0, false);
    // Values beyond the target range stop at its nearer end, infinities included.
    i32(PVNumber::createDouble(1e300), INT32_MAX, false);
    i32(PVNumber::createDouble(-INFINITY), INT32_MIN, false);
    // 4294967295 is 2^32 - 1. Keeping just its low 32 bits would give -1, so this row tells
    // clamping from truncation.
    i32(PVNumber::createSInt64(4294967295), INT32_MAX, false);
    i32(PVNumber::createSInt64(-2147483648LL), INT32_MIN, true);
    i16(PVNumber::createSInt32(32768), INT16_MAX, false);
    i16(PVNumber::createSInt32(-32768), INT16_MIN, true);
    i16(PVNumber::createSInt8(-1), -1, true);
    // The number remembers the type it was created with, even though wider reads such as the one
    // above succeed.
    EXPECT_EQ(PVNumber::createSInt8(-1)->numberType(), kPVNumberSInt8Type);
    i64(PVNumber::createUInt64(UINT64_MAX), INT64_MAX, false);
    i64(PVNumber::createSInt64(INT64_MIN), INT64_MIN, true);
    i64(PVNumber::createDouble(9.3e18), INT64_MAX, false);
    u64(PVNumber::createUInt64(UINT64_MAX), UINT64_MAX, true);
    u64(PVNumber::createSInt64(-1), 0, false);
    // This double is 2^64, one more than UINT64_MAX, so it clamps and is inexact.
    u64(PVNumber::createDouble(18446744073709551616.0), UINT64_MAX, false);
    // Above 2^53 a double can't hold every integer: 9007199254740993 falls between
    // 9007199254740992 and 9007199254740994, so the read is inexact, while 2^53 itself on the next
    // line is exact.
    f64(PVNumber::createSInt64((1LL << 53) + 1), double((1LL << 53) + 1), false);
    f64(PVNumber::createSInt64(1LL << 53), double(1LL << 53), true);
    // UINT64_MAX rounds up to 2^64 as a double, so the output differs from the stored integer by
    // one and the result must be false.
    f64(PVNumber::createUInt64(UINT64_MAX), 18446744073709551616.0, false);
    f64(PVNumber::createDouble(2.25), 2.25, true);
    long l = 0;
    EXPECT_TRUE(PVNumber::createLong(-7)->getLong(l));
    EXPECT_EQ(l, -7);
}

TEST(PVTypeTest, EqualityComparesByValue) {
    EXPECT_TRUE(PVEqual(PVNumber::createSInt32(1), PVNumber::createDouble(1.0)));
    EXPECT_FALSE(PVEqual(PVNumber::createSInt32(1), PVNumber::createDouble(1.5)));
    EXPECT_TRUE(PVEqual(PVNumber::createUInt64(UINT64_MAX), PVNumber::createUInt64(UINT64_MAX)));
    // Both values have the same 64-bit pattern, with only the top bit set. Comparing after a cast
    // to one signedness would wrongly call 2^63 and -2^63 equal.
    EXPECT_FALSE(PVEqual(PVNumber::createUInt64(1ull << 63), PVNumber::createSInt64(INT64_MIN)));
    // A boolean is its own type and never equals the number 1.
    EXPECT_FALSE(PVEqual(PVNumber::createSInt32(1), PVBoolean::create(true)));
    EXPECT_FALSE(PVEqual(PVNumber::createSInt32(1), nullptr));
    EXPECT_TRUE(PVEqual(nullptr, nullptr));
    // The two trees share no objects, so equality has to descend through dictionary, array and
    // string instead of comparing references.
    auto a = PVDictionary::create({{"k", PVArray::create({PVString::create("x")})}});
    auto b = PVDictionary::create({{"k", PVArray::create({PVString::create("x")})}});
    EXPECT_TRUE(PVEqual(a, b));
    EXPECT_FALSE(PVEqual(a, PVDictionary::create({{"k", PVArray::create({})}})));
}

TEST(PVTypeTest, ContainersDropNullValues) {
    // A null element takes up no slot: two entries go in and the count is 1.
    EXPECT_EQ(PVArray::create({nullptr, PVBoolean::create(true)})->count(), 1u);
    EXPECT_EQ(PVDictionary::create({{"a", nullptr}})->count(), 0u);
    auto m = PVMutableDictionary::create();
    EXPECT_FALSE(m->setValue("a", nullptr));
    EXPECT_FALSE(m->containsKey("a"));
}

// A copy never shares a mutable object with its original: changing the original's nested array after
// copying leaves the copy as it was, and the other way round.
TEST(PVTypeTest, CopiesShareNoMutableChildren) {
    auto inner = PVMutableArray::create();
    inner->append(PVNumber::createSInt32(1));
    auto original = PVMutableDictionary::create();
    original->setValue("list", inner);
    auto frozenLeaf = PVString::create("shared");
    original->setValue("leaf", frozenLeaf);

    auto mutableCopy = PVMutableDictionary::createCopy(*original);
    auto immutableCopy = PVDictionary::createCopy(*original);
    auto frozen = PVCast<PVDictionary>(PVCopyFrozen(original));

    // From here the original's list has two elements. Any copy that still pointed at the same
    // array would report 2 below instead of 1.
    inner->append(PVNumber::createSInt32(2));
    for (const PVDictionaryRef& copy : {PVDictionaryRef(mutableCopy), immutableCopy, frozen}) {
        auto list = copy->valueForKeyAs<PVArray>("list");
        ASSERT_TRUE(list);
        EXPECT_EQ(list->count(), 1u);
        // This holds for the mutable copy too: only its top level can be changed, and its nested
        // list comes out immutable.
        EXPECT_FALSE(list->isMutable());
        EXPECT_EQ(copy->valueForKey("leaf"), frozenLeaf) << "immutable values are shared, not copied";
    }
    EXPECT_FALSE(immutableCopy->isMutable());
    EXPECT_TRUE(mutableCopy->isMutable());
    // Immutable values pass through unchanged.
    EXPECT_EQ(PVCopyFrozen(immutableCopy), PVTypeRef(immutableCopy));
}

TEST(PVTypeTest, InPlaceChangeOnlyForAnArrayNobodyElseHolds) {
    auto dict = PVMutableDictionary::create();
    // The temporary reference is gone after this statement, which leaves the dictionary as the
    // only holder.
    dict->setValue("solo", PVMutableArray::create());
    dict->setValue("frozen", PVArray::create({}));
    auto held = PVMutableArray::create();
    dict->setValue("held", held);
    EXPECT_NE(dict->arrayForInPlaceChange("solo"), nullptr);
    EXPECT_EQ(dict->arrayForInPlaceChange("frozen"), nullptr);
    // The local variable is a second holder, so a change in place would be visible through it, and
    // the call returns null.
    EXPECT_EQ(dict->arrayForInPlaceChange("held"), nullptr);
    // The second argument allows for one further holder, here the local variable the caller knows
    // about.
    EXPECT_NE(dict->arrayForInPlaceChange("held", 1), nullptr);
    EXPECT_EQ(dict->arrayForInPlaceChange("missing"), nullptr);
    // Merely keeping a fetched reference is enough to turn the earlier non-null answer for this
    // key into null.
    PVTypeRef reader = dict->valueForKey("solo");
    EXPECT_EQ(dict->arrayForInPlaceChange("solo"), nullptr) << "a reader still holds it";
}

TEST(PVBase64Test, EncodesAsTheXMLWriterDoesAndDecodes) {
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i);
    std::string text;
    ASSERT_TRUE(PVBase64Encode(bytes.data(), bytes.size(), text));
    // 100 bytes make 136 characters before line breaks. The check stops the test before the substr
    // calls if the text is too short for them.
    ASSERT_GT(text.size(), 74u);
    // The first line holds 72 characters, which encode 54 bytes, and then breaks with CR LF. The
    // decoder has to skip that break for the round trip below.
    EXPECT_EQ(text.substr(72, 2), "\r\n");
    EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
    std::vector<uint8_t> back;
    ASSERT_TRUE(PVBase64Decode(text, back));
    EXPECT_EQ(back, bytes);

    // The string still holds the previous text, so encoding nothing must clear it.
    ASSERT_TRUE(PVBase64Encode("", 0, text));
    EXPECT_EQ(text, "");
    struct Case {
        const char* text;
        bool ok;
        const char* bytes;
    } cases[] = {
        {"aGk=", true, "hi"}, {"aGk", false, ""},        {"a=Gk", false, ""}, {"aGk==", false, ""},
        {"aGk*", false, ""},  {" a G k = ", true, "hi"}, {"", true, ""},
    };
    for (const auto& c : cases) {
        // Padding must be present, last and of the right length, and foreign characters are
        // refused, but spaces are skipped.
        EXPECT_EQ(PVBase64Decode(c.text, back), c.ok) << c.text;
        if (c.ok) {
            // The buffer is reused between rows, so a successful decode must replace its content:
            // the last row expects it empty after an earlier one left "hi".
            EXPECT_EQ(std::string(back.begin(), back.end()), c.bytes);
        }
    }
}

TEST(PVDataTest, FilesAreWrittenAtomicallyAndReadWithCaps) {
    pvcoretest::ScratchDirectory dir;
    const std::string path = dir.path("state.bin");
    PVError error;
    ASSERT_TRUE(PVDataWriteToFileAtomically(path, "abc", 3, 0600, &error)) << error.description;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The cap is inclusive: three bytes pass with a cap of 3 and fail with EFBIG at 2.
    auto data = PVDataCreateWithContentsOfFile(path, 3);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->bytes(), data->bytes() + data->length()), "abc");

    EXPECT_FALSE(PVDataCreateWithContentsOfFile(path, 2, &error));
    EXPECT_EQ(error.code, EFBIG);
    EXPECT_FALSE(PVDataCreateWithContentsOfFile(dir.path("missing"), 10, &error));
    EXPECT_EQ(error.code, ENOENT);
    // The link's target is readable and well under the cap of 10, so the refusal below is due to
    // the link alone.
    ASSERT_EQ(symlink(path.c_str(), dir.path("link").c_str()), 0);
    EXPECT_FALSE(PVDataCreateWithContentsOfFile(dir.path("link"), 10, &error)) << "links are not followed";
    EXPECT_FALSE(PVDataCreateWithContentsOfFile(dir.path(""), 10, &error)) << "a directory is no file";
    // Missing parent directories are not created; the write fails.
    EXPECT_FALSE(PVDataWriteToFileAtomically(dir.path("no/such/dir/f"), "x", 1, 0600, &error));
    EXPECT_FALSE(PVDataWriteToFileAtomically("", "x", 1, 0600, &error));
}

TEST(PVBundleTest, ReadsInfoDictionaryOfEitherLayout) {
    pvcoretest::ScratchDirectory dir;
    const std::string flat = dir.path("Flat.bundle"), desktop = dir.path("Desk.bundle"),
                      bare = dir.path("Bare");
    std::filesystem::create_directories(flat);
    std::filesystem::create_directories(desktop + "/Contents");
    std::filesystem::create_directories(bare);
    auto info = PVDictionary::create({{"QJSystemService", PVBoolean::create(true)}});
    // The same dictionary is stored as XML in the flat layout and as binary in the one with
    // Contents, so the bundle has to cope with both the location and the format.
    auto xml = PVPropertyListCreateData(info, kPVPropertyListXMLFormat_v1_0);
    auto bin = PVPropertyListCreateData(info, kPVPropertyListBinaryFormat_v1_0);
    ASSERT_TRUE(PVDataWriteToFileAtomically(flat + "/Info.plist", xml->bytes(), xml->length()));
    ASSERT_TRUE(PVDataWriteToFileAtomically(desktop + "/Contents/Info.plist", bin->bytes(), bin->length()));
    for (const auto& path : {flat, desktop}) {
        auto bundle = PVBundle::create(path);
        ASSERT_TRUE(bundle) << path;
        EXPECT_TRUE(PVEqual(bundle->valueForInfoDictionaryKey("QJSystemService"), PVBoolean::create(true)));
    }
    auto b = PVBundle::create(bare);
    ASSERT_TRUE(b);
    // A directory without an Info.plist still opens as a bundle, with an empty dictionary rather
    // than a null one.
    EXPECT_TRUE(b->infoDictionary()->empty());
    EXPECT_FALSE(PVBundle::create(dir.path("missing")));
    EXPECT_FALSE(PVBundle::create(flat + "/Info.plist")) << "a file is not a bundle";
}

} // namespace
