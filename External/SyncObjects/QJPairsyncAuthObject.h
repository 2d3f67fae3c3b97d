#pragma once
// QJPairsyncAuthObject: one change of the authorization record synced with the paired phone: the
// authorization of one client (key, mask, whether to clear it, added/updated/deleted) or a global
// notification (location services reset, toggled, or the sync version numbers to be reset). Its bytes
// are a Protocol Buffers message (External/SyncObjects/QJPairsyncAuthObject.proto, proto2): field 1 the
// client key (always written; writing without one is a broken invariant), 2 to 4 optional with presence,
// 5 the operation type (always written), 6 the vector clocks. Reading is lenient, as the peer's reader
// is: unknown fields are skipped, an end-group tag ends the input, and a malformed message reads as
// false, keeping what was read before the error (initWithData then gives no object).
//
// A plain value, used on one silo at a time. It is also a change of the companion sync service.
#include "External/ActivityLogger/QJAuthSyncVectorClock.h"
#include "Platform/CompanionSync/YWChange.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QJPairsyncAuthObject final : public YWChange {
public:
    enum Notification : int32_t {
        kNotificationReset = 0,
        kNotificationToggle = 1,
        kNotificationMigrationSyncResetVersionNumbers = 2,
    };
    enum OperationType : int32_t {
        kOperationTypeAdd = 1,
        kOperationTypeUpdate = 2,
        kOperationTypeDelete = 3,
    };

    QJPairsyncAuthObject() = default;
    // The object read from data; null when data is malformed (readFrom keeps the fields read before the
    // error, this gives nothing).
    static std::shared_ptr<QJPairsyncAuthObject> initWithData(const PVDataRef& data);

    bool hasClientKey() const { return fClientKey.has_value(); }
    const std::string& clientKey() const;
    void setClientKey(std::string key) { fClientKey = std::move(key); }

    bool hasAuthMask() const { return fAuthMask.has_value(); }
    uint32_t authMask() const { return fAuthMask.value_or(0); }
    void setAuthMask(uint32_t mask) { fAuthMask = mask; }
    // The three presence setters set or clear only the presence: a field made present reads 0 (or false)
    // until a value is set.
    void setHasAuthMask(bool has);

    bool hasClearClient() const { return fClearClient.has_value(); }
    bool clearClient() const { return fClearClient.value_or(false); }
    void setClearClient(bool clear) { fClearClient = clear; }
    void setHasClearClient(bool has);

    bool hasNotification() const { return fNotification.has_value(); }
    int32_t notification() const { return fNotification.value_or(0); }
    void setNotification(int32_t notification) { fNotification = notification; }
    void setHasNotification(bool has);

    int32_t operationType() const { return fOperationType; }
    void setOperationType(int32_t type) { fOperationType = type; }

    // The class of the vector clocks' entries.
    using vectorClocksType = QJAuthSyncVectorClock;
    void clearVectorClocks() { fVectorClocks.reset(); }
    void addVectorClocks(QJAuthSyncVectorClock clock);
    size_t vectorClocksCount() const { return fVectorClocks ? fVectorClocks->size() : 0; }
    const QJAuthSyncVectorClock& vectorClocksAtIndex(size_t index) const;

    static std::string notificationAsString(int32_t notification);
    static int32_t StringAsNotification(const std::string& text);
    static std::string operationTypeAsString(int32_t type);
    static int32_t StringAsOperationType(const std::string& text);

    // The message's bytes.
    PVDataRef data() const;
    std::string writeTo() const;
    // Reads fields from bytes into this object; false when the input is malformed.
    bool readFrom(const uint8_t* bytes, size_t length);
    void copyTo(QJPairsyncAuthObject& other) const { other = *this; }
    std::shared_ptr<QJPairsyncAuthObject> copy() const {
        return std::make_shared<QJPairsyncAuthObject>(*this);
    }
    void mergeFrom(const QJPairsyncAuthObject& other);

    bool isEqual(const QJPairsyncAuthObject& other) const;
    bool operator==(const QJPairsyncAuthObject& other) const { return isEqual(other); }
    uint32_t hash() const;
    PVDictionaryRef dictionaryRepresentation() const;
    std::string description() const;

    // The companion sync service's identity: the client key.
    std::string syncId() const override { return clientKey(); }
    void setSyncId(const std::string& syncId) override { setClientKey(syncId); }
    std::string objectIdentifier() const override { return clientKey(); }
    void setObjectIdentifier(const std::string& identifier) override { setClientKey(identifier); }
    PVTypeRef sequencer() const override { return nullptr; }
    // The operation type when it is 2 or 3, else 1; setting takes 1 to 3 only.
    int32_t changeType() const override;
    void setChangeType(int32_t type) override;

private:
    std::optional<std::string> fClientKey;
    std::optional<uint32_t> fAuthMask;
    std::optional<bool> fClearClient;
    std::optional<int32_t> fNotification;
    int32_t fOperationType = 0;
    std::optional<std::vector<QJAuthSyncVectorClock>> fVectorClocks;
};
