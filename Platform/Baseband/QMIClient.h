#pragma once
// The baseband QMI client library's client: one client per QMI service (6 position determination, 2
// device management) whose events, responses and indications run on the callback queue given at
// creation. Requests travel as frames (QMIServiceMsg.h) over a QmiTransport; the process's transport is
// the simulated modem (pvsim::Modem, PVModemSim.h) unless a test installs another. Nothing reaches a real
// modem.
//
// Rules the owners rely on:
// - start connects; the started event (2) follows on the callback queue once the service answers. stop
//   disconnects; the stopped event (1) follows. A server error (5) comes from the service. A start on a
//   client already connected asks the service again over the same connection (a transport lists an
//   endpoint once): the started event follows again, each indication still comes once.
// - The low-power event (3) hands the handler a wait group; the service enters low power only once every
//   enter on the group has been matched by a leave (the library holds the group itself while the handler
//   runs).
// - send sends the message once, only while started (otherwise nothing is sent and the block is never
//   called); the response block is called at most once, on the callback queue, with the response or with
//   a reply carrying the library's time-out error when none came in time. The transaction id is written
//   during the call.
// - release detaches every handler: nothing of the client runs afterwards. Destroying a client releases it.
// - Frames from the transport that do not decode, or whose transaction id is not pending, are dropped
//   with a log line.
// Any thread may call the operations.
#include "Platform/Baseband/QMIServiceMsg.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qmi {

enum ServiceType : uint8_t { kServiceDms = 2, kServicePds = 6 };

enum ClientEvent : int {
    kClientStopped = 1,
    kClientStarted = 2,
    kClientLowPower = 3,
    kClientLowPowerExit = 4,
    kClientServerError = 5,
};

using LowPowerGroup = std::shared_ptr<PVDispatchGroup>;

// The far end of the clients' frames. The transport calls Endpoint::receive with every frame for a client
// and the connection changes; it may do so from any thread.
class QmiTransport {
public:
    class Endpoint {
    public:
        virtual ~Endpoint() = default;
        virtual uint8_t service() const = 0;
        virtual void receive(std::vector<uint8_t> frame) = 0;
        virtual void connectionEvent(ClientEvent event) = 0;
        // The service wants to enter low power: the endpoint holds the group until its handler is done.
        virtual void lowPower(const LowPowerGroup& group) = 0;
        virtual bool indicationShouldWake(uint16_t messageId) const = 0;
    };

    virtual ~QmiTransport() = default;
    // Connects the endpoint; the transport answers with kClientStarted when the service is up.
    virtual void connect(const std::shared_ptr<Endpoint>& endpoint) = 0;
    // Disconnects it; the transport answers with kClientStopped.
    virtual void disconnect(const std::shared_ptr<Endpoint>& endpoint) = 0;
    virtual void send(const std::shared_ptr<Endpoint>& endpoint, std::vector<uint8_t> frame) = 0;
};

// The transport new clients use (the simulated modem by default); null restores the default.
void setTransport(std::shared_ptr<QmiTransport> transport);
std::shared_ptr<QmiTransport> transport();

class Client {
public:
    struct Connection {};
    using EventHandler = std::function<void()>;
    using LowPowerHandler = std::function<void(const LowPowerGroup&)>;
    using IndicationHandler = std::function<void(const QMIServiceMsgRef&)>;
    using ResponseHandler = std::function<void(const QMIServiceMsgRef&)>;

    struct SendProxy {
        Client& client;
        QMIServiceMsgRef message;
        uint32_t timeoutMs;
        uint16_t* transactionId; // may be null
        ResponseHandler response;
    };

    static Client create(const char* name, ServiceType service, PVDispatchQueueRef callbackQueue,
                         const char* text, std::shared_ptr<Connection> connection = nullptr);
    Client() = default;
    Client(Client&&) noexcept = default;
    Client& operator=(Client&&) noexcept;
    ~Client();
    explicit operator bool() const { return fImpl != nullptr; }

    // Events 1, 2, 4 and 5; event 3 takes a LowPowerHandler.
    void setHandler(ClientEvent event, EventHandler handler);
    void setHandler(ClientEvent event, LowPowerHandler handler);
    void setIndHandler(uint16_t messageId, IndicationHandler handler);
    void setIndShouldWake(uint16_t messageId, bool wake);
    void start();
    void stop();
    void release();
    ServiceType getSvcType() const;
    std::string getName() const;
    // Whether the started event has come and no stopped event since.
    bool isStarted() const;

    static void send(const SendProxy& proxy);

    struct Impl;

private:
    std::shared_ptr<Impl> fImpl;
};

} // namespace qmi
