/*
 * Counts nested takes over a single platform assertion: going from 0 to 1 creates the assertion
 * and its keep-alive transaction, and going from 1 to 0 gives both back through drop(). Takes and
 * releases in between change only the number. Since nothing here locks, calls on one object must
 * not overlap.
 */
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <cstdio>

QJPowerAssertion::QJPowerAssertion(const char* name, const void* owner, double timeout) : fTimeout(timeout) {
    char identifier[512];
    // snprintf keeps at most 511 characters and the owner comes last, so a name must stay within
    // 473 characters to keep all digits of a 16-digit address.
    snprintf(identifier, sizeof identifier, "com.veltrix.vantaged.%s.%lx", name ? name : "",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(owner)));
    fIdentifier = identifier;
}

QJPowerAssertion::~QJPowerAssertion() {
    drop();
}

// Leaves fCount alone: a caller that goes on using the object has to set it to 0 itself, as
// releasePowerAssertion() does.
void QJPowerAssertion::drop() {
    if (fAssertion != kPVPowerAssertionNull)
        PVPower::releaseAssertion(fAssertion);
    fAssertion = kPVPowerAssertionNull;
    fAssertionName.clear();
    fTransaction.reset();
}

bool QJPowerAssertion::takePowerAssertion(const char* reason) {
    const char* why = reason ? reason : "";
    if (fCount > 0) {
        ++fCount;
        QJ_LEGACY_DEBUG("Took, inc ref, %d, %s, thisReason, %s", fCount, fIdentifier.c_str(), why);
        return true;
    }
    const std::string name = fIdentifier + "(" + why + ")";
    // The fields change only once creation has succeeded; after a failure the count is still 0, so
    // the next take tries to create again.
    PVPowerAssertionID assertion = kPVPowerAssertionNull;
    const bool created = PVPower::createAssertion(name, fTimeout, assertion);
    if (created) {
        fCount = 1;
        fAssertion = assertion;
        fAssertionName = name;
        fTakeTime = PVAbsoluteTimeGetCurrent();
        fTransaction = PVTransactionCreate(why);
    }
    QJ_LEGACY_DEBUG("%s, %s", created ? "Took" : "Fail", name.c_str());
    return fCount > 0;
}

bool QJPowerAssertion::releasePowerAssertion() {
    if (fCount <= 0)
        return false;
    if (fCount > 1) {
        --fCount;
        QJ_LEGACY_DEBUG("Release power assertion, dec ref, %d, %s", fCount, fIdentifier.c_str());
        return false;
    }
    fCount = 0;
    drop();
    QJ_LEGACY_DEBUG("Release power assertion, %s, heldFor, %.2lf", fIdentifier.c_str(),
                    PVAbsoluteTimeGetCurrent() - fTakeTime);
    fTakeTime = 0;
    return true;
}
