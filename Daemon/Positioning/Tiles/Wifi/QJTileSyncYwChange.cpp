#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncYwChange.h"

#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cmath>

namespace K = QJTileSyncKeys;

namespace {

bool refuse(std::string* why, const std::string& text) {
    if (why)
        *why = text;
    return false;
}

bool isFiniteNumber(const PVTypeRef& value) {
    auto number = PVCast<PVNumber>(value);
    double d = 0;
    return number && number->getDouble(d) && std::isfinite(d);
}

bool checkManifest(const PVTypeRef& value, std::string* why) {
    auto manifest = PVCast<PVDictionary>(value);
    if (!manifest)
        return refuse(why, "the manifest is not a dictionary");
    if (manifest->count() > K::kMaxEntries)
        return refuse(why, "the manifest has " + std::to_string(manifest->count()) + " entries");
    for (const auto& [key, entry] : *manifest) {
        if (key.size() > K::kMaxKeyLength)
            return refuse(why, "a manifest key is too long");
        if (!isFiniteNumber(entry))
            return refuse(why, "a manifest time is not a finite number");
    }
    return true;
}

const PVKeyedArchiveClassSet& allowedClasses() {
    static const PVKeyedArchiveClassSet* classes = [] {
        auto* set = new PVKeyedArchiveClassSet(PVKeyedArchiveDefaultClasses());
        set->insert(K::kObjectClass);
        return set;
    }();
    return *classes;
}

} // namespace

void QJTileSyncYwChange::setChangeType(int32_t type) {
    if (type == kYWChangeTypeAdd)
        fAud = 'A';
    else if (type == kYWChangeTypeUpdate || type == kYWChangeTypeDelete)
        TILE_DEFAULT("@GtsSync, Unexpected change type, %{public}ld, set", long(type));
}

void QJTileSyncYwChange::fillManifest(const PVDictionaryRef& manifest) {
    fSyncKey = K::kControl;
    fProperties =
        PVDictionary::create({{K::kSyncId, PVString::create(K::kControl)}, {K::kManifest, manifest}});
    setChangeType(kYWChangeTypeAdd);
}

void QJTileSyncYwChange::fillTile(const std::string& tileIdText, const PVDataRef& bytes, double timestamp) {
    fSyncKey = tileIdText;
    fProperties = PVDictionary::create({{K::kSyncId, PVString::create(tileIdText)},
                                        {K::kData, bytes},
                                        {K::kTimestamp, PVNumber::createDouble(timestamp)}});
    setChangeType(kYWChangeTypeAdd);
}

PVDataRef QJTileSyncYwSerializer::dataFromChange(const YWChange& change) {
    auto* tileChange = dynamic_cast<const QJTileSyncYwChange*>(&change);
    TILE_DEBUG("@GtsSync, CsSerial, dataFromChange, isKind, %{public}d", tileChange != nullptr);
    if (!tileChange || !tileChange->properties())
        return nullptr;
    auto object = PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(K::kObjectClass)},
                                        {K::kPropertiesField, tileChange->properties()}});
    return PVKeyedArchiveCreateData(object);
}

std::shared_ptr<YWChange> QJTileSyncYwSerializer::changeFromData(const PVDataRef& data, int64_t type) {
    TILE_DEBUG("@GtsSync, CsSerial, changeFromData");
    auto change = std::make_shared<QJTileSyncYwChange>();
    change->setChangeType(int32_t(type));
    if (!data)
        return change;
    PVError error;
    auto object = PVCast<PVDictionary>(PVKeyedArchiveCopyRootObject(data, allowedClasses(), &error));
    std::string why;
    if (!object || PVKeyedArchiveClassName(object) != K::kObjectClass) {
        why = object ? "not a dictionary sync object" : "undecodable archive: " + error.description;
    } else if (auto properties =
                   checkedProperties(object->valueForKeyAs<PVDictionary>(K::kPropertiesField), &why)) {
        change->setProperties(std::move(properties));
        return change;
    }
    TILE_ERROR("@GtsSync, CsSerial, refusing a change from the paired device: %{public}s", why.c_str());
    return change;
}

PVDictionaryRef QJTileSyncYwSerializer::checkedProperties(const PVDictionaryRef& properties,
                                                          std::string* why) {
    if (!properties)
        return refuse(why, "no properties"), nullptr;
    auto syncId = properties->valueForKeyAs<PVString>(K::kSyncId);
    if (!syncId || syncId->str().empty() || syncId->str().size() > K::kMaxKeyLength)
        return refuse(why, "the sync id is not a short text"), nullptr;
    if (syncId->str() == K::kControl) {
        PVTypeRef manifest = properties->valueForKey(K::kManifest);
        if (!checkManifest(manifest, why))
            return nullptr;
        return PVDictionary::create({{K::kSyncId, syncId}, {K::kManifest, manifest}});
    }
    auto bytes = properties->valueForKeyAs<PVData>(K::kData);
    if (!bytes)
        return refuse(why, "the tile's bytes are missing or not data"), nullptr;
    if (bytes->length() > K::kMaxTileBytes)
        return refuse(why, "the tile has " + std::to_string(bytes->length()) + " bytes"), nullptr;
    PVTypeRef timestamp = properties->valueForKey(K::kTimestamp);
    if (!isFiniteNumber(timestamp))
        return refuse(why, "the time stamp is not a finite number"), nullptr;
    return PVDictionary::create({{K::kSyncId, syncId}, {K::kData, bytes}, {K::kTimestamp, timestamp}});
}

bool QJTileSyncYwSerializer::checkSessionMetadata(const PVDictionaryRef& metadata, std::string* why) {
    if (!metadata)
        return true;
    auto syncId = metadata->valueForKeyAs<PVString>(K::kSyncId);
    auto request = metadata->valueForKeyAs<PVString>(K::kControlRequest);
    if (syncId || request) {
        if (!syncId || !request || metadata->count() != 2 || syncId->str().size() > K::kMaxKeyLength ||
            request->str().size() > K::kMaxKeyLength)
            return refuse(why, "a malformed manifest request");
        return true;
    }
    return checkManifest(metadata, why);
}
