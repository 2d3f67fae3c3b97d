#include "Daemon/Positioning/GPS/Zephyr/QJQmiDmsController.h"

#include "Daemon/Positioning/GPS/Zephyr/QJQmiDmsNvQuery.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

namespace {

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
    // The machine's name prefixes its lines; it may not be empty.
    fStateMachine = std::make_unique<QJStateMachine<QJQmiDmsController>>(
        "#bb.e,#dms", QJStateMachine<QJQmiDmsController>::noDelete(this), QJQmiGnssLog());
    fValid = std::make_shared<bool>(true);
    fClient = qmi::Client::create("QMI-DMS", qmi::kServiceDms, fQueue, "location");
    std::weak_ptr<bool> valid = fValid;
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
    fClient.start();
    QJ_QMI_DEBUG("#bb.e,#dms,Initialized QJQmiDmsController");
}

QJQmiDmsController::~QJQmiDmsController() {
    *fValid = false;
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
        fRestartQueries = true;
        return kStateDisconnected;
    default:
        return kStateDisconnected;
    }
}

int QJQmiDmsController::handleStateConnected(int event) {
    switch (event) {
    case kEventEnter:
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
        fQueryIndex = 0;
        runNextQuery();
        return kStateConnected;
    default:
        return kStateConnected;
    }
}

void QJQmiDmsController::runNextQuery() {
    if (fQueryIndex >= fQueries.size()) {
        fRestartQueries = false;
        fStateMachine->setTimeoutEvent(kEventRestartQuery, kRestartInterval);
        return;
    }
    std::weak_ptr<bool> valid = fValid;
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

void QJQmiDmsController::setupNvQueries() {
    using s8 = signed char;
    using u8 = unsigned char;
    using s16 = short;
    using u16 = unsigned short;
    using s32 = int;
    using u32 = unsigned int;
    using u64 = unsigned long long;
    addNvQuery<s16>(444, {2675});
    addNvQuery<u8>(449, {37});
    addNvQuery<u64>(452, {3});
    addNvQuery<s16>(557, {2668});
    addNvQuery<s16>(1349, {2668});
    addNvQuery<s16>(1624, {2668});
    addNvQuery<s16>(1713, {2675});
    addNvQuery<u32>(1920, {1065});
    addNvQuery<u32>(1923, {5});
    addNvQuery<u32>(1935, {60});
    addNvQuery<u32>(1937, {5});
    addNvQuery<u32>(1991, {0x00020000});
    addNvQuery<u16>(3520, {0xFFBB});
    addNvQuery<u32>(4544, std::vector<u32>(32, 0));
    addNvQuery<s32>(4627, {1});
    addNvQuery<u32>(4955, {0xF90E99F0, 0x350500D0, 0x00082000, 0});
    addNvQuery<u8>(5596, {1});
    addNvQuery<u8>(6267, {0});
    addNvQuery<u8>(6486, {18});
    addNvQuery<u8>(6755, {2});
    addNvQuery<u8>(6760, {1});
    addNvQuery<u8>(6763, {44});
    addNvQuery<u8>(6764, {46});
    addNvQuery<u8>(6765, {50});
    addNvQuery<u8>(6786, {0});
    addNvQuery<u8>(6789, {63});
    addNvQuery<s16>(6790, {7});
    addNvQuery<u8>(6816, {1});
    addNvQuery<s8>(6845, {0});
    addNvQuery<u32>(6846, {0});
    addNvQuery<s8>(6849, {0});
    addNvQuery<s8>(6851, {0});
    addNvQuery<u8>(7141, {1});
    addNvQuery<u8>(7142, {100, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    addNvQuery<u8>(7143, {156, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    addNvQuery<u8>(7144, {0});
    addNvQuery<s8>(0x10699, {3});
    addNvQuery<s32>(0x106E1, {-171});
    addNvQuery<s32>(0x106E2, {-171});
    addNvQuery<s32>(0x106E3, {-175});
    addNvQuery<s16>(0x11028, {-4});
    addNvQuery<u32>(0x11072, {1});
    addNvQuery<u32>(0x11230, {0});
    addNvQuery<u32>(0x112B6, {99});
    addNvQuery<s8>(0x1178C, {0});
    addNvQuery<u8>(0x117AF, {2});
    addNvQuery<u32>(0x11B99, {1});
    addNvQuery<u32>(0x11F72, {3});
    addNvQuery<u32>(0x12017, {46});
}
