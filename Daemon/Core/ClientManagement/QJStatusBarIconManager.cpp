#include "Daemon/Core/ClientManagement/QJStatusBarIconManager.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"

#include <cmath>
#include <limits>

namespace {
constexpr const char* kStatesKey = "StatusBarIconStates";
constexpr const char* kNotificationName = "com.veltrix.vantaged.statusbar";
constexpr uint32_t kReceivingServiceBit = 0x40;
constexpr uint32_t kDeviceFindingServiceBits = 0x82;
using Type = QJStatusBarIconManager_Type;

// The bit of an icon state in a mask: state 1 bit value 1, state 2 bit value 2 (state 0 none).
uint32_t bitOfState(int state) {
    return state == 0 ? 0 : 1u << (state - 1);
}
} // namespace

const char* QJStatusBarIconManager_Type::entityClassName(uint32_t entityClass) {
    static const char* const kNames[kEntityClassCount] = {"Unknown",           "Application",     "Bundle",
                                                          "SystemService",     "Seekora",         "Habitra",
                                                          "BundleUnsupported", "EmergencyService"};
    return entityClass < kEntityClassCount ? kNames[entityClass] : nullptr;
}

const char* QJStatusBarIconManager_Type::stateName(int32_t state) {
    switch (state) {
    case kRequestingLocationInformation:
        return "RequestingLocationInformation";
    case kReceivingLocationInformation:
        return "ReceivingLocationInformation";
    default:
        return "Inactive";
    }
}

int32_t QJStatusBarIconManager_Type::stateOfMask(uint32_t mask) {
    if (mask & 2)
        return kReceivingLocationInformation;
    return (mask & 1) ? kRequestingLocationInformation : kInactive;
}

double QJStatusBarIconDelay(int32_t kind) {
    return kind == 1 ? 10.0 : kind == 2 ? 60.0 : 0.0;
}

// ---- the manager ----

QJStatusBarIconManager::QJStatusBarIconManager(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {
    auto client = QJClientManager_Type::Client::create(
        [](int, const QJClientManager_Type::Notification& n, const QJClientManager_Type::NotificationData&,
           void* context) { onClientNotification(0, n, nullptr, context); },
        this, fUniverse);
    if (client) {
        client->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
        fClientManagerClient = std::shared_ptr<QJClientManager_Type::Client>(std::move(client));
    }
    PVDictionaryRef stored;
    {
        PVTypeRef value;
        if (QJDaemonSettings::instance()->getExact(kStatesKey, value))
            stored = PVCast<PVDictionary>(value);
    }
    for (uint32_t c = 0; c < Type::kEntityClassCount; ++c) {
        auto flag = stored ? stored->valueForKeyAs<PVBoolean>(Type::entityClassName(c)) : nullptr;
        fShown[c] = flag && flag->value();
        fClassMasks[c] = 0;
    }
    if (fShown[Type::kEntityClassSystemService])
        fShown[Type::kEntityClassHabitra] = fShown[Type::kEntityClassBundleUnsupported] = true;
    for (int state : {1, 2}) {
        fDemotionTimers[size_t(state)] = fUniverse->silo()->newTimer();
    }
    fFirstNotificationTimer = fUniverse->silo()->newTimer();
    fFirstNotificationTimer->setHandler([this] { sendStatusBarIconNotification(); });
    fFirstNotificationTimer->setNextFireAfterDelay(QJStatusBarIconDelay(1));
}

QJStatusBarIconManager::~QJStatusBarIconManager() {
    stop();
}

void QJStatusBarIconManager::stop() {
    if (fFirstNotificationTimer)
        fFirstNotificationTimer->invalidate();
    fFirstNotificationTimer.reset();
    for (auto& timer : fDemotionTimers) {
        if (timer)
            timer->invalidate();
        timer.reset();
    }
    fClientManagerClient.reset();
}

void QJStatusBarIconManager::onClientNotification(int, const int32_t& notification, const void*,
                                                  void* context) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "sbim: Got client notification");
    if (notification == QJClientManager_Type::kNotificationClientsReset)
        static_cast<QJStatusBarIconManager*>(context)->handleReset();
}

void QJStatusBarIconManager::sendStatusBarIconNotification() {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "sbim: Posting status bar icon visibility change notification");
    PVNotify::post(kNotificationName);
}

bool QJStatusBarIconManager::isEntityClassShown(uint32_t c) const {
    switch (c) {
    case Type::kEntityClassUnknown:
    case Type::kEntityClassApplication:
    case Type::kEntityClassBundle:
    case Type::kEntityClassEmergencyService:
        return true;
    case Type::kEntityClassSeekora:
        return fDeviceFindingInUse || fShown[c];
    case Type::kEntityClassSystemService:
    case Type::kEntityClassHabitra:
    case Type::kEntityClassBundleUnsupported:
        return fShown[c];
    default:
        return false;
    }
}

int32_t QJStatusBarIconManager::iconState() {
    MutexLock lock(fMutex);
    if (fE911Active) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "E911 is active; forcing icon on.");
        return Type::kReceivingLocationInformation;
    }
    const int32_t state = Type::stateOfMask(fCurrentMask);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "#sbim: Location icon should now be in state '%{public}s'",
                  Type::stateName(state));
    return state;
}

bool QJStatusBarIconManager::statusBarIconForEntityClass(uint32_t c) {
    MutexLock lock(fMutex);
    return c < Type::kEntityClassCount && fShown[c];
}

void QJStatusBarIconManager::storeShownFlag(uint32_t c, bool visible) {
    auto settings = QJDaemonSettings::instance();
    PVDictionary::Map entries;
    PVTypeRef value;
    if (settings->getExact(kStatesKey, value))
        if (auto stored = PVCast<PVDictionary>(value))
            entries = stored->entries();
    entries[Type::entityClassName(c)] = PVBoolean::create(visible);
    settings->set(kStatesKey, PVTypeRef(PVDictionary::create(std::move(entries))));
    settings->synchronize();
}

void QJStatusBarIconManager::setStatusBarIconForEntityClass(uint32_t c, bool visible) {
    MutexLock lock(fMutex);
    // The caller's value comes through the internal service: only the eight classes have flags. The
    // value 8, one past the last class, has no flag to set or store but still forces an update (a
    // pending demotion drops at once); larger values are refused.
    if (c == Type::kEntityClassCount) {
        updateIconState(true);
        return;
    }
    if (c > Type::kEntityClassCount) {
        PVLOG_ERROR(QJConnectionLogHandle(),
                    "{\"msg%{public}.0s\":\"#sbim: invalid entity class for icon visibility\", "
                    "\"class\":%{public}u, \"enabled\":%{public}hhd}",
                    "", c, visible);
        return;
    }
    fShown[c] = visible;
    if (c == Type::kEntityClassHabitra || c == Type::kEntityClassBundleUnsupported) {
        PVLOG_FAULT(QJConnectionLogHandle(),
                    "{\"msg%{public}.0s\":\"#sbim: unsupported attempt to set icon visibility\", "
                    "\"class\":%{public}u, \"enabled\":%{public}hhd}",
                    "", c, visible);
        return;
    }
    if (c == Type::kEntityClassSystemService)
        fShown[Type::kEntityClassHabitra] = fShown[Type::kEntityClassBundleUnsupported] = visible;
    storeShownFlag(c, visible);
    updateIconState(true);
}

void QJStatusBarIconManager::setE911Active(bool active) {
    MutexLock lock(fMutex);
    fE911Active = active;
    sendStatusBarIconNotification();
}

void QJStatusBarIconManager::entityClassDidUpdateActiveServices(uint32_t entityClass, uint32_t services,
                                                                bool deauthorized) {
    const uint32_t index = entityClass >= 1 && entityClass <= 7 ? entityClass : 0;
    uint32_t& mask = fClassMasks[index];
    mask = (services & kReceivingServiceBit) ? (mask | 2u) : (mask & ~2u);
    mask = (services & ~kReceivingServiceBit) ? (mask | 1u) : (mask & ~1u);
    if (entityClass == Type::kEntityClassSeekora)
        fDeviceFindingInUse = (services & kDeviceFindingServiceBits) != 0;
    if (deauthorized || isEntityClassShown(entityClass))
        updateIconState(deauthorized);
}

void QJStatusBarIconManager::updateIconState(bool force) {
    uint32_t wanted = 0;
    for (uint32_t c = 0; c < Type::kEntityClassCount; ++c) {
        PVLOG_DEBUG(QJConnectionLogHandle(),
                    "{\"msg%{public}.0s\":\"#sbim: entity class state mask\", \"class\":%{public}u, "
                    "\"mask\":%{public}u}",
                    "", c, fClassMasks[c]);
        if (isEntityClassShown(c))
            wanted |= fClassMasks[c];
    }
    for (int state : {1, 2}) {
        const uint32_t bit = bitOfState(state);
        if (!(wanted & bit) && (fCurrentMask & bit) && (!fDemotionArmed[size_t(state)] || force)) {
            const double delay = (force || state == 2) ? 0.0 : QJStatusBarIconDelay(1);
            auto& timer = fDemotionTimers[size_t(state)];
            if (!timer)
                continue;
            if (!timer->hasHandler())
                timer->setHandler([this, state] { demote(state); });
            PVLOG_DEBUG(
                QJConnectionLogHandle(),
                "{\"msg%{public}.0s\":\"#sbim: scheduling arrow demotion timer\", \"state\":%{public}d, "
                "\"delay\":%{public}d}",
                "", state, int(delay));
            timer->setNextFireTime(PVAbsoluteTimeGetCurrent() + delay); // a delay of 0: at once
            fDemotionArmed[size_t(state)] = true;
        } else if ((wanted & bit) && !(fCurrentMask & bit)) {
            fCurrentMask |= bit;
            if (fDemotionTimers[size_t(state)])
                fDemotionTimers[size_t(state)]->setNextFireTime(std::numeric_limits<double>::max());
            fDemotionArmed[size_t(state)] = false;
            PVLOG_DEBUG(
                QJConnectionLogHandle(),
                "{\"msg%{public}.0s\":\"#sbim: promoting arrow\", \"state\":%{public}d, \"mask\":%{public}u}",
                "", state, fCurrentMask);
            sendStatusBarIconNotification();
        }
    }
}

void QJStatusBarIconManager::demote(int state) {
    if (!fDemotionArmed[size_t(state)])
        return;
    const int32_t before = Type::stateOfMask(fCurrentMask);
    fCurrentMask &= ~bitOfState(state);
    PVLOG_DEBUG(QJConnectionLogHandle(),
                "{\"msg%{public}.0s\":\"#sbim: executing arrow demotion timer\", \"state\":%{public}d, "
                "\"previousState\":%{public}d, \"newMask\":%{public}u}",
                "", state, before, fCurrentMask);
    if (Type::stateOfMask(fCurrentMask) != before)
        sendStatusBarIconNotification();
}

void QJStatusBarIconManager::handleReset() {
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Clearing status bar icon enabled states");
    fShown.fill(false);
    fClassMasks.fill(0);
    auto settings = QJDaemonSettings::instance();
    settings->remove(kStatesKey);
    settings->synchronize();
    updateIconState(true);
}

// ---- the service ----

QJStatusBarIconManagerAdapter::QJStatusBarIconManagerAdapter()
    : QJIntersiloService(&QJStatusBarIconManagerProtocol::protocolDescriptor(),
                         &QJStatusBarIconManagerClientProtocol::protocolDescriptor()) {}

QJStatusBarIconManagerAdapter::~QJStatusBarIconManagerAdapter() = default;

QJSiloRef QJStatusBarIconManagerAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJStatusBarIconManagerSilo");
    return silo;
}

void QJStatusBarIconManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJStatusBarIconManagerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJStatusBarIconManagerAdapter>("QJStatusBarIconManagerAdapter");
}

void QJStatusBarIconManagerAdapter::beginService() {
    fManager = std::make_unique<QJStatusBarIconManager>(universe());
}

void QJStatusBarIconManagerAdapter::endService() {
    if (fManager)
        fManager->stop();
    fManager.reset();
}

int32_t QJStatusBarIconManagerAdapter::syncgetIconState() {
    return fManager ? fManager->iconState() : 0;
}

bool QJStatusBarIconManagerAdapter::syncgetStatusBarIconForEntityClass(uint32_t entityClass) {
    return fManager && fManager->statusBarIconForEntityClass(entityClass);
}

void QJStatusBarIconManagerAdapter::setStatusBarIconForEntityClassVisible(uint32_t entityClass,
                                                                          bool visible) {
    if (fManager)
        fManager->setStatusBarIconForEntityClass(entityClass, visible);
}

void QJStatusBarIconManagerAdapter::setE911Active(bool active) {
    if (fManager)
        fManager->setE911Active(active);
}

void QJStatusBarIconManagerAdapter::entityClassDidUpdateActiveServicesDueToDeauthorization(
    uint32_t entityClass, uint32_t services, bool deauthorized) {
    if (fManager)
        fManager->entityClassDidUpdateActiveServices(entityClass, services, deauthorized);
}
