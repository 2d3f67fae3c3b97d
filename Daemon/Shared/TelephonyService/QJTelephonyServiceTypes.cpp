/*
 * Defines the notification names and dictionary keys, and turns names into the small integers that
 * Notification compares and carries. Constructing a Notification from a name looks it up in one
 * locked, process-wide map, adding it if new; toPVString() and name() go back through the same
 * map. Client::create uses this to register for the three service life-cycle names, and
 * readUplinkReport decodes the dictionary of an uplink notification.
 */
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Daemon/Shared/TelephonyService/QJTelephonyServiceLog.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

#include <map>
#include <mutex>

namespace QJTelephonyService_Type {

// The # operator makes the text equal to the identifier, so kMccKey holds "kMccKey" and renaming a
// constant also changes the published string. The header's extern declarations give these
// constants external linkage; a namespace-scope const would otherwise be private to this source
// file.
#define QJ_CONSTANT(name) const char* const name = #name
QJ_CONSTANT(kQJTelephonyServiceConnectedNotification);
QJ_CONSTANT(kQJTelephonyServiceDisconnectedNotification);
QJ_CONSTANT(kQJTelephonyServiceResetNotification);
QJ_CONSTANT(kCellRefreshNotification);
QJ_CONSTANT(kHandsetInfoNotification);
QJ_CONSTANT(kInHomeCountryLegacyNotification);
QJ_CONSTANT(kUplinkFreqBwNotification);
QJ_CONSTANT(kCellInfoNotification);
QJ_CONSTANT(kCellMonitorRefreshResultNotification);
QJ_CONSTANT(kRegistrationDisplayStatusNotification);
QJ_CONSTANT(kSubscriberMccAndMncNotification);
QJ_CONSTANT(kInHomeCountryKey);
QJ_CONSTANT(kHandsetImsiKey);
QJ_CONSTANT(kHandsetImeiKey);
QJ_CONSTANT(kUplinkFreqBwValid);
QJ_CONSTANT(kUplinkFreqKey);
QJ_CONSTANT(kUplinkBwKey);
QJ_CONSTANT(kSlotIdKey);
QJ_CONSTANT(kCellInfoValidKey);
QJ_CONSTANT(kCellMonitorRefreshResultKey);
QJ_CONSTANT(kRegistrationStatusKey);
QJ_CONSTANT(kRegistrationInHomeCountryKey);
QJ_CONSTANT(kMccKey);
QJ_CONSTANT(kMncKey);
#undef QJ_CONSTANT
// Written out because the text differs from the identifier, which the macro could not express.
const char* const kRegistrationStatusChanged = "kYVRegistrationStatusChangedNotification";
const char* const kCallStatusChange = "kYVCallStatusChangeNotification";

namespace {

// Process-wide, never destroyed: names keep their numbers for the whole run.
class NotificationMap {
public:
    static NotificationMap& instance() {
        static NotificationMap* map = new NotificationMap;
        return *map;
    }
    // Returns the known number or assigns the next one: on an empty map "A" gets 0, "B" gets 1,
    // and "A" again still gives 0. Lookup and insertion share one lock, so two threads cannot give
    // one name two numbers.
    int32_t notificationToInt(const std::string& name) {
        std::lock_guard lock(fLock);
        auto it = fNameToInt.find(name);
        if (it != fNameToInt.end())
            return it->second;
        int32_t number = fSize++;
        fNameToInt[name] = number;
        // Both maps are filled before the lock is released, so a number handed out can be turned
        // back into its name.
        fIntToName[number] = PVString::create(name);
        return number;
    }
    // With three names known, 0 to 2 resolve, while 3 or the unassigned -1 logs the whole table
    // and reaches the assertion. Null is returned if execution continues past that.
    PVStringRef notificationFromInt(int32_t number) {
        std::lock_guard lock(fLock);
        auto it = fIntToName.find(number);
        if (it != fIntToName.end())
            return it->second;
        for (const auto& [key, name] : fIntToName)
            QJ_COMMON_LOG(
                QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                "{\"msg%{public}.0s\":\"#Int2NotifMap\", \"Key\":%{public}d, \"NotifPtr\":\"%{public}p\", "
                "\"NotifVal\":%{public, location:escape_only}s}",
                "", key, static_cast<const void*>(name.get()), name->c_str());
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "Request to decode unknown integer %d is a programmer error. fSize %d", number, fSize);
        PV_ASSERT(0);
        return nullptr;
    }

private:
    // Guards both maps and the counter.
    std::mutex fLock;
    std::map<std::string, int32_t> fNameToInt;
    // The next number to give out. It equals the count of names, since entries are not removed.
    int32_t fSize = 0;
    std::map<int32_t, PVStringRef> fIntToName;
};

} // namespace

// A null name is treated as the empty name, which is numbered like any other.
Notification::Notification(const char* name)
    : fNotificationAsInt(NotificationMap::instance().notificationToInt(name ? name : "")) {}

Notification::Notification(const PVStringRef& name) : Notification(name ? name->c_str() : "") {}

PVStringRef Notification::toPVString() const {
    return NotificationMap::instance().notificationFromInt(fNotificationAsInt);
}

std::string Notification::name() const {
    PVStringRef text = toPVString();
    // The null test covers a number that the map does not know, giving an empty string.
    return text ? text->str() : std::string();
}

// Asserts that a number was assigned. The comparison operators read the field directly, so a
// default-constructed Notification can still be compared.
Notification::operator int() const {
    PV_ASSERT(-1 != fNotificationAsInt);
    return fNotificationAsInt;
}

std::unique_ptr<Client> Client::create(Callback callback, void* context,
                                       const std::shared_ptr<QJIntersiloUniverse>& universe) {
    auto client = std::make_unique<Client>("QJTelephonyService", nullptr, callback, context, universe);
    // The three registrations are made before the client is handed out, so the caller need only
    // add its own names. Each goes through the const char* overload, which numbers the name if it
    // is new.
    client->registerForNotification(kQJTelephonyServiceConnectedNotification);
    client->registerForNotification(kQJTelephonyServiceDisconnectedNotification);
    client->registerForNotification(kQJTelephonyServiceResetNotification);
    return client;
}

// Reads each key on its own, so one missing key does not hide the others. A dictionary with valid
// true and frequency 1.9e9 but no bandwidth gives gotValid, valid and gotFrequency true,
// gotBandwidth false and bandwidth -1. Without a dictionary the default report is returned.
UplinkReport readUplinkReport(const NotificationData& data) {
    UplinkReport report;
    if (!data.fInfo)
        return report;
    if (auto valid = data.fInfo->valueForKeyAs<PVBoolean>(kUplinkFreqBwValid)) {
        // Kept apart from valid, so that a report marked invalid differs from one without the
        // flag.
        report.gotValid = true;
        report.valid = valid->value();
    }
    // The got flag takes getDouble's result, so a number that is present but fails to convert
    // counts as not received.
    if (auto f = data.fInfo->valueForKeyAs<PVNumber>(kUplinkFreqKey))
        report.gotFrequency = f->getDouble(report.frequency);
    if (auto b = data.fInfo->valueForKeyAs<PVNumber>(kUplinkBwKey))
        report.gotBandwidth = b->getDouble(report.bandwidth);
    return report;
}

} // namespace QJTelephonyService_Type
