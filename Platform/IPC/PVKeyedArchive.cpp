/*
 * Writes trees of property list values as keyed archives and reads them back under a set of
 * allowed classes. Encoding rebuilds the tree so that each dictionary becomes a two-key node, its
 * class name beside its contents, while arrays and scalars stand as themselves; the result is
 * wrapped with an archiver name, a version and a top dictionary and written as a binary property
 * list. Decoding has the reader check the whole list, verifies that wrapping, then walks the nodes
 * by object id. A node's class is checked before its contents are decoded. Both directions share
 * the same name rules and depth count.
 */
#include "Platform/IPC/PVKeyedArchive.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBinaryPropertyListReader.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"

#include <algorithm>
#include <cstring>
#include <forward_list>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kArchiverKey = "$archiver";
constexpr const char* kArchiverName = "PVKeyedArchiver";
constexpr const char* kVersionKey = "$version";
constexpr const char* kTopKey = "$top";
constexpr const char* kRootKey = "root";
// A plain dictionary's contents go under "$entries", an object's under "$fields". The decoder
// insists on the key that fits the class name, so the two kinds cannot be swapped.
constexpr const char* kEntriesKey = "$entries";
constexpr const char* kFieldsKey = "$fields";
constexpr size_t kMaxClassNameLength = 256;

bool fail(PVError* error, long code, std::string why) {
    PVErrorSet(error, code, kPVKeyedArchiveErrorDomain, std::move(why));
    return false;
}

// Consults the default class set, so a class added there also stops being usable as an object's
// class name.
bool isPlainClassName(std::string_view name) {
    return PVKeyedArchiveDefaultClasses().count(name) != 0;
}

// Applied when encoding and when decoding. A built-in name is refused because an object carrying
// it could not be told from a plain value of that class; names starting with '$' are kept out as
// well. "Point" passes, "" and "$Point" do not.
bool isUsableObjectClassName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxClassNameLength && !isPlainClassName(name) && name[0] != '$';
}

// Null doubles as the answer "not a scalar", which encodeNode and PVKeyedArchiveClassName test
// for. Booleans share the number class, so allowing numbers allows them too.
const char* scalarClassName(PVTypeID type) {
    switch (type) {
    case kPVStringTypeID:
        return kPVArchiveClassString;
    case kPVNumberTypeID:
    case kPVBooleanTypeID:
        return kPVArchiveClassNumber;
    case kPVDataTypeID:
        return kPVArchiveClassData;
    case kPVDateTypeID:
        return kPVArchiveClassDate;
    default:
        return nullptr;
    }
}

// Declared ahead because encodeNode and encodeEntries call each other.
bool encodeNode(const PVTypeRef& value, unsigned depth, PVTypeRef& out, PVError* error);

// depth is that of the node owning these entries, so the children are encoded one deeper. With
// skipClass the class entry is left out, since the caller writes it beside the fields instead of
// among them.
bool encodeEntries(const PVDictionary& dictionary, bool skipClass, unsigned depth, PVDictionaryRef& out,
                   PVError* error) {
    PVDictionary::Map map;
    for (const auto& [key, child] : dictionary) {
        if (skipClass && key == kPVKeyedArchiveClassKey)
            continue;
        PVTypeRef node;
        if (!encodeNode(child, depth + 1, node, error))
            return false;
        map.emplace(key, std::move(node));
    }
    out = PVDictionary::create(std::move(map));
    return true;
}

bool encodeNode(const PVTypeRef& value, unsigned depth, PVTypeRef& out, PVError* error) {
    // The root is depth 1, so kPVKeyedArchiveMaxDepth levels pass and one more is refused. The
    // limit would also end the recursion on a container that holds itself.
    if (depth > kPVKeyedArchiveMaxDepth)
        return fail(error, kPVKeyedArchiveInvalidObjectError, "object nests too deeply");
    const PVTypeID type = PVGetTypeID(value);
    if (scalarClassName(type)) {
        // Immutable scalars are shared with the caller's tree; a mutable one is copied, so that a
        // later change to it does not reach the encoded tree.
        out = value->isMutable() ? PVCopyFrozen(value) : value;
        return true;
    }
    if (type == kPVArrayTypeID) {
        std::vector<PVTypeRef> nodes;
        for (const PVTypeRef& child : *PVCast<PVArray>(value)) {
            PVTypeRef node;
            if (!encodeNode(child, depth + 1, node, error))
                return false;
            nodes.push_back(std::move(node));
        }
        out = PVArray::create(std::move(nodes));
        return true;
    }
    if (type != kPVDictionaryTypeID)
        return fail(error, kPVKeyedArchiveInvalidObjectError, "no object");
    const auto dictionary = PVCast<PVDictionary>(value);
    // The presence of this entry alone decides whether a dictionary is plain or an object. {"x":
    // 1} becomes a node with "$entries": {"x": 1}.
    PVTypeRef classValue = dictionary->valueForKey(kPVKeyedArchiveClassKey);
    PVDictionaryRef entries;
    if (!classValue) {
        if (!encodeEntries(*dictionary, false, depth, entries, error))
            return false;
        out = PVDictionary::create(
            {{kPVKeyedArchiveClassKey, PVString::create(kPVArchiveClassDictionary)}, {kEntriesKey, entries}});
        return true;
    }
    auto className = PVCast<PVString>(classValue);
    // A class entry that is no string, or an unusable name, fails the whole encoding; it is not
    // treated as a plain dictionary's entry.
    if (!className || !isUsableObjectClassName(className->str()))
        return fail(error, kPVKeyedArchiveInvalidObjectError, "object with an unusable class name");
    if (!encodeEntries(*dictionary, true, depth, entries, error))
        return false;
    // {"$class": "Point", "x": 1} becomes {"$class": "Point", "$fields": {"x": 1}}; decodeEntries
    // folds the two levels back into one.
    out = PVDictionary::create({{kPVKeyedArchiveClassKey, className}, {kFieldsKey, entries}});
    return true;
}

// A dictionary's entry met while decoding: its key's text (in the list's bytes or converted) and value.
struct Entry {
    std::string_view key;
    // The reader's object id, not a decoded value: entries can be sorted and duplicates dropped
    // before anything is made from them.
    uint64_t value;
};

// Decodes in place from the property list's bytes, which the reader has checked whole: only the values
// returned are made. A dictionary of the list is read as the reader would keep it: of equal keys the
// last counts, and its entries go in key order.
struct Decoder {
    pvcore::BinaryPropertyListReader& list;
    const PVKeyedArchiveClassSet& allowed;
    PVError* error;
    // Text returned by the reader may point in here, and the next text call then overwrites it.
    // Whatever must outlive that call has to be copied.
    std::string scratch; // a UTF-16 text compared or copied at once

    using Object = pvcore::BinaryPropertyListReader::Object;
    // The entries of the dictionaries being decoded, each dictionary's in one run at the end: the
    // thread's own buffer, kept from archive to archive (a decoding calls nothing that decodes).
    std::vector<Entry>& entries;
    // A forward_list because its nodes do not move when others are added. In a growing vector,
    // strings would be relocated and the views held by entries could dangle.
    std::forward_list<std::string> convertedKeys; // the texts of UTF-16 keys, which entries point at

    bool checkAllowed(std::string_view name) {
        if (allowed.count(name))
            return true;
        return fail(error, kPVKeyedArchiveClassNotAllowedError,
                    "value of class '" + std::string(name) + "' is not allowed");
    }

    bool keyIs(const Object& dictionary, uint64_t index, std::string_view key) {
        const Object k = list.object(list.reference(dictionary, index));
        return list.text(k, scratch) == key;
    }

    // The value under key (the last of equal keys); false when there is none.
    bool find(const Object& dictionary, std::string_view key, uint64_t& value) {
        // References in a dictionary are stored as all keys, then all values: with 3 entries, key
        // 1 is reference 1 and its value reference 4. Counting down meets the last of equal keys
        // first, and the form of the condition keeps the unsigned index from wrapping when count
        // is 0. value is left alone if nothing matches.
        for (uint64_t i = dictionary.count; i-- > 0;)
            if (keyIs(dictionary, i, key)) {
                value = list.reference(dictionary, dictionary.count + i);
                return true;
            }
        return false;
    }

    // fieldOfObject: the node is a direct field of a class-typed object (scalars are its own encoding).
    // depth counts nodes, the root being 1, as the encoder does: what decodes can be archived again.
    bool decode(uint64_t id, bool fieldOfObject, unsigned depth, PVTypeRef& out) {
        // Checked on entry for scalars too, before the object is looked at, so it bounds the
        // recursion through both arrays and entries.
        if (depth > kPVKeyedArchiveMaxDepth)
            return fail(error, kPVKeyedArchiveCorruptError, "archive nests too deeply");
        const Object node = list.object(id);
        if (node.kind == pvcore::BinaryPropertyListReader::kArray) {
            // Tested before any element is decoded. Being a field of an object does not exempt an
            // array, unlike a scalar.
            if (!checkAllowed(kPVArchiveClassArray))
                return false;
            std::vector<PVTypeRef> values;
            values.reserve(size_t(node.count));
            for (uint64_t i = 0; i < node.count; ++i) {
                PVTypeRef value;
                if (!decode(list.reference(node, i), false, depth + 1, value))
                    return false;
                values.push_back(std::move(value));
            }
            out = PVArray::create(std::move(values));
            return true;
        }
        if (node.kind != pvcore::BinaryPropertyListReader::kDictionary) {
            out = list.scalar(id);
            // With only "Point" allowed, a number directly in a Point's fields decodes, but the
            // same number as the root, inside an array or in a plain dictionary needs the number
            // class in the set.
            if (!fieldOfObject && !checkAllowed(scalarClassName(PVGetTypeID(out))))
                return false;
            return true;
        }
        // An object node holds exactly two keys: "$class" (a string) and its entries.
        bool hasClass = false, hasOther = false, more = false;
        uint64_t classId = 0, otherId = 0;
        std::string other;
        // Reads the keys in list order, later duplicates replacing earlier ones. "$class",
        // "$fields", "$fields" is accepted with the last "$fields"; "$class", "$fields", "x" sets
        // more and is refused below.
        for (uint64_t i = 0; i < node.count; ++i) {
            const std::string_view key = list.text(list.object(list.reference(node, i)), scratch);
            const uint64_t value = list.reference(node, node.count + i);
            if (key == kPVKeyedArchiveClassKey) {
                hasClass = true;
                classId = value;
            } else if (!hasOther) {
                hasOther = true;
                // Copied, because key may be a view into scratch, which the next turn of the loop
                // reuses.
                other = key;
                otherId = value;
            } else if (key == other) {
                otherId = value;
            } else {
                more = true;
            }
        }
        const Object classObject = list.object(classId);
        // Absence is tracked by hasClass and hasOther, not by the ids, because 0 is a valid object
        // id.
        if (!hasClass || !pvcore::BinaryPropertyListReader::isString(classObject) || !hasOther || more)
            return fail(error, kPVKeyedArchiveCorruptError, "archive holds an object without a class");
        // An owned copy: later text calls reuse scratch, while the name is still needed after all
        // fields have been decoded.
        const std::string name(list.text(classObject, scratch));
        const bool isDictionary = name == kPVArchiveClassDictionary;
        if (!isDictionary && !isUsableObjectClassName(name))
            return fail(error, kPVKeyedArchiveCorruptError, "archive holds an object of an unusable class");
        const Object fields = list.object(otherId);
        if (other != (isDictionary ? kEntriesKey : kFieldsKey) ||
            fields.kind != pvcore::BinaryPropertyListReader::kDictionary)
            return fail(error, kPVKeyedArchiveCorruptError, "archive holds an object without its entries");
        // Comes after the structural checks, so a malformed node is reported as corrupt and only a
        // well-formed one as not allowed. It comes before decodeEntries, so no field of a refused
        // class is decoded.
        if (!checkAllowed(name))
            return false;
        return decodeEntries(fields, isDictionary, name, depth, out);
    }

    bool decodeEntries(const Object& fields, bool isDictionary, const std::string& name, unsigned depth,
                       PVTypeRef& out) {
        // Start of this dictionary's run in the shared buffer. Runs of enclosing dictionaries lie
        // below it and must not be touched.
        const size_t first = entries.size();
        for (uint64_t i = 0; i < fields.count; ++i) {
            const Object key = list.object(list.reference(fields, i));
            std::string_view text = list.text(key, scratch);
            // An ASCII key can stay a view into the list's bytes. Other keys were converted into
            // scratch, which the next key would overwrite, so their text is moved to storage that
            // lasts as long as the decoder.
            if (key.kind != pvcore::BinaryPropertyListReader::kASCIIString)
                text = convertedKeys.emplace_front(text);
            entries.push_back({text, list.reference(fields, fields.count + i)});
        }
        // In key order, and of equal keys the last (the sort keeps the list's order among them). An
        // object's few fields sort in place; a long dictionary's entries through a buffer.
        auto byKey = [](const Entry& a, const Entry& b) { return a.key < b.key; };
        // The strict comparison never swaps equal keys, so this insertion sort is stable like the
        // other branch. The duplicate rule below depends on that.
        if (entries.size() - first <= 16) {
            for (size_t i = first + 1; i < entries.size(); ++i)
                for (size_t j = i; j > first && byKey(entries[j], entries[j - 1]); --j)
                    std::swap(entries[j], entries[j - 1]);
        } else {
            std::stable_sort(entries.begin() + long(first), entries.end(), byKey);
        }
        // Fixed before the loop because nested dictionaries append their runs from here on and
        // remove them when they succeed.
        const size_t end = entries.size();
        PVDictionary::Map map;
        for (size_t i = first; i < end; ++i) {
            // Skips an entry if its successor has the same key. The list b=1, a=2, a=3 sorts to
            // a=2, a=3, b=1; a=2 is skipped, leaving a=3 and b=1. Skipped values are never
            // decoded.
            if (i + 1 < end && entries[i + 1].key == entries[i].key)
                continue;
            // A copy, not a reference: the nested decode below may grow the vector and move its
            // elements.
            const Entry entry = entries[i];
            // In memory a "$class" entry makes its dictionary an object: the encoder never writes one as
            // an entry or a field, and one decoded would stand for an object of an unchecked class.
            if (entry.key == kPVKeyedArchiveClassKey)
                return fail(error, kPVKeyedArchiveCorruptError,
                            isDictionary ? "dictionary entry named like the class key"
                                         : "object field named like the class key");
            PVTypeRef value;
            if (!decode(entry.value, !isDictionary, depth + 1, value))
                return false;
            // Keys arrive in ascending order without duplicates, so the end of the map is the
            // right hint for each insertion.
            map.emplace_hint(map.end(), entry.key, std::move(value));
        }
        // Returns the buffer to the enclosing dictionary as it was. The failure returns above skip
        // this; the whole decoding then fails, and the next one on this thread starts by clearing
        // the buffer.
        entries.resize(first);
        // Puts the class name back where encodeNode looks for it, so the result can be archived
        // again. It cannot collide with a field, as the loop refuses that key.
        if (!isDictionary)
            map.emplace(kPVKeyedArchiveClassKey, PVString::create(name));
        out = PVDictionary::create(std::move(map));
        return true;
    }
};

} // namespace

// Built on the first call and shared afterwards; the language makes that initialization
// thread-safe.
const PVKeyedArchiveClassSet& PVKeyedArchiveDefaultClasses() {
    static const PVKeyedArchiveClassSet classes{kPVArchiveClassArray,  kPVArchiveClassDictionary,
                                                kPVArchiveClassString, kPVArchiveClassData,
                                                kPVArchiveClassDate,   kPVArchiveClassNumber};
    return classes;
}

// Gives the name the value's own node would carry in an archive, or an empty string where the
// encoder would refuse the value itself. Children are not examined, so a name here does not
// promise that the whole tree can be archived.
std::string PVKeyedArchiveClassName(const PVTypeRef& value) {
    const PVTypeID type = PVGetTypeID(value);
    if (const char* scalar = scalarClassName(type))
        return scalar;
    if (type == kPVArrayTypeID)
        return kPVArchiveClassArray;
    if (type != kPVDictionaryTypeID)
        return "";
    PVTypeRef classValue = PVCast<PVDictionary>(value)->valueForKey(kPVKeyedArchiveClassKey);
    if (!classValue)
        return kPVArchiveClassDictionary;
    auto name = PVCast<PVString>(classValue);
    return name && isUsableObjectClassName(name->str()) ? name->str() : "";
}

// Encodes the whole tree first and writes bytes only if that succeeded. For the number 5 as root,
// the top dictionary is {"root": 5}.
PVDataRef PVKeyedArchiveCreateData(const PVTypeRef& rootObject, PVError* error) {
    PVTypeRef root;
    if (!encodeNode(rootObject, 1, root, error))
        return nullptr;
    PVDictionaryRef archive = PVDictionary::create({{kArchiverKey, PVString::create(kArchiverName)},
                                                    {kVersionKey, PVNumber::createSInt32(1)},
                                                    {kTopKey, PVDictionary::create({{kRootKey, root}})}});
    PVError plistError;
    PVDataRef data = PVPropertyListCreateData(archive, kPVPropertyListBinaryFormat_v1_0, &plistError);
    if (!data)
        fail(error, kPVKeyedArchiveInvalidObjectError, "object cannot be written: " + plistError.description);
    return data;
}

// The fields themselves become the top dictionary, with no node around them: {"a": 1} is stored as
// "$top": {"a": 1}. PVKeyedArchiveCopyRootObject therefore finds a root in such an archive only if
// a field is named "root". The top dictionary counts as depth 1, so field values start at depth 2.
PVDataRef PVKeyedArchiveCreateDataWithTopLevelFields(const PVDictionaryRef& fields, PVError* error) {
    if (!fields) {
        fail(error, kPVKeyedArchiveInvalidObjectError, "no fields to archive");
        return nullptr;
    }
    PVDictionaryRef top;
    if (!encodeEntries(*fields, false, 1, top, error))
        return nullptr;
    PVDictionaryRef archive = PVDictionary::create({{kArchiverKey, PVString::create(kArchiverName)},
                                                    {kVersionKey, PVNumber::createSInt32(1)},
                                                    {kTopKey, top}});
    PVError plistError;
    PVDataRef data = PVPropertyListCreateData(archive, kPVPropertyListBinaryFormat_v1_0, &plistError);
    if (!data)
        fail(error, kPVKeyedArchiveInvalidObjectError, "fields cannot be written: " + plistError.description);
    return data;
}

PVTypeRef PVKeyedArchiveCopyRootObject(const uint8_t* bytes, size_t length,
                                       const PVKeyedArchiveClassSet& allowed, PVError* error) {
    static constexpr char kBinaryMagic[] = "bplist00";
    // The order matters: null and length are ruled out before memcmp reads eight bytes.
    if (!bytes || length < sizeof kBinaryMagic - 1 ||
        memcmp(bytes, kBinaryMagic, sizeof kBinaryMagic - 1) != 0) {
        fail(error, kPVKeyedArchiveCorruptError, "not a keyed archive");
        return nullptr;
    }
    PVPropertyListLimits limits;
    limits.maxBytes = kPVKeyedArchiveMaxBytes;
    // An outer bound while parsing: the layout adds two levels above the root and one more per
    // dictionary or object node (its entries). The decoder then holds nodes to the documented depth.
    limits.maxDepth = 2 * kPVKeyedArchiveMaxDepth + 3;
    limits.maxElements = kPVKeyedArchiveMaxElements;
    PVError plistError;
    pvcore::BinaryPropertyListReader list(bytes, length, limits, &plistError);
    using Object = pvcore::BinaryPropertyListReader::Object;
    // The size limit is applied before the list is checked, and no object is looked up unless both
    // succeed. The decoder relies on this, as it follows references without validating them again.
    const bool checked =
        pvcore::BinaryPropertyListReader::withinSize(length, limits, &plistError) && list.check();
    const Object archive = checked ? list.object(list.top()) : Object{};
    if (!checked || archive.kind != pvcore::BinaryPropertyListReader::kDictionary) {
        fail(error, kPVKeyedArchiveCorruptError, "not a keyed archive: " + plistError.description);
        return nullptr;
    }
    thread_local std::vector<Entry> tEntries;
    // Drops what a failed decoding may have left behind, whose key views could point at bytes
    // already gone. The capacity is kept for reuse.
    tEntries.clear();
    Decoder decoder{list, allowed, error, {}, tEntries, {}};
    uint64_t archiverId = 0, versionId = 0, topId = 0, rootId = 0;
    auto isString = [&](uint64_t id, std::string_view text) {
        const Object o = list.object(id);
        return pvcore::BinaryPropertyListReader::isString(o) && list.text(o, decoder.scratch) == text;
    };
    auto isVersion1 = [&](uint64_t id) {
        auto number = PVCast<PVNumber>(list.scalar(id));
        int32_t value = 0;
        return number && number->getSInt32(value) && value == 1;
    };
    // Each id is used only after find has set it, which the short-circuit order guarantees. The
    // version must be exactly 1, and unrelated keys beside these three are ignored.
    const bool known = decoder.find(archive, kArchiverKey, archiverId) && isString(archiverId, kArchiverName) &&
                       decoder.find(archive, kVersionKey, versionId) && isVersion1(versionId) &&
                       decoder.find(archive, kTopKey, topId);
    const Object top = known ? list.object(topId) : Object{};
    if (!known || top.kind != pvcore::BinaryPropertyListReader::kDictionary ||
        !decoder.find(top, kRootKey, rootId)) {
        fail(error, kPVKeyedArchiveCorruptError, "not a keyed archive of a known version");
        return nullptr;
    }
    PVTypeRef root;
    // The root is not a field of an object, so even a lone scalar must be of an allowed class. On
    // failure decode has already filled the error.
    if (!decoder.decode(rootId, false, 1, root))
        return nullptr;
    return root;
}

PVTypeRef PVKeyedArchiveCopyRootObject(const PVDataRef& data, const PVKeyedArchiveClassSet& allowed,
                                       PVError* error) {
    // Absent data is reported as a corrupt archive, the same code the byte version gives for null
    // bytes.
    if (!data) {
        fail(error, kPVKeyedArchiveCorruptError, "no archive");
        return nullptr;
    }
    return PVKeyedArchiveCopyRootObject(data->bytes(), data->length(), allowed, error);
}
