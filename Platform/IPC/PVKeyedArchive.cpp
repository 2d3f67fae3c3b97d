#include "Platform/IPC/PVKeyedArchive.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"

#include <cstring>

namespace {

constexpr const char* kArchiverKey = "$archiver";
constexpr const char* kArchiverName = "PVKeyedArchiver";
constexpr const char* kVersionKey = "$version";
constexpr const char* kTopKey = "$top";
constexpr const char* kRootKey = "root";
constexpr const char* kEntriesKey = "$entries";
constexpr const char* kFieldsKey = "$fields";
constexpr size_t kMaxClassNameLength = 256;

bool fail(PVError* error, long code, std::string why) {
    PVErrorSet(error, code, kPVKeyedArchiveErrorDomain, std::move(why));
    return false;
}

bool isPlainClassName(std::string_view name) {
    return PVKeyedArchiveDefaultClasses().count(name) != 0;
}

bool isUsableObjectClassName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxClassNameLength && !isPlainClassName(name) && name[0] != '$';
}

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

bool encodeNode(const PVTypeRef& value, unsigned depth, PVTypeRef& out, PVError* error);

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
    if (depth > kPVKeyedArchiveMaxDepth)
        return fail(error, kPVKeyedArchiveInvalidObjectError, "object nests too deeply");
    const PVTypeID type = PVGetTypeID(value);
    if (scalarClassName(type)) {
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
    if (!className || !isUsableObjectClassName(className->str()))
        return fail(error, kPVKeyedArchiveInvalidObjectError, "object with an unusable class name");
    if (!encodeEntries(*dictionary, true, depth, entries, error))
        return false;
    out = PVDictionary::create({{kPVKeyedArchiveClassKey, className}, {kFieldsKey, entries}});
    return true;
}

struct Decoder {
    const PVKeyedArchiveClassSet& allowed;
    PVError* error;

    bool checkAllowed(std::string_view name) {
        if (allowed.count(name))
            return true;
        return fail(error, kPVKeyedArchiveClassNotAllowedError,
                    "value of class '" + std::string(name) + "' is not allowed");
    }

    // fieldOfObject: the node is a direct field of a class-typed object (scalars are its own encoding).
    // depth counts nodes, the root being 1, as the encoder does: what decodes can be archived again.
    bool decode(const PVTypeRef& node, bool fieldOfObject, unsigned depth, PVTypeRef& out) {
        if (depth > kPVKeyedArchiveMaxDepth)
            return fail(error, kPVKeyedArchiveCorruptError, "archive nests too deeply");
        const PVTypeID type = PVGetTypeID(node);
        if (const char* scalar = scalarClassName(type)) {
            if (!fieldOfObject && !checkAllowed(scalar))
                return false;
            out = node;
            return true;
        }
        if (type == kPVArrayTypeID) {
            if (!checkAllowed(kPVArchiveClassArray))
                return false;
            std::vector<PVTypeRef> values;
            const auto array = PVCast<PVArray>(node);
            values.reserve(array->count());
            for (const PVTypeRef& child : *array) {
                PVTypeRef value;
                if (!decode(child, false, depth + 1, value))
                    return false;
                values.push_back(std::move(value));
            }
            out = PVArray::create(std::move(values));
            return true;
        }
        if (type != kPVDictionaryTypeID)
            return fail(error, kPVKeyedArchiveCorruptError, "archive holds a value of no known kind");
        const auto dictionary = PVCast<PVDictionary>(node);
        auto className = dictionary->valueForKeyAs<PVString>(kPVKeyedArchiveClassKey);
        if (!className || dictionary->count() != 2)
            return fail(error, kPVKeyedArchiveCorruptError, "archive holds an object without a class");
        const std::string& name = className->str();
        const bool isDictionary = name == kPVArchiveClassDictionary;
        if (!isDictionary && !isUsableObjectClassName(name))
            return fail(error, kPVKeyedArchiveCorruptError, "archive holds an object of an unusable class");
        auto entries = dictionary->valueForKeyAs<PVDictionary>(isDictionary ? kEntriesKey : kFieldsKey);
        if (!entries)
            return fail(error, kPVKeyedArchiveCorruptError, "archive holds an object without its entries");
        if (!checkAllowed(name))
            return false;
        PVDictionary::Map map;
        for (const auto& [key, child] : *entries) {
            // In memory a "$class" entry makes its dictionary an object: the encoder never writes one as
            // an entry or a field, and one decoded would stand for an object of an unchecked class.
            if (key == kPVKeyedArchiveClassKey)
                return fail(error, kPVKeyedArchiveCorruptError,
                            isDictionary ? "dictionary entry named like the class key"
                                         : "object field named like the class key");
            PVTypeRef value;
            if (!decode(child, !isDictionary, depth + 1, value))
                return false;
            map.emplace(key, std::move(value));
        }
        if (!isDictionary)
            map.emplace(kPVKeyedArchiveClassKey, className);
        out = PVDictionary::create(std::move(map));
        return true;
    }
};

} // namespace

const PVKeyedArchiveClassSet& PVKeyedArchiveDefaultClasses() {
    static const PVKeyedArchiveClassSet classes{kPVArchiveClassArray,  kPVArchiveClassDictionary,
                                                kPVArchiveClassString, kPVArchiveClassData,
                                                kPVArchiveClassDate,   kPVArchiveClassNumber};
    return classes;
}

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
    auto archive =
        PVCast<PVDictionary>(PVPropertyListCreateWithData(bytes, length, nullptr, &plistError, limits));
    if (!archive) {
        fail(error, kPVKeyedArchiveCorruptError, "not a keyed archive: " + plistError.description);
        return nullptr;
    }
    auto archiver = archive->valueForKeyAs<PVString>(kArchiverKey);
    auto version = archive->valueForKeyAs<PVNumber>(kVersionKey);
    auto top = archive->valueForKeyAs<PVDictionary>(kTopKey);
    int32_t versionValue = 0;
    if (!archiver || archiver->str() != kArchiverName || !version || !version->getSInt32(versionValue) ||
        versionValue != 1 || !top || !top->containsKey(kRootKey)) {
        fail(error, kPVKeyedArchiveCorruptError, "not a keyed archive of a known version");
        return nullptr;
    }
    Decoder decoder{allowed, error};
    PVTypeRef root;
    if (!decoder.decode(top->valueForKey(kRootKey), false, 1, root))
        return nullptr;
    return root;
}

PVTypeRef PVKeyedArchiveCopyRootObject(const PVDataRef& data, const PVKeyedArchiveClassSet& allowed,
                                       PVError* error) {
    if (!data) {
        fail(error, kPVKeyedArchiveCorruptError, "no archive");
        return nullptr;
    }
    return PVKeyedArchiveCopyRootObject(data->bytes(), data->length(), allowed, error);
}
