#pragma once
// The streamed location provider's service ("QJStreamedLocationProvider"), its typed client and the
// assertions other components hold on it. The service object makes the one provider of the process on
// its first start, shuts it down when retired, and is the provider's client of the streaming connection
// manager. Supported on a watch; lives on "QJStreamedLocationProviderSilo".
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManagerProtocol.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationProviderProtocol.h"

#include <memory>

class QJStreamedLocationProvider;

class QJStreamedLocationProviderAdapter : public QJLocationProviderAdapter,
                                          public virtual QJStreamedLocationProviderProtocol,
                                          public virtual QJLocationStreamingConnectionManagerClientProtocol {
public:
    QJStreamedLocationProviderAdapter();
    ~QJStreamedLocationProviderAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static bool isSupported();
    // Registers the class under "QJStreamedLocationProviderAdapter".
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJStreamedLocationProvider* adaptee() const;

    void takeDisablementAssertion() override;
    void releaseDisablementAssertion() override;
    int32_t syncgetDisablementAssertionCount() override;
    void takeEmergencyEnablementAssertion() override;
    void releaseEmergencyEnablementAssertion() override;

    void receivedMessageOfTypeWithPayload(std::string type, PVDictionaryRef payload) override;
    void failedToSendMessageWithErrorIsFatal(QJLocationStreamingMessage message, PVError error,
                                             bool isFatal) override;
    void successfullySentMessage(QJLocationStreamingMessage message) override;
    void pairedDeviceIsNearby(bool nearby) override;

private:
    std::shared_ptr<QJStreamedLocationProvider> fProvider;
};

namespace QJStreamedLocationProvider_Type {
class Client : public QJLocationProvider_Type::Client {
public:
    using QJLocationProvider_Type::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>("QJStreamedLocationProvider", universe, callback, context);
    }
};
} // namespace QJStreamedLocationProvider_Type

// An assertion on the streamed location provider: made in a universe, it takes the assertion at once
// through the provider's proxy; invalidate (or destruction) releases it and drops the proxy, so a
// second invalidate sends nothing. Without a provider it holds nothing. Used on its universe's silo.
class QJStreamedLocationProviderAssertion {
public:
    virtual ~QJStreamedLocationProviderAssertion();
    QJStreamedLocationProviderAssertion(const QJStreamedLocationProviderAssertion&) = delete;
    QJStreamedLocationProviderAssertion& operator=(const QJStreamedLocationProviderAssertion&) = delete;

    void invalidate();
    bool isHeld() const { return fProxy != nullptr; }
    const std::shared_ptr<QJStreamedLocationProviderProtocol>& proxy() const { return fProxy; }

protected:
    QJStreamedLocationProviderAssertion() = default;
    // Takes the assertion (subclasses call it from their constructors).
    void initInUniverse(const std::shared_ptr<QJIntersiloUniverse>& universe);
    virtual void takeAssertion();
    virtual void releaseAssertion();

private:
    std::shared_ptr<QJStreamedLocationProviderProtocol> fProxy;
};

// Held while a client session holds a location-independence assertion: streaming stops.
class QJStreamedLocationProviderDisablementAssertion : public QJStreamedLocationProviderAssertion {
public:
    explicit QJStreamedLocationProviderDisablementAssertion(
        const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJStreamedLocationProviderDisablementAssertion() override;

private:
    void takeAssertion() override;
    void releaseAssertion() override;
};

// Held while a client session holds an emergency-enablement assertion: requests carry the emergency key.
class QJStreamedLocationProviderEmergencyEnablementAssertion : public QJStreamedLocationProviderAssertion {
public:
    explicit QJStreamedLocationProviderEmergencyEnablementAssertion(
        const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJStreamedLocationProviderEmergencyEnablementAssertion() override;

private:
    void takeAssertion() override;
    void releaseAssertion() override;
};
