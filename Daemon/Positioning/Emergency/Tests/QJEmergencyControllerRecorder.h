#pragma once
// The emergency controller as its observers see it, for their tests: while it lives it is what
// QJEmergencyMonitoring::controllerForClient answers, and it records who asked (`clients`) and what it
// was asked, in order (`calls`: "start", "stop", "assertion"; ":observer" where an observer came along
// instead of the return-address placeholder).
#include "Daemon/Positioning/Emergency/QJEmergencyControllerProtocol.h"
#include "Daemon/Positioning/Emergency/QJEmergencyMonitoring.h"

#include <memory>
#include <string>
#include <vector>

class QJEmergencyControllerRecorder : public virtual QJEmergencyControllerProtocol {
public:
    std::vector<std::string> calls;
    std::vector<std::string> clients;

    void onQJEmergencyEnablementAssertion(bool) override { calls.push_back("assertion"); }
    void startMonitoringEmergencyState(std::shared_ptr<QJEmergencyClientProtocol> observer) override {
        calls.push_back(observer ? "start:observer" : "start");
    }
    void stopMonitoringEmergencyState(std::shared_ptr<QJEmergencyClientProtocol> observer) override {
        calls.push_back(observer ? "stop:observer" : "stop");
    }

    // Answers controllerForClient until the scope ends (the vendor's answer again after it).
    class Scope {
    public:
        explicit Scope(std::shared_ptr<QJEmergencyControllerRecorder> recorder) {
            QJEmergencyMonitoring::setSourceForTesting(
                [recorder](const std::shared_ptr<QJIntersiloUniverse>&,
                           const char* client) -> std::shared_ptr<QJEmergencyControllerProtocol> {
                    recorder->clients.push_back(client);
                    return recorder;
                });
        }
        ~Scope() { QJEmergencyMonitoring::setSourceForTesting(nullptr); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
};
