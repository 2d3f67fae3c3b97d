#pragma once
// The records of tile sync with the paired device: QJTileSyncYwChange (one change: a manifest of the
// phone's tiles, or one tile's stored bytes), QJTileSyncYwSerializer (a change to bytes and back: a
// secure keyed archive of one "YWDictionaryObject" whose "properties" field is the change's properties)
// and the checks of what the other device sends.
//
// Everything here comes from the other device, so nothing is taken on its word: session metadata and
// change properties are checked for their kinds, counts and sizes; what fails is refused with a log line
// (a refused change keeps no properties, which the manager takes as a change without data).
#include "Platform/CompanionSync/YWChange.h"
#include "Platform/Core/PVDictionary.h"

#include <cstddef>
#include <memory>
#include <string>

namespace QJTileSyncKeys {
constexpr const char* kSyncId = "kYWDictionaryObjectSyncIDKey";
constexpr const char* kControlRequest = "kQJTileSyncControlRequest";
constexpr const char* kManifest = "kQJTileSyncControlManifestDict";
constexpr const char* kData = "kQJTileSyncObjectDataKey";
constexpr const char* kTimestamp = "kQJTileSyncObjectSyncTimestampKey";
constexpr const char* kControl = "Control";
constexpr const char* kRequest = "Request";
constexpr const char* kObjectClass = "YWDictionaryObject";
constexpr const char* kPropertiesField = "properties";
// Bounds of what the other device may send.
constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxKeyLength = 64;
constexpr size_t kMaxTileBytes = size_t(768) << 10;
} // namespace QJTileSyncKeys

class QJTileSyncYwChange final : public YWChange {
public:
    std::string syncId() const override { return fSyncKey; }
    void setSyncId(const std::string& syncId) override { fSyncKey = syncId; }
    std::string objectIdentifier() const override { return fSyncKey; }
    void setObjectIdentifier(const std::string& identifier) override { fSyncKey = identifier; }
    PVTypeRef sequencer() const override { return nullptr; }
    // Always an add, whatever was set.
    int32_t changeType() const override { return kYWChangeTypeAdd; }
    // 1 marks the change 'A'; 2 and 3 are logged and change nothing; others are ignored.
    void setChangeType(int32_t type) override;

    const PVDictionaryRef& properties() const { return fProperties; }
    void setProperties(PVDictionaryRef properties) { fProperties = std::move(properties); }
    char aud() const { return fAud; }

    // Refills the record as the manifest change or as one tile's change (change type 1).
    void fillManifest(const PVDictionaryRef& manifest);
    void fillTile(const std::string& tileIdText, const PVDataRef& bytes, double timestamp);

private:
    std::string fSyncKey;
    PVDictionaryRef fProperties;
    char fAud = 0;
};

class QJTileSyncYwSerializer final : public YWChangeSerializer {
public:
    // Null for a change that is not a tile sync change (or cannot be archived).
    PVDataRef dataFromChange(const YWChange& change) override;
    // A record without properties when the bytes are not a well-formed change.
    std::shared_ptr<YWChange> changeFromData(const PVDataRef& data, int64_t type) override;
    PVDataRef encodeYWChangeForBackwardCompatibility(const YWChange& change, int64_t) override {
        return dataFromChange(change);
    }
    std::shared_ptr<YWChange> decodeChangeData(const PVDataRef& data, int64_t, int64_t type) override {
        return changeFromData(data, type);
    }

    // The properties of a change from the other device, checked: a sync id of text (1 to 64 bytes);
    // "Control" with a manifest, or a tile's data (at most kMaxTileBytes) and a finite time stamp.
    // Null, with why, when anything is missing or of the wrong kind.
    static PVDictionaryRef checkedProperties(const PVDictionaryRef& properties, std::string* why);
    // Session metadata from the other device: the manifest request, or at most kMaxEntries entries of a
    // key of at most kMaxKeyLength bytes and a finite number. False, with why, otherwise.
    static bool checkSessionMetadata(const PVDictionaryRef& metadata, std::string* why);
};
