#pragma once
// QJMotionSyncStore: the working object of "QJMotionSyncStore" (silo "QJMotionSyncStoreSilo"), which keeps
// the user's motion calibrations equal on the watch and its paired phone: the calorie profile's PAL and
// VO2max and the pedometer's two stride tables. The store holds them as a motion-calibration record, a
// dictionary keyed as below, and exchanges it with the paired device as the companion message 14 (a keyed
// archive). The variants decide who wins: QJMotionSyncStoreWatch on a watch, QJMotionSyncStoreCompanion
// elsewhere (QJMotionSyncStoreWatch.h, QJMotionSyncStoreCompanion.h).
//
// The base tracks whether protected data can be read (the data-protection manager's notification 0, and
// its current availability asked once when the store starts, since nothing else re-delivers it to a first
// registrant) and hands every unlock to the variant (deviceUnlocked). It publishes nothing. With the
// motion setting "DebugMotionSync" a debug timer reloads the daemon cache every 2.56 s and forces tables
// found there onto the step-count notifier.
//
// A record received from the paired device is the peer's: validateReceivedMotionCals keeps it only when
// every key it uses has its kind, the tables are bounded and finite and PAL and VO2max lie in the calorie
// profile's ranges (a VO2max of 0 marks a reset). Everything runs on the store's silo under the notifier's
// recursive mutex.
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/MotionFramework/JXPedometerBin.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJTimer;
class QJMotionSettings;
class QJPersistentStore;

namespace QJMotionSyncKeys {
constexpr const char* kVersion = "CalibrationVersion";
constexpr const char* kUdid = "CalibrationUDID";
constexpr const char* kTimestamp = "CalibrationTimestamp";
constexpr const char* kPal = "JXVerbenameterSetUserPal";
constexpr const char* kVo2max = "JXVerbenameterSetUserVo2max";
constexpr const char* kRawSpeedTable = "RawSpeedToKValueTable";
constexpr const char* kCadenceTable = "StepCadenceToStrideLengthTable";
constexpr const char* kResetRequested = "CalibrationResetRequested";
constexpr const char* kHasSavedInitial = "HasSavedInitialMotionCalsToDisk";
constexpr const char* kOldStrideBins = "StrideCalibrationDataBins";
} // namespace QJMotionSyncKeys

struct QJMotionSyncStore_Type {
    using Notification = int32_t;
    struct NotificationData {
        int32_t unused = 0;
    };
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    static constexpr const char* kServiceName = "QJMotionSyncStore";
    static constexpr const char* kSiloName = "QJMotionSyncStoreSilo";
};

// What the stores need of the calibrations' owners and of the paired device. The daemon's is
// QJMotionSyncServiceOwners (service proxies); tests hand in their own.
class QJMotionSyncOwners {
public:
    using Bins = std::vector<JXPedometerBin>;
    virtual ~QJMotionSyncOwners() = default;
    // The calorimetry notifier.
    virtual PVDictionaryRef userProfileInternal() = 0;
    virtual void setUserProfile(const PVDictionaryRef& profile) = 0; // no merge
    virtual void resetUserProfileForKeys(const std::vector<std::string>& keys) = 0;
    virtual void setActiveVo2maxOverride(bool active) = 0;
    virtual void refreshMetrics() = 0;
    // The step-count notifier; none for an empty table.
    virtual std::optional<Bins> rawSpeedToKValueBins() = 0;
    virtual std::optional<Bins> stepCadenceToStrideLengthBins() = 0;
    virtual void setRawSpeedToKValueBins(const Bins& bins) = 0;
    virtual void setStepCadenceToStrideLengthBins(const Bins& bins) = 0;
    virtual std::optional<Bins> rawSpeedToKValueDefaultBins() = 0;
    virtual std::optional<Bins> stepCadenceToStrideLengthDefaultBins() = 0;
    // The swim notifier.
    virtual void clearSwimCalibrations() = 0;
    // The companion notifier: message 14 with the archived record.
    virtual void sendMotionCals(const PVDataRef& archive) = 0;
    // The data-protection manager's current availability (none when it does not answer).
    virtual std::optional<int32_t> currentDataAvailability() = 0;
};

class QJMotionSyncStore : public QJMotionSyncStore_Type::Notifier {
public:
    using Record = PVMutableDictionaryRef;
    static constexpr double kDebugTimerInterval = 2.56;
    // The longest table a record may carry: far above the pedometer's 26 bins.
    static constexpr size_t kMaxTableBins = 256;

    // settings: the motion settings to read (null: the motion thread's).
    QJMotionSyncStore(const std::shared_ptr<QJIntersiloUniverse>& universe,
                      std::shared_ptr<QJMotionSyncOwners> owners, const QJMotionSettings* settings);
    ~QJMotionSyncStore() override;

    // On the silo, after construction: registers with the data-protection manager and asks its current
    // availability once.
    void start();

    std::string notificationName(int32_t n) override { return std::to_string(n); }
    bool registerForNotificationInternal(int32_t) override { return true; }
    bool unregisterForNotificationInternal(int32_t) override { return true; }

    virtual void rawSpeedToKValueBinsHaveChanged() {}
    virtual void stepCadenceToStrideLengthBinsHaveChanged() {}
    // A record of the paired device, already validated.
    virtual void receiveMotionCals(const PVDictionaryRef& record) = 0;
    virtual void resetStoredCalibrations() {}
    virtual PVArrayRef copyRemoteRawSpeedToKValueBins() { return nullptr; }
    virtual PVArrayRef copyRemoteStepCadenceToStrideLengthBins() { return nullptr; }
    // Absolute time of the record's last change.
    virtual std::optional<double> copyLastUpdate() { return std::nullopt; }
    virtual void deviceUnlocked() = 0;

    // The companion notifier's entry for message 14: decoded, validated, then receiveMotionCals; a
    // record that fails validation is logged and dropped.
    // Virtual, so that the companion notifier's block reaches it without linking the store.
    virtual void receiveArchivedMotionCals(const PVDataRef& archive);
    // The data-protection notification (kind, availability).
    void onDataProtectionNotification(int32_t kind, int32_t availability);
    void onDebugTimer();

    bool isDeviceUnlocked() const { return fDeviceUnlocked; }
    bool hasDebugTimer() const { return fDebugTimer != nullptr; }
    QJMotionSyncOwners& owners() const { return *fOwners; }
    const QJMotionSettings* settings() const { return fSettings; }

    // ---- record operations ----
    static int32_t getCurrentVersion(const PVDictionary& record);
    static void setCurrentVersion(PVMutableDictionary& record, int32_t version);
    static std::string getUdid(const PVDictionary& record);
    static double getTimestamp(const PVDictionary& record);
    static bool isResetRequested(const PVDictionary& record);
    static bool isInitialSync(const PVDictionary& record);
    static bool supportsQuickSwitch(int32_t osMajorVersion, int32_t osMinorVersion);
    // A float-valued entry (PAL, VO2max) when it is a number.
    static std::optional<float> getFloat(const PVDictionary& record, const char* key);
    static void sanitizeReceivedMotionCals(PVMutableDictionary& record);
    static bool areMotionCalsEqual(const PVDictionary& a, const PVDictionary& b);
    static std::string motionCalsDescription(const PVDictionary& record);
    // The keyed archive of an array of pedometer bins; null when it is not exactly that.
    static PVArrayRef securelyUnarchivePedometerData(const PVDataRef& data);
    // The peer's record checked and cleaned (see the file comment); null with why when it fails.
    static Record validateReceivedMotionCals(const PVDictionary& record, std::string* why);
    // Tables in a record: arrays of archived pedometer bins.
    static PVArrayRef tableFromBins(const std::vector<JXPedometerBin>& bins);
    static std::optional<std::vector<JXPedometerBin>> binsFromTable(const PVTypeRef& table);
    // The companion message 14 of a record (a keyed archive of an immutable copy), and back.
    static PVDataRef archiveMotionCals(const PVDictionary& record);
    static Record unarchiveMotionCals(const PVDataRef& data, std::string* why);
    // This device's unique identifier.
    static std::string deviceUdid();

protected:
    bool fDeviceUnlocked = false;

private:
    struct Clients;
    std::shared_ptr<QJMotionSyncOwners> fOwners;
    const QJMotionSettings* fSettings;
    std::shared_ptr<QJTimer> fDebugTimer;
    std::unique_ptr<Clients> fClients;
};

// The service object ("QJMotionSyncStore"): one store per process, the watch variant on a watch, the
// companion variant elsewhere, made by the first beginService and kept until the process ends.
class QJMotionSyncStoreAdapter : public QJNotifierServiceAdapter, public virtual QJMotionSyncStoreProtocol {
public:
    QJMotionSyncStoreAdapter();
    ~QJMotionSyncStoreAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    // Tests: the store a later beginService adopts instead of making one (null: make one).
    static void setStoreForTesting(std::shared_ptr<QJMotionSyncStore> store);

    void beginService() override;
    void endService() override;
    QJMotionSyncStore* adaptee() const;
    // The answer of the remote-calibration query: the record's last change and its table of type.
    static QJRemotePedometerCalibration remoteCalibration(QJMotionSyncStore& store, int32_t type);

    void rawSpeedToKValueBinsHaveChanged() override;
    void stepCadenceToStrideLengthBinsHaveChanged() override;
    void copyRemotePedometerCalibrationWithReply(int32_t type,
                                                 QJReply<void(QJRemotePedometerCalibration)> reply) override;
    void resetStoredCalibrations() override;
    void doAsyncOnMotionSyncStore(QJMotionSyncStoreBlock block) override;
    void doAsyncOnMotionSyncStoreWithReply(QJMotionSyncStoreResultBlock block,
                                           QJReply<void(PVTypeRef)> reply) override;
    bool syncgetDoSyncOnMotionSyncStore(QJMotionSyncStoreBlock block) override;

private:
    std::shared_ptr<QJMotionSyncStore> fStore;
};
