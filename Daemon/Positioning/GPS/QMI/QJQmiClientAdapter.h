#pragma once
// QJQmiClientAdapter: the service-style QMI stack's connection to one QMI service (position
// determination or device management). create() gives QJZepClientManager, which owns a qmi::Client,
// where the platform has the baseband QMI interface, else QJNoClientManager, which logs an error for every
// request. The adapter turns the client's connection and power events, the ping timer and emergency-call
// changes into numbered events for its owner, recovers from errors by asking the telephony service to
// reset the baseband, and sends requests with the process-wide response time-out.
//
// Contexts: the owner's silo calls in; the callback queue ("com.veltrix.vantaged.<name>.Callback") runs
// the client's events, responses and indications and every stored event and error handler (the handler
// maps live there); the managers keep their own state on a queue of their own. Handlers are called with
// their number, on the callback queue, never after the adapter is gone.
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Platform/Baseband/QMIServiceMsg.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class QJIntersiloUniverse;
class QJQmiDiag;

class QJQmiClientAdapter : public std::enable_shared_from_this<QJQmiClientAdapter> {
public:
    enum Service_t : int { kServiceUnknown = 0, kServicePds = 1, kServiceDms = 2 };
    enum Event_t : int {
        kClientStarted = 0,
        kClientStopped = 1,
        kPingTimer = 2,
        kEmergencyCallEnter = 3,
        kEmergencyCallExit = 4,
        kLowPowerEnter = 5,
        kLowPowerExit = 6,
    };
    // Reported when an emergency call ends while error recovery is pending.
    enum Error_t : int { kErrorRecoveryAfterEmergencyCall = 0 };

    using EventHandler = std::function<void(int)>;
    using ErrorHandler = std::function<void(int)>;
    using MessageHandler = std::function<void(const QMIServiceMsgRef&)>;
    using NameProvider = std::function<std::string(uint16_t messageId)>;
    using TlvNameProvider = std::function<std::string(uint16_t messageId, uint8_t tlvType)>;

    // The PDS manager: (kServicePds, "QMI-PDS", false); the DMS manager: (kServiceDms, "QMI-DMS", false).
    static std::shared_ptr<QJQmiClientAdapter> create(std::shared_ptr<QJIntersiloUniverse> universe,
                                                      Service_t service, const std::string& name,
                                                      bool autostart);
    virtual ~QJQmiClientAdapter();

    virtual void setIndHandler(uint16_t messageId, MessageHandler handler) = 0;
    virtual void setIndShouldWake(uint16_t messageId, bool wake) = 0;
    virtual void setAutoStart(bool autostart) = 0;
    virtual bool getAutoStart() = 0;
    virtual Service_t getServiceType() = 0;
    virtual std::string getName() = 0;
    virtual void okToEnterLowPower() = 0;
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    virtual bool isConnected() = 0;
    virtual void startPing(unsigned seconds) = 0;
    virtual void stopPing() = 0;
    virtual void handleError(const std::string& reason) = 0;
    virtual bool isHandlingError() = 0;
    virtual void reservedOperation() = 0;
    virtual void setDiag(std::shared_ptr<QJQmiDiag> diag) = 0;
    virtual void handleEmergencyStateChange(QJEmergencyController::EmergencyState state);
    virtual void notifyError(int error);
    virtual void notifyEvent(int event);
    // Sends once while the client is started; the block runs on the callback queue with the response.
    virtual void sendInternal(QMIServiceMsgRef message, MessageHandler response, unsigned seconds) = 0;

    // Store (or, with an empty block, remove) the handler of a number, on the callback queue. A new
    // handler of event 0 on a connected adapter, or of event 1 on one that is not, is called at once.
    void setEventHandler(int event, EventHandler handler);
    void setErrorHandler(int error, ErrorHandler handler);
    // The owner's name providers (empty: the default texts); the adapter calls none of them.
    void setResponseNameProvider(NameProvider provider);
    void setResponseTlvNameProvider(TlvNameProvider provider);
    void setIndicationNameProvider(NameProvider provider);
    void setIndicationTlvNameProvider(TlvNameProvider provider);
    std::string responseName(uint16_t messageId) const;
    std::string responseTlvName(uint16_t messageId, uint8_t tlvType) const;
    std::string indicationName(uint16_t messageId) const;
    std::string indicationTlvName(uint16_t messageId, uint8_t tlvType) const;

    // The response time-out in seconds, one value for the process (25 until "DebugQmiResponseTimeout"
    // says otherwise; 0 or a negative value gives 25).
    static unsigned responseTimeout();

    static Service_t qmiToQJAdapaterServiceType(unsigned qmiService);
    static unsigned qjAdapterToQmiServiceType(int service);

    const PVDispatchQueueRef& callbackQueue() const { return fCallbackQueue; }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }

protected:
    QJQmiClientAdapter(std::shared_ptr<QJIntersiloUniverse> universe, const std::string& name);
    // Where fHandlingError lives: the base keeps it here; a manager with a state queue keeps it there.
    virtual bool readHandlingError();
    // Clears it after a reported error has been handed to its handler.
    virtual void clearHandlingErrorLater();
    std::shared_ptr<QJQmiDiag> diag() const;
    void storeDiag(std::shared_ptr<QJQmiDiag> diag);
    bool hasEventHandlerOnCallbackQueue(int event) const;

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    PVDispatchQueueRef fCallbackQueue;
    // Written on the owner's silo, read on the manager's queue.
    std::atomic<bool> fInEmergencyCall{false};
    bool fHandlingError = false;

private:
    std::map<int, EventHandler> fEventHandlers; // callback queue only
    std::map<int, ErrorHandler> fErrorHandlers; // callback queue only
    mutable std::mutex fMutex;                  // the name providers and the watchdog
    NameProvider fResponseName;
    TlvNameProvider fResponseTlvName;
    NameProvider fIndicationName;
    TlvNameProvider fIndicationTlvName;
    std::shared_ptr<QJQmiDiag> fDiag;

    static std::atomic<unsigned> fResponseTiemout;
};
