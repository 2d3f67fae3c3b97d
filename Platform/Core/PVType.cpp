/*
 * Holds what spans the value kinds: their names, deep comparison and frozen copies, plus the
 * creation of booleans and dates. Comparison dispatches on the kind and recurses through
 * containers, carrying a depth that ends the walk on values that contain themselves. Booleans come
 * from two shared objects, while each date is a new one.
 */
#include "Platform/Core/PVType.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <cstring>

const char* PVTypeIDName(PVTypeID typeID) {
    // There is no default label, so a compiler can warn when a new kind is left out. A number
    // outside the enumeration ends as "none".
    switch (typeID) {
    case kPVStringTypeID:
        return "string";
    case kPVNumberTypeID:
        return "number";
    case kPVBooleanTypeID:
        return "boolean";
    case kPVDataTypeID:
        return "data";
    case kPVDateTypeID:
        return "date";
    case kPVArrayTypeID:
        return "array";
    case kPVDictionaryTypeID:
        return "dictionary";
    case kPVNoTypeID:
        break;
    }
    return "none";
}

namespace {
// Values from outside are depth-capped when parsed; this guards values built in code (a mutable
// container put into itself) against endless recursion.
constexpr int kMaxCompareDepth = 512;

bool equalAt(const PVTypeRef& a, const PVTypeRef& b, int depth) {
    // Covers two nulls and the same object without looking inside. A NaN number therefore equals
    // itself through the same object, while two separate NaN numbers are unequal.
    if (a == b)
        return true;
    // Past the depth limit the answer is false, even if the contents would match: two distinct
    // arrays that each contain themselves compare unequal instead of recursing without end.
    if (!a || !b || a->typeID() != b->typeID() || depth > kMaxCompareDepth)
        return false;
    switch (a->typeID()) {
    case kPVStringTypeID:
        return static_cast<const PVString&>(*a).str() == static_cast<const PVString&>(*b).str();
    case kPVNumberTypeID:
        // Integer and float kinds share one type ID, so a mixed pair gets here and is compared by
        // value.
        return static_cast<const PVNumber&>(*a).equals(static_cast<const PVNumber&>(*b));
    case kPVBooleanTypeID:
        return static_cast<const PVBoolean&>(*a).value() == static_cast<const PVBoolean&>(*b).value();
    case kPVDataTypeID: {
        auto& x = static_cast<const PVData&>(*a);
        auto& y = static_cast<const PVData&>(*b);
        return x.length() == y.length() && std::memcmp(x.bytes(), y.bytes(), x.length()) == 0;
    }
    case kPVDateTypeID:
        return static_cast<const PVDate&>(*a).absoluteTime() == static_cast<const PVDate&>(*b).absoluteTime();
    case kPVArrayTypeID: {
        auto& x = static_cast<const PVArray&>(*a);
        auto& y = static_cast<const PVArray&>(*b);
        if (x.count() != y.count())
            return false;
        for (size_t i = 0; i < x.count(); ++i)
            if (!equalAt(x.values()[i], y.values()[i], depth + 1))
                return false;
        return true;
    }
    case kPVDictionaryTypeID: {
        auto& x = static_cast<const PVDictionary&>(*a);
        auto& y = static_cast<const PVDictionary&>(*b);
        if (x.count() != y.count())
            return false;
        // The counts are equal, so testing i alone also bounds j. Walking in step relies on both
        // dictionaries yielding equal keys in the same order.
        auto i = x.begin();
        auto j = y.begin();
        for (; i != x.end(); ++i, ++j)
            if (i->first != j->first || !equalAt(i->second, j->second, depth + 1))
                return false;
        return true;
    }
    case kPVNoTypeID:
        break;
    }
    return false;
}
} // namespace

bool PVEqual(const PVTypeRef& a, const PVTypeRef& b) {
    return equalAt(a, b, 0);
}

PVTypeRef PVCopyFrozen(const PVTypeRef& value) {
    // Only a mutable value goes on to be copied, and it is taken to be an array or a dictionary. A
    // new mutable kind would need its own branch before the last cast.
    if (!value || !value->isMutable())
        return value;
    if (value->typeID() == kPVArrayTypeID)
        return PVArray::createCopy(static_cast<const PVArray&>(*value));
    return PVDictionary::createCopy(static_cast<const PVDictionary&>(*value));
}

const PVBooleanRef& PVBoolean::trueValue() {
    // A function-local static is built on first use, once even when several threads arrive
    // together.
    static const PVBooleanRef value = std::make_shared<const PVBoolean>(true);
    return value;
}

const PVBooleanRef& PVBoolean::falseValue() {
    static const PVBooleanRef value = std::make_shared<const PVBoolean>(false);
    return value;
}

// Returns a reference to a shared handle, so nothing is allocated and the reference count changes
// only if the caller copies the handle.
const PVBooleanRef& PVBoolean::create(bool value) {
    return value ? trueValue() : falseValue();
}

PVDateRef PVDate::create(PVAbsoluteTime time) {
    return std::make_shared<const PVDate>(time);
}
