#pragma once
// The telephony service's working object: the daemon's one telephony-server connection (made again 1 s
// after each failed attempt), the server's notifications republished to clients under their names, the
// service's own notifications, the cell, registration, operator, identity and call queries, cell tracking
// and wake on cell change, modem control, and the telephony client and inter-RAT manager it owns. Runs on
// "QJTelephonyServiceSilo"; every handler holds the notifier's mutex. Server callbacks arrive on the
// daemon's main run loop and run synchronously on the silo.
#include "Daemon/Shared/TelephonyService/QJTelephonyIratManager.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxClient.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <memory>
#include <set>
#include <string>

class PVRunLoopTimer;
namespace PVRegistry {
class Interest;
}

class QJTelephonyService : public QJTelephonyService_Type::Notifier {
public:
    using Notification = QJTelephonyService_Type::Notification;

    explicit QJTelephonyService(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJTelephonyService() override;

    void shutdown() override;
    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    // Publishing (the caller holds the mutex, except for sendNotificationToClients).
    void notifyClients(const char* name, PVDictionaryRef info);
    void notifyAllClients(const char* name, PVDictionaryRef info);
    void notifyClientsAndCachedData(const char* name, PVDictionaryRef info);
    void sendNotificationToClients(const char* name, PVDictionaryRef info);

    // Connection
    void connectTelephony();
    bool isConnected() const { return fServerConnection != nullptr; }
    static void yvServerConnectionCallback(const YVServerConnectionRef& connection, PVStringRef name,
                                           PVDictionaryRef info, void* context);
    void handleServerNotification(const std::string& name, const PVDictionaryRef& info);
    static void basebandDetectCallback(void* context, uint32_t messageType, void* argument);
    void onDumpDiagnostics();

    // Cells
    bool createYVCellArray(PVArrayRef& cells);
    static bool convertYVCellsToQjCells(QJCellVector& out, const PVArray& cells, bool addNeighbors);
    // The monitor's serving cells (and neighbours when asked); whether the monitor's array was read.
    bool extractServingCellsFromDictionary(QJCellVector& out, bool addNeighbors);
    bool getServingCells(QJCellVector& out, bool addNeighbors);
    bool getServingGsmCell(int identity[4]);
    // The legacy radios' UMTS records (umts true; the serving record first), each read by index.
    bool getCells(std::vector<YVCellMonitorCellInfoType>& records, bool umts);
    bool getDetectedCells(QJCellVector& out);
    bool getServingMcc(int& mcc);
    bool getServingMnc(int& mnc);
    bool getLastKnownServingMcc(int& mcc);
    bool getServingCellLacCi(int& lac, int& ci);
    bool refreshCellMonitor();
    // Every CDMA record of the cell monitor (derived MCCs on the CDMA1x ones); the first CDMA1x one.
    bool getCellsCdma(std::vector<QJTelephonyService_Type::CdmaCell>& out);
    bool getServingCdmaCell(QJTelephonyService_Type::CdmaCell& cell);

    // Tracking and wake on cell change
    bool enableCellTracking();
    bool disableCellTracking();
    bool getCellTrackingStatus(bool& on);
    bool getTrackedCells(QJCellVector& cells);
    bool getCellTrackingLimit(unsigned& limit);
    bool getNumCellsTracked(unsigned& count);
    static bool createTrackingArray(const QJCellVector& cells, PVArrayRef& array);
    bool modifyTrackingList(const QJCellVector& cells, bool add);
    void enableWakeOnCellChange();
    void disableWakeOnCellChange();
    bool isWakeOnCellChangeHeld() const { return fRegistrationAssertion != nullptr; }

    // Registration, operator, identity, calls, modem
    virtual bool getRegistrationStatus(PVStringRef& status);
    QJTelephonyService_Type::RegistrationState getRegistrationState();
    virtual bool getIsRegisteredOnCell();
    bool getRadioAccessTechnology(PVStringRef& rat);
    QJTelephonyService_Type::RadioAccessTechnology getRadioAccessTechnologyValue();
    // The registration's technology string as a technology; 10 (none) for an unknown one.
    static QJTelephonyService_Type::RadioAccessTechnology fromRadioAccessTechnology(const std::string& text);
    PVDictionaryRef copyRegistrationInfoDictionary();
    bool getCampOnlyState();
    bool requestCamping(bool campOnly);
    bool getServingOperator(std::string& name);
    bool getImsi(std::string& imsi);
    bool getImei(std::string& imei);
    bool getPhoneNumber(std::string& number);
    bool getServingProviderFromCarrierBundle(std::string& name);
    bool getLastKnownSubscriberMcc(int& mcc);
    bool getSignalStrength(int& strength);
    bool getActiveCall(bool& active);
    bool getEmergencyCallStatus(bool& active);
    bool resetModem(const std::string& reason);
    bool dumpLog(const std::string& reason);
    // A vote of a radio user with the inter-RAT manager: the baseband GNSS controller's inter-RAT machine
    // (client 1), its oscillator calibration (2) and the QMI PDS controller's start-up (3, level 2 then 1).
    void assertRadiohost(int32_t client, int32_t level);

    QJTelephonyService_Type::CellTransmitStatus cellTransmitStatus();
    bool inHomeCountry() const { return fInHomeCountry; }
    bool daemonReady() const { return fDaemonReady; }
    float uplinkFrequency() const { return fUplinkFrequency; }
    float uplinkBandwidth() const { return fUplinkBandwidth; }
    QJTelvoxClient& telvoxClient() { return fTelvoxClient; }
    QJTelephonyIratManager* iratManager() { return fIratManager.get(); }

private:
    bool setupTelephony();
    // The server registration of a name a client registered (with the periodic temperature readings).
    void registerWithServer(const std::string& name);
    void teardownTelephony();
    bool onTelephonyReady();
    bool onTelephonyInvalid(bool notify);
    void refreshInHomeCountry();
    void sendInHomeCountryNotification();
    void handleUplinkFreqBwUpdate(float frequency, float bandwidth);
    void onBasebandReset();
    // Follows the baseband driver's registry entry for its reset message (nothing when there is none).
    void registerBasebandNotifications();
    bool checkConnection();

    std::shared_ptr<PVRunLoopTimer> fRetryTimer;
    std::shared_ptr<PVRegistry::Interest> fBasebandInterest;
    YVAssertionRef fRegistrationAssertion;
    bool fWakeOnCellChangeWanted = false;
    QJTelephonyService_Type::CellTransmitStatus fCellTransmitStatus = -1;
    YVServerConnectionRef fServerConnection;
    std::unique_ptr<QJTelephonyIratManager> fIratManager;
    bool fDaemonReady = false;
    bool fInHomeCountry = false;
    float fUplinkFrequency = -1.0f;
    float fUplinkBandwidth = -1.0f;
    int32_t fHardwareType = 0;
    bool fSupportsCampOnly = false; // the platform's, read once
    QJTelvoxClient fTelvoxClient;
    uint64_t fDiagnosticsToken = 0;
    // Names registered by clients while there was no server connection.
    std::set<std::string> fNamesAwaitingConnection;
};
