#pragma once
// The platform's property-list values: reference-counted, shared and immutable once made, with mutable
// variants of the two containers (PVMutableArray, PVMutableDictionary) for building. A value is used
// through a handle (PVTypeRef and the typed refs below, std::shared_ptr to const); a handle to a mutable
// container (PVMutableArrayRef, PVMutableDictionaryRef) is the only way to change one.
//
// Copies never share a mutable object with their original: copying a container (createCopy,
// createMutableCopy, PVCopyFrozen) shares the immutable children and copies the mutable ones (frozen).
// Values carry no lock; an immutable value may be read from any thread, a mutable one belongs to one
// silo (or its owner's lock).
#include <cstdint>
#include <memory>

// Stable numbering of the kinds, printed by type-mismatch messages.
enum PVTypeID : unsigned long {
    kPVNoTypeID = 0,
    kPVStringTypeID = 1,
    kPVNumberTypeID = 2,
    kPVBooleanTypeID = 3,
    kPVDataTypeID = 4,
    kPVDateTypeID = 5,
    kPVArrayTypeID = 6,
    kPVDictionaryTypeID = 7,
};

class PVType {
public:
    virtual ~PVType() = default;
    PVType(const PVType&) = delete;
    PVType& operator=(const PVType&) = delete;

    PVTypeID typeID() const { return fTypeID; }
    bool isMutable() const { return fMutable; }

protected:
    PVType(PVTypeID typeID, bool isMutable) : fTypeID(typeID), fMutable(isMutable) {}

private:
    const PVTypeID fTypeID;
    const bool fMutable;
};

class PVString;
class PVNumber;
class PVBoolean;
class PVData;
class PVDate;
class PVArray;
class PVMutableArray;
class PVDictionary;
class PVMutableDictionary;

using PVTypeRef = std::shared_ptr<const PVType>;
using PVStringRef = std::shared_ptr<const PVString>;
using PVNumberRef = std::shared_ptr<const PVNumber>;
using PVBooleanRef = std::shared_ptr<const PVBoolean>;
using PVDataRef = std::shared_ptr<const PVData>;
using PVDateRef = std::shared_ptr<const PVDate>;
using PVArrayRef = std::shared_ptr<const PVArray>;
using PVDictionaryRef = std::shared_ptr<const PVDictionary>;
using PVMutableArrayRef = std::shared_ptr<PVMutableArray>;
using PVMutableDictionaryRef = std::shared_ptr<PVMutableDictionary>;

// kPVNoTypeID for a null handle.
inline PVTypeID PVGetTypeID(const PVTypeRef& value) {
    return value ? value->typeID() : kPVNoTypeID;
}
const char* PVTypeIDName(PVTypeID typeID);

// The value as the given kind (T::kTypeID), or null when it is another kind or null.
template <class T> std::shared_ptr<const T> PVCast(const PVTypeRef& value) {
    if (!value || value->typeID() != T::kTypeID)
        return nullptr;
    return std::static_pointer_cast<const T>(value);
}

// Deep equality: same kinds, equal contents; numbers compare by value (1 equals 1.0), never equal to
// booleans. Null equals only null.
bool PVEqual(const PVTypeRef& a, const PVTypeRef& b);

// An immutable value equal to the given one: immutable values are returned as they are; mutable
// containers are copied, and so are their mutable descendants.
PVTypeRef PVCopyFrozen(const PVTypeRef& value);
