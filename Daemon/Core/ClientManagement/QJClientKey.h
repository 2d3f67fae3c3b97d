#pragma once
// QJClientKey: the client sessions' names for building and reading a client's identity record
// (QJClientManager_Type::Name). The record itself does the work; these spell it the way the sessions'
// callers do.
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"

#include <string>

namespace QJClientKey {
// Resolves the record once (later calls do nothing).
inline void resolve(const QJClientManager_Type::Name& name) {
    name.resolve();
}
// The key text used in logs, towards the client manager and for in-use assertions.
inline std::string keyString(const QJClientManager_Type::Name& name) {
    return name.key();
}
inline QJClientManager_Type::Name initWithBundleIdentifier(const std::string& identifier) {
    return QJClientManager_Type::Name::fromBundleIdentifier(identifier);
}
inline QJClientManager_Type::Name initWithBundlePath(const std::string& path) {
    return QJClientManager_Type::Name::fromBundlePath(path);
}
} // namespace QJClientKey
