#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <limits>

QJDaemonSettings::QJDaemonSettings() : QJSettings(kDomain, false) {}

QJDaemonSettings::~QJDaemonSettings() = default;

std::shared_ptr<QJDaemonSettings> QJDaemonSettings::instance() {
    static QJDaemonSettings* settings = [] {
        auto* made = new QJDaemonSettings;
        made->fSelf = std::shared_ptr<QJDaemonSettings>(made, [](QJDaemonSettings*) {});
        return made;
    }();
    return settings->fSelf;
}

PVTypeRef QJDaemonSettings::rawValue(const std::string& key) const {
    PVTypeRef value;
    PVStringRef name = PVString::create(key);
    if (!name || !lookupInternal(name, value))
        return nullptr;
    return value;
}

bool QJDaemonSettings::getUnsigned(const std::string& key, uint64_t& value) const {
    auto number = PVCast<PVNumber>(rawValue(key));
    uint64_t read = 0;
    if (!number || !number->getUInt64(read))
        return false;
    value = read;
    return true;
}

bool QJDaemonSettings::getString(const std::string& key, std::string& value) const {
    auto string = PVCast<PVString>(rawValue(key));
    if (!string)
        return false;
    value = string->str();
    return true;
}

bool QJDaemonSettings::getDictionary(const std::string& key, StringDictionary& value) const {
    auto dictionary = PVCast<PVDictionary>(rawValue(key));
    if (!dictionary)
        return false;
    StringDictionary read;
    for (const auto& [name, item] : *dictionary)
        if (auto string = PVCast<PVString>(item))
            read[name] = string->str();
    value = std::move(read);
    return true;
}

void QJDaemonSettings::setUnsigned(const std::string& key, uint64_t value) {
    const bool fits = value <= uint64_t(std::numeric_limits<int64_t>::max());
    set(key.c_str(),
        PVTypeRef(fits ? PVNumber::createSInt64(int64_t(value)) : PVNumber::createUInt64(value)));
}

void QJDaemonSettings::setString(const std::string& key, const std::string& value) {
    set(key.c_str(), value);
}

void QJDaemonSettings::setDictionary(const std::string& key, const StringDictionary& value) {
    PVDictionary::Map map;
    for (const auto& [name, item] : value)
        if (PVStringRef string = PVString::create(item))
            map.emplace(name, string);
    set(key.c_str(), PVTypeRef(PVDictionary::create(std::move(map))));
}

void QJDaemonSettings::remove(const std::string& key) {
    clear(key.c_str(), -1);
}
