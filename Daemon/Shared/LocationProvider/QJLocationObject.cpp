/*
 * Turns a location record into a dictionary object with a class name and a data field, and back,
 * with a keyed archive as an optional outer layer. Archiving builds the object and encodes it;
 * unarchiving decodes the root and passes it to the same reader that handles in-memory objects. A
 * value that does not fit yields nullopt.
 */
#include "Daemon/Shared/LocationProvider/QJLocationObject.h"

#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

PVTypeRef QJLocationObjectCreate(const QJClientLocation& location) {
    uint8_t bytes[kQJDaemonLocationByteSize];
    QJDaemonLocationToBytes(location, bytes);
    return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kQJLocationObjectClass)},
                                 {kQJLocationObjectRecordField, PVData::create(bytes, sizeof(bytes))}});
}

std::optional<QJClientLocation> QJLocationObjectRead(const PVTypeRef& object) {
    // The class name is checked before the fields are looked at; after that a missing record, or
    // one that is not exactly 140 bytes long, is refused too.
    if (PVKeyedArchiveClassName(object) != kQJLocationObjectClass)
        return std::nullopt;
    auto fields = PVCast<PVDictionary>(object);
    auto record = fields ? fields->valueForKeyAs<PVData>(kQJLocationObjectRecordField) : nullptr;
    QJClientLocation location;
    if (!record || !QJDaemonLocationFromBytes(record->bytes(), record->length(), location))
        return std::nullopt;
    return location;
}

PVDataRef QJLocationObjectArchive(const QJClientLocation& location) {
    return PVKeyedArchiveCreateData(QJLocationObjectCreate(location));
}

std::optional<QJClientLocation> QJLocationObjectUnarchive(const PVDataRef& archive) {
    // Built once, at the first call, and shared by later ones. It extends the default archive
    // classes, so a root of another permitted class can decode and is then turned away by
    // QJLocationObjectRead.
    static const PVKeyedArchiveClassSet sAllowed = [] {
        PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
        classes.insert(kQJLocationObjectClass);
        return classes;
    }();
    if (!archive)
        return std::nullopt;
    return QJLocationObjectRead(PVKeyedArchiveCopyRootObject(archive, sAllowed));
}
