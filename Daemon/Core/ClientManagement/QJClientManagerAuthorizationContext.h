#pragma once
// QJClientManagerAuthorizationContext: an immutable snapshot of one client's authorization (in-use
// level, effective registration result, allowable service mask). The client manager makes one whenever
// it computes a client's authorization; sessions and subscriptions share it, and it may cross silos.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class QJClientManagerAuthorizationContext {
public:
    QJClientManagerAuthorizationContext(int32_t inUseLevel, int32_t registrationResult,
                                        uint32_t allowableServiceMask)
        : fInUseLevel(inUseLevel), fRegistrationResult(registrationResult),
          fAllowableServiceMask(allowableServiceMask) {}

    static std::shared_ptr<const QJClientManagerAuthorizationContext>
    initWithInUseLevel(int32_t inUseLevel, int32_t registrationResult, uint32_t allowableServiceMask) {
        return std::make_shared<const QJClientManagerAuthorizationContext>(inUseLevel, registrationResult,
                                                                           allowableServiceMask);
    }

    int32_t inUseLevel() const { return fInUseLevel; }
    int32_t registrationResult() const { return fRegistrationResult; }
    uint32_t allowableServiceMask() const { return fAllowableServiceMask; }
    bool inUseLevelIsAtLeast(int32_t level) const { return fInUseLevel >= level; }

private:
    const int32_t fInUseLevel;
    const int32_t fRegistrationResult;
    const uint32_t fAllowableServiceMask;
};

using QJClientManagerAuthorizationContextRef = std::shared_ptr<const QJClientManagerAuthorizationContext>;
// Every client's context by client key, as the client manager hands the whole set over.
using QJClientAuthorizationContextMap = std::map<std::string, QJClientManagerAuthorizationContextRef>;
using QJClientAuthorizationContextMapRef = std::shared_ptr<const QJClientAuthorizationContextMap>;
