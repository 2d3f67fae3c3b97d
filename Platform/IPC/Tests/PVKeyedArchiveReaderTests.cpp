// The keyed archive's decoder reads the property list in place. Its answer for any input must be the one
// of the decoder it replaced, which read the list into a tree first and decoded the tree: the same value,
// or the same refusal with the same error. That decoder stands here as the reference.
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/IPC/Tests/PVIPCDamage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Returns false so that a check can report and leave in one statement. Callers that return a value
// follow it with a comma and nullptr.
bool refuse(PVError* error, long code, std::string why) {
    PVErrorSet(error, code, kPVKeyedArchiveErrorDomain, std::move(why));
    return false;
}

// Walks a tree that is already fully read and stops at the first error. The order of its checks
// decides which error an input with several faults gets, and the comparison covers code and text,
// so reordering them changes the expected answers.
struct ReferenceDecoder {
    const PVKeyedArchiveClassSet& allowed;
    PVError* error;

    bool allowedClass(std::string_view name) {
        return allowed.count(name) ||
               refuse(error, kPVKeyedArchiveClassNotAllowedError,
                      "value of class '" + std::string(name) + "' is not allowed");
    }
    // A class name of 1 to 256 bytes that is neither a plain class nor starts with '$'. "QJRecord"
    // passes; "PVString" and "$bad" do not.
    static bool usable(const std::string& name) {
        return !name.empty() && name.size() <= 256 && !PVKeyedArchiveDefaultClasses().count(name) &&
               name[0] != '$';
    }
    // The root has depth 1 and each child one more. fieldOfObject lets a scalar through without a
    // look at the allowed set; containers are checked either way. out is set on success alone.
    bool decode(const PVTypeRef& node, bool fieldOfObject, unsigned depth, PVTypeRef& out) {
        // Tested before the type, so a scalar leaf counts as a node too: a leaf inside
        // kPVKeyedArchiveMaxDepth containers is one too deep.
        if (depth > kPVKeyedArchiveMaxDepth)
            return refuse(error, kPVKeyedArchiveCorruptError, "archive nests too deeply");
        const PVTypeID type = PVGetTypeID(node);
        if (type != kPVArrayTypeID && type != kPVDictionaryTypeID) {
            if (!fieldOfObject && !allowedClass(PVKeyedArchiveClassName(node)))
                return false;
            out = node;
            return true;
        }
        if (type == kPVArrayTypeID) {
            // Checked before the children, so an empty array needs the permission as well, and a
            // refused array is reported ahead of anything inside it.
            if (!allowedClass(kPVArchiveClassArray))
                return false;
            std::vector<PVTypeRef> values;
            for (const PVTypeRef& child : *PVCast<PVArray>(node)) {
                PVTypeRef value;
                // Elements are never treated as fields, even when the array itself is one, so the
                // leniency for scalars reaches just one level down.
                if (!decode(child, false, depth + 1, value))
                    return false;
                values.push_back(value);
            }
            out = PVArray::create(std::move(values));
            return true;
        }
        const auto dictionary = PVCast<PVDictionary>(node);
        auto className = dictionary->valueForKeyAs<PVString>(kPVKeyedArchiveClassKey);
        // The count is taken after equal keys have merged. A node written with "$entries",
        // "$class" and "$entries" again counts 2 and passes; a third distinct key does not.
        if (!className || dictionary->count() != 2)
            return refuse(error, kPVKeyedArchiveCorruptError, "archive holds an object without a class");
        const std::string& name = className->str();
        const bool isDictionary = name == kPVArchiveClassDictionary;
        if (!isDictionary && !usable(name))
            return refuse(error, kPVKeyedArchiveCorruptError, "archive holds an object of an unusable class");
        // Looked up before the allowed set is asked. QJOther with "$entries" is therefore corrupt,
        // for want of "$fields", while QJOther with "$fields" is a class not allowed.
        auto entries = dictionary->valueForKeyAs<PVDictionary>(isDictionary ? "$entries" : "$fields");
        if (!entries)
            return refuse(error, kPVKeyedArchiveCorruptError, "archive holds an object without its entries");
        if (!allowedClass(name))
            return false;
        PVDictionary::Map map;
        // Runs in key order, not in the order of the bytes, and so fixes which of several bad
        // children is reported.
        for (const auto& [key, child] : *entries) {
            // In a decoded value the class key marks an object, so an entry of that name would
            // turn a plain dictionary into an object of a class the set was never asked about. In
            // an object it would compete with the real class.
            if (key == kPVKeyedArchiveClassKey)
                return refuse(error, kPVKeyedArchiveCorruptError,
                              isDictionary ? "dictionary entry named like the class key"
                                           : "object field named like the class key");
            PVTypeRef value;
            // The children of an object are fields, those of a dictionary are not, so the same
            // number needs its class allowed in one and not in the other.
            if (!decode(child, !isDictionary, depth + 1, value))
                return false;
            map.emplace(key, value);
        }
        // Puts the class back among the fields, which gives the form the encoder takes. The loop
        // has already refused that key, so emplace always inserts.
        if (!isDictionary)
            map.emplace(kPVKeyedArchiveClassKey, className);
        out = PVDictionary::create(std::move(map));
        return true;
    }
};

PVTypeRef referenceDecode(const std::vector<uint8_t>& bytes, const PVKeyedArchiveClassSet& allowed,
                          PVError* error) {
    // Comes before any parsing, so a property list in another format gets this message and not one
    // from the property list reader.
    if (bytes.size() < 8 || memcmp(bytes.data(), "bplist00", 8) != 0)
        return refuse(error, kPVKeyedArchiveCorruptError, "not a keyed archive"), nullptr;
    PVPropertyListLimits limits;
    limits.maxBytes = kPVKeyedArchiveMaxBytes;
    // A stored dictionary or object takes two property list levels per node, and the rest is room
    // for the wrapper around the root. For 10 nodes that makes 23 levels, so the node count above
    // is the limit that decides.
    limits.maxDepth = 2 * kPVKeyedArchiveMaxDepth + 3;
    limits.maxElements = kPVKeyedArchiveMaxElements;
    PVError plistError;
    auto archive = PVCast<PVDictionary>(
        PVPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &plistError, limits));
    // The property list reader's own text becomes part of the description, so the decoder under
    // test has to fail with the same wording.
    if (!archive)
        return refuse(error, kPVKeyedArchiveCorruptError, "not a keyed archive: " + plistError.description),
               nullptr;
    auto archiver = archive->valueForKeyAs<PVString>("$archiver");
    auto version = archive->valueForKeyAs<PVNumber>("$version");
    auto top = archive->valueForKeyAs<PVDictionary>("$top");
    int32_t versionValue = 0;
    // The version must be a number that reads as exactly 1: the real 1.0 will do, while 1.5 and
    // the boolean true will not. The root's presence is checked here so that decode gets a node.
    if (!archiver || archiver->str() != "PVKeyedArchiver" || !version || !version->getSInt32(versionValue) ||
        versionValue != 1 || !top || !top->containsKey("root"))
        return refuse(error, kPVKeyedArchiveCorruptError, "not a keyed archive of a known version"), nullptr;
    PVTypeRef root;
    ReferenceDecoder decoder{allowed, error};
    return decoder.decode(top->valueForKey("root"), false, 1, root) ? root : nullptr;
}

// Both decoders on one input: the same value, or the same error.
void expectSameAnswer(const std::vector<uint8_t>& bytes, const PVKeyedArchiveClassSet& allowed,
                      const std::string& what) {
    // Two separate errors, so that neither decoder can overwrite or inherit what the other
    // reported.
    PVError expectedError, error;
    PVTypeRef expected = referenceDecode(bytes, allowed, &expectedError);
    PVTypeRef value = PVKeyedArchiveCopyRootObject(bytes.data(), bytes.size(), allowed, &error);
    // A failed ASSERT leaves this function but not the test that called it. A caller that wants to
    // stop has to ask for failures itself.
    ASSERT_EQ(bool(value), bool(expected)) << what << ": " << error.description << " / "
                                           << expectedError.description;
    if (expected) {
        // A value holding a NaN equals no value: then by their written text.
        auto xml = [](const PVTypeRef& v) {
            PVDataRef data = PVPropertyListCreateData(v, kPVPropertyListXMLFormat_v1_0);
            return data ? data->vector() : std::vector<uint8_t>();
        };
        // The text counts just when it is not empty, otherwise two values that cannot be written
        // as XML would pass for equal.
        EXPECT_TRUE(PVEqual(value, expected) || (!xml(value).empty() && xml(value) == xml(expected))) << what;
        return;
    }
    EXPECT_EQ(error.code, expectedError.code) << what;
    EXPECT_EQ(error.description, expectedError.description) << what;
}

// A binary property list written object by object, so that it may hold what the writer never writes
// (equal keys, keys out of order, UTF-16 text, shared objects). References take one byte.
class RawList {
public:
    // The returned index is the reference by which other objects name this one. It has one byte,
    // so a list can hold at most 256 objects.
    uint8_t add(std::vector<uint8_t> object) {
        fObjects.push_back(std::move(object));
        return uint8_t(fObjects.size() - 1);
    }
    // A length up to 14 sits in the low half of the marker. From 15 on that half is 15 and a
    // one-byte integer follows. "clientLocation" has 14 characters and starts with 5E;
    // "PVKeyedArchiver" has 15 and starts with 5F 10 0F. Text must stay below 256 bytes.
    uint8_t ascii(const std::string& text) {
        std::vector<uint8_t> o{uint8_t(0x50 | std::min<size_t>(text.size(), 15))};
        if (text.size() >= 15)
            o.insert(o.end(), {0x10, uint8_t(text.size())});
        o.insert(o.end(), text.begin(), text.end());
        return add(o);
    }
    // The marker counts 16-bit units, not bytes, and there is no long form here, so the text must
    // be under 15 units. Units are big-endian: "été" becomes 63 00 E9 00 74 00 E9.
    uint8_t utf16(const std::u16string& text) {
        std::vector<uint8_t> o{uint8_t(0x60 | text.size())};
        for (char16_t c : text) {
            o.push_back(uint8_t(c >> 8));
            o.push_back(uint8_t(c));
        }
        return add(o);
    }
    uint8_t integer(uint8_t v) { return add({0x10, v}); }
    // Marker 23 means a real of 2^3 bytes. They go out highest first, so 1.0 is 23 3F F0 and six
    // zero bytes on any host.
    uint8_t real(double d) {
        uint64_t bits;
        memcpy(&bits, &d, 8);
        std::vector<uint8_t> o{0x23};
        for (int i = 7; i >= 0; --i)
            o.push_back(uint8_t(bits >> (8 * i)));
        return add(o);
    }
    uint8_t boolean(bool b) { return add({uint8_t(b ? 0x09 : 0x08)}); }
    // The count has just the low half of the marker, so an array takes at most 14 references.
    uint8_t array(const std::vector<uint8_t>& refs) {
        std::vector<uint8_t> o{uint8_t(0xA0 | refs.size())};
        o.insert(o.end(), refs.begin(), refs.end());
        return add(o);
    }
    // All key references come first, then all value references, so the pairs (0,1) and (2,3)
    // become D2 00 02 01 03. Pairs are neither sorted nor merged, which lets a test write equal
    // keys. At most 14 entries fit.
    uint8_t dictionary(const std::vector<std::pair<uint8_t, uint8_t>>& entries) {
        std::vector<uint8_t> o{uint8_t(0xD0 | entries.size())};
        for (const auto& e : entries)
            o.push_back(e.first);
        for (const auto& e : entries)
            o.push_back(e.second);
        return add(o);
    }
    // The archive around a root object.
    std::vector<uint8_t> archive(uint8_t root, uint8_t version = 0xFF, const char* archiver = "PVKeyedArchiver") {
        const uint8_t top = dictionary({{ascii("root"), root}});
        // 0xFF stands for "no version given" and brings the valid 1, so an object at index 255
        // cannot be passed as the version.
        if (version == 0xFF)
            version = integer(1);
        return bytes(dictionary({{ascii("$archiver"), ascii(archiver)},
                                 {ascii("$version"), version},
                                 {ascii("$top"), top}}));
    }
    // Lays out the magic, the objects, the table of their offsets and the 32-byte trailer. Offsets
    // are kept in 16 bits, so the objects must end below 65536; the first one starts at 8, just
    // after the magic.
    std::vector<uint8_t> bytes(uint8_t topObject) const {
        std::vector<uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<uint16_t> offsets;
        for (const auto& o : fObjects) {
            offsets.push_back(uint16_t(out.size()));
            out.insert(out.end(), o.begin(), o.end());
        }
        const uint64_t table = out.size();
        for (uint16_t offset : offsets) {
            out.push_back(uint8_t(offset >> 8));
            out.push_back(uint8_t(offset));
        }
        uint8_t trailer[32] = {};
        // Bytes 6 and 7 give the width of an offset and of a reference. They must match the
        // two-byte table written above and the one-byte references the builders use.
        trailer[6] = 2;
        trailer[7] = 1;
        const uint64_t tail[3] = {fObjects.size(), topObject, table};
        // Three big-endian 64-bit numbers at 8, 16 and 24. A table at 300, which is 012C in hex,
        // puts 01 in byte 30 and 2C in byte 31.
        for (unsigned field = 0; field < 3; ++field)
            for (unsigned i = 0; i < 8; ++i)
                trailer[8 + 8 * field + i] = uint8_t(tail[field] >> (8 * (7 - i)));
        out.insert(out.end(), trailer, trailer + 32);
        return out;
    }

private:
    // An object's place here is its reference. Objects are only appended, so references handed out
    // earlier stay valid.
    std::vector<std::vector<uint8_t>> fObjects;
};

// Adds one class to the default set. QJOther and QJEvil stay outside it, and the tests use them
// for objects that must be refused.
PVKeyedArchiveClassSet allowedWithRecord() {
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    classes.insert("QJRecord");
    return classes;
}

TEST(PVKeyedArchiveReader, ListsTheWriterNeverWritesDecodeAsTheTreeDecoderHadThem) {
    const PVKeyedArchiveClassSet allowed = allowedWithRecord();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // The expected outcome is written down apart from the comparison, so a mistake that both
        // decoders share still fails.
        bool decodes;
    };
    std::vector<Case> cases;
    // Each case builds into a list of its own and keeps just the bytes, so references start from 0
    // again every time.
    auto add = [&](const char* what, bool decodes, auto build) {
        RawList list;
        cases.push_back({what, build(list), decodes});
    };
    add("an object of a class with a data field", true, [](RawList& l) {
        const uint8_t fields = l.dictionary({{l.ascii("clientLocation"), l.add({0x42, 'a', 'b'})}});
        return l.archive(l.dictionary({{l.ascii("$class"), l.ascii("QJRecord")}, {l.ascii("$fields"), fields}}));
    });
    // PVDictionary is the class that goes with "$entries". Had the first one, QJRecord, counted,
    // the node would lack its "$fields" and be refused.
    add("equal class keys: the last counts", true, [](RawList& l) {
        const uint8_t entries = l.dictionary({{l.ascii("a"), l.integer(1)}});
        return l.archive(l.dictionary({{l.ascii("$class"), l.ascii("QJRecord")},
                                       {l.ascii("$entries"), entries},
                                       {l.ascii("$class"), l.ascii("PVDictionary")}}));
    });
    // The mirror of the case above: the first class would decode, so accepting this input would
    // mean that the wrong one was used.
    add("equal class keys, the last one unusable", false, [](RawList& l) {
        const uint8_t entries = l.dictionary({{l.ascii("a"), l.integer(1)}});
        return l.archive(l.dictionary({{l.ascii("$class"), l.ascii("PVDictionary")},
                                       {l.ascii("$entries"), entries},
                                       {l.ascii("$class"), l.ascii("$bad")}}));
    });
    // Decodes to b = 2 and z = "last", although z is written first.
    add("equal entry keys: the last counts, in key order", true, [](RawList& l) {
        const uint8_t entries = l.dictionary({{l.ascii("z"), l.ascii("first")},
                                              {l.ascii("b"), l.integer(2)},
                                              {l.ascii("z"), l.ascii("last")}});
        return l.archive(l.dictionary({{l.ascii("$class"), l.ascii("PVDictionary")}, {l.ascii("$entries"), entries}}));
    });
    // QJEvil is not in the set, so a decoder that looked at each pair as it came would refuse this
    // list.
    add("a dropped equal key's value is not decoded", true, [](RawList& l) {
        const uint8_t evil = l.dictionary({{l.ascii("$class"), l.ascii("QJEvil")}, {l.ascii("$fields"), l.dictionary({})}});
        const uint8_t entries = l.dictionary({{l.ascii("k"), evil}, {l.ascii("k"), l.integer(2)}});
        return l.archive(l.dictionary({{l.ascii("$class"), l.ascii("PVDictionary")}, {l.ascii("$entries"), entries}}));
    });
    // '!' is 21 in hex and '$' is 24, so "!x" is decoded first and the error is a class not
    // allowed. Following the written order would report the class key, with a different code.
    add("errors in key order: the class key sorts after '!'", false, [](RawList& l) {
        const uint8_t evil = l.dictionary({{l.ascii("$class"), l.ascii("QJEvil")}, {l.ascii("$fields"), l.dictionary({})}});
        const uint8_t entries = l.dictionary({{l.ascii("$class"), l.integer(1)}, {l.ascii("!x"), evil}});
        return l.archive(l.dictionary({{l.ascii("$class"), l.ascii("PVDictionary")}, {l.ascii("$entries"), entries}}));
    });
    add("a third key beside the class and entries", false, [](RawList& l) {
        const uint8_t entries = l.dictionary({});
        return l.archive(l.dictionary({{l.ascii("$class"), l.ascii("PVDictionary")},
                                       {l.ascii("$entries"), entries},
                                       {l.ascii("x"), l.integer(1)}}));
    });
    // The first "$entries" is an integer and would not do as entries. It must be dropped without
    // being judged.
    add("the entries key twice, the class once", true, [](RawList& l) {
        return l.archive(l.dictionary({{l.ascii("$entries"), l.integer(1)},
                                       {l.ascii("$class"), l.ascii("PVDictionary")},
                                       {l.ascii("$entries"), l.dictionary({})}}));
    });
    add("fields under the dictionary's entries key", false, [](RawList& l) {
        return l.archive(l.dictionary({{l.ascii("$class"), l.ascii("QJRecord")}, {l.ascii("$entries"), l.dictionary({})}}));
    });
    add("a class that is no string", false, [](RawList& l) {
        return l.archive(l.dictionary({{l.ascii("$class"), l.integer(3)}, {l.ascii("$entries"), l.dictionary({})}}));
    });
    // Keys and names have to match by their text, whatever their encoding in the list. The array
    // refers to one record twice, so the same object is decoded at two places.
    add("UTF-16 keys and class name", true, [](RawList& l) {
        const uint8_t entries = l.dictionary({{l.utf16(u"\u00e9t\u00e9"), l.utf16(u"caf\u00e9")}, {l.ascii("a"), l.boolean(true)}});
        const uint8_t record = l.dictionary({{l.utf16(u"$class"), l.utf16(u"QJRecord")}, {l.utf16(u"$fields"), entries}});
        return l.archive(l.array({record, record}));
    });
    add("a class not allowed", false, [](RawList& l) {
        return l.archive(l.dictionary({{l.ascii("$class"), l.ascii("QJOther")}, {l.ascii("$fields"), l.dictionary({})}}));
    });
    add("version as a real", true, [](RawList& l) { return l.archive(l.ascii("x"), l.real(1.0)); });
    add("version as a boolean", false, [](RawList& l) { return l.archive(l.ascii("x"), l.boolean(true)); });
    add("version 1.5", false, [](RawList& l) { return l.archive(l.ascii("x"), l.real(1.5)); });
    // Passes 0xFF to keep the valid version, so the archiver's name is the one difference from a
    // good archive.
    add("another archiver", false, [](RawList& l) { return l.archive(l.ascii("x"), 0xFF, "Other"); });
    // Goes straight to bytes, since archive would put a dictionary at the top.
    add("a top that is no dictionary", false, [](RawList& l) { return l.bytes(l.array({l.ascii("x")})); });
    add("a root without a class", false, [](RawList& l) { return l.archive(l.dictionary({{l.ascii("a"), l.integer(1)}})); });
    add("a key that is no string", false, [](RawList& l) {
        return l.archive(l.dictionary({{l.integer(1), l.ascii("PVDictionary")}, {l.ascii("$entries"), l.dictionary({})}}));
    });
    add("a UID object", false, [](RawList& l) { return l.archive(l.add({0x80, 0x01})); });
    for (const Case& c : cases) {
        PVError error;
        EXPECT_EQ(bool(PVKeyedArchiveCopyRootObject(c.bytes.data(), c.bytes.size(), allowed, &error)), c.decodes)
            << c.what << ": " << error.description;
        expectSameAnswer(c.bytes, allowed, c.what);
    }
}

// Bounded random damage to archives of several shapes: both decoders give the same answer each time.
TEST(PVKeyedArchiveReader, DamagedArchivesDecodeAsTheTreeDecoderHadThem) {
    const PVKeyedArchiveClassSet allowed = allowedWithRecord();
    // Builds the same fields under either class name, so that records in a seed differ in nothing
    // but whether their class is allowed.
    auto record = [](const char* name) {
        return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(name)},
                                     {"clientLocation", PVData::create("0123456789", 10)},
                                     {"n", PVNumber::createDouble(-2.5)}});
    };
    std::vector<std::vector<uint8_t>> seeds;
    // The second payload holds a QJOther, so its seed is refused even before damage and keeps the
    // error paths compared. The third has an empty array and an empty string, the shortest objects
    // to damage.
    for (PVTypeRef payload :
         {PVTypeRef(PVDictionary::create({{"locations", PVArray::create({record("QJRecord")})}})),
          PVTypeRef(PVDictionary::create({{"a", PVArray::create({record("QJRecord"), record("QJOther")})},
                                          {"t", PVDate::create(3.0)},
                                          {"\u00e9", PVString::create("caf\u00e9")},
                                          {"b", PVBoolean::trueValue()}})),
          PVTypeRef(PVArray::create({PVNumber::createSInt64(-7), PVArray::create({}), PVString::create("")}))}) {
        PVDataRef archive = PVKeyedArchiveCreateData(payload);
        ASSERT_TRUE(archive);
        seeds.push_back(archive->vector());
        // Compares the undamaged seed first, so that a disagreement here is not mistaken for an
        // effect of the damage.
        expectSameAnswer(seeds.back(), allowed, "seed");
    }
    std::mt19937 random(20261231);
    for (int i = 0; i < 6000; ++i) {
        // The seeds take turns, so each of the three gets 2000 of the 6000 inputs. damage works on
        // a copy, so edits do not pile up from round to round.
        const std::vector<uint8_t> bytes = pvipctest::damage(seeds[size_t(i) % seeds.size()], random);
        expectSameAnswer(bytes, allowed, "damaged input " + std::to_string(i));
        // Stops at the first disagreement, including an ASSERT that merely left the helper. The
        // number in its message and the fixed seed are enough to reach the same input again.
        if (::testing::Test::HasFailure())
            return;
    }
}

} // namespace
