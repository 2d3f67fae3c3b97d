#pragma once
// QJPowerAssertion: keeps the device awake and the daemon alive while a piece of work that sleep must
// not interrupt is running (a GNSS fix for a region, a calibration, a download, an alarm delivery). It
// wraps one power-management assertion of the platform, counts nested takes so that overlapping reasons
// share it, and names it "com.veltrix.vantaged.<name>.<owner in hex>" so that every owner's is distinct.
//
// No lock: each owner takes and releases it on its own silo.
#include "Platform/Device/PVPower.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"

#include <cstdint>
#include <string>

class QJPowerAssertion {
public:
    // timeout: seconds after which the platform drops a held assertion by itself (0 or less: never).
    QJPowerAssertion(const char* name, const void* owner, double timeout);
    // Drops the assertion and the transaction, whatever the count, without a log line.
    virtual ~QJPowerAssertion();
    QJPowerAssertion(const QJPowerAssertion&) = delete;
    QJPowerAssertion& operator=(const QJPowerAssertion&) = delete;

    // The first take creates the assertion (named identifier + "(" + reason + ")") and a keep-alive
    // transaction named by the reason; later takes count. Whether it is held now.
    bool takePowerAssertion(const char* reason);
    // True when this release dropped the assertion; releases beyond the takes do nothing.
    bool releasePowerAssertion();

    int32_t count() const { return fCount; }
    bool isHeld() const { return fCount > 0; }
    const std::string& identifier() const { return fIdentifier; }
    // The platform's name of the held assertion, empty when not held.
    const std::string& assertionName() const { return fAssertionName; }

private:
    void drop();

    int32_t fCount = 0;
    PVPowerAssertionID fAssertion = kPVPowerAssertionNull;
    std::string fIdentifier;
    std::string fAssertionName;
    double fTimeout;
    PVAbsoluteTime fTakeTime = 0;
    PVTransactionRef fTransaction;
};
