#pragma once
// The client library's location object as it crosses the daemon's edges: an object of class "QJLocation"
// whose field "clientLocation" is the 140-byte client record. Streamed fixes, smoother requests and
// simulated locations (messages and scenario files) carry it, either in a message's payload or as a
// keyed archive of its own. Reading is of outside input: anything else is refused.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVType.h"

#include <optional>

constexpr const char* kQJLocationObjectClass = "QJLocation";
constexpr const char* kQJLocationObjectRecordField = "clientLocation";

PVTypeRef QJLocationObjectCreate(const QJClientLocation& location);
// The record of an in-memory location object; nullopt for any other value.
std::optional<QJClientLocation> QJLocationObjectRead(const PVTypeRef& object);
// A keyed archive whose root is the location object, and back (decoding allows that class only).
PVDataRef QJLocationObjectArchive(const QJClientLocation& location);
std::optional<QJClientLocation> QJLocationObjectUnarchive(const PVDataRef& archive);
