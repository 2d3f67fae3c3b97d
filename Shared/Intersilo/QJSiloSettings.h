#pragma once
// The few daemon settings the runtime reads before any service exists (the silo cohort configuration),
// seen through a small interface so that the runtime does not depend on the settings store. The daemon
// settings implement it; tests use an in-memory stand-in. Called on the main thread during start-up.
#include <cstdint>
#include <map>
#include <string>

class QJSiloSettings {
public:
    using StringDictionary = std::map<std::string, std::string>;

    virtual ~QJSiloSettings() = default;

    // Each getter returns false and leaves value alone when the key is missing or holds another type.
    virtual bool getUnsigned(const std::string& key, uint64_t& value) const = 0;
    virtual bool getString(const std::string& key, std::string& value) const = 0;
    virtual bool getDictionary(const std::string& key, StringDictionary& value) const = 0;

    virtual void setUnsigned(const std::string& key, uint64_t value) = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void setDictionary(const std::string& key, const StringDictionary& value) = 0;

    virtual void remove(const std::string& key) = 0;
};
