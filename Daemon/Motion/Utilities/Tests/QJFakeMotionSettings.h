/*
 * Keeps typed values in one map behind a mutex, so tests can fill it through put() while the code
 * under test reads it through the settings interface. The type stored decides which getters
 * succeed; a missing key or an unsuitable type returns false and leaves the caller's output
 * untouched. Pinned keys are held apart from the values, so a key can be pinned before or after it
 * is stored.
 */
#pragma once
// Motion settings held in memory for tests: integers, booleans, doubles and strings by key.
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <map>
#include <mutex>
#include <string>
#include <variant>

class QJFakeMotionSettings final : public QJMotionSettings {
public:
    using Value = std::variant<int64_t, bool, double, std::string>;

    void put(const std::string& key, Value value) {
        std::lock_guard<std::mutex> g(fLock);
        fValues[key] = std::move(value);
    }
    // Keys listed here survive clear(), as a stale managed profile would keep them.
    void pin(const std::string& key) { fPinned[key] = true; }

    // A stored boolean reads as 0 or 1, but a double is refused rather than truncated.
    bool getInteger(const std::string& key, int64_t& value) const override {
        return read(key, [&](const Value& v) {
            if (auto* i = std::get_if<int64_t>(&v))
                return value = *i, true;
            if (auto* b = std::get_if<bool>(&v))
                return value = *b, true;
            return false;
        });
    }
    // Integers are widened to double; booleans are not accepted here.
    bool getDouble(const std::string& key, double& value) const override {
        return read(key, [&](const Value& v) {
            if (auto* d = std::get_if<double>(&v))
                return value = *d, true;
            if (auto* i = std::get_if<int64_t>(&v))
                return value = double(*i), true;
            return false;
        });
    }
    bool getString(const std::string& key, std::string& value) const override {
        std::lock_guard<std::mutex> g(fLock);
        auto it = fValues.find(key);
        if (it == fValues.end() || !std::holds_alternative<std::string>(it->second))
            return false;
        value = std::get<std::string>(it->second);
        return true;
    }
    bool contains(const std::string& key) const override {
        std::lock_guard<std::mutex> g(fLock);
        return fValues.count(key) != 0;
    }
    // Returns true even when a pinned key stays or the key was absent, so only contains() shows
    // the outcome.
    bool clear(const std::string& key) const override {
        std::lock_guard<std::mutex> g(fLock);
        if (!fPinned.count(key))
            fValues.erase(key);
        return true;
    }

private:
    // The callback runs with the lock held and only for a key that exists. It must not call back
    // into this object, because the mutex is not recursive.
    template <typename F> bool read(const std::string& key, F&& take) const {
        std::lock_guard<std::mutex> g(fLock);
        auto it = fValues.find(key);
        return it != fValues.end() && take(it->second);
    }

    mutable std::mutex fLock;
    // Mutable because clear() is const in the interface yet erases entries.
    mutable std::map<std::string, Value> fValues;
    std::map<std::string, bool> fPinned;
};
