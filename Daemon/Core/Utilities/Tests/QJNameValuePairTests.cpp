#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTestFiles.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

class QJNameValuePairTest : public testing::Test {
protected:
    void SetUp() override {
        PVLogSetShowPrivate(true);
        std::string pattern = (std::filesystem::temp_directory_path() / "qjnvp.XXXXXX").string();
        ASSERT_TRUE(mkdtemp(pattern.data()));
        fDir = pattern;
    }
    void TearDown() override {
        PVLogSetShowPrivate(false);
        std::filesystem::remove_all(fDir);
    }
    std::string path(const char* name) const { return fDir + "/" + name; }

    pvtest::LogCapture fLog{pvtest::LogFilter{"com.veltrix.vantaged.Legacy"}, kPVLogTypeDebug};
    std::string fDir;
};

PVTypeRef num(int v) {
    return PVNumber::createSInt32(v);
}
PVTypeRef arr(std::vector<PVTypeRef> v) {
    return PVArray::create(std::move(v));
}

// The typed-read table: which stored kinds each output accepts, and what an inexact number does.
TEST_F(QJNameValuePairTest, TypedReadsFollowTheConversionTable) {
    QJNameValuePair p;
    p.set("half", 3.5);
    p.set("two", 2);
    p.set("yes", true);
    p.set("text", "hello");
    p.set("bytes", PVTypeRef(PVData::create("hi", 2)));
    p.set("big", 4294967295u);
    p.set("neg", -1);

    int i = 0;
    EXPECT_FALSE(p.get("half", i));
    EXPECT_EQ(i, 3) << "the nearest value stays in the output";
    EXPECT_TRUE(fLog.contains("could not get value"));
    EXPECT_TRUE(fLog.contains("Unsupported type at Memory:half (domain:key)"));
    uint16_t u16 = 77;
    EXPECT_FALSE(p.get("half", u16));
    EXPECT_EQ(u16, 77) << "unsigned outputs stay untouched";
    uint32_t u32 = 77;
    EXPECT_FALSE(p.get("half", u32));
    EXPECT_EQ(u32, 77);
    float f = 1;
    EXPECT_TRUE(p.get("half", f));
    EXPECT_EQ(f, 3.5f);

    bool b = false;
    EXPECT_TRUE(p.get("two", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(p.get("yes", i));
    EXPECT_EQ(i, 1);
    fLog.clear();
    double d = 0;
    EXPECT_FALSE(p.get("yes", d));
    EXPECT_TRUE(fLog.contains("type IDs do not match - 3 vs 2"));
    EXPECT_FALSE(p.get("text", b));
    EXPECT_FALSE(p.get("text", i));

    std::string s = "old";
    EXPECT_TRUE(p.get("bytes", s));
    EXPECT_EQ(s, "aGk=");
    fLog.clear();
    EXPECT_FALSE(p.get("two", s));
    EXPECT_EQ(s, "") << "a string output is emptied";
    EXPECT_TRUE(fLog.contains("#Warning type IDs do not match - 2"));
    EXPECT_TRUE(fLog.contains("Unsupported type at Memory:two (domain:key)"));

    EXPECT_TRUE(p.get("big", u32));
    EXPECT_EQ(u32, 4294967295u);
    EXPECT_FALSE(p.get("big", i));
    long long ll = 0;
    EXPECT_TRUE(p.get("big", ll));
    EXPECT_EQ(ll, 4294967295LL);
    u32 = 77;
    EXPECT_FALSE(p.get("neg", u32));
    EXPECT_EQ(u32, 77u) << "a negative number is out of an unsigned output's range";
    short sh = 0;
    p.set("wide", 40000);
    EXPECT_FALSE(p.get("wide", sh));
    EXPECT_EQ(sh, 32767);

    PVStringRef ps;
    fLog.clear();
    EXPECT_FALSE(p.get("two", ps));
    EXPECT_TRUE(fLog.contains("type IDs do not match for key two - 2 vs 1"));
    const char* bytes = nullptr;
    unsigned length = 0;
    EXPECT_TRUE(p.get("bytes", bytes, length));
    EXPECT_EQ(std::string(bytes, length), "hi");
    PVDataRef data;
    fLog.clear();
    EXPECT_FALSE(p.get(PVString::create("two"), data));
    EXPECT_TRUE(fLog.contains("type IDs do not match for key two - 2 vs 4"));
    EXPECT_FALSE(fLog.contains("Unsupported type")) << "the platform-data form has no second line";

    // A missing key: false, no line, output untouched.
    fLog.clear();
    i = 42;
    EXPECT_FALSE(p.get("missing", i));
    EXPECT_EQ(i, 42);
    EXPECT_TRUE(fLog.lines().empty());
}

// The unsigned outputs take a number only within their range: anything else fails with the inexact
// number's lines and leaves the output as it was, instead of wrapping into another value.
TEST_F(QJNameValuePairTest, UnsignedReadsRefuseNumbersOutsideTheirRange) {
    struct Case {
        PVTypeRef value;
        bool u16Exact;
        uint16_t u16;
        bool u32Exact;
        uint32_t u32;
    };
    const Case cases[] = {
        {PVNumber::createSInt32(-1), false, 0, false, 0},
        {PVNumber::createSInt64(-4294967296LL), false, 0, false, 0},
        {PVNumber::createSInt32(70000), false, 0, true, 70000},
        {PVNumber::createSInt64(4294967296LL), false, 0, false, 0},
        {PVNumber::createSInt64(4294967296LL + 2948), false, 0, false, 0},
        {PVNumber::createSInt32(65535), true, 65535, true, 65535},
        {PVNumber::createSInt32(65536), false, 0, true, 65536},
        {PVNumber::createSInt64(4294967295LL), false, 0, true, 4294967295u},
        {PVNumber::createSInt32(0), true, 0, true, 0},
        {PVNumber::createDouble(2.5), false, 0, false, 0},
        {PVBoolean::create(true), true, 1, true, 1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i);
        QJNameValuePair p;
        p.set("n", c.value);
        fLog.clear();
        uint16_t u16 = 77;
        EXPECT_EQ(p.get("n", u16), c.u16Exact);
        EXPECT_EQ(u16, c.u16Exact ? c.u16 : uint16_t(77));
        EXPECT_EQ(fLog.contains("Unsupported type at Memory:n (domain:key)"), !c.u16Exact);
        fLog.clear();
        uint32_t u32 = 77;
        EXPECT_EQ(p.get("n", u32), c.u32Exact);
        EXPECT_EQ(u32, c.u32Exact ? c.u32 : 77u);
        EXPECT_EQ(fLog.contains("could not get value"), !c.u32Exact);
        EXPECT_EQ(fLog.contains("Unsupported type at Memory:n (domain:key)"), !c.u32Exact);
        // The exact form, and the array element, follow the same rule.
        uint32_t kept = 77;
        EXPECT_EQ(p.getExact("n", kept), c.u32Exact);
        EXPECT_EQ(kept, c.u32Exact ? c.u32 : 77u);
        QJNameValuePair a;
        a.set("n", arr({c.value}));
        u16 = 77;
        EXPECT_EQ(a.get("n", u16, 0), c.u16Exact);
        EXPECT_EQ(u16, c.u16Exact ? c.u16 : uint16_t(77));
    }
}

// getExact keeps the reader's default for a value that does not convert, where get leaves the nearest.
TEST_F(QJNameValuePairTest, GetExactKeepsTheDefaultForAValueThatDoesNotConvert) {
    QJNameValuePair p;
    p.set("half", 2.5);
    p.set("huge", 1e12);
    p.set("wide", 5e9);
    p.set("three", 3.0);
    p.set("text", "hello");
    struct Case {
        const char* key;
        bool found;
        int value;
    };
    const Case cases[] = {
        {"half", false, 4}, {"huge", false, 4}, {"wide", false, 4},
        {"three", true, 3}, {"text", false, 4}, {"absent", false, 4},
    };
    for (const auto& c : cases) {
        int value = 4;
        EXPECT_EQ(p.getExact(c.key, value), c.found) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
    long long wide = 4;
    EXPECT_TRUE(p.getExact("wide", wide));
    EXPECT_EQ(wide, 5000000000);
    wide = 4;
    EXPECT_FALSE(p.getExact("half", wide));
    EXPECT_EQ(wide, 4);
    std::string text = "default";
    EXPECT_FALSE(p.getExact("half", text));
    EXPECT_EQ(text, "default") << "get would have emptied it";
}

TEST_F(QJNameValuePairTest, ArrayValuedKeysAreIndexed) {
    QJNameValuePair p;
    p.set("k", arr({num(5), num(6)}));
    p.set("plain", 9);
    p.set("empty", arr({}));
    int v = 0;
    EXPECT_TRUE(p.get("k", v, -1));
    EXPECT_EQ(v, 5);
    EXPECT_TRUE(p.get("k", v, 1));
    EXPECT_EQ(v, 6);
    EXPECT_FALSE(p.get("k", v, 2));
    EXPECT_TRUE(fLog.contains("specified index is out of range for key k (2 of 2)"));
    EXPECT_TRUE(p.get("plain", v, 0));
    EXPECT_FALSE(p.get("plain", v, 1));
    EXPECT_TRUE(fLog.contains("specified index 1 not applicable to type 2 for key plain"));
    std::string s;
    double d;
    EXPECT_FALSE(p.get("empty", v));
    EXPECT_FALSE(p.get("empty", s));
    EXPECT_FALSE(p.get("empty", d));
    EXPECT_EQ(fLog.count("specified index is out of range for key empty (0 of 0)"), 3u);
    PVArrayRef a;
    EXPECT_TRUE(p.get(PVString::create("k"), a));
    EXPECT_EQ(a->count(), 2u);
    EXPECT_EQ(p.count("k"), 2);
    EXPECT_EQ(p.count("plain"), 1);
    EXPECT_EQ(p.count("missing"), -1);
}

TEST_F(QJNameValuePairTest, InsertGrowsAKeyIntoAnArray) {
    QJNameValuePair p;
    EXPECT_TRUE(p.insert("k", 1));
    PVTypeRef v;
    ASSERT_TRUE(p.get("k", v));
    EXPECT_TRUE(PVEqual(v, num(1))) << "a single insert stores the plain value";
    EXPECT_TRUE(p.insert("k", 2));
    EXPECT_TRUE(p.insert("k", arr({num(3), num(4)})));
    PVArrayRef a;
    ASSERT_TRUE(p.get(PVString::create("k"), a));
    EXPECT_TRUE(PVEqual(a, arr({num(1), num(2), num(3), num(4)})));
    // An immutable array stored raw is replaced by a grown copy.
    PVArrayRef frozen = PVArray::create({num(7)});
    p.set("f", PVTypeRef(frozen));
    p.insert("f", 8);
    EXPECT_EQ(frozen->count(), 1u);
    EXPECT_EQ(p.count("f"), 2);
}

TEST_F(QJNameValuePairTest, ClearRemovesKeysOrElements) {
    QJNameValuePair p;
    p.set("plain", 1);
    p.set("list", arr({num(1), num(2)}));
    p.set("gone", 3);
    p.clear("gone", -1);
    EXPECT_FALSE(p.contains("gone"));
    p.clear("plain", 0);
    EXPECT_FALSE(p.contains("plain"));
    p.clear("list", 0);
    int v = 0;
    EXPECT_TRUE(p.get("list", v));
    EXPECT_EQ(v, 2);
    p.clear("list", 0);
    EXPECT_TRUE(p.contains("list")) << "an emptied array stays stored";
    EXPECT_EQ(p.count("list"), 0);
    EXPECT_TRUE(p.isEmpty("list"));
    p.clear("list", 3);
    EXPECT_TRUE(fLog.contains("key list does not have element 3 in array of size 0"));
    p.set("n", 1);
    p.clear("n", 2);
    EXPECT_TRUE(fLog.contains("key n does not have element 2 in non-array type 2"));
    p.clear("missing", 0);
    p.clear();
    EXPECT_TRUE(p.isEmpty());
    EXPECT_EQ(p.count(), 0);
}

// Copy on write: a copy shares its nested arrays with the original, and a change made through either
// one is never seen by the other (it used to be: insert on a copy grew the original's array in place).
TEST_F(QJNameValuePairTest, CopiesDoNotShareChangesOfNestedArrays) {
    QJNameValuePair original;
    original.insert("list", 1);
    original.insert("list", 2); // now a mutable array held by the original alone
    QJNameValuePair copy(original);
    QJNameValuePair assigned;
    assigned = original;
    copy.insert("list", 3);
    assigned.clear("list", 0);
    EXPECT_EQ(original.count("list"), 2);
    EXPECT_EQ(copy.count("list"), 3);
    EXPECT_EQ(assigned.count("list"), 1);
    original.insert("list", 4);
    EXPECT_EQ(copy.count("list"), 3);
    EXPECT_EQ(assigned.count("list"), 1);

    // A reader's value does not change under it either.
    PVTypeRef seen;
    ASSERT_TRUE(original.get("list", seen, -1));
    PVArrayRef before;
    ASSERT_TRUE(original.get(PVString::create("list"), before));
    original.insert("list", 5);
    EXPECT_EQ(before->count(), 3u);
    EXPECT_EQ(original.count("list"), 4);

    // Nested pairs: stored as an immutable copy, read back as a copy.
    QJNameValuePair outer;
    outer.set("inner", original);
    original.insert("list", 6);
    QJNameValuePair inner;
    ASSERT_TRUE(outer.get("inner", inner));
    EXPECT_EQ(inner.count("list"), 4);
    inner.insert("list", 7);
    QJNameValuePair again;
    outer.get("inner", again);
    EXPECT_EQ(again.count("list"), 4);

    // A pair made from a dictionary holding a mutable array does not write through to it.
    auto shared = PVMutableArray::create();
    auto dict = PVMutableDictionary::create();
    dict->setValue("a", shared);
    QJNameValuePair fromDict(dict);
    fromDict.insert("a", 1);
    EXPECT_EQ(shared->count(), 0u);

    // merge shares values but never a mutable one.
    QJNameValuePair merged;
    merged.merge(original, true);
    merged.insert("list", 8);
    EXPECT_EQ(original.count("list"), 5);
}

TEST_F(QJNameValuePairTest, SettersStoreTheDocumentedKinds) {
    QJNameValuePair p;
    p.set("u16", uint16_t(65535));
    p.set("s16", short(-2));
    p.set("u32", 4294967295u);
    p.set("ll", 5LL);
    p.set("l", 6L);
    p.set("i", 7);
    p.set("d", 0.5);
    p.set("f", 1.5f);
    p.set("b", false);
    p.set("s", std::string("x"));
    struct Case {
        const char* key;
        PVTypeID type;
        PVNumberType number;
    } cases[] = {
        {"u16", kPVNumberTypeID, kPVNumberSInt32Type}, {"s16", kPVNumberTypeID, kPVNumberSInt16Type},
        {"u32", kPVNumberTypeID, kPVNumberSInt64Type}, {"ll", kPVNumberTypeID, kPVNumberSInt64Type},
        {"l", kPVNumberTypeID, kPVNumberLongType},     {"i", kPVNumberTypeID, kPVNumberSInt32Type},
        {"d", kPVNumberTypeID, kPVNumberFloat64Type},  {"f", kPVNumberTypeID, kPVNumberFloat64Type},
        {"b", kPVBooleanTypeID, kPVNumberSInt16Type},  {"s", kPVStringTypeID, kPVNumberSInt16Type},
    };
    for (const auto& c : cases) {
        PVTypeRef v;
        ASSERT_TRUE(p.get(c.key, v)) << c.key;
        EXPECT_EQ(v->typeID(), c.type) << c.key;
        if (auto n = PVCast<PVNumber>(v)) {
            EXPECT_EQ(n->numberType(), c.number) << c.key;
        }
    }
    uint16_t u16 = 0;
    EXPECT_TRUE(p.get("u16", u16));
    EXPECT_EQ(u16, 65535);

    EXPECT_FALSE(p.set("s", "bad \xC3"));
    EXPECT_TRUE(fLog.contains("could not create pv type for key s"));
    std::string s;
    EXPECT_TRUE(p.get("s", s));
    EXPECT_EQ(s, "x") << "the previous value is kept";
    EXPECT_FALSE(p.set("k", PVTypeRef()));
    EXPECT_FALSE(p.set("bad key \xFF", 1));
    EXPECT_FALSE(p.contains("bad key \xFF"));
}

TEST_F(QJNameValuePairTest, MergeInsertsOrReplaces) {
    QJNameValuePair target, source;
    target.set("a", 0);
    source.set("a", 1);
    QJNameValuePair replaced(target);
    target.merge(source, false);
    replaced.merge(source, true);
    PVArrayRef a;
    ASSERT_TRUE(target.get(PVString::create("a"), a));
    EXPECT_TRUE(PVEqual(a, arr({num(0), num(1)})));
    int v = 0;
    EXPECT_TRUE(replaced.get("a", v));
    EXPECT_EQ(v, 1);
    target.merge(target, false); // with itself: every array doubles
    EXPECT_EQ(target.count("a"), 4);
}

TEST_F(QJNameValuePairTest, DescribesEntries) {
    QJNameValuePair p;
    std::string text;
    p.describe(text);
    EXPECT_EQ(text, "<empty>\n");
    p.set("a", arr({num(1)}));
    p.describe(text);
    EXPECT_EQ(text, "a[0] = 1.000000\n");
    QJNameValuePair inner;
    inner.set("x", "y");
    p.set("d", inner);
    p.set("t", true);
    p.set("when", PVTypeRef(PVDate::create(1)));
    // A line past 255 bytes and an array's element key past 255 are written whole.
    p.set("long", std::string(300, 'z'));
    const std::string longKey(300, 'k');
    p.set(longKey.c_str(), arr({num(2)}));
    p.describe(text);
    EXPECT_EQ(text, "a[0] = 1.000000\n"
                    "d = <dictionary (1 entries)>:\n"
                    "x = y\n" +
                        longKey + "[0] = 2.000000\n" + "long = " + std::string(300, 'z') + "\n" + "t = 1\n" +
                        "when = <unhandled value type 5>\n");
    p.print();
    EXPECT_EQ(fLog.lines(pvtest::LogFilter{std::nullopt, "Direct_deprecated"}).back(), text);
}

TEST_F(QJNameValuePairTest, PrintsCSVLines) {
    QJNameValuePair p;
    QJNameValuePair inner;
    inner.set("x", 1.25);
    p.set("in", inner);
    p.set("list", arr({num(255)}));
    p.set("b", true);
    p.set("s", "v");
    p.set("t", PVTypeRef(PVDate::create(2.5)));
    p.set("raw", PVTypeRef(PVData::create("", 0)));
    // An array's element key past 511 bytes is written whole.
    const std::string longKey(600, 'k');
    p.set(longKey.c_str(), arr({num(7)}));
    p.printCSV("ctx");
    for (const char* line :
         {"dictionary, ctx, key, b, value, 1, [PVBoolean]", "dictionary, ctx->in, key, x, value, 1.25000000",
          "dictionary, ctx, key, ctx->list.0, value, 255, 0x000000ff", "dictionary, ctx, key, s, value, v",
          "dictionary, ctx, key, t, value, 2.50, [PVDate]", "dictionary, ctx, key, raw, un-printable value"})
        EXPECT_TRUE(fLog.contains(line)) << line;
    EXPECT_TRUE(fLog.contains("dictionary, ctx, key, ctx->" + longKey + ".0, value, 7, 0x00000007"));
}

// The private form: the same lines, the context and keys readable, no value shown.
TEST_F(QJNameValuePairTest, PrintsPrivateCSVLines) {
    PVLogSetShowPrivate(false);
    QJNameValuePair p;
    QJNameValuePair inner;
    inner.set("lat", 37.3317);
    p.set("in", inner);
    p.set("list", arr({num(17811)}));
    p.set("s", "310410123456789");
    p.set("b", true);
    p.printCSVPrivate("ctx");
    for (const char* line :
         {"dictionary, ctx->in, key, lat, value, ", "dictionary, ctx, key, ctx->list.0, value, ",
          "dictionary, ctx, key, s, value, ", "dictionary, ctx, key, b, value, "})
        EXPECT_TRUE(fLog.contains(line)) << line;
    for (const char* value : {"37.3317", "17811", "310410123456789", "0x00004593"})
        EXPECT_FALSE(fLog.contains(value)) << value;
    EXPECT_EQ(fLog.count("dictionary, ctx"), 4u);
}

TEST_F(QJNameValuePairTest, SerializesAndLoadsFiles) {
    QJNameValuePair p;
    p.set("name", "value");
    p.set("big", PVTypeRef(PVNumber::createUInt64(UINT64_MAX)));
    p.insert("list", 1);
    p.insert("list", 2);
    for (bool binary : {false, true}) {
        const std::string file = path(binary ? "p.bin" : "p.xml");
        ASSERT_TRUE(
            binary ? p.saveToBinaryFile(file.c_str(), QJNameValuePair::kQJNVPDataProtectionUntilFirstUnlock)
                   : p.saveToFile(file.c_str()));
        QJNameValuePair back;
        ASSERT_TRUE(back.loadFromFile(file.c_str()));
        EXPECT_TRUE(PVEqual(back.getDictionary(), p.getDictionary()));
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    QJNameValuePair q;
    q.set("keep", 1);
    EXPECT_FALSE(q.loadFromFile(path("missing").c_str()));
    EXPECT_TRUE(q.isEmpty()) << "a failed read empties the pair";
    EXPECT_TRUE(fLog.contains("does not exist... clearing, error, "));

    q.set("keep", 1);
    const std::string junk = path("junk");
    ASSERT_TRUE(PVDataWriteToFileAtomically(junk, "not a plist", 11));
    EXPECT_FALSE(q.loadFromFile(junk.c_str()));
    EXPECT_TRUE(q.contains("keep")) << "unreadable data leaves the contents";
    EXPECT_TRUE(fLog.contains(
        "could not create intermediate property list - 3840 (com.veltrix.platform.propertylist)"));
    EXPECT_TRUE(fLog.contains("could not deserialize property list from " + junk));

    // A top level that is not a dictionary is refused the same way.
    EXPECT_FALSE(q.deserialize(PVPropertyListCreateData(arr({num(1)}), kPVPropertyListXMLFormat_v1_0)));
    EXPECT_TRUE(q.contains("keep"));
    EXPECT_FALSE(q.loadFromFile(fDir.c_str()));
    EXPECT_TRUE(fLog.contains("#Warning Error reading file " + fDir));

    EXPECT_FALSE(p.saveToFile(""));
    EXPECT_TRUE(fLog.contains("Could not create PVURL for file: "));
    EXPECT_FALSE(p.saveToFile(path("no/such/dir/p").c_str()));
    EXPECT_TRUE(fLog.contains("Could not write data to disk"));
    QJNameValuePair control;
    control.set("bell", "\x07");
    EXPECT_FALSE(control.saveToFile(path("bell").c_str()));
    EXPECT_TRUE(fLog.contains("Could not serialize data for file"));
    EXPECT_TRUE(
        control.saveToBinaryFile(path("bell.bin").c_str(), QJNameValuePair::kQJNVPDataProtectionNone));

    // Found by fuzzing: {"k": "\uffff"} read from a binary list saved as XML and then never loaded again.
    // The XML save now fails; the binary one keeps it.
    QJNameValuePair nonCharacter;
    ASSERT_TRUE(nonCharacter.deserialize(
        PVData::create(pvtest::bytesFromHex("62706c6973743030d10102516b61ffff080b0d00000000000001010000000000"
                                            "00000300000000000000000000000000000010"))));
    EXPECT_FALSE(nonCharacter.saveToFile(path("nonCharacter.xml").c_str()));
    EXPECT_FALSE(std::filesystem::exists(path("nonCharacter.xml")));
    const std::string kept = path("nonCharacter.bin");
    ASSERT_TRUE(nonCharacter.saveToBinaryFile(kept.c_str(), QJNameValuePair::kQJNVPDataProtectionNone));
    QJNameValuePair reloaded;
    ASSERT_TRUE(reloaded.loadFromFile(kept.c_str()));
    EXPECT_TRUE(PVEqual(reloaded.getDictionary(), nonCharacter.getDictionary()));
}

// A written file carries the platform class of its protection; none leaves no class, also where the
// file it replaces had one.
TEST_F(QJNameValuePairTest, WrittenFilesCarryTheirProtectionClass) {
    QJNameValuePair p;
    p.set("k", 1);
    const std::string file = path("p.plist");
    const struct {
        QJNameValuePair::QJNVPDataProtection protection;
        int expected;
    } cases[] = {
        {QJNameValuePair::kQJNVPDataProtectionComplete, kPVDataProtectionClassA},
        {QJNameValuePair::kQJNVPDataProtectionUntilFirstUnlock, kPVDataProtectionClassC},
        {QJNameValuePair::kQJNVPDataProtectionNone, -1},
        {QJNameValuePair::kQJNVPDataProtectionComplete, kPVDataProtectionClassA},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(p.saveToBinaryFile(file.c_str(), c.protection));
        int actual = 0;
        ASSERT_TRUE(QJCommonGetFileProtectionClass(file.c_str(), &actual));
        EXPECT_EQ(actual, c.expected) << "protection " << int(c.protection);
    }
    ASSERT_TRUE(p.saveToFile(file.c_str()));
    int actual = 0;
    ASSERT_TRUE(QJCommonGetFileProtectionClass(file.c_str(), &actual));
    EXPECT_EQ(actual, -1) << "an XML save is written without protection";
    QJNameValuePair back;
    EXPECT_TRUE(back.loadFromFile(file.c_str()));
    EXPECT_TRUE(PVEqual(back.getDictionary(), p.getDictionary()));
}

// A C-string key that is not UTF-8 behaves as a missing platform-string key: the value output is none.
TEST_F(QJNameValuePairTest, AKeyThatIsNotUtf8ReadsAsMissing) {
    QJNameValuePair p;
    p.set("k", 1);
    PVTypeRef value = num(7);
    EXPECT_FALSE(p.get("\xff", value));
    EXPECT_EQ(value, nullptr);
    int i = 3;
    EXPECT_FALSE(p.get("\xff", i));
    EXPECT_EQ(i, 3);
    EXPECT_FALSE(p.set("\xff", 2));
    EXPECT_TRUE(fLog.contains("could not create pv type for key "));
    EXPECT_EQ(p.count(), 1);
}

// Subclasses see every change through valuesChanged, and their internal hooks serve the typed interface.
class CountingPair : public QJNameValuePair {
public:
    int changes = 0;
    std::string getDomainName() const override { return "Counting"; }

protected:
    void valuesChanged() override { ++changes; }
};

TEST_F(QJNameValuePairTest, SubclassesObserveChanges) {
    CountingPair p;
    p.insert("k", 1);
    EXPECT_EQ(p.changes, 2) << "set, then the insert's own notice";
    p.insert("k", 2);
    p.changes = 0;
    p.insert("k", 3); // in place
    EXPECT_EQ(p.changes, 1);
    p.changes = 0;
    p.merge(p, true);
    EXPECT_EQ(p.changes, 2);
    std::string s;
    EXPECT_FALSE(p.get("k", s));
    EXPECT_TRUE(fLog.contains("Unsupported type at Counting:k (domain:key)"));
    QJNameValuePair plain;
    plain.set("n", p);
    CountingPair out;
    EXPECT_TRUE(plain.get("n", out));
    EXPECT_EQ(out.changes, 1);
    EXPECT_EQ(out.count("k"), 3);
}

TEST_F(QJNameValuePairTest, StaticHelpers) {
    EXPECT_EQ(QJNameValuePair::toStdString(PVString::create("a")), "a");
    EXPECT_EQ(QJNameValuePair::toStdString(num(1)), "");
    std::string b64;
    EXPECT_TRUE(QJNameValuePair::encodeBase64("\x00\x01", 2, b64));
    EXPECT_EQ(b64, "AAE=");
    EXPECT_TRUE(fLog.contains("to (AAE=)"));
    uint16_t u = 0;
    EXPECT_TRUE(QJNameValuePair::fromPvType(num(65537), u));
    EXPECT_EQ(u, 1);
    std::vector<std::string> keys = {"stale"};
    QJNameValuePair p;
    p.set("b", 1);
    p.set("a", 2);
    EXPECT_TRUE(p.getKeys(keys));
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(QJCommonCreatePVString("\xFF"), nullptr);
    EXPECT_EQ(QJCommonCreatePVNumberUInt16(65535)->numberType(), kPVNumberSInt32Type);
    EXPECT_EQ(QJCommonCreatePVNumberInt64(1)->numberType(), kPVNumberSInt64Type);
}

} // namespace
