// The telephony service object's queries of the CDMA and GSM serving cell, the subscriber, the
// provider names, the calls, the tracking status and the uplink.
#include "Daemon/Shared/TelephonyService/QJTelephonyService.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"

namespace {

// A string query of the service: empty with ok false when it failed or there is no service.
template <class Query> QJTelephonyStringResult stringResult(QJTelephonyService* service, Query query) {
    QJTelephonyStringResult result;
    // query is a pointer to a member function that fills the string and returns success. The null
    // test must stay to its left, since calling through a null service is undefined.
    result.ok = service && (service->*query)(result.value);
    if (!result.ok)
        result.value.clear();
    return result;
}

// Counterpart of stringResult for yes/no queries. A query that wrote true and then failed yields
// ok false and value false, so a reader that ignores ok does not see a stale true.
template <class Query> QJTelephonyBoolResult boolResult(QJTelephonyService* service, Query query) {
    QJTelephonyBoolResult result;
    result.ok = service && (service->*query)(result.value);
    if (!result.ok)
        result.value = false;
    return result;
}

} // namespace

QJTelephonyCdmaCellResult QJTelephonyServiceAdapter::syncgetServingCdmaCell() {
    QJTelephonyCdmaCellResult result;
    // Without a service the cell stays the default record.
    result.ok = adaptee() && adaptee()->getServingCdmaCell(result.cell);
    return result;
}

QJTelephonyGsmCellResult QJTelephonyServiceAdapter::syncgetServingGsmCell() {
    QJTelephonyGsmCellResult result;
    // The query fills the array in the order mcc, mnc, lac, ci, and the copy below is made even on
    // failure. If it stopped after writing 310, the result would be mcc 310, the other three -1
    // and ok false.
    int identity[4] = {-1, -1, -1, -1};
    result.ok = adaptee() && adaptee()->getServingGsmCell(identity);
    result.mcc = identity[0];
    result.mnc = identity[1];
    result.lac = identity[2];
    result.ci = identity[3];
    return result;
}

QJTelephonyStringResult QJTelephonyServiceAdapter::syncgetCopyPhoneNumber() {
    return stringResult(adaptee(), &QJTelephonyService::getPhoneNumber);
}

QJTelephonyStringResult QJTelephonyServiceAdapter::syncgetCopyServingProviderFromCarrierBundle() {
    return stringResult(adaptee(), &QJTelephonyService::getServingProviderFromCarrierBundle);
}

// The abbreviated operator and the provider are the operator name itself.
QJTelephonyStringResult QJTelephonyServiceAdapter::syncgetCopyServingOperatorAbbreviated() {
    return stringResult(adaptee(), &QJTelephonyService::getServingOperator);
}

QJTelephonyStringResult QJTelephonyServiceAdapter::syncgetCopyServingProvider() {
    return stringResult(adaptee(), &QJTelephonyService::getServingOperator);
}

QJTelephonyIntResult QJTelephonyServiceAdapter::syncgetLastKnownSubscriberMCC() {
    QJTelephonyIntResult result;
    // An int local matches the query's out-parameter; it stays 0 when there is no service.
    int value = 0;
    result.ok = adaptee() && adaptee()->getLastKnownSubscriberMcc(value);
    result.value = value;
    return result;
}

QJTelephonyBoolResult QJTelephonyServiceAdapter::syncgetActiveCall() {
    return boolResult(adaptee(), &QJTelephonyService::getActiveCall);
}

QJTelephonyBoolResult QJTelephonyServiceAdapter::syncgetActiveEmergencyCall() {
    return boolResult(adaptee(), &QJTelephonyService::getEmergencyCallStatus);
}

// Keeps "off" (ok true, value false) apart from "could not tell" (ok false), which
// syncgetIsCellTrackingEnabled merges.
QJTelephonyBoolResult QJTelephonyServiceAdapter::syncgetCellTrackingStatus() {
    return boolResult(adaptee(), &QJTelephonyService::getCellTrackingStatus);
}

QJTelephonyUplinkResult QJTelephonyServiceAdapter::syncgetUplinkFrequencyAndBandwidth() {
    QJTelephonyUplinkResult result;
    // Without a service the struct's defaults remain: both values -1 and ok still true, so a
    // reader must look at the values and not at ok.
    if (QJTelephonyService* service = adaptee()) {
        result.frequency = service->uplinkFrequency();
        result.bandwidth = service->uplinkBandwidth();
    }
    return result;
}
