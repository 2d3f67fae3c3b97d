#pragma once
// QJEmergencyMTX: the emergency metrics. Each finished emergency session (its session report) becomes
// one LocationEmergencySessionStatistics record, completed with what the collector keeps of telephony
// (serving cell, the SIM's home network, line preferences, uplink, dual-SIM capability) and of the
// daemon's reachability, and submitted through the metrics hub. A record that carries a position leaves
// only with the position the client manager coarsened.
//
// Made by the GNSS controller, the baseband GPS controller and the emergency actor, each for its own
// sessions, with its universe; used on that universe's silo only.
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QJCell;
class QJIntersiloUniverse;
namespace QJDaemonStats_Type {
struct LocationEmergencySessionStatistics;
}
namespace QJTelephonyService_Type {
class Notification;
struct NotificationData;
} // namespace QJTelephonyService_Type

class QJEmergencyMTX {
public:
    enum SimInstance : uint32_t { kInstance0 = 0, kInstance1 = 1, kInstanceUnknown = 255 };
    // Slot 1 is instance 0; slot 2 instance 1 where the paired cellular line has GNSS; else unknown.
    static SimInstance instanceForSlot(uint32_t slot);

    struct TelephonyInfo {
        uint32_t instance = kInstanceUnknown;
        uint32_t slot = 0;
        bool userDataPreferred = false;
        bool userDefaultVoice = false;
        int32_t fMcc = -1, fMnc = -1, fSid = -1, fNid = -1;
        int32_t fRat = Emergency::kRadioAccessTechnologyUnknown;
        int32_t fSimMcc = -1, fSimMnc = -1;
        // "context,slt,1,userDataPreferred,0,...,fSimMnc,-1" (holds network codes: log it private).
        std::string toString() const;
    };

    explicit QJEmergencyMTX(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJEmergencyMTX();
    QJEmergencyMTX(const QJEmergencyMTX&) = delete;
    QJEmergencyMTX& operator=(const QJEmergencyMTX&) = delete;

    // A finished session: fills the record and submits it (after coarsening when it has a position).
    void handleEmergencySessionReport(const Emergency::QJEmergencySessionReport& report);
    void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                 const QJTelephonyService_Type::NotificationData& data);

    void setTelephonyInfo(uint32_t instance);
    void handleCellInfoNotification(SimInstance instance, const std::optional<QJCell>& cell);
    void handleSubscriberMccAndMncNotification(SimInstance instance, int32_t mcc, int32_t mnc);

    // What the collector holds (tests).
    const QJDaemonStats_Type::LocationEmergencySessionStatistics& record() const;
    float transFreq() const { return fTransFreq; }
    float transBW() const { return fTransBW; }
    int32_t reachability() const { return fReachability; }

private:
    struct Links;
    void clearRecord();
    void submit(QJDaemonStats_Type::LocationEmergencySessionStatistics record);
    void coarsenAndSubmit();
    void onReachability(int32_t reachability);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<Links> fLinks;
    std::unique_ptr<QJDaemonStats_Type::LocationEmergencySessionStatistics> fRecord;
    int32_t fTwinnedCapability = 0;
    float fTransFreq = -1, fTransBW = -1;
    int32_t fReachability = 0;
    std::map<uint32_t, TelephonyInfo> fTelephonyInfoMap;
};
