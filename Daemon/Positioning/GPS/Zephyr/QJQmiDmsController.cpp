/*
 * Reads a configured list of NV items from the baseband's DMS service, one query at a time, and
 * repeats the pass after an interval. Client callbacks become events of a two-state machine, and
 * queries are sent from its connected state. Each query's completion posts the event that sends
 * the next one; the end of the list arms the restart timer. fQueryIndex marks the place in the
 * pass, while fRestartQueries says that a pass is still owed and so survives a disconnection.
 * Callbacks and posted events check fValid before they touch the controller.
 */
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDmsController.h"

#include "Daemon/Positioning/GPS/Zephyr/QJQmiDmsNvQuery.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

namespace {

// Called from the constructor's initializer list with the fUniverse member, since the parameter
// has been moved from by then; fUniverse must therefore stay declared before fQueue.
PVDispatchQueueRef siloQueue(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(universe->silo());
    PV_ASSERT_MSG(silo != nullptr, "DMS controller needs a dispatch silo");
    return silo->queue();
}

} // namespace

const char* QJQmiDmsController::stateToString(int state) {
    switch (state) {
    case kStateDisconnected:
        return "Disconnected";
    case kStateConnected:
        return "Connected";
    default:
        return "StateUnknown";
    }
}

const char* QJQmiDmsController::eventToString(int event) {
    switch (event) {
    case kEventEnter:
        return "Enter";
    case kEventExit:
        return "Exit";
    case kEventDisconnected:
        return "Disconnected";
    case kEventConnected:
        return "Connected";
    case kEventNextQuery:
        return "NextQuery";
    case kEventRestartQuery:
        return "RestartQuery";
    default:
        return "EventUnknown";
    }
}

QJQmiDmsController::QJQmiDmsController(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)), fQueue(siloQueue(fUniverse)) {
    // The unnamed machine: its lines carry no prefix.
    fStateMachine = std::make_unique<QJStateMachine<QJQmiDmsController>>(
        QJStateMachine<QJQmiDmsController>::noDelete(this), QJQmiGnssLog());
    fValid = std::make_shared<bool>(true);
    fClient = qmi::Client::create("QMI-DMS", qmi::kServiceDms, fQueue, "location");
    std::weak_ptr<bool> valid = fValid;
    // Builds a client handler that logs a line and then feeds the state machine. A negative event
    // means log only, as for the low-power exit. The handler keeps just the pointer to the line,
    // so pass string literals.
    auto on = [this, valid](const char* line, int event, bool debug) {
        return qmi::Client::EventHandler([this, valid, line, event, debug] {
            auto alive = valid.lock();
            if (!alive || !*alive)
                return;
            if (debug)
                QJ_QMI_DEBUG("%{public}s", line);
            else
                QJ_QMI_DEFAULT("%{public}s", line);
            if (event >= 0)
                fStateMachine->handleEvent(event);
        });
    };
    fClient.setHandler(qmi::kClientServerError,
                       on("#bb.e,#dms,kEventServerError", kEventDisconnected, false));
    fClient.setHandler(qmi::kClientStarted, on("#bb.e,#dms,kEventStarted", kEventConnected, false));
    fClient.setHandler(qmi::kClientStopped, on("#bb.e,#dms,kEventStopped", kEventDisconnected, false));
    fClient.setHandler(qmi::kClientLowPowerExit, on("#bb.e,#dms,kEventLowPowerExit", -1, true));
    fClient.setHandler(qmi::kClientLowPower, qmi::Client::LowPowerHandler([](const qmi::LowPowerGroup&) {
                           QJ_QMI_DEBUG("#bb.e,#dms,kEventLowPower");
                       }));
    fStateMachine->setStateHandler(kStateDisconnected, &QJQmiDmsController::handleStateDisconnected);
    fStateMachine->setStateHandler(kStateConnected, &QJQmiDmsController::handleStateConnected);
    fStateMachine->callbackQueue = fQueue;
    fStateMachine->initialize(kStateDisconnected);
    setupNvQueries();
    fQueryIndex = 0;
    // Started last, so that the first Connected event finds the state handlers, the callback queue
    // and the query list in place.
    fClient.start();
    QJ_QMI_DEBUG("#bb.e,#dms,Initialized QJQmiDmsController");
}

QJQmiDmsController::~QJQmiDmsController() {
    *fValid = false;
    // The flag is already false at this point, which stops a callback holding its own reference to
    // it; after the reset, later lock() calls return null.
    fValid.reset();
    fQueries.clear();
    fStateMachine.reset();
    fClient.release();
}

int QJQmiDmsController::handleStateDisconnected(int event) {
    switch (event) {
    case kEventConnected:
        return kStateConnected;
    case kEventRestartQuery:
        // Nothing can be sent while disconnected, so the restart is only noted; entering the
        // connected state then runs the pass.
        fRestartQueries = true;
        return kStateDisconnected;
    default:
        return kStateDisconnected;
    }
}

int QJQmiDmsController::handleStateConnected(int event) {
    switch (event) {
    case kEventEnter:
        // The flag is cleared only at the end of a pass. One cut off after two of five queries
        // starts again from the first, while a reconnection after a complete pass sends nothing.
        if (fRestartQueries) {
            fQueryIndex = 0;
            runNextQuery();
        }
        return kStateConnected;
    case kEventDisconnected:
        return kStateDisconnected;
    case kEventNextQuery:
        runNextQuery();
        return kStateConnected;
    case kEventRestartQuery:
        // A pass the day's timer begins is owed in full like the first: cut by a disconnection, it starts
        // again at the next connection (no timer is armed until a pass completes).
        fRestartQueries = true;
        fQueryIndex = 0;
        runNextQuery();
        return kStateConnected;
    default:
        return kStateConnected;
    }
}

void QJQmiDmsController::runNextQuery() {
    // With three queries, calls at index 0, 1 and 2 each send one, and the call at index 3 ends
    // the pass. An empty list ends it at once. The timer is armed only here, so the interval runs
    // from the end of a pass, not its start.
    if (fQueryIndex >= fQueries.size()) {
        fRestartQueries = false;
        fStateMachine->setTimeoutEvent(kEventRestartQuery, kRestartInterval);
        return;
    }
    std::weak_ptr<bool> valid = fValid;
    // The pass advances only through this completion, so a query has to call it exactly once, on
    // failure too: without it the next query is not sent, and a second call would send another one
    // early.
    fQueries[fQueryIndex]->sendQuery(fClient, [this, valid] {
        auto alive = valid.lock();
        if (alive && *alive)
            post(kEventNextQuery);
    });
    ++fQueryIndex;
}

// The completion runs inside the reply handler; the next event is handled after it has returned.
void QJQmiDmsController::post(int event) {
    std::weak_ptr<bool> valid = fValid;
    fQueue->async([this, valid, event] {
        auto alive = valid.lock();
        if (alive && *alive)
            fStateMachine->handleEvent(event);
    });
}

template <class T> void QJQmiDmsController::addNvQuery(uint32_t nvId, std::vector<T> expected) {
    // The id decides the message pair: up to 0xFFFF it fits in 16 bits and uses sendReadNv, from
    // 0x10000 on it needs sendReadExtNv.
    if (nvId < 0x10000)
        fQueries.push_back(
            std::make_unique<QJQmiDmsNvQuery<T, dms::sendReadNv::Request, dms::sendReadNv::Response>>(
                nvId, std::move(expected), true, false));
    else
        fQueries.push_back(
            std::make_unique<QJQmiDmsNvQuery<T, dms::sendReadExtNv::Request, dms::sendReadExtNv::Response>>(
                nvId, std::move(expected), true, false));
    fItems.push_back(nvId);
}

namespace {

// There is no range check here, so call it only with values from the checked list. As the source
// is int64_t, expected u64 values can reach only 2^63 - 1.
template <class T> std::vector<T> narrowed(const std::vector<int64_t>& values) {
    std::vector<T> out;
    for (int64_t v : values)
        out.push_back(T(v)); // each value was checked against its type's range when the list was read
    return out;
}

} // namespace

void QJQmiDmsController::setupNvQueries() {
    std::vector<QJQmiDmsNv::Item> items;
    if (!QJQmiDmsNv::loadItems(items))
        return; // logged; the controller then reads nothing
    // The type name fixes the width and sign used for the reply and the expected values. A name
    // that matches no branch adds no query. List order is query order.
    for (const auto& item : items) {
        if (item.type == "u8")
            addNvQuery(item.nv, narrowed<unsigned char>(item.expected));
        else if (item.type == "s8")
            addNvQuery(item.nv, narrowed<signed char>(item.expected));
        else if (item.type == "u16")
            addNvQuery(item.nv, narrowed<unsigned short>(item.expected));
        else if (item.type == "s16")
            addNvQuery(item.nv, narrowed<short>(item.expected));
        else if (item.type == "u32")
            addNvQuery(item.nv, narrowed<unsigned int>(item.expected));
        else if (item.type == "s32")
            addNvQuery(item.nv, narrowed<int>(item.expected));
        else if (item.type == "u64")
            addNvQuery(item.nv, narrowed<unsigned long long>(item.expected));
    }
}
