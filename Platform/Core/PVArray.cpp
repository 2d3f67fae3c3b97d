/*
 * Builds arrays of shared values and edits the mutable kind. Both createCopy functions pass the
 * source through frozenElements, while create keeps the elements it is given and filters out
 * nulls. Each editing method that returns bool answers false for a null value or a bad index and
 * leaves the array as it was, which keeps nulls out after construction too.
 */
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVSingleBlock.h"

#include <algorithm>

namespace {
std::vector<PVTypeRef> withoutNulls(std::vector<PVTypeRef> values) {
    // The kept elements move forward in order and erase cuts off the tail: {a, null, b} becomes
    // {a, b}, so b's index drops from 2 to 1.
    values.erase(std::remove(values.begin(), values.end(), nullptr), values.end());
    return values;
}

std::vector<PVTypeRef> frozenElements(const PVArray& other) {
    std::vector<PVTypeRef> values;
    values.reserve(other.count());
    for (const auto& v : other)
        values.push_back(PVCopyFrozen(v));
    return values;
}
} // namespace

PVArray::PVArray(bool isMutable, std::vector<PVTypeRef> values)
    : PVType(kTypeID, isMutable), fValues(std::move(values)) {}

PVArrayRef PVArray::create(std::vector<PVTypeRef> values) {
    return PVMakeSingleBlock<const PVArray>(
        [&](void* where) { return new (where) PVArray(false, withoutNulls(std::move(values))); });
}

PVArrayRef PVArray::createCopy(const PVArray& other) {
    return PVMakeSingleBlock<const PVArray>(
        [&](void* where) { return new (where) PVArray(false, frozenElements(other)); });
}

PVMutableArrayRef PVMutableArray::create() {
    return PVMakeSingleBlock<PVMutableArray>([](void* where) { return new (where) PVMutableArray({}); });
}

PVMutableArrayRef PVMutableArray::createCopy(const PVArray& other) {
    return PVMakeSingleBlock<PVMutableArray>(
        [&](void* where) { return new (where) PVMutableArray(frozenElements(other)); });
}

bool PVMutableArray::append(PVTypeRef value) {
    if (!value)
        return false;
    fValues.push_back(std::move(value));
    return true;
}

void PVMutableArray::appendAll(const PVArray& other) {
    // A copy first: other may be this very array.
    std::vector<PVTypeRef> added = other.values();
    fValues.insert(fValues.end(), added.begin(), added.end());
}

bool PVMutableArray::insertAt(size_t index, PVTypeRef value) {
    // An index equal to the size is accepted and appends. With three elements, 3 is valid here and
    // 4 is refused, while replaceAt and removeAt stop at 2.
    if (!value || index > fValues.size())
        return false;
    fValues.insert(fValues.begin() + long(index), std::move(value));
    return true;
}

bool PVMutableArray::replaceAt(size_t index, PVTypeRef value) {
    if (!value || index >= fValues.size())
        return false;
    fValues[index] = std::move(value);
    return true;
}

bool PVMutableArray::removeAt(size_t index) {
    if (index >= fValues.size())
        return false;
    fValues.erase(fValues.begin() + long(index));
    return true;
}
