#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVSingleBlock.h"

#include "Platform/Core/PVArray.h"

namespace {
PVDictionary::Map frozenEntries(const PVDictionary& other) {
    PVDictionary::Map entries;
    for (const auto& [key, value] : other)
        entries.emplace_hint(entries.end(), key, PVCopyFrozen(value));
    return entries;
}
} // namespace

PVDictionary::PVDictionary(bool isMutable, Map entries)
    : PVType(kTypeID, isMutable), fEntries(std::move(entries)) {}

PVDictionaryRef PVDictionary::create(Map entries) {
    std::erase_if(entries, [](const auto& entry) { return entry.second == nullptr; });
    return PVMakeSingleBlock<const PVDictionary>(
        [&](void* where) { return new (where) PVDictionary(false, std::move(entries)); });
}

PVDictionaryRef PVDictionary::createCopy(const PVDictionary& other) {
    return PVMakeSingleBlock<const PVDictionary>(
        [&](void* where) { return new (where) PVDictionary(false, frozenEntries(other)); });
}

PVTypeRef PVDictionary::valueForKey(std::string_view key) const {
    auto it = fEntries.find(key);
    return it == fEntries.end() ? nullptr : it->second;
}

std::vector<std::string> PVDictionary::keys() const {
    std::vector<std::string> keys;
    keys.reserve(fEntries.size());
    for (const auto& entry : fEntries)
        keys.push_back(entry.first);
    return keys;
}

PVMutableDictionaryRef PVMutableDictionary::create() {
    return PVMakeSingleBlock<PVMutableDictionary>([](void* where) { return new (where) PVMutableDictionary({}); });
}

PVMutableDictionaryRef PVMutableDictionary::createCopy(const PVDictionary& other) {
    return PVMakeSingleBlock<PVMutableDictionary>(
        [&](void* where) { return new (where) PVMutableDictionary(frozenEntries(other)); });
}

bool PVMutableDictionary::setValue(std::string_view key, PVTypeRef value) {
    if (!value)
        return false;
    auto it = fEntries.find(key);
    if (it != fEntries.end())
        it->second = std::move(value);
    else
        fEntries.emplace(std::string(key), std::move(value));
    return true;
}

bool PVMutableDictionary::removeValue(std::string_view key) {
    auto it = fEntries.find(key);
    if (it == fEntries.end())
        return false;
    fEntries.erase(it);
    return true;
}

PVMutableArray* PVMutableDictionary::arrayForInPlaceChange(std::string_view key, long otherHolders) {
    auto it = fEntries.find(key);
    if (it == fEntries.end() || it->second->typeID() != kPVArrayTypeID || !it->second->isMutable() ||
        it->second.use_count() != 1 + otherHolders)
        return nullptr;
    // The array was made mutable and only this dictionary (and the caller) holds it: nobody can see
    // the change but its owner.
    return const_cast<PVMutableArray*>(static_cast<const PVMutableArray*>(it->second.get()));
}
