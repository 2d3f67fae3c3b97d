#pragma once
// QJEmergencyActorUtilities: reads the AML and Supplemented 911 sender settings of one SIM instance from
// the "AugmentedEmergencyAction" dictionaries of its carrier and operator bundles. Only the operator
// bundle's tag dictionaries give values; the carrier bundle's are looked up and their absence logged.
// A missing key keeps the field's default; a text longer than kMaxText characters (carrier bundles are
// outside input) counts as missing. Static functions, any thread.
#include "Daemon/Positioning/Emergency/QJEmergencyActorConfig.h"

#include <cstddef>

class QJNameValuePair;

class QJEmergencyActorUtilities {
public:
    static constexpr size_t kMaxText = 1024;

    static void extractCarrierAndOperatorDictsForTag(const char* tag, const QJNameValuePair& carrierDict,
                                                     const QJNameValuePair& operatorDict,
                                                     QJNameValuePair& outCarrier,
                                                     QJNameValuePair& outOperator);
    static void readAmlKeys(const QJNameValuePair& carrierTagDict, const QJNameValuePair& operatorTagDict,
                            QJEmergencyActorConfig::AugmentedAction::AML& out);
    static void readS911Keys(const QJNameValuePair& carrierTagDict, const QJNameValuePair& operatorTagDict,
                             QJEmergencyActorConfig::AugmentedAction::S911& out);
    static void readAugmentedActionKeys(const QJNameValuePair& carrierAction,
                                        const QJNameValuePair& operatorAction,
                                        QJEmergencyActorConfig::AugmentedAction& out);
};
