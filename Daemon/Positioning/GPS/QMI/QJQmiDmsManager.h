#pragma once
// QJQmiDmsManager: the device-management client of the service-style QMI stack. When its client has
// started it reads the modem's device time once and walks the NV items of QJQmiDmsManagerHelper one at
// a time, handing each item's data to its inspector; while the ping is on it asks for the device time
// every 4 seconds. Its only output is log lines.
//
// The adapter's methods run on "QJQmiDmsManagerSilo", the client adapter's handlers on its callback
// queue; the recursive mutex "QJ-DMS" is held by every operation but the response parsing. An answer
// belongs to the walk and the item it was sent for: an answer of an older walk is logged and dropped.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Platform/Baseband/QMIServiceMsg.h"

#include <cstdint>
#include <memory>
#include <mutex>

class QJIntersiloUniverse;
class QJQmiClientAdapter;

class QJQmiDmsManager {
public:
    explicit QJQmiDmsManager(std::shared_ptr<QJIntersiloUniverse> universe);
    virtual ~QJQmiDmsManager();
    QJQmiDmsManager(const QJQmiDmsManager&) = delete;
    QJQmiDmsManager& operator=(const QJQmiDmsManager&) = delete;

    virtual bool stop();
    virtual bool start();
    virtual void releaseClient();
    virtual void pingCallback();

    void registered();
    bool sendDmsReadNV(unsigned int nv);
    void sendDmsRequest(uint16_t messageId);
    const std::shared_ptr<QJQmiClientAdapter>& client() const { return fClient; }

    // The names the client adapter logs.
    static std::string messageName(uint16_t messageId);
    static std::string responseTlvName(uint16_t messageId, uint8_t tlvType);
    static std::string indicationName(uint16_t messageId);

    // The response parsers (public for the tests of outside input).
    static bool parseDmsGetTimeResponse(QMIServiceMsg& message);

private:
    // walk and index name the walk and the item the request was sent for (index -1: not a read).
    void sendDmsMessage(const QMIServiceMsgRef& message, uint64_t walk, int64_t index);
    void handleResponse(const QMIServiceMsgRef& message, uint64_t walk, int64_t index);
    bool parseReadNV(QMIServiceMsg& message, uint64_t walk, int64_t index);
    bool isClientValid();

    BasicMutex fMutex{"QJ-DMS", true, true};
    std::shared_ptr<QJQmiClientAdapter> fClient;
    uint32_t fNvReadState = 0;
    uint64_t fWalk = 0;
    bool fDeviceJ = false;
    // Shared with the handlers on the client's queue: each runs under its lock and only while the manager
    // is alive, and the destructor (on the silo) waits for the one under way before it goes on.
    struct Lifetime {
        std::recursive_mutex mutex;
        bool alive = true;
    };
    template <class Work> static void whileAlive(const std::shared_ptr<Lifetime>& lifetime, Work&& work) {
        std::lock_guard lock(lifetime->mutex);
        if (lifetime->alive)
            work();
    }
    std::shared_ptr<Lifetime> fLifetime = std::make_shared<Lifetime>();
};
