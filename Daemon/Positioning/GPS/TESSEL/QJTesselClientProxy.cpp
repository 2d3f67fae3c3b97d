/*
 * Creates the baseband client and passes calls on to it, adapting handlers to the library's raw
 * callbacks. The constructor sets up logging first, because the client is created with the log
 * server, and then takes the controller's queue. Forwarding methods go through executeIfCreated,
 * so the test for a missing client sits in one place. Message handlers are wrapped by dataBlock,
 * which turns delivered bytes into a BrxMsg.
 */
#include "Daemon/Positioning/GPS/TESSEL/QJTesselClientProxy.h"

#include "Daemon/Positioning/GPS/TESSEL/QJTesselController.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Platform/Baseband/BrxMsg.h"
#include "Platform/Baseband/TesselClient.h"

QJTesselClientProxy::QJTesselClientProxy(const QJTesselController& controller) {
    // The libraries' own diagnostics go to the positioning log unchanged.
    class VantagedLogRedirect : public LogWriter {
    public:
        void configure() override {}
        void write(const LogMessage& message) override { SATD_LOG_DEBUG("%s", message.text.c_str()); }
        // Null text becomes an empty string, because passing null to %s is undefined.
        static void qjLog(uint32_t, const char* text) { SATD_LOG_DEBUG("%s", text ? text : ""); }
    };
    Brx::LogConfig(kLogMask, VantagedLogRedirect::qjLog);
    std::shared_ptr<LogServer> logServer = LogServer::create(kName);
    // Without a log server the client is still created, just with a null one.
    if (logServer)
        logServer->addWriter(std::make_shared<VantagedLogRedirect>());
    fQueue = controller.queue();
    fClient = tessel::Client::create(fQueue, kName, logServer);
}

QJTesselClientProxy::~QJTesselClientProxy() = default;

void QJTesselClientProxy::executeIfCreated(const std::function<void()>& fn) {
    if (!fClient) {
        SATD_LOG_FAULT("TESSEL client is not created");
        return;
    }
    fn();
}

void QJTesselClientProxy::start() {
    executeIfCreated([this] {
        SATD_LOG_DEBUG("Starting TESSEL client");
        fClient->start();
    });
}

void QJTesselClientProxy::forwardEventHandlerRegistration(int event, std::function<void()> handler) {
    // Capturing by reference works because executeIfCreated runs the function before it returns.
    executeIfCreated([&] {
        // The handler is copied into the callback, which outlives this call; the library's
        // argument is dropped.
        fClient->regEventHandlerInternal(tessel::Client::Event(event), [handler](uint32_t) {
            handler();
            return 0;
        });
    });
}

namespace {
// The library's data block: the delivered bytes as a message, whatever the handler does.
tessel::Client::DataBlock dataBlock(std::function<void(const BrxMsg&)> handler) {
    return [handler = std::move(handler)](const uint8_t* data, uint32_t length) {
        // The message lives only for this call, so a handler must not keep a reference to it.
        const BrxMsg msg(data, length);
        handler(msg);
        return 0;
    };
}
} // namespace

void QJTesselClientProxy::forwardIndicationRegistration(uint32_t gmid,
                                                        std::function<void(const BrxMsg&)> handler) {
    executeIfCreated([&] {
        fClient->regIndicationInternal(gmid, dataBlock(std::move(handler)));
        fClient->setIndShouldWake(gmid, true);
    });
}

void QJTesselClientProxy::forwardSend(BrxMsg& msg, std::function<void(const BrxMsg&)> responseHandler) {
    executeIfCreated([&] {
        std::shared_ptr<tessel::Client> client = fClient->shared();
        tessel::SendProxy(client, msg).callback(dataBlock(std::move(responseHandler)));
    });
}
