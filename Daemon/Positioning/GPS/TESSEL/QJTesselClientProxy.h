#pragma once
// QJTesselClientProxy: the TESSEL controller's handle on the baseband positioning client library. It
// makes the client (named "com.veltrix.vantaged.tesselClient", on the controller's queue, with a log
// server of that name whose texts, like the radio-interface library's, go to the positioning log) and
// forwards start, event and indication registrations and sends. Without a client every operation logs
// "TESSEL client is not created" and drops what it was given. Used on the controller's queue only.
#include <cstdint>
#include <functional>
#include <memory>

class BrxMsg;
class QJTesselController;
class PVDispatchQueue;
namespace tessel {
class Client;
}

class QJTesselClientProxy {
public:
    static constexpr const char* kName = "com.veltrix.vantaged.tesselClient";
    static constexpr uint32_t kLogMask = 0x1FF;

    explicit QJTesselClientProxy(const QJTesselController& controller);
    ~QJTesselClientProxy();
    QJTesselClientProxy(const QJTesselClientProxy&) = delete;
    QJTesselClientProxy& operator=(const QJTesselClientProxy&) = delete;

    bool created() const { return fClient != nullptr; }
    void executeIfCreated(const std::function<void()>& fn);
    void start();
    // event: the library's event number (0 up, 1 down, 2 and 3 entering and leaving low power).
    void forwardEventHandlerRegistration(int event, std::function<void()> handler);
    // The indication is also marked as waking the device.
    void forwardIndicationRegistration(uint32_t gmid, std::function<void(const BrxMsg&)> handler);
    void forwardSend(BrxMsg& msg, std::function<void(const BrxMsg&)> responseHandler);

private:
    std::shared_ptr<tessel::Client> fClient;
    std::shared_ptr<PVDispatchQueue> fQueue;
};
