#pragma once
// The telephony service's notifications, their data and its client. A notification is named by a string:
// the process-wide map gives each name a number on first use (dense from 0, in order of first use, never
// removed, never leaving the process), so notifications made from one name anywhere compare equal.
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Platform/Core/PVType.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>
#include <string>

namespace QJTelephonyService_Type {

class Notification {
public:
    Notification() = default;
    explicit Notification(const char* name);
    explicit Notification(const std::string& name) : Notification(name.c_str()) {}
    explicit Notification(const PVStringRef& name);
    // The number a notification crossed a silo as (the notifier's own conversion).
    explicit Notification(int32_t number) : fNotificationAsInt(number) {}

    // The name; an unassigned number is a broken invariant.
    PVStringRef toPVString() const;
    std::string name() const;
    operator int() const;
    bool operator<(const Notification& other) const { return fNotificationAsInt < other.fNotificationAsInt; }
    bool operator==(const Notification& other) const {
        return fNotificationAsInt == other.fNotificationAsInt;
    }

private:
    int32_t fNotificationAsInt = -1;
};

struct NotificationData {
    NotificationData() = default;
    explicit NotificationData(PVDictionaryRef info) : fInfo(std::move(info)) {}
    PVDictionaryRef fInfo; // null for the notifications that carry none
};

// -1 unknown, 0 the radio is not in a dedicated transmit state, 1 it is.
using CellTransmitStatus = int32_t;

enum RegistrationState : int32_t {
    kRegistrationStateUnknown = 0,
    kRegistrationStateNotRegistered = 1,
    kRegistrationStateSearching = 2,
    kRegistrationStateDenied = 3,
    kRegistrationStateRegisteredHome = 4,
    kRegistrationStateRegisteredRoaming = 5,
    kRegistrationStateEmergencyOnly = 6,
    kRegistrationStateCampOnly = 7,
};

using Notifier = QJNotifier<Notification, NotificationData, char, char>;

// A client of the service "QJTelephonyService", registered for the service's connected, disconnected
// and reset notifications; the caller registers further names through it.
class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    using Notifier::Client::registerForNotification;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe);
    void registerForNotification(const char* name) {
        Notifier::Client::registerForNotification(Notification(name));
    }
};

// The server's registration-status and call-status notifications, as the location filter hears them.
extern const char* const kRegistrationStatusChanged; // "kYVRegistrationStatusChangedNotification"
extern const char* const kCallStatusChange;          // "kYVCallStatusChangeNotification"
inline Notification notificationFromName(const char* name) {
    return Notification(name);
}
inline std::string notificationName(const Notification& notification) {
    return notification.name();
}

// The service's own notification names and the keys of the dictionaries it and its telephony client
// publish (the text of each is its name).
extern const char* const kQJTelephonyServiceConnectedNotification;
extern const char* const kQJTelephonyServiceDisconnectedNotification;
extern const char* const kQJTelephonyServiceResetNotification;
extern const char* const kCellRefreshNotification;
extern const char* const kHandsetInfoNotification;
extern const char* const kInHomeCountryLegacyNotification;
extern const char* const kUplinkFreqBwNotification;
extern const char* const kCellInfoNotification;
extern const char* const kCellMonitorRefreshResultNotification;
extern const char* const kRegistrationDisplayStatusNotification;
extern const char* const kSubscriberMccAndMncNotification;
extern const char* const kInHomeCountryKey;
extern const char* const kHandsetImsiKey;
extern const char* const kHandsetImeiKey;
extern const char* const kUplinkFreqBwValid;
extern const char* const kUplinkFreqKey;
extern const char* const kUplinkBwKey;
extern const char* const kSlotIdKey;
extern const char* const kCellInfoValidKey;
extern const char* const kCellMonitorRefreshResultKey;
extern const char* const kRegistrationStatusKey;
extern const char* const kRegistrationInHomeCountryKey;
extern const char* const kMccKey;
extern const char* const kMncKey;

// An uplink report ("kUplinkFreqBwNotification") as read from its dictionary: which of its three keys were
// there (of the right type) and their values (Hz; -1 when missing).
struct UplinkReport {
    bool gotValid = false, valid = false;
    bool gotFrequency = false, gotBandwidth = false;
    double frequency = -1, bandwidth = -1;
};
UplinkReport readUplinkReport(const NotificationData& data);

} // namespace QJTelephonyService_Type
