// The internal service's authorization, location and client-state operations.
#include "Daemon/Core/ClientManagement/QJClientAuthorization.h"
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCacheProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientServiceType.h"
#include "Daemon/Core/ClientManagement/QJInternalServiceOperations.h"
#include "Daemon/Core/ClientManagement/QJStatusBarIconManagerProtocol.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/Harvester/Service/QJHarvesterServiceProtocol.h"
#include "Daemon/Shared/LocationController/QJLocationControllerProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierData.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

using Name = QJClientManager_Type::Name;
using Results = QJInternalServiceResults;

namespace {

// Fetches the client manager's proxy afresh for each use and gives null when the call has no
// vendor, so callers test the result. Most operations fail without it, but
// runSetLocationServicesEnabled and runPerformMigration skip the step that needs it and go on.
std::shared_ptr<QJClientManagerProtocol> clientManager(QJInternalServiceCall& call) {
    return call.vendor() ? call.vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager")
                         : nullptr;
}

std::shared_ptr<QJStatusBarIconManagerProtocol> statusBarIconManager(QJInternalServiceCall& call) {
    return call.vendor()
               ? call.vendor()->proxyForService<QJStatusBarIconManagerProtocol>("QJStatusBarIconManager")
               : nullptr;
}

const char* enabledText(bool enabled) {
    return enabled ? "enabled" : "disabled";
}

// The small makers from here to zeroRecordResult fill the defaults column of the operation table.
// Where one carries a key, it is the key the handler uses on success, so a reader of the reply
// finds the same field after a failure. Changing a key in a handler means changing it here too.
Results none() {
    return {};
}
Results statusZero() {
    return {{"status", QJInternalServiceNumber(0)}};
}
// Unlike statusZero, this default carries the when-in-use status. A caller of the by-service read
// therefore has to look at the reply's error code before it believes the status.
Results statusWhenInUse() {
    return {{"status", QJInternalServiceNumber(kQJClientAuthorizationStatusAuthorizedWhenInUse)}};
}
Results enabledNo() {
    return {{"enabled", QJInternalServiceBool(false)}};
}
Results iconStateZero() {
    return {{"iconState", QJInternalServiceNumber(0)}};
}
QJClientLocation zeroRecord() {
    QJClientLocation record;
    // Clears the whole object byte by byte, so it also overrides whatever the record's own
    // constructor or member initialisers put there. The cast to void pointer tells the compiler
    // that writing over a class object this way is intended.
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    return record;
}
Results zeroRecordResult() {
    return {{"location", QJInternalServiceLocationData(zeroRecord())}};
}

// ---- setting authorization ----

void setAuthorization(QJInternalServiceCall& call, int64_t status, const std::optional<std::string>& bundleID,
                      const std::optional<std::string>& bundlePath) {
    // Shared end of both setters. The name is built from the two bundle arguments alone, through a
    // static function that has no access to the call. The caller can therefore not become the
    // target by leaving both out; such a request fails here.
    Name name;
    if (!QJInternalServiceCall::getBundleClientName(bundleID, bundlePath, name)) {
        PVLOG_FAULT(QJClientManagerLog(),
                    "#Spi, Must provide a bundle identifier or bundle path for which to set "
                    "location authorization status");
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    }
    // The unsigned comparison refuses negative and too large values in one test: a status of -1
    // becomes 18446744073709551615 and fails. The restricted status is tested by name, because a
    // client may not be put into it through this operation.
    if (uint64_t(status) > kQJClientAuthorizationStatusAuthorizedWhenInUse ||
        status == kQJClientAuthorizationStatusRestricted) {
        PVLOG_FAULT(QJClientManagerLog(),
                    "{\"msg%{public}.0s\":\"#Spi, Invalid authorization\", \"auth\":%{public}lld}", "",
                    static_cast<long long>(status));
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    }
    // The proxy is asked for only after the name and the status have passed, so a malformed
    // request never reaches the client manager.
    auto manager = clientManager(call);
    if (!manager)
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    // Answered once the decision is on disk: a caller told it is set must find it after a crash too.
    if (!manager->syncgetSetClientAuthorizationStatusEntity(name, int32_t(status), call.callerDisplayName()))
        return call.failNotStored("authorization");
    call.reply();
}

// The boolean form can express just two outcomes: true becomes authorized-always and false becomes
// denied. When-in-use has to be set through runSetAuthorizationStatusByType.
void runSetAuthorizationStatus(QJInternalServiceCall& call) {
    const bool authorized = call.flag("authorized");
    auto bundleID = call.string("bundleID");
    auto bundlePath = call.string("bundlePath");
    // Asked once the arguments have been read, here and in the other handlers. The values read
    // above must not be used until it has returned true.
    if (!call.argumentsValid())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    setAuthorization(
        call, authorized ? kQJClientAuthorizationStatusAuthorizedAlways : kQJClientAuthorizationStatusDenied,
        bundleID, bundlePath);
}

// Passes the number on to setAuthorization, which does the range check. The casts on the way turn
// -1 into 4294967295, a positive 64-bit value above the highest accepted status, while small
// values such as 0 stay as they are.
void runSetAuthorizationStatusByType(QJInternalServiceCall& call) {
    const int64_t status = call.integer("status");
    auto bundleID = call.string("bundleID");
    auto bundlePath = call.string("bundlePath");
    if (!call.argumentsValid())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    // Taken as the 32-bit value the operation carries, so that -1 is refused like every other.
    setAuthorization(call, int64_t(uint32_t(int32_t(status))), bundleID, bundlePath);
}

// ---- reading authorization ----

void runGetAuthorizationStatus(QJInternalServiceCall& call) {
    // Unlike the setters, the reads name their client through getEffectiveClientName, which is a
    // method of the call and so can take the caller into account as well as the two bundle
    // arguments.
    auto bundleID = call.string("bundleID");
    auto bundlePath = call.string("bundlePath");
    Name name;
    auto manager = clientManager(call);
    if (!call.argumentsValid() || !call.getEffectiveClientName(bundleID, bundlePath, name) || !manager)
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    // Two steps are needed because the manager keeps a registration result, which is a different
    // enumeration from the authorization status that callers understand. The raw result must not
    // be put in the reply.
    const int32_t result = manager->syncgetClientStaticRegistrationResult(name);
    const int32_t status = manager->syncgetRegistrationResultToAuthorizationStatus(result);
    PVLOG_INFO(QJClientManagerLog(), "#Spi, Authorization status for %{public}s is %{public}s",
               call.callerDisplayName().c_str(), QJCommonAuthorizationStatusName(status));
    call.reply({{"status", QJInternalServiceNumber(status)}});
}

void runGetAuthorizationStatusForService(QJInternalServiceCall& call) {
    const uint64_t mask = uint64_t(call.integer("serviceMask"));
    auto bundleID = call.string("bundleID");
    auto bundlePath = call.string("bundlePath");
    Name name;
    auto manager = clientManager(call);
    auto cache =
        call.vendor()
            ? call.vendor()->proxyForService<QJClientAuthorizationCacheProtocol>("QJClientAuthorizationCache")
            : nullptr;
    if (!call.argumentsValid() || !call.getEffectiveClientName(bundleID, bundlePath, name) || !manager ||
        !cache)
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    // The cache is asked by key instead of by name object, and the name is resolved before its key
    // is taken. runGetLocation and runGetMonitoredRegions keep the same order.
    name.resolve();
    // The cache takes the mask as 32 bits.
    const int32_t result = cache->syncgetAuthorizationOfClientForServiceMask(name.key(), uint32_t(mask));
    // The cache answers with a registration result, like the manager does, so the same conversion
    // applies. This is why the operation needs both proxies and fails when either is absent.
    const int32_t status = manager->syncgetRegistrationResultToAuthorizationStatus(result);
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "{\"msg%{public}.0s\":\"getting auth status for service\", \"clientName\":%{public, "
                  "location:escape_only}s, \"serviceMask\":%{public}llu, \"authorizationStatus\":%{public, "
                  "location:escape_only}s}",
                  "", call.callerDisplayName().c_str(), static_cast<unsigned long long>(mask),
                  QJCommonAuthorizationStatusName(status));
    call.reply({{"status", QJInternalServiceNumber(uint32_t(status))}});
}

// ---- clients ----

void runResetAllClients(QJInternalServiceCall& call) {
    auto manager = clientManager(call);
    if (!manager)
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    // The source is recorded before the reset, so the change is already attributed to this caller
    // when the manager carries it out.
    manager->setLastLocationSettingsEventSource(call.callerDisplayName());
    if (!manager->syncgetResetClients())
        return call.failNotStored("reset of all clients");
    // Reached only when the manager reported the reset as done; a false answer has already been
    // sent back as not stored.
    call.reply();
}

// Follows the same pattern as setAuthorization: the target comes from the bundle arguments alone,
// and the caller's display name goes along to the manager as the origin of the change. Success is
// replied only if the manager reports that the setting was stored.
void runSetBackgroundIndicatorEnabled(QJInternalServiceCall& call) {
    const bool enabled = call.flag("enabled");
    auto bundleID = call.string("bundleID");
    auto bundlePath = call.string("bundlePath");
    Name name;
    if (!call.argumentsValid())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    if (!QJInternalServiceCall::getBundleClientName(bundleID, bundlePath, name)) {
        PVLOG_ERROR(QJClientManagerLog(),
                    "#Spi, both bundle-id and bundle-identifier are either zero-length or nil");
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    }
    auto manager = clientManager(call);
    if (!manager)
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    if (!manager->syncgetSetClientBackgroundIndicatorEnabledEntity(name, enabled, call.callerDisplayName()))
        return call.failNotStored("background indicator");
    call.reply();
}

// ---- the location-services switch ----

void runSetLocationServicesEnabled(QJInternalServiceCall& call) {
    // The switch lives in two preference stores under the same key, and the operation treats them
    // as one: either both take the new value, or the first is put back and the caller is told that
    // nothing was stored. Others are notified only after both writes.
    const bool enabled = call.flag("enabled");
    if (!call.argumentsValid())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    const std::string caller = call.callerDisplayName();
    PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, %{public}s is setting location services to %{public}s",
                  caller.c_str(), enabledText(enabled));
    // A missing client manager costs only the record of who changed the switch. The write itself
    // goes to the settings directly and does not depend on the manager.
    if (auto manager = clientManager(call))
        manager->setLastLocationSettingsEventSource(caller);
    // A switch that could not be written stays as it was (the store keeps what is on disk).
    auto settings = QJDaemonSettings::instance();
    // Both the old value and whether there was one are kept, since an absent key and a stored
    // false are different states to return to. They must be read before the set below replaces
    // them.
    bool before = false;
    const bool hadBefore = settings->getExact("LocationServicesEnabledIn8.0", before);
    const bool stored = settings->set("LocationServicesEnabledIn8.0", enabled);
    settings->synchronize();
    if (!stored)
        return call.failNotStored("location-services switch");
    bool copied = false;
    {
        // The second store is opened in its own scope, so the object is gone before the outcome is
        // judged; only the flag declared outside leaves the block. The result of the set decides
        // success, not the synchronize after it.
        QJPreferences notBackedUp("com.veltrix.vantaged.notbackedup", false, "mobile");
        copied = notBackedUp.set("LocationServicesEnabledIn8.0", enabled);
        notBackedUp.synchronize();
    }
    // Example with no earlier value and a request for true: the first store holds true, the second
    // write fails, and the key is cleared again instead of being set to false. With an earlier
    // false, that false is written back.
    if (!copied) {
        // The first copy is the switch itself: a caller told "not stored" must find it as it was.
        if (hadBefore)
            settings->set("LocationServicesEnabledIn8.0", before);
        else
            settings->clear("LocationServicesEnabledIn8.0", -1);
        settings->synchronize();
        return call.failNotStored("location-services switch's second copy");
    }
    // Posted last, so a process that rereads the preferences on this notification finds the new
    // value in both stores. The failure paths return before it and wake nobody.
    PVNotify::post("com.veltrix.vantaged/Prefs");
    call.reply();
}

// The answer comes from the common helper instead of from the key that the setter writes, and it
// is sent as a number under "state", not as a boolean under "enabled".
void runGetLocationServicesEnabled(QJInternalServiceCall& call) {
    call.reply({{"state", QJInternalServiceNumber(QJCommonGetLocationServicesEnabled())}});
}

// ---- private mode ----

void runSetPrivateMode(QJInternalServiceCall& call) {
    // Stores the flag first and tells the running services afterwards, so they never act on a
    // value that could not be kept. If the store fails, the cache in memory is put back and the
    // services hear nothing.
    const bool enabled = call.flag("enabled");
    if (!call.argumentsValid())
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    QJDaemonCache* cache = QJDaemonCache::instance();
    bool stored = false;
    const bool present = cache && cache->get("PrivateMode", stored);
    // A request for the value already stored does no write and sends no message; it goes straight
    // to the reply. An absent key counts as a change even when false is asked for, so a first
    // request for false does write false.
    if (cache && (!present || stored != enabled)) {
        cache->set("PrivateMode", enabled);
        // The set above changes the cache object, and store is what reports whether the change was
        // kept. On failure the old value, or its absence, has to be restored by hand, or later
        // reads through runGetPrivateMode would show the refused value.
        if (!cache->store()) {
            if (present)
                cache->set("PrivateMode", stored);
            else
                cache->clear("PrivateMode", -1);
            return call.failNotStored("private mode");
        }
        PVLOG_INFO(
            QJClientManagerLog(),
            "{\"msg%{public}.0s\":\"#Spi, private mode changed\", \"privateModeEnabled\":%{public}hhd}", "",
            static_cast<char>(enabled));
        if (auto vendor = call.vendor()) {
            if (auto provider =
                    vendor->proxyForService<QJNetworkLocationProviderProtocol>("QJNetworkLocationProvider"))
                provider->setPrivateMode(enabled);
            // A running harvester read the flag when it started; one started later reads the stored value.
            if (vendor->isServiceRunning("QJHarvesterService"))
                if (auto harvester = vendor->proxyForService<QJHarvesterProtocol>("QJHarvesterService"))
                    harvester->setHarvesterPrivateMode(enabled);
        }
    }
    call.reply();
}

// An absent key or a missing cache leaves the flag at its initial false, so the reply then says
// that private mode is off. There is no failure path here.
void runGetPrivateMode(QJInternalServiceCall& call) {
    bool stored = false;
    if (QJDaemonCache* cache = QJDaemonCache::instance())
        cache->get("PrivateMode", stored);
    PVLOG_INFO(QJClientManagerLog(),
               "{\"msg%{public}.0s\":\"getPrivateMode called\", \"privateMode\":%{public}hhd}", "",
               static_cast<char>(stored));
    call.reply({{"enabled", QJInternalServiceBool(stored)}});
}

// ---- a location for an application ----

// Whether the client's session of pid allows the location service: nullopt when it has no session.
std::optional<bool> sessionAllowsLocation(const Name& name, pid_t pid) {
    // Keeps three outcomes apart. Empty means that there is no silo, no manager or no session for
    // this name and pid, and lets runGetLocation fall back on the registration result; false means
    // that a session exists and does not allow location, which is final.
    std::optional<bool> answer;
    QJSiloRef silo = QJClientManagerAdapter::getSilo();
    if (!silo)
        return answer;
    // The client manager's sessions are looked at on its own silo. The work is synchronous, so the
    // lambda may capture the locals by reference: they outlive it.
    silo->sync([&] {
        QJClientManager* manager = QJClientManager::instance();
        if (!manager)
            return;
        // The session is a raw pointer owned elsewhere, so it is fetched and used under one hold
        // of the manager's mutex. Only the resulting boolean leaves the block; the pointer must
        // not.
        MutexLock lock(manager->mutex());
        QJClientManagerLocationClient* session = manager->getClientByName(name, pid);
        if (!session)
            return;
        // A session without a context gives false, not empty, so a missing context refuses the
        // request. Otherwise one bit decides: the session may allow other services and still be
        // refused here if the location bit is clear.
        auto context = manager->authorizationContextForClient(name.key(), false, session);
        answer = context &&
                 (context->allowableServiceMask() & QJClientServiceTypeMask(kQJClientServiceTypeLocation));
    });
    return answer;
}

// The client manager's reduction of record, waited for on "MIGResponseSilo" for at most the time-out;
// nullopt when no reply came in time.
std::optional<QJClientLocation> reduceAccuracy(QJInternalServiceCall& call, const QJClientLocation& record) {
    // Turns the manager's asynchronous reduction into a blocking call. The service's silo stays
    // occupied for the whole wait, so the time-out also bounds how long the requests behind this
    // one are held up.
    auto manager = clientManager(call);
    if (!manager)
        return std::nullopt;
    // The reply must be delivered on another silo than the one that waits below. On the service's
    // own silo it would queue behind the wait and could arrive only after the time-out.
    manager->registerDelegate(QJInternalService::getIntersiloDelegate(),
                              QJInternalService::getAsyncResponseSilo());
    // State shared by the waiting request and the reply, guarded by its lock. It is held through a
    // shared pointer because a late reply may run after this function has returned, when a local
    // variable would be gone.
    struct Pending {
        std::mutex lock;
        bool done = false;
        QJClientLocation reduced = zeroRecord();
    };
    auto pending = std::make_shared<Pending>();
    auto group = std::make_shared<PVDispatchGroup>();
    // Entered before the request is sent, so that a reply arriving at once finds a matching enter
    // for its leave.
    group->enter();
    manager->reduceAccuracyWithReply(
        QJNotifierData::copyOf(record), [pending, group](QJNotifierDataRef reply) {
            std::lock_guard<std::mutex> lock(pending->lock);
            // Whoever sets the flag first closes the request. This lets leave run at most once for
            // the single enter, even if the reply block were called twice; an unbalanced leave is
            // an error in a dispatch group.
            if (pending->done)
                return;
            pending->done = true;
            if (const auto* reduced = reply ? reply->dataAs<QJClientLocation>() : nullptr)
                pending->reduced = *reduced;
            group->leave();
        });
    const bool arrived = group->wait(QJInternalService::accuracyReductionTimeout());
    // The result is read under the same lock the reply block holds while it writes. A reply that
    // lands between the end of the wait and this line is still treated as late, because the
    // outcome of the wait decides, not the flag.
    std::lock_guard<std::mutex> lock(pending->lock);
    if (!arrived) {
        // A late reply finds the request closed and leaves the group alone.
        pending->done = true;
        PVLOG_ERROR(QJClientManagerLog(), "#Spi, accuracy reduction timed out after %.1f s",
                    QJInternalService::accuracyReductionTimeout());
        return std::nullopt;
    }
    return pending->reduced;
}

// The work goes in a fixed order: name the client, decide whether it may have a location, read the
// fix, deal with altered accessory locations, reduce accuracy, then mark the client as receiving
// location and reply. A failure ends the request at once, so a refused client is never marked.
void runGetLocation(QJInternalServiceCall& call) {
    auto bundleID = call.string("bundleID");
    auto bundlePath = call.string("bundlePath");
    const bool reduce = call.flag("reduceAccuracy");
    const bool allowAltered = call.flag("allowsAlteredAccessoryLocations");
    QJClientLocation record = zeroRecord();
    const pid_t pid = call.callerPid();
    Name name;
    if (!call.argumentsValid() || !call.getEffectiveClientName(bundleID, bundlePath, name))
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    name.resolve();
    const std::string display = name.displayName();
    auto manager = clientManager(call);
    if (!manager)
        return call.failWithDefaults(kQJInternalServiceErrorFailed);

    bool authorized = false;
    // The caller's entitlement selects one of two rules. With it, the stored decision is consulted
    // and only a denial refuses; without it, the client needs a session that allows location or,
    // lacking a session, an always authorization.
    if (call.isEntitled(QJInternalServiceEntitlement::kPreauthorized)) {
        // Preauthorization stands in for a decision the app never got, not for one the user took.
        const int32_t status = manager->syncgetRegistrationResultToAuthorizationStatus(
            manager->syncgetClientStaticRegistrationResult(name));
        authorized = status != kQJClientAuthorizationStatusDenied;
        if (!authorized)
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "#Spi, preauthorized GetLocation for '%{public}s' refused: denied by the user",
                          display.c_str());
    } else {
        const int32_t result = manager->syncgetClientEffectiveRegistrationResult(name);
        // The session's answer comes before the stored result. A client registered as
        // allowed-always is still refused if its session does not allow location. The lookup uses
        // the caller's pid with the resolved name, so both have to match for a session to be
        // found.
        if (auto session = sessionAllowsLocation(name, pid)) {
            authorized = *session;
        } else if (result == kQJClientRegistrationResultAllowedAlways) {
            // Without a session only the always result is enough. When-in-use depends on what the
            // app is doing now, which cannot be told without a session, so that case stays refused
            // and is logged with its own reason.
            authorized = true;
        } else if (result == kQJClientRegistrationResultAllowedWhenInUse) {
            PVLOG_DEFAULT(
                QJClientManagerLog(),
                "#Warning #Spi, GetLocation rejected for '%{public}s(%d)': no way to establish effective "
                "authorization",
                display.c_str(), int(pid));
        }
    }
    // The refusal comes before the location controller is asked, and the reply carries a zero
    // record, so no coordinates are read for a client that may not have them.
    if (!authorized) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#Spi, GetLocation rejected for '%{public}s': insufficient effective authorization",
                      display.c_str());
        return call.fail(kQJInternalServiceErrorFailed, zeroRecordResult());
    }

    auto controller =
        call.vendor() ? call.vendor()->proxyForService<QJLocationControllerProtocol>("QJLocationController")
                      : nullptr;
    std::optional<QJDaemonLocation> fix = controller ? controller->syncgetLocation() : std::nullopt;
    std::optional<QJDaemonLocationPrivate> companion =
        controller ? controller->syncgetLocationPrivate() : std::nullopt;
    if (fix)
        record = *fix;
    const QJDaemonLocationPrivate privateRecord = companion.value_or(QJDaemonLocationPrivate{});
    PVLOG_INFO(
        QJClientManagerLog(),
        "{\"msg%{public}.0s\":\"#Spi, altered getLocation\", \"location\":\"%{private}.8f,%{private}.8f\", "
        "\"timestampGps\":%{public}.3f, \"machTime\":%{public}.3f, \"gotLocation\":%{public}hhd, "
        "\"specialCoordinateLat\":%{private}.8f, \"specialCoordinateLon\":%{private}.8f, "
        "\"specialHorizontalAccuracy\":%{public}.2f}",
        "", double(record.coordinate.latitude), double(record.coordinate.longitude),
        double(privateRecord.timestampGps), double(privateRecord.machTime),
        static_cast<char>(fix.has_value()), double(privateRecord.specialCoordinate.latitude),
        double(privateRecord.specialCoordinate.longitude), double(privateRecord.specialHorizontalAccuracy));
    if (!fix)
        return call.fail(kQJInternalServiceErrorFailed,
                         {{"location", QJInternalServiceLocationData(record)}});

    // Evaluated left to right, stopping at the first true. A caller that accepts altered locations
    // passes at once, and so does a record that is not altered. An altered record passes only if
    // the companion exists and unalterAccessoryLocation succeeds; without the companion that
    // function is not called.
    const bool passes = allowAltered || !QJClientManager::isAlteredAccessoryLocation(record) ||
                        (companion && QJClientManager::unalterAccessoryLocation(record, privateRecord));
    if (!passes)
        return call.fail(kQJInternalServiceErrorFailed,
                         {{"location", QJInternalServiceLocationData(record)}});

    // Comes after the accessory step, so the reduction is applied to the record that would
    // otherwise be sent. If it fails or times out, a zero record goes out with the error: the
    // caller asked for reduced accuracy and must not get the precise record instead.
    if (reduce) {
        std::optional<QJClientLocation> reduced = reduceAccuracy(call, record);
        if (!reduced)
            return call.fail(kQJInternalServiceErrorFailed, zeroRecordResult());
        record = *reduced;
    }
    // The fix is read on the app's behalf, the caller's own or the one it names: that app received
    // location, and its usage record and indicator must show it.
    manager->markReceivingLocationInformation(name);
    call.reply({{"location", QJInternalServiceLocationData(record)}});
}

// ---- monitored regions ----

void runGetMonitoredRegions(QJInternalServiceCall& call) {
    // Builds one dictionary with up to two entries, one for circular regions and one for beacon
    // regions, each mapping a region's identifier to its description. If two regions of one kind
    // share an identifier, the later one replaces the earlier.
    auto bundleID = call.string("bundleID");
    auto bundlePath = call.string("bundlePath");
    Name name;
    if (!call.argumentsValid() || !call.getEffectiveClientName(bundleID, bundlePath, name))
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    name.resolve();
    const std::string key = name.key();
    const QJInternalServiceNeighbours& neighbours = QJInternalService::neighbours();
    PVDictionary::Map result;

    std::vector<QJInternalServiceCircularRegion> fences;
    // A missing hook and a failed query are treated alike: logged, and then answered as if there
    // were no fences, so that the beacon regions are still returned. The clear drops whatever a
    // failed query may have left in the vector.
    if (!neighbours.fences || !neighbours.fences(key, fences)) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, #warning Couldn't get fences for client key %{public}s",
                      key.c_str());
        fences.clear();
    }
    // The circular key is left out of the reply when there are no fences, while the beacon key
    // below is present even with an empty map. A reader of the reply has to accept both forms.
    if (!fences.empty()) {
        PVDictionary::Map circular;
        for (const auto& region : fences) {
            circular[region.identifier] = PVDictionary::create({
                {"kQJConnectionMessageNameKey", PVString::create(region.identifier)},
                {"kQJConnectionMessageRegionTypeKey", QJInternalServiceNumber(1)},
                {"kQJConnectionMessageLatitudeKey", QJInternalServiceDouble(region.latitude)},
                {"kQJConnectionMessageLongitudeKey", QJInternalServiceDouble(region.longitude)},
                {"kQJConnectionMessageRadiusKey", QJInternalServiceDouble(region.radius)},
                {"kQJConnectionMessageOnBehalfOfKey", PVString::create(region.onBehalfOf)},
                {"kQJConnectionMessageReferenceFrameKey", QJInternalServiceNumber(region.referenceFrame)},
                {"kQJConnectionMessageNotifyOnEntryKey", QJInternalServiceBool(region.monitorFlags & 1)},
                {"kQJConnectionMessageNotifyOnExitKey", QJInternalServiceBool(region.monitorFlags & 2)},
                {"kQJConnectionMessageConservativeEntry", QJInternalServiceBool(region.monitorFlags & 4)},
                {"kQJConnectionMessageMonitoringNearby", QJInternalServiceBool(region.monitorFlags & 8)},
            });
        }
        result["kQJConnectionMessageCircularRegionKey"] = PVDictionary::create(std::move(circular));
    }

    std::vector<QJInternalServiceBeaconRegion> beacons;
    if (neighbours.beaconRegions)
        neighbours.beaconRegions(key, beacons);
    // The flag bits differ from those of circular regions: 4 is the display bit and 8 the
    // conservative-entry bit here, while 4 is conservative entry there. The masked values are sent
    // as numbers, so flags of 5 give 1 for entry, 0 for exit and 4 for display, and readers should
    // test for nonzero.
    PVDictionary::Map beaconMap;
    for (const auto& region : beacons) {
        beaconMap[region.identifier] = PVDictionary::create({
            {"kQJConnectionMessageNameKey", PVString::create(region.identifier)},
            {"kQJConnectionMessageOnBehalfOfKey", PVString::create(region.onBehalfOf)},
            {"kQJConnectionMessageRegionTypeKey", QJInternalServiceNumber(0)},
            {"kQJConnectionMessageRegionDefinitionKey", QJInternalServiceNumber(region.definitionFlags)},
            {"kQJConnectionMessageProximityUUIDKey", PVString::create(region.proximityUUID)},
            {"kQJConnectionMessageMajorKey", QJInternalServiceNumber(region.major)},
            {"kQJConnectionMessageMinorKey", QJInternalServiceNumber(region.minor)},
            {"kQJConnectionMessageNotifyOnEntryKey", QJInternalServiceNumber(region.monitorFlags & 1)},
            {"kQJConnectionMessageNotifyOnExitKey", QJInternalServiceNumber(region.monitorFlags & 2)},
            {"kQJConnectionMessageNotifyEntryStateOnDisplayKey",
             QJInternalServiceNumber(region.monitorFlags & 4)},
            {"kQJConnectionMessageConservativeEntry", QJInternalServiceNumber(region.monitorFlags & 8)},
        });
    }
    result["kQJConnectionMessageBeaconRegionKey"] = PVDictionary::create(std::move(beaconMap));
    call.reply({{"regions", PVDictionary::create(std::move(result))}});
}

// ---- other reads ----

void runGetAppsUsingLocation(QJInternalServiceCall& call) {
    auto manager = clientManager(call);
    // A missing manager and a null copy end in the same failure, so a successful reply always
    // carries a dictionary.
    PVDictionaryRef clients = manager ? manager->syncgetCopyClients() : nullptr;
    if (!clients)
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    call.reply({{"clients", clients}});
}

void runGetTechnologiesInUse(QJInternalServiceCall& call) {
    auto controller =
        call.vendor() ? call.vendor()->proxyForService<QJLocationControllerProtocol>("QJLocationController")
                      : nullptr;
    if (!controller) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, #warning Couldn't get active location technologies");
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    }
    // The ordered set removes duplicates and sorts, and values below 1 are dropped. Active
    // technologies 4, 0, 1, 4 are therefore reported as 1, 4. With nothing active the reply is an
    // empty array and still a success.
    std::set<int32_t> techs;
    for (int32_t tech : controller->syncgetActiveTechs())
        if (tech >= 1)
            techs.insert(tech);
    std::vector<PVTypeRef> values;
    for (int32_t tech : techs)
        values.push_back(QJInternalServiceNumber(tech));
    call.reply({{"technologies", PVArray::create(std::move(values))}});
}

void runGetStatusBarIconState(QJInternalServiceCall& call) {
    auto manager = statusBarIconManager(call);
    if (!manager)
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    const int32_t state = manager->syncgetIconState();
    // The unsigned comparison accepts 0, 1 and 2 and refuses negative states too, since -1 becomes
    // 4294967295. An unexpected state is answered as a failure instead of being passed on to a
    // caller that does not know it.
    if (uint32_t(state) > 2) {
        PVLOG_DEBUG(QJClientManagerLog(), "Unexpected iconState: %d", int(state));
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    }
    call.reply({{"iconState", QJInternalServiceNumber(state)}});
}

void runSetStatusBarIconEnabledForEntityClass(QJInternalServiceCall& call) {
    const uint32_t entityClass = uint32_t(call.integer("entityClass"));
    const bool enabled = call.flag("enabled");
    // Invalid arguments leave the proxy null, so one test covers both them and a missing icon
    // manager, and no proxy is fetched for a malformed request.
    auto manager = call.argumentsValid() ? statusBarIconManager(call) : nullptr;
    if (!manager)
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "#Spi, %{public}s is setting the status bar icon enabled state for %u to %d",
                  call.callerDisplayName().c_str(), entityClass, int(enabled));
    // The setter's outcome is not examined, so the reply that follows says that the request was
    // handed to the icon manager, not that the icon has changed.
    manager->setStatusBarIconForEntityClassVisible(entityClass, enabled);
    call.reply();
}

// The reading counterpart of the setter above, with the same conversion of the entity class to 32
// bits, so both address the same class for the same argument.
void runGetStatusBarIconEnabledForEntityClass(QJInternalServiceCall& call) {
    const uint32_t entityClass = uint32_t(call.integer("entityClass"));
    auto manager = call.argumentsValid() ? statusBarIconManager(call) : nullptr;
    if (!manager)
        return call.failWithDefaults(kQJInternalServiceErrorFailed);
    PVLOG_INFO(QJClientManagerLog(), "#Spi, %{public}s retrieved the status bar icon enabled state for %u",
               call.callerDisplayName().c_str(), entityClass);
    const bool enabled = manager->syncgetStatusBarIconForEntityClass(entityClass);
    call.reply({{"enabled", QJInternalServiceBool(enabled)}});
}

// ---- migration ----

void runPerformMigration(QJInternalServiceCall& call) {
    // The timed scope ends after the reply.
    const QJElapsedTimeLogger elapsed([caller = call.callerDisplayName()](uint64_t begin, uint64_t end) {
        // Runs when the logger goes out of scope, so the measured time covers the whole handler
        // including the reply. The caller's name was captured by value at the start, which keeps
        // this block independent of the call object.
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "{\"msg%{public}.0s\":\"#Spi, triggered migration\", \"event\":\"elapsed\", "
                      "\"begin_mach\":%{public}llu, \"end_mach\":%{public}llu, \"elapsed_s\":%{public}.9f, "
                      "\"clientName\":%{public, location:escape_only}s}",
                      "", static_cast<unsigned long long>(begin), static_cast<unsigned long long>(end),
                      QJCommonMachTicksToSeconds(end - begin), caller.c_str());
    });
    // Obsolete data is deleted before the manager migrates, and the status service and the
    // notification follow once both steps have been called. A missing hook, manager or status
    // service just skips its own step, and the reply is sent in any case.
    if (const auto& deleteObsolete = QJInternalService::neighbours().deleteObsoleteData)
        deleteObsolete();
    if (auto manager = clientManager(call))
        manager->performMigration();
    if (auto status = call.vendor() ? call.vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus")
                                    : nullptr)
        status->notifyMigrationPerformed();
    PVNotify::post("com.veltrix.vantaged.started");
    call.reply();
}

} // namespace

// Adds this file's operations to the dispatch table. The key is the full selector and must match
// character for character, colons included. An entry holds the operation's name, the entitlement
// it requires, the maker of its default results and its handler; assigning to a key already
// present would replace that entry.
void QJInternalServiceAddAuthorizationOperations(QJInternalServiceOperationTable& table) {
    using namespace QJInternalServiceEntitlement;
    table["setAuthorizationStatus:forBundleID:orBundlePath:replyBlock:"] = {
        "_QJDaemonSetAuthorizationStatus", kAuthorizeApplications, none, runSetAuthorizationStatus};
    table["setAuthorizationStatusByType:forBundleID:orBundlePath:replyBlock:"] = {
        "_QJDaemonSetAuthorizationStatusByType", kAuthorizeApplications, none,
        runSetAuthorizationStatusByType};
    // A null entitlement means that the table demands none, and the handler's own checks apply
    // instead. runGetLocation, for example, is open at this level but makes its own authorization
    // decision for the client.
    table["getAuthorizationStatusForBundleID:orBundlePath:replyBlock:"] = {
        "_QJDaemonGetAuthorizationStatus", nullptr, statusZero, runGetAuthorizationStatus};
    table["getAuthorizationStatusForService:forBundleID:orBundlePath:replyBlock:"] = {
        "_QJDaemonGetAuthorizationStatusForService", nullptr, statusWhenInUse,
        runGetAuthorizationStatusForService};
    table["resetAllClientsWithReplyBlock:"] = {"_QJDaemonResetAllClients", kAuthorizeApplications, none,
                                               runResetAllClients};
    table["setBackgroundIndicatorEnabled:forBundleID:orBundlePath:replyBlock:"] = {
        "_QJDaemonSetBackgroundIndicatorEnabled", kAuthorizeApplications, none,
        runSetBackgroundIndicatorEnabled};
    table["setLocationServicesEnabled:replyBlock:"] = {
        "_QJDaemonSetLocationServicesEnabled", kAuthorizeApplications, none, runSetLocationServicesEnabled};
    table["getLocationServicesEnabledWithReplyBlock:"] = {"_QJDaemonGetLocationServicesEnabled", nullptr,
                                                          none, runGetLocationServicesEnabled};
    table["setPrivateMode:replyBlock:"] = {"_QJDaemonSetPrivateMode", kPrivateMode, none, runSetPrivateMode};
    // Reading private mode requires the same entitlement as changing it, unlike the
    // location-services switch, whose state can be read without one.
    table["getPrivateMode:"] = {"_QJDaemonGetPrivateMode", kPrivateMode, enabledNo, runGetPrivateMode};
    // The adjacent literals join into a single key with no space between them. What the selector
    // calls dynamicAccuracyReductionEnabled reaches the handler as the argument "reduceAccuracy".
    table["getLocationForBundleID:orBundlePath:dynamicAccuracyReductionEnabled:"
          "allowsAlteredAccessoryLocations:"
          "replyBlock:"] = {"_QJDaemonGetLocation", nullptr, zeroRecordResult, runGetLocation};
    table["getMonitoredRegionsForBundleID:orBundlePath:replyBlock:"] = {
        "_QJDaemonGetMonitoredRegions", nullptr, none, runGetMonitoredRegions};
    table["getAppsUsingLocationWithReplyBlock:"] = {"_QJDaemonGetAppsUsingLocation", kStatus, none,
                                                    runGetAppsUsingLocation};
    table["getTechnologiesInUseWithReplyBlock:"] = {"_QJDaemonGetTechnologiesInUse", kStatus, none,
                                                    runGetTechnologiesInUse};
    table["getStatusBarIconState:"] = {"_QJDaemonGetStatusBarIconState", kStatus, iconStateZero,
                                       runGetStatusBarIconState};
    table["setStatusBarIconEnabledForEntityClass:enabled:replyBlock:"] = {
        "_QJDaemonSetStatusBarIconEnabledForEntityClass", kAuthorizeApplications, none,
        runSetStatusBarIconEnabledForEntityClass};
    // Reading the icon setting of an entity class needs the entitlement of its setter, not the
    // status entitlement that guards getStatusBarIconState.
    table["getStatusBarIconEnabledForEntityClass:replyBlock:"] = {
        "_QJDaemonGetStatusBarIconEnabledForEntityClass", kAuthorizeApplications, enabledNo,
        runGetStatusBarIconEnabledForEntityClass};
    table["performMigrationWithReplyBlock:"] = {"_QJDaemonPerformMigration", kIntegrityCheck, none,
                                                runPerformMigration};
}
