#pragma once
// QJNameValuePair: the daemon's general-purpose value, a mutable property-list dictionary with typed
// getters and setters by key. Settings, persisted stores and client message payloads derive from it or
// are carried in it; subclasses override the internal hooks (the *Internal operations and valuesChanged)
// and thereby change every typed operation at once.
//
// Not thread-safe and takes no lock: an instance is used on one silo, or guarded by its owner.
//
// Keys are platform strings; every operation also takes a C-string key (UTF-8), converted for the call.
// Typed getters take an element index: -1 (or any negative index) selects element 0 of an array-valued
// key and the value itself otherwise; n >= 0 selects element n of an array (only 0 for a non-array).
// Copies are one level deep and copy on write: nested values are shared with the source, and a nested
// array is changed in place only while this pair alone holds it, so a change through a copy never shows
// in the original.
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class QJNameValuePair {
public:
    enum QJNVPDataProtection {
        kQJNVPDataProtectionComplete = 0,
        kQJNVPDataProtectionUntilFirstUnlock = 1,
        kQJNVPDataProtectionNone = 2,
    };

    QJNameValuePair();
    // A mutable copy of dictionary (empty when null).
    explicit QJNameValuePair(const PVDictionaryRef& dictionary);
    QJNameValuePair(const QJNameValuePair& other);
    QJNameValuePair& operator=(const QJNameValuePair& other);
    virtual ~QJNameValuePair();

    // The underlying dictionary, not retained for the caller.
    const PVMutableDictionaryRef& getDictionary() const { return fDictionary; }

    virtual void clear();
    virtual void clear(const char* key, int index);
    virtual void clear(const PVStringRef& key, int index);
    virtual bool getKeys(std::vector<std::string>& keys) const;
    virtual bool contains(const char* key) const;
    virtual bool contains(const PVStringRef& key) const;

    // Typed reads: true when out was filled (see the conversion rules in docs/Values.md).
    virtual bool get(const char* key, PVTypeRef& out, int index = -1) const;
    virtual bool get(const char* key, bool& out, int index = -1) const;
    virtual bool get(const char* key, uint16_t& out, int index = -1) const;
    virtual bool get(const char* key, short& out, int index = -1) const;
    virtual bool get(const char* key, uint32_t& out, int index = -1) const;
    virtual bool get(const char* key, long long& out, int index = -1) const;
    virtual bool get(const char* key, int& out, int index = -1) const;
    virtual bool get(const char* key, long& out, int index = -1) const;
    virtual bool get(const char* key, float& out) const;
    virtual bool get(const char* key, double& out, int index = -1) const;
    virtual bool get(const char* key, std::string& out, int index = -1) const;
    virtual bool get(const char* key, PVStringRef& out, int index = -1) const;
    virtual bool get(const char* key, const char*& bytes, unsigned int& length, int index = -1) const;
    virtual bool get(const char* key, QJNameValuePair& out, int index = -1) const;
    virtual bool get(const PVStringRef& key, PVDataRef& out, int index = -1) const;
    virtual bool get(const PVStringRef& key, PVTypeRef& out, int index = -1) const;
    virtual bool get(const PVStringRef& key, bool& out, int index = -1) const;
    virtual bool get(const PVStringRef& key, uint16_t& out, int index = -1) const;
    virtual bool get(const PVStringRef& key, short& out, int index = -1) const;
    virtual bool get(const PVStringRef& key, uint32_t& out, int index = -1) const;
    virtual bool get(const PVStringRef& key, long long& out, int index = -1) const;
    virtual bool get(const PVStringRef& key, int& out, int index = -1) const;
    virtual bool get(const PVStringRef& key, long& out, int index = -1) const;
    virtual bool get(const PVStringRef& key, float& out) const;
    virtual bool get(const PVStringRef& key, double& out, int index = -1) const;
    virtual bool get(const PVStringRef& key, std::string& out, int index = -1) const;
    virtual bool get(const PVStringRef& key, PVStringRef& out, int index = -1) const;
    virtual bool get(const PVStringRef& key, const char*& bytes, unsigned int& length, int index = -1) const;
    virtual bool get(const PVStringRef& key, QJNameValuePair& out, int index = -1) const;
    // The array itself (no element selection).
    virtual bool get(const PVStringRef& key, PVArrayRef& out) const;

    // get, but out changes only when the value is found and converts: get leaves the nearest value in
    // an int, short, long, long long or double output (2.5 as 2, 1e12 as 2147483647) and empties a text
    // output for a value of another kind. A reader that holds its default in out keeps it then.
    template <class Key, class T> bool getExact(const Key& key, T& out) const {
        T value = out;
        if (!get(key, value))
            return false;
        out = std::move(value);
        return true;
    }

    // set stores a new value, replacing any previous one; insert adds it to the key (an array grows,
    // a plain value becomes an array, a missing key gets the plain value). True when stored.
    virtual bool set(const char* key, const PVTypeRef& value);
    virtual bool set(const char* key, bool value);
    virtual bool set(const char* key, uint16_t value);
    virtual bool set(const char* key, short value);
    virtual bool set(const char* key, uint32_t value);
    virtual bool set(const char* key, long long value);
    virtual bool set(const char* key, int value);
    virtual bool set(const char* key, long value);
    virtual bool set(const char* key, double value);
    virtual bool set(const char* key, const char* value);
    virtual bool set(const char* key, const std::string& value);
    virtual bool set(const char* key, const PVStringRef& value);
    virtual bool set(const char* key, const QJNameValuePair& value);
    virtual bool set(const PVStringRef& key, const PVTypeRef& value);
    virtual bool set(const PVStringRef& key, bool value);
    virtual bool set(const PVStringRef& key, uint16_t value);
    virtual bool set(const PVStringRef& key, short value);
    virtual bool set(const PVStringRef& key, uint32_t value);
    virtual bool set(const PVStringRef& key, long long value);
    virtual bool set(const PVStringRef& key, int value);
    virtual bool set(const PVStringRef& key, long value);
    virtual bool set(const PVStringRef& key, double value);
    virtual bool set(const PVStringRef& key, const char* value);
    virtual bool set(const PVStringRef& key, const std::string& value);
    virtual bool set(const PVStringRef& key, const PVStringRef& value);
    virtual bool set(const PVStringRef& key, const QJNameValuePair& value);
    virtual bool insert(const char* key, const PVTypeRef& value);
    virtual bool insert(const char* key, bool value);
    virtual bool insert(const char* key, uint16_t value);
    virtual bool insert(const char* key, short value);
    virtual bool insert(const char* key, uint32_t value);
    virtual bool insert(const char* key, long long value);
    virtual bool insert(const char* key, int value);
    virtual bool insert(const char* key, long value);
    virtual bool insert(const char* key, double value);
    virtual bool insert(const char* key, const char* value);
    virtual bool insert(const char* key, const std::string& value);
    virtual bool insert(const char* key, const PVStringRef& value);
    virtual bool insert(const char* key, const QJNameValuePair& value);
    virtual bool insert(const PVStringRef& key, const PVTypeRef& value);
    virtual bool insert(const PVStringRef& key, bool value);
    virtual bool insert(const PVStringRef& key, uint16_t value);
    virtual bool insert(const PVStringRef& key, short value);
    virtual bool insert(const PVStringRef& key, uint32_t value);
    virtual bool insert(const PVStringRef& key, long long value);
    virtual bool insert(const PVStringRef& key, int value);
    virtual bool insert(const PVStringRef& key, long value);
    virtual bool insert(const PVStringRef& key, double value);
    virtual bool insert(const PVStringRef& key, const char* value);
    virtual bool insert(const PVStringRef& key, const std::string& value);
    virtual bool insert(const PVStringRef& key, const PVStringRef& value);
    virtual bool insert(const PVStringRef& key, const QJNameValuePair& value);

    // Number of entries; for a key: -1 when missing, the element count of an array, 1 otherwise.
    virtual long count() const;
    virtual long count(const char* key) const;
    virtual long count(const PVStringRef& key) const;
    virtual bool isEmpty() const;
    virtual bool isEmpty(const char* key) const;
    virtual bool isEmpty(const PVStringRef& key) const;

    // XML and binary property lists (version 1.0) of the dictionary; the caller owns the data.
    virtual bool serialize(PVDataRef& out) const;
    virtual bool serializeBinary(PVDataRef& out) const;
    // Replaces the contents with a property list of either format whose top level is a dictionary;
    // anything else leaves them as they were.
    virtual bool deserialize(const PVDataRef& data);
    virtual void print() const;
    virtual void describe(std::string& out) const;
    virtual void merge(const QJNameValuePair& other, bool replace);
    virtual bool loadFromFile(const char* path);
    virtual bool saveToFile(const char* path);
    virtual bool saveToBinaryFile(const char* path, QJNVPDataProtection protection);
    virtual std::string getDomainName() const;

    void printCSV(const char* name) const;
    // The same lines with every value private (the context and keys stay readable): for dictionaries
    // that hold identities or positions, such as the telephony layer's cell-monitor entries.
    void printCSVPrivate(const char* name) const;
    static void printCSVPrivate(const PVDictionary& dictionary, const char* name);
    // Atomic write (temporary file, sync, rename), mode 0600.
    static bool writeDataToFile(const char* path, const PVDataRef& data, QJNVPDataProtection protection);
    static void printKeyValue(const std::string& key, const PVTypeRef& value, void* context);

    // The typed-read conversions without the key lookup.
    static bool fromPvType(const PVTypeRef& value, short& out);
    static bool fromPvType(const PVTypeRef& value, uint16_t& out);
    static bool fromPvType(const PVTypeRef& value, long long& out);
    static bool fromPvType(const PVTypeRef& value, int& out);
    static bool fromPvType(const PVTypeRef& value, long& out);
    static bool fromPvType(const PVTypeRef& value, double& out);
    static bool fromPvType(const PVTypeRef& value, bool& out);
    static bool fromPvType(const PVTypeRef& value, std::string& out);
    static bool fromPvType(const PVTypeRef& value, QJNameValuePair& out);
    static bool fromPvType(const PVTypeRef& value, PVStringRef& out);
    static bool fromPvType(const PVTypeRef& value, const char*& bytes, unsigned int& length);
    // fromPvType into a fresh string; empty on failure.
    static std::string toStdString(const PVTypeRef& value);
    // Base64 through libxml2's text writer (line breaks included).
    static bool encodeBase64(const void* bytes, unsigned long length, std::string& out);

protected:
    // Called after every change of the contents; nothing in the base class.
    virtual void valuesChanged();
    virtual long countInternal() const;
    virtual long countInternal(const PVStringRef& key) const;
    virtual void clearAllInternal();
    virtual void clearInternal(const PVStringRef& key, int index);
    virtual void removeInternal(const PVStringRef& key);
    virtual bool setInternal(const PVStringRef& key, const PVTypeRef& value);
    virtual bool copyInternal(const PVStringRef& key, PVTypeRef& out, int index) const;
    virtual bool lookupInternal(const PVStringRef& key, PVTypeRef& out) const;
    virtual bool containsInternal(const PVStringRef& key) const;
    virtual bool insertInternal(const PVStringRef& key, const PVTypeRef& value);

private:
    template <class T> bool getNumber(const PVStringRef& key, T& out, int index) const;
    template <class T> bool getConverted(const PVStringRef& key, T& out, int index) const;
    bool store(const PVStringRef& key, const PVTypeRef& value, bool append);
    void unsupported(const PVStringRef& key) const;

    PVMutableDictionaryRef fDictionary;
};

// Value makers of the common helpers (new values owned by the caller).
PVBooleanRef QJCommonCreatePVBoolean(bool value);
PVNumberRef QJCommonCreatePVNumberUInt16(uint16_t value); // as a signed 32-bit number
PVNumberRef QJCommonCreatePVNumberInt16(short value);
PVNumberRef QJCommonCreatePVNumberInt64(uint32_t value); // as a signed 64-bit number
PVNumberRef QJCommonCreatePVNumberInt32(int value);
PVNumberRef QJCommonCreatePVNumberDouble(double value);
PVStringRef QJCommonCreatePVString(const char* utf8); // null for text that is not UTF-8
