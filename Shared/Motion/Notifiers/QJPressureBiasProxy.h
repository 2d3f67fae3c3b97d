#pragma once
// QJPressureBiasProxy: how a barometer outside the daemon gets the pressure-bias fit: a client of the
// daemon's registration service that subscribes with "kQJConnectionMessagePressureBias" and sends a
// watchdog every 60 s while started. Each fit the daemon sends ("kJXPressureBiasId", at least 16 bytes)
// goes to the handler on the handler queue; anything else is logged and dropped.
//
// Every operation runs synchronously on the proxy's own serial queue
// ("com.veltrix.Kinetra.QJPressureBiasProxy"), so it may be called from any thread except that queue.
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <functional>
#include <memory>

class QJConnectionClient;
class QJConnectionMessage;

class QJPressureBiasProxy {
public:
    using Handler = std::function<void(const QJPressureBiasFit&)>;

    QJPressureBiasProxy();
    ~QJPressureBiasProxy();
    QJPressureBiasProxy(const QJPressureBiasProxy&) = delete;
    QJPressureBiasProxy& operator=(const QJPressureBiasProxy&) = delete;

    void setHandler(Handler handler, PVDispatchQueueRef queue);
    // Connects and subscribes; nothing while a connection exists.
    void start();
    // Drops the connection and parks the keep-alive timer; a later start subscribes again.
    void stop();

    bool isStarted();

    static constexpr const char* kServiceName = "com.veltrix.vantaged.registration";
    static constexpr double kKeepAliveSeconds = 60.0;

private:
    void onReply(const std::shared_ptr<QJConnectionMessage>& message);
    void onKeepAlive();

    std::unique_ptr<QJConnectionClient> fConnection;
    PVDispatchQueueRef fQueue;
    std::shared_ptr<PVDispatchTimerSource> fKeepAlive;
    PVDispatchQueueRef fHandlerQueue;
    Handler fHandler;
};
