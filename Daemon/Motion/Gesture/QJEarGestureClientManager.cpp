/*
 * Keeps a priority-ordered list of ear gesture clients and hands each gesture to the front one. A
 * change of client or setting ends in refreshDispatcherIfNecessaryInternal, which works out
 * whether gestures are wanted, picks the prototype file and adds or removes the one dispatcher on
 * the ear gesture notifier. The list, flags and dispatcher are changed on the motion thread
 * through QJMotionCore::runSync. The daemon setting is first read on a global queue, which shares
 * a SettingsLink with the manager so that either may end first. Handlers run later on another
 * queue, on copies.
 */
#include "Daemon/Motion/Gesture/QJEarGestureClientManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAggregateLog.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>
#include <cstring>

namespace {

PVLogRef managerLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "EarGesture");
    return log;
}

constexpr const char* kVoxa0 = "EarGesture_Prototypes_Voxa_0";
constexpr const char* kVoxa1 = "EarGesture_Prototypes_Voxa_1";
constexpr const char* kMessages = "EarGesture_Prototype_Msgs_1";

} // namespace

// Kept alive by the manager and by a pending asynchronous set-up, which may finish after the manager.
struct QJEarGestureClientManager::SettingsLink {
    // A plain pointer, so it has to be checked inside runSync right before each use; the
    // destructor clears it there too.
    QJEarGestureClientManager* owner = nullptr; // motion thread; null once the manager is gone
    std::unique_ptr<QJBasaltNotifier_Type::Client> client;
};

QJEarGestureClientManager* QJEarGestureClientManager::instance() {
    static QJEarGestureClientManager* manager =
        new QJEarGestureClientManager(QJIntersiloUniverse::newSharedVendorUniverse(QJMotionCore::mainSilo()),
                                      {}); // lives as long as the process
    return manager;
}

const char* QJEarGestureClientManager::priorityName(int32_t priority) {
    switch (priority) {
    case 0:
        return "VoxaCalled";
    case 1:
        return "KeyboardCalled";
    case 2:
        return "MessagesTranscriptCalled";
    case 3:
        return "MessagesHomeshellCalled";
    default:
        return "PriorityNotSupported!";
    }
}

// Hardware code 16 and codes outside the listed ranges both give kVoxa0, but only the latter log a
// fault. Code 55, for example, lies in 52 to 58 and gives kVoxa1, while 60 logs the fault and
// still returns a usable name.
std::string QJEarGestureClientManager::getClassifierForVoxa() {
    const QJPlatformInfo::Hardware hw = QJPlatformInfo::getHardware();
    PVLOG_INFO(managerLog(), "hwType, %d", int(hw));
    if (hw == 33 || hw == 34 || (hw >= 52 && hw <= 58) || (hw >= 84 && hw <= 89) || hw == 124)
        return kVoxa1;
    if (hw != 16)
        PVLOG_FAULT(managerLog(), "Device should not have instantiated this.");
    return kVoxa0;
}

bool QJEarGestureClientManager::readServiceEnabled() {
    // Starts as false, so a setting that leaves the variable untouched counts as disabled.
    bool enabled = false;
    QJDaemonSettings::instance()->getExact("GestureServiceEnabled", enabled);
    return enabled;
}

QJEarGestureClientManager::QJEarGestureClientManager(std::shared_ptr<QJIntersiloUniverse> universe,
                                                     Links links)
    : fUniverse(std::move(universe)), fLinks(std::move(links)), fSettings(std::make_shared<SettingsLink>()) {
    fSettings->owner = this;
    // Links given by the caller win. The default loader first makes sure the ear gesture notifier
    // exists, then sets the file on the wrist gesture notifier.
    if (!fLinks.loadClassifier)
        fLinks.loadClassifier = [](const std::string& name) {
            QJEarGestureNotifier::instance();
            QJGestureNotifier::instance()->setGestureClassifier(name);
        };
    // The block captures these shared pointers and not this, because the manager may be destroyed
    // before the block runs. Until it has run, fServiceEnabled stays false and only a top client
    // with priority above 1 turns gestures on.
    std::shared_ptr<SettingsLink> link = fSettings;
    std::shared_ptr<QJIntersiloUniverse> u = fUniverse;
    PVDispatchQueue::global(PVQoS::Default)->async([link, u] {
        std::unique_ptr<QJBasaltNotifier_Type::Client> client;
        if (u && u->vendor() && u->vendor()->isServiceEnabled(QJBasaltNotifier_Type::kServiceName)) {
            client = QJBasaltNotifier_Type::Client::create(
                [](int, const QJBasaltNotifier_Type::Notification& n,
                   const QJBasaltNotifier_Type::NotificationData&, void* context) {
                    // The context is the link, not the manager, so a late notification finds a
                    // null owner instead of a dangling manager.
                    auto* l = static_cast<SettingsLink*>(context);
                    QJMotionCore::runSync([&] {
                        if (l->owner)
                            l->owner->onSettingsChanged(n);
                    });
                },
                link.get(), u);
            client->registerForNotification(QJBasaltNotifier_Type::kDaemonSettingsChanged);
        }
        // Read after registering, so that a change made between the two steps is already in this
        // value.
        const bool enabled = readServiceEnabled();
        QJMotionCore::runSync([&] {
            if (!link->owner)
                return; // the manager is gone; the client goes with this block
            link->client = std::move(client);
            link->owner->setEnabledInternal(enabled);
        });
    });
}

QJEarGestureClientManager::~QJEarGestureClientManager() {
    QJMotionCore::runSync([this] {
        // The owner is cleared first, so a callback or set-up block that gets the motion thread
        // later does nothing. Emptying the list before the refresh makes the refresh take its
        // unregister branch, which is needed because the dispatcher holds this.
        fSettings->owner = nullptr;
        fClients.clear();
        refreshDispatcherIfNecessaryInternal();
        fSettings->client.reset();
    });
}

void QJEarGestureClientManager::onSettingsChanged(int32_t notification) {
    if (notification != QJBasaltNotifier_Type::kDaemonSettingsChanged)
        return;
    const bool enabled = readServiceEnabled();
    QJMotionCore::runSync([&] { setEnabledInternal(enabled); });
}

void QJEarGestureClientManager::setClient(const void* instance, int32_t priority, Handler handler) {
    QJMotionCore::runSync([&] {
        // Removing first keeps one entry per instance and lets a repeated call change the
        // priority. It also moves the instance ahead of others with the same priority. For a new
        // instance the removal only logs.
        removeClientInternal(instance);
        // An empty handler is never stored, so onEarGesture can call the top handler without
        // checking it.
        if (handler)
            addClientInternal(instance, priority, std::move(handler));
        refreshDispatcherIfNecessaryInternal();
    });
}

void QJEarGestureClientManager::setEnabledInternal(bool enabled) {
    PVLOG_DEFAULT(managerLog(), "%s ear gesture", enabled ? "Enabling" : "Disabling");
    fServiceEnabled = enabled;
    refreshDispatcherIfNecessaryInternal();
}

void QJEarGestureClientManager::addClientInternal(const void* instance, int32_t priority, Handler handler) {
    PVLOG_DEFAULT(managerLog(), "Adding client %p with priority %d", instance, int(priority));
    // Finds the first entry whose priority is not higher and inserts before it. With priorities 3,
    // 2, 0 in the list, a new 2 goes between the 3 and the old 2, so the latest among equals
    // leads.
    auto at = std::find_if(fClients.begin(), fClients.end(),
                           [&](const Client& c) { return c.priority <= priority; });
    fClients.insert(at, Client{priority, instance, std::move(handler)});
}

void QJEarGestureClientManager::removeClientInternal(const void* instance) {
    auto it = std::find_if(fClients.begin(), fClients.end(),
                           [&](const Client& c) { return c.instance == instance; });
    if (it == fClients.end()) {
        PVLOG_DEBUG(managerLog(), "Unknown client instance %p", instance);
        return;
    }
    PVLOG_DEFAULT(managerLog(), "Removing client %p", instance);
    fClients.erase(it);
}

void QJEarGestureClientManager::updateEnabledStatusForTopClient() {
    // An empty list counts as priority 0 and so follows the setting; the refresh checks for
    // emptiness separately. With the setting off, a top priority of 1 gives false and 2 gives
    // true.
    const int32_t priority = fClients.empty() ? 0 : fClients.front().priority;
    fEnabledForTopClient = priority > 1 || fServiceEnabled;
    PVLOG_DEFAULT(managerLog(), "Ear Gesture EnabledForTopClient: %d (%s)", int(fEnabledForTopClient),
                  priorityName(priority));
}

// Stores the file name for the top client and tells whether it differs from the last one. The name
// is kept when the list empties, so a next client needing the same file causes no reload.
bool QJEarGestureClientManager::selectClassifier() {
    const int32_t priority = fClients.empty() ? 0 : fClients.front().priority;
    std::string name;
    if (priority == 2 || priority == 3)
        name = kMessages;
    else if (priority == 0 || priority == 1)
        name = getClassifierForVoxa();
    else
        name = kVoxa1;
    const bool changed = fClassifier != name;
    fClassifier = std::move(name);
    return changed;
}

// Safe to repeat after any change: the file is loaded only when its name changes and the
// dispatcher is added only when there is none. A new top client therefore may switch the file
// without registering again.
void QJEarGestureClientManager::refreshDispatcherIfNecessaryInternal() {
    updateEnabledStatusForTopClient();
    if (fEnabledForTopClient && !fClients.empty()) {
        if (selectClassifier())
            fLinks.loadClassifier(fClassifier);
        if (!fDispatcher) {
            PVLOG_DEFAULT(managerLog(), "Registering for ear gesture notifications");
            if (!fLinks.notifier)
                fLinks.notifier = QJEarGestureNotifier::instance();
            fDispatcher = std::make_unique<CallbackDispatcher<QJEarGestureNotifier::NotificationData>>(
                [](const QJEarGestureNotifier::NotificationData* d, void* c) {
                    static_cast<QJEarGestureClientManager*>(c)->onEarGesture(*d);
                },
                this);
            fLinks.notifier->addDispatcher(0, fDispatcher.get(), -1);
        }
    } else if (fDispatcher) {
        PVLOG_DEFAULT(managerLog(), "Unregistering for ear gesture notifications");
        // Has to come before the reset, since the notifier was given only a raw pointer to the
        // dispatcher.
        fLinks.notifier->removeDispatcher(0, fDispatcher.get());
        fDispatcher.reset();
    }
}

void QJEarGestureClientManager::onEarGesture(const QJEarGestureNotifier::NotificationData& data) {
    if (fClients.empty())
        return;
    const Client& top = fClients.front();
    const QJEarGestureNotifier::NotificationData copy = data;
    QJEarGestureNotifier::addAnalyticsCount(priorityName(top.priority));
    // The name may fill its array without a terminator, so the length is bounded by kNameLength.
    const std::string prototype(copy.prototypeName,
                                strnlen(copy.prototypeName, QJEarGestureNotifier::kNameLength));
    PVLOG_DEFAULT(managerLog(), "Dispatching ear gesture to instance %p from prototype %s", top.instance,
                  prototype.c_str());
    // Handler and data are copied because the block runs after this method returns, when the
    // client may be gone from the list. A client can thus still get a gesture shortly after its
    // removal.
    Handler handler = top.handler;
    PVDispatchQueue::global(PVQoS::UserInteractive)->async([handler, copy] { handler(copy); });
}
