#pragma once
// Dictionaries from string keys to values. PVDictionary is immutable once made; PVMutableDictionary is
// its building form, owned by one silo. Keys are UTF-8 text; values are never null. Enumeration is in
// key order (byte-wise), which keeps written property lists stable.
#include "Platform/Core/PVType.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

class PVDictionary : public PVType {
public:
    static constexpr PVTypeID kTypeID = kPVDictionaryTypeID;
    using Map = std::map<std::string, PVTypeRef, std::less<>>;

    // Entries with null values are dropped. The values are shared as given.
    static PVDictionaryRef create(Map entries);
    // An immutable copy: immutable values shared, mutable ones copied (PVCopyFrozen).
    static PVDictionaryRef createCopy(const PVDictionary& other);

    size_t count() const { return fEntries.size(); }
    bool empty() const { return fEntries.empty(); }
    bool containsKey(std::string_view key) const { return fEntries.find(key) != fEntries.end(); }
    // Null when the key is missing.
    PVTypeRef valueForKey(std::string_view key) const;
    template <class T> std::shared_ptr<const T> valueForKeyAs(std::string_view key) const {
        return PVCast<T>(valueForKey(key));
    }
    const Map& entries() const { return fEntries; }
    std::vector<std::string> keys() const;
    Map::const_iterator begin() const { return fEntries.begin(); }
    Map::const_iterator end() const { return fEntries.end(); }

protected:
    PVDictionary(bool isMutable, Map entries);
    Map fEntries;
};

class PVMutableDictionary final : public PVDictionary {
public:
    static PVMutableDictionaryRef create();
    // A mutable copy; its values follow createCopy's rule, so the copy shares nothing mutable.
    static PVMutableDictionaryRef createCopy(const PVDictionary& other);

    // Stores (replacing any previous value); a null value is ignored (false).
    bool setValue(std::string_view key, PVTypeRef value);
    bool removeValue(std::string_view key);
    void removeAll() { fEntries.clear(); }

    // Copy on write: the array stored under key, for changing it in place, when it is a mutable array
    // that nobody else holds (besides otherHolders references the caller knows of); otherwise null, and
    // the caller stores a changed copy instead.
    PVMutableArray* arrayForInPlaceChange(std::string_view key, long otherHolders = 0);

private:
    explicit PVMutableDictionary(Map entries) : PVDictionary(true, std::move(entries)) {}
};
