/*
 * Turns bias messages from the registration service into handler calls on another queue.
 * Connection, handler and timer callbacks share one serial queue, so the fields need no lock.
 * start connects, subscribes and arms the timer; stop undoes that but keeps the handler, so a
 * later start delivers to the same one.
 */
#include "Shared/Motion/Notifiers/QJPressureBiasProxy.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Motion/SensorCalibration/QJCalibrationPayloads.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Shared/IPC/QJConnectionClient.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Shared/Motion/IO/QJSensorsLog.h"

namespace {

constexpr const char* kBiasMessage = "kQJConnectionMessagePressureBias";
constexpr const char* kWatchdogMessage = "kQJConnectionMessageWatchdog";

} // namespace

QJPressureBiasProxy::QJPressureBiasProxy()
    : fQueue(PVDispatchQueue::createSerial("com.veltrix.Kinetra.QJPressureBiasProxy")),
      fKeepAlive(PVDispatchTimerSource::create(fQueue)) {
    fKeepAlive->setEventHandler([this] { onKeepAlive(); });
    // Resumed but parked at "forever", the timer cannot fire until start gives it a time; start
    // and stop only move that time and never suspend it.
    fKeepAlive->setTimer(kPVDispatchTimeForever, 0, 0);
    fKeepAlive->resume();
}

QJPressureBiasProxy::~QJPressureBiasProxy() {
    // The timer's handler runs on the queue and uses this object: cancel it first (cancel waits for a
    // handler that is running), then drop the connection on the queue as every other change is made.
    fKeepAlive->cancel();
    fQueue->sync([this] {
        fConnection.reset();
        fHandler = nullptr;
        fHandlerQueue.reset();
    });
}

void QJPressureBiasProxy::setHandler(Handler handler, PVDispatchQueueRef queue) {
    fQueue->sync([&] {
        fHandler = std::move(handler);
        fHandlerQueue = std::move(queue);
    });
}

void QJPressureBiasProxy::start() {
    fQueue->sync([this] {
        // A second start neither subscribes again nor shifts the timer's phase.
        if (fConnection)
            return;
        fConnection = std::make_unique<QJConnectionClient>(kServiceName, fQueue);
        // Registered before the connection starts, so that even the first reply finds its handler.
        fConnection->setHandlerForMessage(
            kBiasMessage, [this](const std::shared_ptr<QJConnectionMessage>& message) { onReply(message); });
        fConnection->start();
        auto payload = PVDictionary::create({{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)}});
        fConnection->sendMessage(std::make_shared<QJConnectionMessage>(kBiasMessage, payload), true);
        // The first tick is due at once, so a watchdog follows the subscription directly, then one
        // every 60 s (60,000,000,000 ns).
        fKeepAlive->setTimer(kPVDispatchTimeNow, uint64_t(PVSecondsToNanoseconds(kKeepAliveSeconds)), 0);
    });
}

void QJPressureBiasProxy::stop() {
    fQueue->sync([this] {
        fConnection.reset();
        fKeepAlive->setTimer(kPVDispatchTimeForever, 0, 0);
    });
}

bool QJPressureBiasProxy::isStarted() {
    bool started = false;
    fQueue->sync([&] { started = fConnection != nullptr; });
    return started;
}

void QJPressureBiasProxy::onKeepAlive() {
    // A tick can still run after stop has dropped the connection; it then sends nothing.
    if (fConnection)
        fConnection->sendMessage(std::make_shared<QJConnectionMessage>(kWatchdogMessage), false);
}

void QJPressureBiasProxy::onReply(const std::shared_ptr<QJConnectionMessage>& message) {
    QJNameValuePair payload(PVCast<PVDictionary>(message->getObject()));
    QJPressureBiasFit fit;
    // The sessions' own reader of "kJXPressureBiasId": data of at least 16 bytes, the first 16 taken.
    if (!fHandler || !fHandlerQueue || payload.getDictionary()->empty() ||
        !QJPressureBiasIdFromMessage(&fit, payload)) {
        QJ_SENSORS_ERROR("Bad pressure bias from daemon.");
        return;
    }
    // The block owns copies of handler and fit, so a later setHandler does not redirect it; what
    // the handler captures must stay valid until it has run.
    fHandlerQueue->async([handler = fHandler, fit] { handler(fit); });
}
