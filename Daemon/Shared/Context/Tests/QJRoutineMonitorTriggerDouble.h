/*
 * Stands in for the routine monitor in trigger tests by writing what it receives into state shared
 * by the whole process. A start request passes through the proxy to the double, which appends to
 * the call list and stores the delegate under one lock; a stop request only appends. The test then
 * empties the list with take() and answers through the stored delegate. Requests that carry a
 * reply are dropped without calling it, so no test can wait for one.
 */
#pragma once
// The routine monitor as the daemon's trigger clients meet it: it records each scenario-trigger request
// ("+type" to start, "-type" to stop) and keeps the delegate the proxy hands it, so a test can answer with a
// trigger; every other request is ignored. SiloName names the double's own silo; a test registers
// FakeRoutineMonitor<SiloName> under the routine monitor's service name.
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace routinetest {

// The statics live in inline functions, so files that include this header share one log, whatever
// SiloName they use. It outlasts a single test: take() empties the calls, but the delegate stays
// until something replaces or resets it.
struct RoutineLog {
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    // Hands out a bare reference without locking; hold lock() for as long as the list is used.
    static std::vector<std::string>& calls() {
        static std::vector<std::string> c;
        return c;
    }
    // This is a strong reference, so the last delegate stays alive here even after its stop
    // request. Hold lock() while reading or resetting it.
    static std::shared_ptr<QJRoutineMonitorClientProtocol>& delegate() {
        static std::shared_ptr<QJRoutineMonitorClientProtocol> d;
        return d;
    }
    // Takes the lock itself. The mutex is not recursive, so a caller that already holds lock()
    // must not call this.
    static std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock());
        auto out = std::move(calls());
        // A moved-from vector is valid but its contents are unspecified, so it is cleared
        // explicitly.
        calls().clear();
        return out;
    }
};

// Each distinct name gives a separate class, and so a separate silo. The argument must be a
// character array with static storage, not a string literal.
template <const char* SiloName>
class FakeRoutineMonitor : public QJIntersiloService, public virtual QJRoutineMonitorProtocol {
public:
    FakeRoutineMonitor()
        : QJIntersiloService(&QJRoutineMonitorProtocol::protocolDescriptor(),
                             &QJRoutineMonitorClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        // Created on the first call and returned on each later one, so all work for this SiloName
        // meets on one silo.
        static QJSiloRef s = QJDispatchSilo::create(SiloName);
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void startMonitoringVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol>) override {}
    void stopMonitoringVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol>) override {}
    void startLeechingVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol>) override {}
    void stopLeechingVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol>) override {}
    void startLeechingLowConfidenceVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol>) override {
    }
    void stopLeechingLowConfidenceVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol>) override {}
    void fetchLocationsOfInterestWithinDistanceOfLocationWithReply(
        double, QJRoutineLocation, QJReply<void(QJRoutineLocationsOfInterest, std::string)>) override {}
    void fetchLocationsOfInterestOfTypeWithReply(int32_t,
                                                 QJReply<void(QJRoutineLearnedLocationsOfInterest)>) override {}
    void fetchRecentLocationsOfInterestWithReply(QJReply<void(QJRoutineLocationsOfInterest, std::string)>) override {}
    void fetchLocationsOfInterestAssociatedToIdentifierWithReply(
        std::string, QJReply<void(QJRoutineLocationsOfInterest, std::string)>) override {}
    void fetchRoutineModeFromLocationWithReply(QJRoutineLocation, QJReply<void(int32_t, std::string)>) override {}
    void fetchLocationOfInterestAtLocationWithReply(QJRoutineLocation,
                                                    QJReply<void(QJRoutineLocationOfInterestAt, std::string)>) override {}
    void fetchNextPredictedLocationsOfInterestFromLocationStartDateTimeIntervalWithReply(
        QJRoutineLocation, double, double, QJReply<void(QJRoutineLocationsOfInterest, std::string)>) override {}
    void fetchPredictedLocationsOfInterestOnDateWithReply(
        double, QJReply<void(QJRoutineLocationsOfInterest, std::string)>) override {}
    void fetchPredictedLocationsOfInterestBetweenStartDateEndDateWithReply(
        double, double, QJReply<void(QJRoutineLocationsOfInterest, std::string)>) override {}
    void startMonitoringScenarioTriggerOfTypeForClient(
        int32_t type, std::string, std::shared_ptr<QJRoutineMonitorClientProtocol> d) override {
        std::lock_guard<std::mutex> g(RoutineLog::lock());
        RoutineLog::calls().push_back("+" + std::to_string(type));
        // A later start replaces the delegate, whatever type it was for. Type 3 is logged as "+3".
        RoutineLog::delegate() = d;
    }
    void
    stopMonitoringScenarioTriggerOfTypeForClient(int32_t type, std::string,
                                                 std::shared_ptr<QJRoutineMonitorClientProtocol>) override {
        std::lock_guard<std::mutex> g(RoutineLog::lock());
        // The sign is put in front of the number as it stands, so stopping type -1 would log
        // "--1".
        RoutineLog::calls().push_back("-" + std::to_string(type));
    }
};

} // namespace routinetest
