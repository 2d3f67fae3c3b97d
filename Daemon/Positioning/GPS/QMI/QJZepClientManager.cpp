#include "Daemon/Positioning/GPS/QMI/QJZepClientManager.h"

#include "Daemon/Positioning/GPS/Zephyr/QJQmiDiag.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

QJZepClientManager::QJZepClientManager(std::shared_ptr<QJIntersiloUniverse> universe, Service_t service,
                                       const std::string& name, bool autostart)
    : QJQmiClientAdapter(std::move(universe), name),
      fZepQueue(PVDispatchQueue::createSerial("com.veltrix.vantaged." + name + ".zepclient")),
      fClient(qmi::Client::create(name.c_str(), qmi::ServiceType(qjAdapterToQmiServiceType(service)),
                                  fCallbackQueue, "location")),
      fAutoStart(autostart) {}

std::weak_ptr<QJZepClientManager> QJZepClientManager::weakSelf() {
    return std::static_pointer_cast<QJZepClientManager>(shared_from_this());
}

void QJZepClientManager::init() {
    auto weak = weakSelf();
    fClient.setHandler(qmi::kClientServerError, [weak] {
        if (auto self = weak.lock()) {
            QJ_QMI_FAULT("GPS_ZEP_CLIENT: Server Error");
            self->onStopped();
        }
    });
    fClient.setHandler(qmi::kClientStopped, [weak] {
        if (auto self = weak.lock())
            self->onStopped();
    });
    fClient.setHandler(qmi::kClientStarted, [weak] {
        if (auto self = weak.lock())
            self->onStarted();
    });
    fClient.setHandler(qmi::kClientLowPowerExit, [weak] {
        if (auto self = weak.lock())
            self->onLowPowerExit();
    });
    fClient.setHandler(qmi::kClientLowPower, [weak](const qmi::LowPowerGroup& group) {
        if (auto self = weak.lock())
            self->onLowPower(group);
    });
    if (fAutoStart) {
        QJ_QMI_DEBUG("GPS_ZEP_CLIENT: autostart");
        fClient.start();
    }
}

QJZepClientManager::~QJZepClientManager() {
    // Nothing else holds us, so the queue's state is ours to touch: no timer or client handler may act on
    // what is being destroyed.
    if (fPingTimer)
        fPingTimer->cancel();
    fPingTimer.reset();
    if (fPendingLowPower)
        fPendingLowPower->leave();
    fPendingLowPower.reset();
    fClient.release();
}

void QJZepClientManager::setIndHandler(uint16_t messageId, MessageHandler handler) {
    fClient.setIndHandler(messageId, [handler = std::move(handler)](const QMIServiceMsgRef& indication) {
        if (handler)
            handler(indication);
    });
}

void QJZepClientManager::setIndShouldWake(uint16_t messageId, bool wake) {
    fClient.setIndShouldWake(messageId, wake);
}

void QJZepClientManager::setAutoStart(bool autostart) {
    auto weak = weakSelf();
    fZepQueue->async([weak, autostart] {
        auto self = weak.lock();
        if (!self)
            return;
        self->fAutoStart = autostart;
        if (autostart && !self->fStarted)
            self->fClient.start();
    });
}

bool QJZepClientManager::getAutoStart() {
    bool value = false;
    fZepQueue->sync([&] { value = fAutoStart; });
    return value;
}

bool QJZepClientManager::isConnected() {
    bool value = false;
    fZepQueue->sync([&] { value = fStarted; });
    return value;
}

bool QJZepClientManager::isHandlingError() {
    return readHandlingError();
}

bool QJZepClientManager::readHandlingError() {
    bool value = false;
    fZepQueue->sync([&] { value = fHandlingError; });
    return value;
}

void QJZepClientManager::clearHandlingErrorLater() {
    auto weak = weakSelf();
    fZepQueue->async([weak] {
        if (auto self = weak.lock())
            self->fHandlingError = false;
    });
}

QJQmiClientAdapter::Service_t QJZepClientManager::getServiceType() {
    return qmiToQJAdapaterServiceType(fClient.getSvcType());
}

std::string QJZepClientManager::getName() {
    return fClient.getName();
}

void QJZepClientManager::okToEnterLowPower() {
    auto weak = weakSelf();
    fZepQueue->async([weak] {
        if (auto self = weak.lock())
            self->okToEnterLowPowerOnQueue();
    });
}

void QJZepClientManager::okToEnterLowPowerOnQueue() {
    if (getServiceType() == kServicePds)
        QJ_QMI_DEFAULT("%{private}s:okToEnterLowPower,%d", "GPS_ZEP_CLIENT",
                       int(fPendingLowPower != nullptr));
    if (!fPendingLowPower)
        return;
    fPendingLowPower->leave();
    fPendingLowPower.reset();
    if (auto d = diag())
        d->stopPrepareToSleep();
}

void QJZepClientManager::connect() {
    QJ_QMI_DEBUG("GPS_ZEP_CLIENT: connect");
    fClient.start();
}

void QJZepClientManager::disconnect() {
    QJ_QMI_DEBUG("GPS_ZEP_CLIENT: disconnect");
    stopPing();
    fClient.stop();
}

void QJZepClientManager::startPing(unsigned seconds) {
    auto weak = weakSelf();
    fZepQueue->async([weak, seconds] {
        auto self = weak.lock();
        if (!self)
            return;
        if (self->fPingTimer) {
            QJ_QMI_DEFAULT("#Warning Ping timer %p already running.  Canceling and creating a new one.",
                           static_cast<void*>(self->fPingTimer.get()));
            self->stopPingOnQueue();
        }
        auto timer = PVDispatchTimerSource::create(self->fZepQueue);
        if (!timer) {
            QJ_QMI_FAULT("Unable to create the ping timer");
            return;
        }
        timer->setEventHandler([weak] {
            if (auto manager = weak.lock())
                manager->notifyEvent(kPingTimer);
        });
        timer->setTimer(kPVDispatchTimeNow, uint64_t(seconds) * 1000000000ull, 500000000ull);
        timer->resume();
        self->fPingTimer = std::move(timer);
    });
}

void QJZepClientManager::stopPing() {
    auto weak = weakSelf();
    fZepQueue->async([weak] {
        if (auto self = weak.lock())
            self->stopPingOnQueue();
    });
}

void QJZepClientManager::stopPingOnQueue() {
    if (!fPingTimer)
        return;
    fPingTimer->cancel();
    fPingTimer.reset();
}

void QJZepClientManager::setDiag(std::shared_ptr<QJQmiDiag> diag) {
    storeDiag(std::move(diag));
}

void QJZepClientManager::sendInternal(QMIServiceMsgRef message, MessageHandler response, unsigned seconds) {
    auto weak = weakSelf();
    fZepQueue->async([weak, message = std::move(message), response = std::move(response), seconds] {
        auto self = weak.lock();
        if (!self || !self->fStarted || !message)
            return;
        uint16_t transaction = 0;
        qmi::Client::send({self->fClient, message, uint32_t(seconds) * 1000u, &transaction,
                           [response](const QMIServiceMsgRef& reply) {
                               if (response)
                                   response(reply);
                           }});
        QJ_QMI_DEBUG("GPS_ZEP_CLIENT: service %{public}s sent msg 0x%04X, txid 0x%04X",
                     self->fClient.getName().c_str(), unsigned(message->getMessageId()),
                     unsigned(transaction));
    });
}

void QJZepClientManager::onStarted() {
    QJ_QMI_DEBUG("GPS_ZEP_CLIENT: started");
    fZepQueue->sync([this] {
        fStarted = true;
        fHandlingError = false;
    });
    notifyEvent(kClientStarted);
}

void QJZepClientManager::onStopped() {
    QJ_QMI_DEBUG("GPS_ZEP_CLIENT: stopped");
    bool wasStarted = false;
    fZepQueue->sync([&] {
        wasStarted = fStarted;
        fStarted = false;
    });
    if (wasStarted) {
        stopPing();
        notifyEvent(kClientStopped);
    }
}

void QJZepClientManager::onLowPowerExit() {
    QJ_QMI_DEBUG("GPS_ZEP_CLIENT: exit low power mode");
    notifyEvent(kLowPowerExit);
}

void QJZepClientManager::onLowPower(const qmi::LowPowerGroup& group) {
    std::string name = fClient.getName();
    if (!hasEventHandlerOnCallbackQueue(kLowPowerEnter)) {
        QJ_QMI_DEBUG("GPS_ZEP_CLIENT: no low power entry handler for %{public}s, allowing low power",
                     name.c_str());
        return;
    }
    group->enter();
    if (auto d = diag())
        d->startPrepareToSleep();
    if (getServiceType() == kServicePds)
        QJ_QMI_DEFAULT("%{private}s:apLowPower,%d", "GPS_ZEP_CLIENT", int(getServiceType()));
    QJ_QMI_DEBUG("GPS_ZEP_CLIENT: low power entry handler for %{public}s", name.c_str());
    auto weak = weakSelf();
    fZepQueue->async([weak, group] {
        auto self = weak.lock();
        if (!self) {
            group->leave(); // nobody is left to allow it later
            return;
        }
        if (group != self->fPendingLowPower) {
            self->okToEnterLowPowerOnQueue();
            self->fPendingLowPower = group;
            self->notifyEvent(kLowPowerEnter);
        } else {
            group->leave();
            if (auto d = self->diag())
                d->stopPrepareToSleep();
            QJ_QMI_FAULT(
                "GPS_ZEP_CLIENT: Received another low power entry handler callback when a previous one was "
                "still in progress.");
        }
    });
}

TelephonyBasebandControllerRef QJZepClientManager::getTelephonyBasebandControllerRef() {
    std::lock_guard lock(fBasebandMutex);
    if (!fBasebandController) {
        fBasebandController = TelephonyBasebandCreateController();
        if (!fBasebandController)
            QJ_QMI_FAULT("Could not get reference to baseband!");
    }
    return fBasebandController;
}

bool QJZepClientManager::isBasebandInReset() {
    auto controller = getTelephonyBasebandControllerRef();
    if (!isConnected())
        return true;
    if (!controller) {
        QJ_QMI_FAULT("No Telephony baseband reference.");
        return true;
    }
    bool inReset = false;
    if (!TelephonyBasebandGetReset(controller, &inReset)) {
        QJ_QMI_FAULT("Unable to query baseband reset state from telephony.");
        return true;
    }
    return inReset;
}

void QJZepClientManager::handleError(const std::string& reason) {
    if (!isConnected()) {
        QJ_QMI_DEFAULT(
            "#Warning Tried to trigger error recovery when the mux wasn't connected, with reason: %{public}s",
            reason.c_str());
        return;
    }
    std::string fullReason = "vantaged " + reason;
    bool inReset = isBasebandInReset();
    bool inEmergency = false;
    bool alreadyHandling = false;
    fZepQueue->sync([&] {
        inEmergency = fInEmergencyCall;
        alreadyHandling = fHandlingError;
        fHandlingError = true;
    });
    onStopped();
    if (inEmergency) {
        QJ_QMI_DEFAULT("#Warning in emergency call. Delay handling for error %{public}s", fullReason.c_str());
    } else if (alreadyHandling) {
        QJ_QMI_DEBUG("Already handling error, so nothing to do for %{public}s", fullReason.c_str());
    } else if (inReset) {
        QJ_QMI_DEBUG("baseband in reset");
    } else if (fUniverse && !fUniverse->isIsolated()) {
        if (auto telephony =
                fUniverse->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService"))
            telephony->resetModemWithReason(fullReason);
    }
}
