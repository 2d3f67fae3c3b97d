#pragma once
// QJTurnState: tells its clients whether the device is turning (notification 0 with 1 static or 2
// turning, sent only when the state changes). While notification 0 has clients it takes the compass's
// samples in batches of 10 at 100 per second and runs them through QJTurnStateEstimator, which is kept
// across detach and attach.
//
// The service object is QJTurnStateAdapter on the silo "QJTurnStateSilo", created by the vendor under the
// name "QJTurnState"; registrations run there, compass batches arrive on the main queue and take the
// notifier's mutex. Clients attach with QJTurnState_Type::Client::create.
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Daemon/Motion/TurnState/QJTurnStateEstimator.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <memory>
#include <string>

template <class T> class BufferDispatcher;

struct QJTurnState_Type {
    enum Notification : int32_t { kTurnStateChanged = 0 };
    struct NotificationData {
        int32_t turnState = 0;
    };
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe);
    };

    static constexpr const char* kServiceName = "QJTurnState";
};

class QJTurnState : public QJTurnState_Type::Notifier {
public:
    using Notification = QJTurnState_Type::Notification;

    // The turn-state object of the universe's vendor (one in the daemon, one per test's vendor), made on
    // the caller's silo the first time that vendor asks; an earlier vendor's goes once it is let go,
    // on the silo of the adapter that asks next (the notifier's own).
    static std::shared_ptr<QJTurnState> instance(const std::shared_ptr<QJIntersiloUniverse>& universe);

    explicit QJTurnState(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJTurnState() override;

    void shutdown() override;
    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    void onCompass(const QJCompass_Type::Sample* samples, size_t count);

    // Tests.
    bool isAttached() const { return fDispatcher != nullptr; }
    int32_t lastTurnState() const { return fLastTurnState; }
    const QJTurnStateEstimator& estimator() const { return fEstimator; }

private:
    void detach();

    std::unique_ptr<BufferDispatcher<QJCompass_Type::Sample>> fDispatcher;
    QJTurnStateEstimator fEstimator;
    int32_t fLastTurnState = 0;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};

class QJTurnStateAdapter : public QJNotifierServiceAdapter {
public:
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    ~QJTurnStateAdapter() override;
    void beginService() override;
    void endService() override;
    QJTurnState* adaptee() const;

private:
    std::shared_ptr<QJTurnState> fNotifier;
};

// Registers the adapter's class with the vendor's registry (done by Client::create too); idempotent.
void QJTurnStateRegisterService();
