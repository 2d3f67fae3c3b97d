/*
 * Implements the part of the calibration store that the watch and companion variants share, and
 * the adapter that publishes it as a service. An archive from the paired device is decoded,
 * validated into a fresh record and then given to the variant's receiveMotionCals; data-protection
 * changes end in the variant's deviceUnlocked. The record helpers are static and work only on the
 * dictionary passed in. The adapter picks and starts the store in beginService, and its calls
 * before that find no store. Store state is guarded by the notifier's mutex, which nested calls
 * here take again.
 */
#include "Daemon/Motion/MotionSync/QJMotionSyncStore.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVerbenametryUserProfile.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncLog.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncServiceOwners.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreCompanion.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreWatch.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationData.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cmath>
#include <cstdio>
#include <mutex>

using namespace QJMotionSyncKeys;

PVLogRef motionsync::log() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "MotionSync");
    return log;
}

namespace {

// Used for the notice that resetStoredCalibrations writes, which therefore appears under
// "Calorimetry" and not under "MotionSync".
PVLogRef calorimetryLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Calorimetry");
    return log;
}

// The result is a plain pointer that the store keeps without owning, so the settings must outlive
// the store. It can be null, which the constructor checks before reading.
const QJMotionSettings* settingsOr(const QJMotionSettings* given) {
    return given ? given : QJMotionCore::getSettings().get();
}

// Formats a record value for the log. Booleans are tried first and print as 1 or 0; %g keeps six
// significant digits, so 1.2345678 prints as 1.23457. A missing value or one of another kind
// prints as "na".
std::string numberText(const PVTypeRef& value) {
    if (auto b = PVCast<PVBoolean>(value))
        return b->value() ? "1" : "0";
    auto n = PVCast<PVNumber>(value);
    double v = 0;
    if (!n || !n->getDouble(v))
        return "na";
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The classes that unarchiveMotionCals passes as allowed in a peer's archive. A record that gains
// a value of a new class needs that class added here. The stride calibration class is present for
// the older table that sanitizeReceivedMotionCals converts.
const PVKeyedArchiveClassSet& recordClasses() {
    static const PVKeyedArchiveClassSet kAllowed{kPVArchiveClassString, kPVArchiveClassNumber,
                                                 kPVArchiveClassDictionary, kPVArchiveClassArray,
                                                 kJXPedometerBinClass, kJXStrideCalibrationDataClass};
    return kAllowed;
}

} // namespace

// ---- construction ----

struct QJMotionSyncStore::Clients {
    // Null until start() creates it. Its callback holds a raw pointer to the store, so it must not
    // outlive the store.
    std::unique_ptr<QJDataProtectionManager_Type::Client> dataProtection;
};

QJMotionSyncStore::QJMotionSyncStore(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                     std::shared_ptr<QJMotionSyncOwners> owners,
                                     const QJMotionSettings* settings)
    : QJMotionSyncStore_Type::Notifier(QJMotionSyncStore_Type::kServiceName, universe),
      fOwners(std::move(owners)), fSettings(settingsOr(settings)), fClients(std::make_unique<Clients>()) {
    // Must follow the member initialisation: the service-backed owners are made only when the
    // caller passed none, as beginService's variants or a test may choose.
    if (!fOwners)
        fOwners = std::make_shared<QJMotionSyncServiceOwners>(universe);
    bool debug = false;
    if (fSettings)
        fSettings->getBool("DebugMotionSync", debug);
    if (debug) {
        fDebugTimer = universe->silo()->newTimer();
        // The handler captures a raw this, which is why the destructor invalidates the timer
        // before anything else.
        fDebugTimer->setHandler([this] {
            QJNotificationEntry entry("QJMotionSyncStore::onDebugTimer", *this->universe()->silo(), this);
            onDebugTimer();
        });
        // The same 2.56 is given as first delay and as period, so the first pass comes one
        // interval after construction.
        fDebugTimer->setNextFireAfterDelay(kDebugTimerInterval, kDebugTimerInterval);
    }
}

// Teardown order matters: the timer goes first because its handler uses this, then the notifier is
// shut down, then the data-protection client is released, whose callback context is also this.
QJMotionSyncStore::~QJMotionSyncStore() {
    if (fDebugTimer) {
        fDebugTimer->invalidate();
        fDebugTimer.reset();
    }
    shutdown();
    fClients.reset();
}

// Kept apart from the constructor because it can end in deviceUnlocked(), a pure virtual here: the
// variant must be fully constructed before it is called. Registration comes before the query, so a
// change that falls between them still arrives as a notification. The handler takes the mutex
// again, which works because it is recursive.
void QJMotionSyncStore::start() {
    MutexLock lock(mutex());
    fClients->dataProtection = QJDataProtectionManager_Type::Client::create(
        [](int, const QJDataProtectionManager_Type::Notification& n,
           const QJDataProtectionManager_Type::NotificationData& data, void* context) {
            // The callback captures nothing, so the store comes back through the context pointer
            // given to create().
            auto* self = static_cast<QJMotionSyncStore*>(context);
            QJNotificationEntry entry("QJMotionSyncStore::onDataProtectionNotification",
                                      *self->universe()->silo(), self);
            self->onDataProtectionNotification(int32_t(n), int32_t(data.availability));
        },
        this, universe());
    fClients->dataProtection->registerForNotification(
        QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability);
    // A first registrant of the manager hears nothing until the next change: ask once.
    if (auto availability = fOwners->currentDataAvailability())
        onDataProtectionNotification(QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability,
                                     *availability);
}

void QJMotionSyncStore::onDataProtectionNotification(int32_t kind, int32_t availability) {
    MutexLock lock(mutex());
    SYNC_LOG("Received QJDataProtectionManager_Type %d, data availability %d", kind, availability);
    if (kind != QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability)
        return;
    // Only the exact "available" value counts as unlocked; each other value clears the flag. There
    // is no test for a transition, so two "available" reports in a row call deviceUnlocked()
    // twice, and the variants must cope with that. The flag is set first so that the variant
    // already sees the device as unlocked.
    if (availability == QJDataProtectionManager_Type::kDataAvailabilityAvailable) {
        fDeviceUnlocked = true;
        deviceUnlocked();
    } else {
        fDeviceUnlocked = false;
    }
}

// Pushes tables from the daemon cache to the step-count notifier, but only those that differ from
// what it has. The cache is refreshed first so that the comparison uses current contents. A table
// that is absent or does not decode is skipped, and the other one is still handled.
void QJMotionSyncStore::onDebugTimer() {
    MutexLock lock(mutex());
    fOwners->refreshMetrics();
    QJDaemonCache* cache = QJDaemonCache::instance();
    cache->refresh();
    PVTypeRef stored;
    if (cache->get(kRawSpeedTable, stored)) {
        // In the cache a table is a keyed archive inside PVData, while in a record it is the array
        // itself; hence the extra decoding step here.
        if (auto table = securelyUnarchivePedometerData(PVCast<PVData>(stored))) {
            auto bins = binsFromTable(table);
            // The getter gives no value for an empty or unreachable table, and that compares
            // unequal to any decoded bins, so the cached table is then pushed.
            if (bins && bins != fOwners->rawSpeedToKValueBins()) {
                SYNC_LOG("Forcing a raw speed to kValue bins update.");
                fOwners->setRawSpeedToKValueBins(*bins);
            }
        }
    }
    if (cache->get(kCadenceTable, stored)) {
        if (auto table = securelyUnarchivePedometerData(PVCast<PVData>(stored))) {
            auto bins = binsFromTable(table);
            if (bins && bins != fOwners->stepCadenceToStrideLengthBins()) {
                SYNC_LOG("Forcing a step cadence to stride length bins update.");
                fOwners->setStepCadenceToStrideLengthBins(*bins);
            }
        }
    }
}

// Validation runs only on a record that decoded, so why holds the reason of the step that failed.
// The variant receives the rebuilt record and not the decoded one, and the mutex stays held until
// it has finished.
void QJMotionSyncStore::receiveArchivedMotionCals(const PVDataRef& archive) {
    MutexLock lock(mutex());
    std::string why;
    Record record = unarchiveMotionCals(archive, &why);
    if (record)
        record = validateReceivedMotionCals(*record, &why);
    if (!record) {
        SYNC_ERROR("#Warning dropping motion calibrations from the paired device: %{public}s", why.c_str());
        return;
    }
    receiveMotionCals(record);
}

// ---- record operations ----

int32_t QJMotionSyncStore::getCurrentVersion(const PVDictionary& record) {
    int32_t version = -1;
    auto n = record.valueForKeyAs<PVNumber>(kVersion);
    if (n && n->getSInt32(version))
        return version;
    // Returns the literal and not the variable, so the answer does not depend on what a failed
    // getSInt32 left in it. A missing, non-numeric or unconvertible version gives -1.
    return -1;
}

void QJMotionSyncStore::setCurrentVersion(PVMutableDictionary& record, int32_t version) {
    record.setValue(kVersion, PVNumber::createSInt32(version));
    SYNC_LOG("Setting the current Motion Cals version to, %d", version);
}

// "unset" is a placeholder text for a missing identifier. To test for presence, look for the key
// itself, as isInitialSync does.
std::string QJMotionSyncStore::getUdid(const PVDictionary& record) {
    auto s = record.valueForKeyAs<PVString>(kUdid);
    return s ? s->str() : "unset";
}

double QJMotionSyncStore::getTimestamp(const PVDictionary& record) {
    auto n = record.valueForKeyAs<PVNumber>(kTimestamp);
    double t = 0;
    return n && n->getDouble(t) ? t : 0;
}

// Accepts a boolean or a number: true and 2 count as requested; false, 0, a missing key and other
// kinds do not. validateReceivedMotionCals also uses it to normalise its flags.
bool QJMotionSyncStore::isResetRequested(const PVDictionary& record) {
    PVTypeRef value = record.valueForKey(kResetRequested);
    if (auto b = PVCast<PVBoolean>(value))
        return b->value();
    double v = 0;
    auto n = PVCast<PVNumber>(value);
    return n && n->getDouble(v) && v != 0;
}

// Only the presence of the keys counts: a saved-initial flag stored as false still makes the
// record an initial one. This is why sanitizeReceivedMotionCals removes that key instead of
// setting it to false.
bool QJMotionSyncStore::isInitialSync(const PVDictionary& record) {
    return !record.containsKey(kUdid) || record.containsKey(kHasSavedInitial);
}

// True from 2.2 on: 2.1 fails, 2.2 passes, and 3.0 passes whatever its minor number.
bool QJMotionSyncStore::supportsQuickSwitch(int32_t major, int32_t minor) {
    return major > 2 || (major == 2 && minor > 1);
}

std::optional<float> QJMotionSyncStore::getFloat(const PVDictionary& record, const char* key) {
    auto n = record.valueForKeyAs<PVNumber>(key);
    double v = 0;
    if (!n || !n->getDouble(v))
        return std::nullopt;
    return float(v);
}

// Expects a record that passed validation. It drops the two flags, which describe the sender's own
// state, and converts the older stride table into the raw-speed table, replacing one already
// present. Entries that do not decode are left out of the result, and the old key is removed so
// that the conversion happens once.
void QJMotionSyncStore::sanitizeReceivedMotionCals(PVMutableDictionary& record) {
    record.removeValue(kHasSavedInitial);
    record.removeValue(kResetRequested);
    PVTypeRef old = record.valueForKey(kOldStrideBins);
    if (!old)
        return;
    std::vector<JXStrideCalibrationData> records;
    if (auto array = PVCast<PVArray>(old))
        for (size_t i = 0; i < array->count(); ++i)
            if (auto one = JXStrideCalibrationData::fromArchiveObject(array->valueAt(i)))
                records.push_back(*one);
    record.setValue(kRawSpeedTable,
                    tableFromBins(JXPedometerTableRawSpeedToKValue::convertToJXPedometerBins(records)));
    record.removeValue(kOldStrideBins);
}

// Compares the calibrations only: two records that differ in version, identifier, timestamp or
// flags are still equal. A key present on one side only makes them unequal.
bool QJMotionSyncStore::areMotionCalsEqual(const PVDictionary& a, const PVDictionary& b) {
    for (const char* key : {kPal, kVo2max}) {
        const bool inA = a.containsKey(key), inB = b.containsKey(key);
        if (inA != inB)
            return false;
        if (inA) {
            const auto fa = getFloat(a, key), fb = getFloat(b, key);
            // A value that is no number equals only another such value; the tables are still compared.
            if (!fa || !fb) {
                if (bool(fa) != bool(fb))
                    return false;
                continue;
            }
            // Both sides have been narrowed to float, so the tolerance matters only for small
            // values. From 16 up, neighbouring floats are at least about 1.9e-6 apart, and any
            // difference there counts as a change.
            if (std::fabs(double(*fa) - double(*fb)) >= 1e-6)
                return false;
        }
    }
    for (const char* key : {kRawSpeedTable, kCadenceTable}) {
        const bool inA = a.containsKey(key), inB = b.containsKey(key);
        if (inA != inB)
            return false;
        if (inA && !PVEqual(a.valueForKey(key), b.valueForKey(key)))
            return false;
    }
    return true;
}

// One line for the log, as key,value pairs in a fixed order with a comma before the closing
// bracket. Tables show only "avail" or "na", not their bins. The timestamp has two decimals and is
// cut at 63 characters by the buffer.
std::string QJMotionSyncStore::motionCalsDescription(const PVDictionary& record) {
    char timestamp[64];
    std::snprintf(timestamp, sizeof timestamp, "%.2f", getTimestamp(record));
    std::string out = "(";
    out += std::string(kVersion) + "," + std::to_string(getCurrentVersion(record)) + ",";
    out += std::string(kUdid) + "," + getUdid(record) + ",";
    out += std::string(kTimestamp) + "," + timestamp + ",";
    out += std::string(kPal) + "," + numberText(record.valueForKey(kPal)) + ",";
    out += std::string(kVo2max) + "," + numberText(record.valueForKey(kVo2max)) + ",";
    out += std::string(kRawSpeedTable) + "," + (record.containsKey(kRawSpeedTable) ? "avail" : "na") + ",";
    out += std::string(kCadenceTable) + "," + (record.containsKey(kCadenceTable) ? "avail" : "na") + ",";
    out += std::string(kResetRequested) + "," + numberText(record.valueForKey(kResetRequested)) + ",";
    out += std::string(kHasSavedInitial) + "," + numberText(record.valueForKey(kHasSavedInitial)) + ",";
    out += ")";
    return out;
}

PVArrayRef QJMotionSyncStore::securelyUnarchivePedometerData(const PVDataRef& data) {
    if (!data)
        return nullptr;
    static const PVKeyedArchiveClassSet kAllowed{kPVArchiveClassArray, kJXPedometerBinClass};
    PVError error;
    auto array = PVCast<PVArray>(PVKeyedArchiveCopyRootObject(data, kAllowed, &error));
    // Decoding can succeed and still give something other than an array made up of bins; the error
    // text is then empty and the fixed wording is logged. The converted bins are discarded here,
    // since the call serves as a check of the elements.
    if (!array || !binsFromTable(array)) {
        SYNC_ERROR("Unable to decode pedometer data: %{public}s",
                   error.description.empty() ? "not an array of bins" : error.description.c_str());
        return nullptr;
    }
    return array;
}

// Keeps the order of the bins; binsFromTable is the way back.
PVArrayRef QJMotionSyncStore::tableFromBins(const std::vector<JXPedometerBin>& bins) {
    std::vector<PVTypeRef> objects;
    objects.reserve(bins.size());
    for (const JXPedometerBin& bin : bins)
        objects.push_back(bin.toArchiveObject());
    return PVArray::create(std::move(objects));
}

// All or nothing: one element that is not a bin rejects the whole table, so no shortened table
// gets through. An empty array is not a failure but gives an empty vector, and callers that mind
// must test for it.
std::optional<std::vector<JXPedometerBin>> QJMotionSyncStore::binsFromTable(const PVTypeRef& table) {
    auto array = PVCast<PVArray>(table);
    if (!array)
        return std::nullopt;
    std::vector<JXPedometerBin> bins;
    for (size_t i = 0; i < array->count(); ++i) {
        auto bin = JXPedometerBin::fromArchiveObject(array->valueAt(i));
        if (!bin)
            return std::nullopt;
        bins.push_back(*bin);
    }
    return bins;
}

// Builds a new record from known keys, so anything else the peer sent is left behind. Failures are
// treated in two ways: an unusable bookkeeping value, or a PAL or VO2max that is no number, is
// just omitted, while a number out of range or a malformed table rejects the whole record. The
// input is not changed, and why may be null.
QJMotionSyncStore::Record QJMotionSyncStore::validateReceivedMotionCals(const PVDictionary& record,
                                                                         std::string* why) {
    auto fail = [&](const std::string& text) -> Record {
        if (why)
            *why = text;
        return nullptr;
    };
    Record out = PVMutableDictionary::create();
    auto number = [&](const char* key) { return record.valueForKeyAs<PVNumber>(key); };
    // Bookkeeping: a value of another kind counts as absent.
    if (auto n = number(kVersion)) {
        int32_t v = 0;
        if (n->getSInt32(v))
            out->setValue(kVersion, PVNumber::createSInt32(v));
    }
    // An empty or overlong identifier is left out, and isInitialSync then treats the record as an
    // initial one.
    if (auto s = record.valueForKeyAs<PVString>(kUdid); s && !s->str().empty() && s->str().size() <= 256)
        out->setValue(kUdid, s);
    if (auto n = number(kTimestamp)) {
        double t = 0;
        if (n->getDouble(t) && std::isfinite(t))
            out->setValue(kTimestamp, PVNumber::createDouble(t));
    }
    for (const char* flag : {kResetRequested, kHasSavedInitial}) {
        PVTypeRef value = record.valueForKey(flag);
        // The value is wrapped in a one-entry dictionary under the reset key, whichever flag is
        // being read, so that isResetRequested can interpret it. A number 1 becomes true. A false
        // flag is still written, so its key stays present.
        if (PVCast<PVBoolean>(value) || PVCast<PVNumber>(value))
            out->setValue(flag, PVBoolean::create(isResetRequested(*PVDictionary::create({{kResetRequested, value}}))));
    }
    // The profile's values: within the calorie profile's ranges (a VO2max of 0 is the reset mark).
    for (const char* key : {kPal, kVo2max}) {
        auto n = number(key);
        double v = 0;
        if (!n || !n->getDouble(v))
            continue;
        const auto range = QJVerbenametryProfile::rangeOf(key);
        const bool resetMark = std::string(key) == kVo2max && v == 0;
        // The finite test is needed besides the range: NaN compares false with both bounds and
        // would otherwise pass. A PAL of 0 gets no exemption and must lie in its range.
        if (!std::isfinite(v) || (!resetMark && (v < range.lowest || v > range.highest)))
            return fail(std::string(key) + " out of range");
        // Rounded to float before storing, the precision getFloat reads back: 1.1 is stored as
        // about 1.10000002.
        out->setValue(key, PVNumber::createDouble(double(float(v))));
    }
    for (const char* key : {kRawSpeedTable, kCadenceTable}) {
        PVTypeRef value = record.valueForKey(key);
        if (!value)
            continue;
        auto bins = binsFromTable(value);
        if (!bins)
            return fail(std::string(key) + " is not a table of bins");
        // An empty table is refused, so a peer cannot blank a calibration this way. 256 bins pass,
        // 257 fail.
        if (bins->empty() || bins->size() > kMaxTableBins)
            return fail(std::string(key) + " has " + std::to_string(bins->size()) + " bins");
        for (const JXPedometerBin& bin : *bins)
            if (!std::isfinite(bin.valueOut) || !std::isfinite(bin.begin) || !std::isfinite(bin.end))
                return fail(std::string(key) + " has a bin that is not finite");
        // The table is encoded again from the decoded bins, so the peer's own array objects do not
        // enter the record.
        out->setValue(key, tableFromBins(*bins));
    }
    if (PVTypeRef old = record.valueForKey(kOldStrideBins)) {
        auto array = PVCast<PVArray>(old);
        if (!array || array->count() == 0 || array->count() > kMaxTableBins)
            return fail("StrideCalibrationDataBins is not a bounded table");
        for (size_t i = 0; i < array->count(); ++i) {
            auto one = JXStrideCalibrationData::fromArchiveObject(array->valueAt(i));
            if (!one || !std::isfinite(one->begin) || !std::isfinite(one->end) || !std::isfinite(one->kValue))
                return fail("StrideCalibrationDataBins has a bin that is not finite");
        }
        // Unlike the other tables, this array is kept as received once each element has been
        // checked; sanitizeReceivedMotionCals converts it later.
        out->setValue(kOldStrideBins, array);
    }
    return out;
}

PVDataRef QJMotionSyncStore::archiveMotionCals(const PVDictionary& record) {
    return PVKeyedArchiveCreateData(PVDictionary::createCopy(record));
}

// The root must be a dictionary built from the allowed classes. The result is a mutable copy, and
// its contents are still unchecked: validateReceivedMotionCals has to follow before they are used.
QJMotionSyncStore::Record QJMotionSyncStore::unarchiveMotionCals(const PVDataRef& data, std::string* why) {
    if (!data) {
        if (why)
            *why = "no archive";
        return nullptr;
    }
    PVError error;
    auto root = PVCast<PVDictionary>(PVKeyedArchiveCopyRootObject(data, recordClasses(), &error));
    if (!root) {
        if (why)
            *why = error.description.empty() ? "not a dictionary" : error.description;
        return nullptr;
    }
    return PVMutableDictionary::createCopy(*root);
}

std::string QJMotionSyncStore::deviceUdid() {
    return QJPlatformInfo::getUniqueDeviceId();
}

// ---- the service ----

namespace {
std::mutex& testStoreLock() {
    static std::mutex lock;
    return lock;
}
// Shared by all adapters in the process; read and write it only while holding testStoreLock().
std::shared_ptr<QJMotionSyncStore>& testStore() {
    static std::shared_ptr<QJMotionSyncStore> store;
    return store;
}
} // namespace

QJMotionSyncStoreAdapter::QJMotionSyncStoreAdapter()
    : QJNotifierServiceAdapter(&QJMotionSyncStoreProtocol::protocolDescriptor(),
                               &QJMotionSyncStoreClientProtocol::protocolDescriptor()) {}

// Moves the reference into an empty block on the silo. If it is the last one, the store is
// destroyed when that block is released and not on the thread that destroys the adapter.
QJMotionSyncStoreAdapter::~QJMotionSyncStoreAdapter() {
    if (fStore)
        getSilo()->async([store = std::move(fStore)] {});
}

// One silo for the whole process, created on first use, so every adapter and the destructor's
// block share the same queue.
QJSiloRef QJMotionSyncStoreAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create(QJMotionSyncStore_Type::kSiloName);
    return silo;
}

void QJMotionSyncStoreAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

// May be called repeatedly; the class is registered the first time only.
void QJMotionSyncStoreAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once,
                   [] { QJRegisterServiceClass<QJMotionSyncStoreAdapter>(QJMotionSyncStore_Type::kServiceName); });
}

// Affects only adapters that have no store yet; one that already ran beginService keeps its own.
void QJMotionSyncStoreAdapter::setStoreForTesting(std::shared_ptr<QJMotionSyncStore> store) {
    std::lock_guard<std::mutex> g(testStoreLock());
    testStore() = std::move(store);
}

// The store is made once, and later calls only adapt it again. A store set for testing is adopted
// as it is: start() runs only for one made here, so a test must call it itself if it wants the
// data-protection registration. The test lock covers just the copy and is released before a store
// is constructed.
void QJMotionSyncStoreAdapter::beginService() {
    if (!fStore) {
        {
            std::lock_guard<std::mutex> g(testStoreLock());
            fStore = testStore();
        }
        if (!fStore) {
            if (QJPlatformInfo::isWatch())
                fStore = std::make_shared<QJMotionSyncStoreWatch>(universe());
            else
                fStore = std::make_shared<QJMotionSyncStoreCompanion>(universe());
            fStore->start();
        }
    }
    setAdaptedNotifier(fStore.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJMotionSyncStoreAdapter::endService() {
    // The reference is kept, so adaptee() still answers afterwards. The store's destructor calls
    // shutdown() as well, so it can run twice on one store.
    if (fStore)
        fStore->shutdown();
}

QJMotionSyncStore* QJMotionSyncStoreAdapter::adaptee() const {
    return fStore.get();
}

void QJMotionSyncStoreAdapter::rawSpeedToKValueBinsHaveChanged() {
    if (fStore)
        fStore->rawSpeedToKValueBinsHaveChanged();
}

void QJMotionSyncStoreAdapter::stepCadenceToStrideLengthBinsHaveChanged() {
    if (fStore)
        fStore->stepCadenceToStrideLengthBinsHaveChanged();
}

// The mutex is held across both reads so that the date and the table belong to the same state of
// the store. Type 0 is the raw-speed table and 1 the cadence table; another type gets the date but
// no bins.
QJRemotePedometerCalibration QJMotionSyncStoreAdapter::remoteCalibration(QJMotionSyncStore& store, int32_t type) {
    QJRemotePedometerCalibration answer;
    MutexLock lock(store.mutex());
    answer.lastUpdate = store.copyLastUpdate();
    PVArrayRef table;
    if (type == 0)
        table = store.copyRemoteRawSpeedToKValueBins();
    else if (type == 1)
        table = store.copyRemoteStepCadenceToStrideLengthBins();
    if (table)
        answer.bins = QJMotionSyncStore::binsFromTable(table);
    return answer;
}

void QJMotionSyncStoreAdapter::copyRemotePedometerCalibrationWithReply(
    int32_t type, QJReply<void(QJRemotePedometerCalibration)> reply) {
    // A reply goes out even without a store, as a default-constructed answer, so the caller is not
    // left waiting.
    reply(fStore ? remoteCalibration(*fStore, type) : QJRemotePedometerCalibration{});
}

void QJMotionSyncStoreAdapter::resetStoredCalibrations() {
    if (fStore)
        fStore->resetStoredCalibrations();
    QJ_COMMON_LOG(calorimetryLog(), kPVLogTypeDefault, 2, "#Notice Calibrations were successfully cleared.");
}

// The block runs inside this call and gets the store by reference, so it should not keep that
// reference afterwards. Without a store the block is dropped silently.
void QJMotionSyncStoreAdapter::doAsyncOnMotionSyncStore(QJMotionSyncStoreBlock block) {
    if (block && fStore)
        block(*fStore);
}

void QJMotionSyncStoreAdapter::doAsyncOnMotionSyncStoreWithReply(QJMotionSyncStoreResultBlock block,
                                                                 QJReply<void(PVTypeRef)> reply) {
    // A null result can mean no block, no store or a block that returned null; the reply is sent
    // in each case.
    PVTypeRef result = block && fStore ? block(*fStore) : nullptr;
    if (reply)
        reply(std::move(result));
}

// The result tells whether the block ran, not whether what it did succeeded.
bool QJMotionSyncStoreAdapter::syncgetDoSyncOnMotionSyncStore(QJMotionSyncStoreBlock block) {
    if (!block || !fStore)
        return false;
    block(*fStore);
    return true;
}
