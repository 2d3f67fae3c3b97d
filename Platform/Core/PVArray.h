#pragma once
// Arrays of values. PVArray is immutable once made; PVMutableArray is its building form, owned by one
// silo. Elements are never null.
#include "Platform/Core/PVType.h"

#include <vector>

class PVArray : public PVType {
public:
    static constexpr PVTypeID kTypeID = kPVArrayTypeID;

    // Null elements are dropped. The elements are shared as given.
    static PVArrayRef create(std::vector<PVTypeRef> values);
    // An immutable copy: immutable elements shared, mutable ones copied (PVCopyFrozen).
    static PVArrayRef createCopy(const PVArray& other);

    size_t count() const { return fValues.size(); }
    bool empty() const { return fValues.empty(); }
    // Null when index is out of range.
    PVTypeRef valueAt(size_t index) const { return index < fValues.size() ? fValues[index] : nullptr; }
    const std::vector<PVTypeRef>& values() const { return fValues; }
    std::vector<PVTypeRef>::const_iterator begin() const { return fValues.begin(); }
    std::vector<PVTypeRef>::const_iterator end() const { return fValues.end(); }

protected:
    PVArray(bool isMutable, std::vector<PVTypeRef> values);
    std::vector<PVTypeRef> fValues;
};

class PVMutableArray final : public PVArray {
public:
    static PVMutableArrayRef create();
    // A mutable copy; its elements follow createCopy's rule, so the copy shares nothing mutable.
    static PVMutableArrayRef createCopy(const PVArray& other);

    // Null values are ignored (false).
    bool append(PVTypeRef value);
    // Appends every element of other.
    void appendAll(const PVArray& other);
    bool insertAt(size_t index, PVTypeRef value);
    bool replaceAt(size_t index, PVTypeRef value);
    bool removeAt(size_t index);
    void removeAll() { fValues.clear(); }

private:
    explicit PVMutableArray(std::vector<PVTypeRef> values) : PVArray(true, std::move(values)) {}
};
