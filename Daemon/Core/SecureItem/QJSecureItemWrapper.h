#pragma once
// QJSecureItemWrapper: one small secret or identifier of the daemon in the secure credential store, a
// generic-password item found by an identifier of the daemon's choosing (its generic attribute). The
// wrapper mirrors the item's attributes and value (held as text; UTF-8 bytes in the store) in a
// dictionary and writes the item back whenever a caller changes a field. Values are never logged.
//
// An item that exists but cannot be read now (its class is locked, or the store failed) is not taken
// for a missing one: the wrapper then answers an empty value and refuses to write, so that the stored
// secret is never replaced by an empty or made-up one; a wrapper made later, once the item is readable,
// sees it again.
//
// Made, used and dropped on one silo, usually within one operation.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"

#include <memory>

class QJSecureItemWrapper {
public:
    static constexpr const char* kService = "com.veltrix.vantaged";

    // Null (with a fault) without an identifier. Nothing is written until a field changes.
    static std::unique_ptr<QJSecureItemWrapper> initWithIdentifier(const PVStringRef& identifier);
    ~QJSecureItemWrapper();
    QJSecureItemWrapper(const QJSecureItemWrapper&) = delete;
    QJSecureItemWrapper& operator=(const QJSecureItemWrapper&) = delete;

    // The field (a store attribute name, or kPVSecValueData for the value as text), or null.
    PVTypeRef objectForKey(const char* key) const;
    // Sets the field and writes the item; nothing for a null value or one equal to the current value.
    void setObjectForKey(const PVTypeRef& value, const char* key);
    // Deletes the stored item this wrapper mirrors, then starts an empty one (service and empty value).
    void resetSecureItem();
    void writeToSecureStore();

    // The store's form of a dictionary: the generic-password class and the value as UTF-8 data.
    static PVDictionaryRef dictionaryToSecureItemFormat(const PVDictionaryRef& dictionary);
    // The item with these attributes, with its value as text; null when it cannot be read.
    static PVDictionaryRef secureItemFormatToDictionary(const PVDictionaryRef& attributes);

    const PVMutableDictionaryRef& genericPasswordQuery() const { return fGenericPasswordQuery; }
    const PVMutableDictionaryRef& secureItemData() const { return fSecureItemData; }
    // Whether the stored item exists but could not be read when the wrapper was made.
    bool isUnreadable() const { return fUnreadable; }

private:
    QJSecureItemWrapper() = default;

    PVMutableDictionaryRef fGenericPasswordQuery;
    PVMutableDictionaryRef fSecureItemData;
    bool fUnreadable = false;
};
