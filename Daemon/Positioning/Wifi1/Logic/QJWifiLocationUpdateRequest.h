/*
 * Holds one request as five plain fields, with the type deciding what the predicates answer. A
 * request becomes active through the constructor or setType and inactive through reset, and its
 * owner counts the scans as it asks for them. Nothing here checks a value or an order of calls.
 */
#pragma once
// QJWifiLocationUpdateRequest: the location update the Wi-Fi positioning logic has in progress (or is
// asked for): its kind, priority, when it began and how many scans it has asked for. A plain value.
#include <cstdint>
#include <string>

class QJWifiLocationUpdateRequest {
public:
    // Requests store the type as a plain int32_t, so a value outside this list is kept as given: 6
    // counts as active, while typeName calls it "none".
    enum Type : int32_t {
        kTypeNone = 0,
        kTypeCpi = 1,
        kTypeLowPower = 2,
        kTypeClientUpdate = 3,
        kTypeAssociate = 4,
        kTypeEmergency = 5,
    };
    // The values index the name table in outcomeName, so they must stay consecutive from 0.
    enum Outcome : int32_t {
        kOutcomeFix = 0,
        kOutcomeNoFix = 1,
        kOutcomeNextStage = 2,
        kOutcomeScanBusy = 3,
        kOutcomeScanFail = 4,
        kOutcomeReset = 5,
    };

    QJWifiLocationUpdateRequest() = default;
    // The scan count starts at 0 and urgency at false; urgency has to be set separately.
    QJWifiLocationUpdateRequest(int32_t type, bool lowPriority, double timestamp)
        : fType(type), fLowPriority(lowPriority), fTimestamp(timestamp) {}

    bool isCpi() const { return fType == kTypeCpi; }
    bool isLowPower() const { return fType == kTypeLowPower; }
    bool isAssociate() const { return fType == kTypeAssociate; }
    bool isEmergency() const { return fType == kTypeEmergency; }
    bool isHighIntegrity() const { return fType == kTypeAssociate || fType == kTypeEmergency; }
    // True for cpi, associate and emergency; false for low power, client update and none.
    bool needsFreshScan() const { return fType == kTypeCpi || isHighIntegrity(); }
    bool isActive() const { return fType != kTypeNone; }

    // Inactive, timestamp -1, no scans; the priority and urgency stay.
    void reset();

    int32_t getType() const { return fType; }
    void setType(int32_t type) { fType = type; }
    bool isLowPriority() const { return fLowPriority; }
    void setLowPriority(bool lowPriority) { fLowPriority = lowPriority; }
    double getTimestamp() const { return fTimestamp; }
    void setTimestamp(double timestamp) { fTimestamp = timestamp; }
    int32_t getNumOfRequestedScans() const { return fNumOfRequestedScans; }
    void setNumOfRequestedScans(int32_t count) { fNumOfRequestedScans = count; }
    void incrementNumOfRequestedScans() { ++fNumOfRequestedScans; }
    bool isUrgent() const { return fUrgent; }
    void setUrgent(bool urgent) { fUrgent = urgent; }

    std::string toString() const;
    static const char* typeName(int32_t type);
    static const char* outcomeName(int32_t outcome);
    static void logLocationRequestOutcome(Outcome outcome);

    // Compares all five fields, including timestamp and scan count, so two requests of the same
    // kind begun at different times are unequal.
    bool operator==(const QJWifiLocationUpdateRequest&) const = default;

private:
    int32_t fType = kTypeNone;
    bool fLowPriority = false;
    double fTimestamp = 0;
    int32_t fNumOfRequestedScans = 0;
    bool fUrgent = false;
};
