#pragma once
// QJEarGestureClientManager: the clients of ear gestures (the gesture subscriptions), each with a
// priority; only the first client (highest priority, the latest among equals) receives the gestures and
// cancellations, on the high-priority global queue. Gestures are wanted when the daemon setting
// "GestureServiceEnabled" is true or the top client is a messages client (priority above 1); while they
// are wanted and there is a client, the manager is a spectator of the ear gesture notifier and has
// loaded the top client's prototype file into the wrist gesture notifier. Client and setting changes run
// synchronously on the motion thread; any thread may call setClient.
#include "Daemon/Motion/Gesture/QJEarGestureNotifier.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

class QJIntersiloUniverse;

class QJEarGestureClientManager {
public:
    using Handler = std::function<void(const QJEarGestureNotifier::NotificationData&)>;

    static QJEarGestureClientManager* instance();
    static const char* priorityName(int32_t priority);
    // The voice-assistant prototype file for the platform's hardware code.
    static std::string getClassifierForVoxa();

    struct Links {
        QJMotionNotifier* notifier = nullptr;                   // the ear gesture notifier when null
        std::function<void(const std::string&)> loadClassifier; // the wrist gesture notifier's when empty
    };
    explicit QJEarGestureClientManager(std::shared_ptr<QJIntersiloUniverse> universe, Links links);
    ~QJEarGestureClientManager();

    // With a handler, (re)registers instance with priority; without one, removes it.
    void setClient(const void* instance, int32_t priority, Handler handler);
    // Daemon settings notification n (only 0, settings changed, is followed).
    void onSettingsChanged(int32_t notification);

    // Motion thread; tests.
    bool enabledForTopClient() const { return fEnabledForTopClient; }
    bool registered() const { return fDispatcher != nullptr; }
    const std::string& classifier() const { return fClassifier; }
    size_t clientCount() const { return fClients.size(); }

private:
    struct Client {
        int32_t priority;
        const void* instance;
        Handler handler;
    };
    struct SettingsLink;

    static bool readServiceEnabled();
    void setEnabledInternal(bool enabled);
    void addClientInternal(const void* instance, int32_t priority, Handler handler);
    void removeClientInternal(const void* instance);
    void updateEnabledStatusForTopClient();
    bool selectClassifier();
    void refreshDispatcherIfNecessaryInternal();
    void onEarGesture(const QJEarGestureNotifier::NotificationData& data);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    Links fLinks;
    std::list<Client> fClients; // highest priority first
    bool fServiceEnabled = false;
    bool fEnabledForTopClient = false;
    std::string fClassifier;
    std::unique_ptr<CallbackDispatcher<QJEarGestureNotifier::NotificationData>> fDispatcher;
    std::shared_ptr<SettingsLink> fSettings;
};
