#pragma once
// QJQmiDmsController: a self-running check of the modem's configuration. It opens its own DMS client
// and, whenever the service is connected, reads a list of NV items one after the other, each compared
// with the value the GNSS configuration expects and logged; after a complete pass it waits a day and
// reads the list again. Its whole output is log lines. The list (49 items) is data, read once when the
// controller is made: Resources/GNSS/DmsNvQueries.plist; a missing or malformed file is logged and the
// controller reads no item.
//
// Runs on the universe silo's queue (client handlers, replies and the state machine's timers); the owner
// creates and destroys it there. A reply that comes after destruction has begun posts nothing.
#include "Daemon/Positioning/GPS/Device/QJStateMachine.h"
#include "Platform/Baseband/QMIClient.h"

#include <memory>
#include <vector>

class QJIntersiloUniverse;
class QJQmiDmsNvQueryBase;

class QJQmiDmsController {
public:
    enum State : int { kStateDisconnected = 0, kStateConnected = 1 };
    enum Event : int {
        kEventEnter = 0,
        kEventExit = 1,
        kEventDisconnected = 2,
        kEventConnected = 3,
        kEventNextQuery = 4,
        kEventRestartQuery = 5,
    };
    static constexpr double kRestartInterval = 86400;

    explicit QJQmiDmsController(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJQmiDmsController();
    QJQmiDmsController(const QJQmiDmsController&) = delete;
    QJQmiDmsController& operator=(const QJQmiDmsController&) = delete;

    static const char* stateToString(int state);
    static const char* eventToString(int event);
    // For tests: the NV items of the list in order, and the current state.
    std::vector<uint32_t> nvItems() const { return fItems; }
    int state() const { return fStateMachine->state(); }

private:
    int handleStateDisconnected(int event);
    int handleStateConnected(int event);
    void setupNvQueries();
    template <class T> void addNvQuery(uint32_t nvId, std::vector<T> expected);
    void runNextQuery();
    void post(int event);

    qmi::Client fClient;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJStateMachine<QJQmiDmsController>> fStateMachine;
    uint32_t fQueryIndex = 0;
    std::vector<std::unique_ptr<QJQmiDmsNvQueryBase>> fQueries;
    std::vector<uint32_t> fItems;
    bool fRestartQueries = true;
    std::shared_ptr<bool> fValid;
    PVDispatchQueueRef fQueue;
};
