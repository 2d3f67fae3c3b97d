#pragma once
// QJEmergencySessionReport: what one emergency positioning session of the baseband GPS controller came
// to (its times, its fix, how and over which protocol it was computed, and how it ended), handed to the
// emergency metrics at its end. A fresh or reset report has error kUnknownError and an unknown radio.
//
// The GNSS daemon device sends its own, smaller record (Emergency::QJEmergencySessionReport).
#include <cstdint>

struct QJEmergencySessionReport {
    enum MethodType : int32_t {
        kUnknownMethod = 0,
        kMSAssisted = 1,
        kMSBased = 2,
        kStandalone = 3,
        kMSAssistedPreferred = 4,
        kMSBasedPreferred = 5,
        kOTDOA = 6,
        kECID = 7,
        kAFLT = 8,
        kEOTD = 9,
        kNoPosition = 10,
    };
    enum SessionType : int32_t { kUnknownSession = 0, kControlPlane = 1, kUserPlane = 2, kSIP = 3 };
    enum Protocol : int32_t {
        kUnknownProtocol = 0,
        kRRLP = 1,
        kRRC = 2,
        kLPP = 3,
        kLPPe = 4,
        kIS801 = 5,
    };
    enum ReportType : int32_t { kUnknownReportType = 0, kSingleshot = 1, kPeriodic = 2, kAreaEvent = 3 };
    enum ErrorCode : int32_t {
        kSuccess = 0,
        kAborted = 1,
        kTimeout = 2,
        kNetworkAbort = 4,
        kMethodNotSupported = 7,
        kHslpAddressMismatch = 23,
        kSuplNotAllowed = 24,
        kAlreadyInSession = 25,
        kUnknownError = 26,
    };
    enum VesperUsage : int32_t { kVesperUsageUnknown = 0, kVesperUsageUsed = 1, kVesperUsageUnused = 2 };
    static constexpr int32_t kRadioAccessTechnologyUnknown = 0;

    double starttime = 0, stoptime = 0; // absolute time
    double lat = 0, lon = 0;
    bool positionValid = false;
    double alt = 0, accuracy = -1, verticalAccuracy = -1; // m
    double ttff = -1;                                     // s
    uint32_t source = 0; // bit 0 GNSS, 1 Wi-Fi or injected position, 2 cell, 5 sensors
    MethodType methodType = kUnknownMethod;
    SessionType sessionType = kUnknownSession;
    Protocol protocol = kUnknownProtocol;
    double requestedTimeout = -1, requestedAccuracy = -1;
    ReportType requestReportType = kUnknownReportType;
    ErrorCode errorCode = kUnknownError;
    int32_t rat = kRadioAccessTechnologyUnknown;
    bool VesperEnabled = false, VesperInjected = false;
    VesperUsage VesperUsed = kVesperUsageUnknown;

    void reset() { *this = QJEmergencySessionReport{}; }
    // One line with every field (coordinates private).
    void logReport() const;
    static const char* positionMethodToString(MethodType method);
};
