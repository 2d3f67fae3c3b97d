#pragma once
// The telephony server connection: the daemon's gateway to the telephony daemon. A connection is made with
// a callback and a context, scheduled on a run loop, and told which notifications to deliver; each call
// answers an error pair (domain 0 is success). Answers come from the simulation (pvsim::Telephony,
// PVTelephonySim.h): the cells the cell monitor reports, the registration, operator and identity set by
// tests, the cell-tracking list. A modem reset or a baseband dump is recorded in the simulation's journal;
// nothing is ever sent to a network. Any thread; callbacks run on the run loop given.
#include "Platform/Core/PVType.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/RunLoop/PVRunLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct YVError {
    int32_t domain = 0;
    int32_t error = 0;
};

class YVServerConnection;
using YVServerConnectionRef = std::shared_ptr<YVServerConnection>;
// A held registration-notification assertion: the server wakes the device on a serving-cell change while
// it lives; releasing the last reference releases the assertion.
class YVAssertion;
using YVAssertionRef = std::shared_ptr<YVAssertion>;

using YVServerConnectionCallback = void (*)(const YVServerConnectionRef& connection, PVStringRef name,
                                            PVDictionaryRef info, void* context);

// Null when the simulation says the telephony server cannot be reached.
YVServerConnectionRef YVServerConnectionCreate(YVServerConnectionCallback callback, void* context);
void YVServerConnectionAddToRunLoop(const YVServerConnectionRef& connection, const PVRunLoopRef& loop,
                                    const PVRunLoopMode& mode);
YVError YVServerConnectionRegisterForNotification(const YVServerConnectionRef& connection, const char* name);
YVError YVServerConnectionUnregisterForNotification(const YVServerConnectionRef& connection,
                                                    const char* name);
YVError YVServerConnectionSetPeriodicTemperatureUpdate(const YVServerConnectionRef& connection,
                                                       int32_t period);

// A connection of its own for a client that names itself (the emergency controller's
// "com.veltrix.vantaged.emergency"): exempted first by identifier (recorded as "AddIdentifierException"),
// then made on a dispatch queue, where its handler blocks and barriers run. Null while the simulation says
// the server cannot be reached. A handler block is registered per name, in place of the callback;
// unregistering the name drops it.
using YVNotificationBlock = std::function<void(PVStringRef name, PVDictionaryRef info)>;
YVError YVServerConnectionAddIdentifierException(const char* identifier);
YVServerConnectionRef YVServerConnectionCreateOnTargetQueue(const char* identifier, const PVDispatchQueueRef& queue);
YVError YVServerConnectionRegisterBlockForNotification(const YVServerConnectionRef& connection, const char* name,
                                                       YVNotificationBlock block);
// Runs block on the connection's queue after every notification already queued there.
YVError YVServerConnectionSendBarrier(const YVServerConnectionRef& connection, std::function<void()> block);

// Cells
// One UMTS record of the cell monitor, in the framework's field order (-1: not reported).
struct YVCellMonitorCellInfoType {
    int32_t MCC = -1, MNC = -1, LAC = -1, CI = -1, BSIC = -1, ARFCN = -1, RxLev = -1, C1 = -1, C2 = -1,
            TA = -1, TATimestamp = -1, UARFCN = -1, PSC = -1, RSCP = -1, EcN0 = -1;
};
// The UMTS records of the slot-1 cell monitor, the serving ones first: their number and one by index (an
// index beyond them is not valid).
YVError YVServerConnectionCellMonitorGetUmtsCellCount(const YVServerConnectionRef& connection,
                                                      uint32_t* count);
YVError YVServerConnectionCellMonitorGetUmtsCellInfo(const YVServerConnectionRef& connection, uint32_t index,
                                                     bool* valid, YVCellMonitorCellInfoType* info);
YVError YVServerConnectionCellMonitorCopyCellInfo(const YVServerConnectionRef& connection, bool* valid,
                                                  PVArrayRef* cells);
YVError YVServerConnectionCopyCountryCode(const YVServerConnectionRef& connection, PVStringRef* code);
YVError YVServerConnectionCopyNetworkCode(const YVServerConnectionRef& connection, PVStringRef* code);
YVError YVServerConnectionCopyLastKnownCountryCode(const YVServerConnectionRef& connection,
                                                   PVStringRef* code);
YVError YVServerConnectionCopyLastKnownMobileSubscriberCountryCode(const YVServerConnectionRef& connection,
                                                                  PVStringRef* code);
YVError YVServerConnectionGetLocationAreaCode(const YVServerConnectionRef& connection, int32_t* lac);
YVError YVServerConnectionGetCellID(const YVServerConnectionRef& connection, int32_t* ci);

// Registration, operator, identity, calls, modem
YVError YVServerConnectionIsInHomeCountry(const YVServerConnectionRef& connection, bool* inHomeCountry);
YVError YVServerConnectionGetRegistrationStatus(const YVServerConnectionRef& connection, PVStringRef* status);
YVError YVServerConnectionGetRadioAccessTechnology(const YVServerConnectionRef& connection, PVStringRef* rat);
YVError YVServerConnectionCopyRegistrationInfo(const YVServerConnectionRef& connection,
                                               PVDictionaryRef* info);
YVError YVServerConnectionSetCampOnlyMode(const YVServerConnectionRef& connection, bool campOnly);
YVError YVServerConnectionCopyOperatorName(const YVServerConnectionRef& connection, PVStringRef* name);
// The baseband's firmware version, its baseline version and its thumbprint (empty: no value).
YVError YVServerConnectionCopyFirmwareVersion(const YVServerConnectionRef& connection, PVStringRef* version);
YVError YVServerConnectionCopyFirmwareBaselineVersion(const YVServerConnectionRef& connection,
                                                      PVStringRef* version);
YVError YVServerConnectionCopyBasebandThumbprint(const YVServerConnectionRef& connection,
                                                 PVStringRef* thumbprint);
YVError YVServerConnectionCopyMobileSubscriberIdentity(const YVServerConnectionRef& connection,
                                                       PVStringRef* imsi);
YVError YVServerConnectionCopyMobileEquipmentInfo(const YVServerConnectionRef& connection,
                                                  PVDictionaryRef* info);
// The subscriber's phone number (kind 10: the line's own number; extra is not used); the provider name
// that the installed carrier bundle gives.
YVError YVServerConnectionCopyPhoneNumber(const YVServerConnectionRef& connection, int32_t kind,
                                          PVStringRef* number, PVStringRef* extra, int32_t reserved1,
                                          int32_t reserved2);
YVError YVServerConnectionCopyProviderNameUsingCarrierBundle(const YVServerConnectionRef& connection,
                                                             PVStringRef* name);
YVError YVServerConnectionGetSignalStrength(const YVServerConnectionRef& connection, int32_t* strength,
                                            int32_t* bars, int32_t* maxBars);
YVError YVServerConnectionIsAnyCallActiveOrHeld(const YVServerConnectionRef& connection, bool* active);
YVError YVServerConnectionGetEmergencyCallStatus(const YVServerConnectionRef& connection, bool* active);
// The emergency side: E911 over Wi-Fi and over LTE, emergency call-back mode, the cellular-data switch
// (a change is recorded as "SetCellularDataIsEnabled"), the companion phone's number, the voice carrier
// bundle's value at a key path (the installed carrier bundle's), and the watch's cellular-plan status,
// answered on the queue given with a dictionary holding kYVCellularPlanSimSubscriptionStatusKey.
YVError YVServerConnectionGetE911OverWifiModeStatus(const YVServerConnectionRef& connection, bool* on);
YVError YVServerConnectionGetE911OverLTEModeStatus(const YVServerConnectionRef& connection, bool* on);
YVError YVServerConnectionGetEmergencyCallBackMode(const YVServerConnectionRef& connection, bool* on);
YVError YVServerConnectionGetCellularDataIsEnabled(const YVServerConnectionRef& connection, bool* enabled);
YVError YVServerConnectionSetCellularDataIsEnabled(const YVServerConnectionRef& connection, bool enabled);
YVError YVServerConnectionCopyCompanionPhoneNumber(const YVServerConnectionRef& connection, PVStringRef* number);
YVError YVServerConnectionCopyVoiceCarrierBundleValue(const YVServerConnectionRef& connection, PVArrayRef keyPath,
                                                      PVTypeRef* value);
using YVSIMSubscriptionStatusHandler = std::function<void(bool success, PVDictionaryRef info)>;
YVError YVServerConnectionGetSIMSubscriptionStatus(const YVServerConnectionRef& connection,
                                                   const PVDispatchQueueRef& queue,
                                                   YVSIMSubscriptionStatusHandler handler);
YVError YVServerConnectionResetModemWithCrashLogs(const YVServerConnectionRef& connection, PVStringRef reason,
                                                  bool crashLogs);
YVError YVServerConnectionDumpBasebandState(const YVServerConnectionRef& connection, PVStringRef reason);

// Cell tracking and wake on cell change
YVError YVServerConnectionStartCellTracking(const YVServerConnectionRef& connection, bool* success);
YVError YVServerConnectionStopCellTracking(const YVServerConnectionRef& connection, bool* success);
YVError YVServerConnectionGetCellTrackingStatus(const YVServerConnectionRef& connection, bool* on);
YVError YVServerConnectionGetMaxCellTrackingCount(const YVServerConnectionRef& connection, uint32_t* limit);
YVError YVServerConnectionGetCellTrackingCount(const YVServerConnectionRef& connection, uint32_t* count);
YVError YVServerConnectionCopyCellsTracking(const YVServerConnectionRef& connection, PVArrayRef* cells,
                                            bool* success);
YVError YVServerConnectionAddCellsForTracking(const YVServerConnectionRef& connection, PVArrayRef cells,
                                              bool* success);
YVError YVServerConnectionRemoveCellsForTracking(const YVServerConnectionRef& connection, PVArrayRef cells,
                                                 bool* success);
YVError YVServerConnectionRegistrationNotificationAssertionCreate(const YVServerConnectionRef& connection,
                                                                  const char* name,
                                                                  YVAssertionRef* assertion);

// Notification names, info keys and values (each a distinct string whose text is its own name).
extern const char* const kYVDaemonReadyNotification;
extern const char* const kYVConnectionInvalidatedNotification;
extern const char* const kYVIndicatorRadioTransmitNotification;
extern const char* const kYVIndicatorsTemperatureChangeNotification;
extern const char* const kYVCellMonitorUpdateNotification;
extern const char* const kYVSIMSupportSIMStatusChangeNotification;
extern const char* const kYVCallStatusChangeNotification;
extern const char* const kYVRegistrationCellChangedNotification;
extern const char* const kYVRegistrationStatusChangedNotification;
extern const char* const kYVRegistrationNewServingNetworkNotification;
extern const char* const kYVRadioModuleUplinkChangedNotification;
extern const char* const kYVPowerRadioModuleResetNotification;
extern const char* const kYVCarrierSettingsNewCarrierNotification;
extern const char* const kYVCarrierSettingsNewOperatorNotification;
extern const char* const kYVVoiceCarrierBundleChangedNotification;
extern const char* const kYVEmergencyCallStatusChangeNotification;
extern const char* const kYVEmergencyCallBackMode;
extern const char* const kYVEmergencyCallBackModeStatusNotification;
extern const char* const kYVCellularPlanSimSubscriptionStatusNotification;
extern const char* const kYVCellularPlanSimSubscriptionStatusKey;
extern const char* const kYVMessageSentNotification;
extern const char* const kYVMessageSendErrorNotification;
extern const char* const kYVMessageIdKey;
extern const char* const kYVMessageSendErrorKey;
extern const char* const kYVMessageSendModemErrorKey;
extern const char* const kYVRegistrationInHomeCountry;
extern const char* const kYVRadioTransmitDCHStatus;
extern const char* const kYVSIMSupportSIMStatus;
extern const char* const kYVSIMSupportSIMStatusReady;
extern const char* const kYVSIMSupportSIMStatusNotInserted;
extern const char* const kYVRadioModuleUplinkFrequencyValue;
extern const char* const kYVRadioModuleUplinkBandwidthValue;
extern const char* const kYVRegistrationStatusNotRegistered;
extern const char* const kYVRegistrationStatusSearching;
extern const char* const kYVRegistrationStatusDenied;
extern const char* const kYVRegistrationStatusRegisteredHome;
extern const char* const kYVRegistrationStatusRegisteredRoaming;
extern const char* const kYVRegistrationStatusEmergencyOnly;
extern const char* const kYVMobileEquipmentInfoIMEI;
extern const char* const kYVCampOnly;
