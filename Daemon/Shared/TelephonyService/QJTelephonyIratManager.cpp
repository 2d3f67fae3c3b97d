#include "Daemon/Shared/TelephonyService/QJTelephonyIratManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Telephony/PVCoexManager.h"

namespace {
PVLogRef iratLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}
constexpr int32_t kCoexClientNumber = 16;
} // namespace

const char* QJTelephonyIratManager::levelName(int32_t level) {
    switch (level) {
    case kNone:
        return "kNone";
    case kOff:
        return "kOff";
    case kLpm:
        return "kLpm";
    case kCmas:
        return "kCmas";
    case kOnline:
        return "kOnline";
    default:
        return "AssertLevelUnknown";
    }
}

const char* QJTelephonyIratManager::clientName(int32_t client) {
    switch (client) {
    case kClientNone:
        return "kNone";
    case kGnss:
        return "kGnss";
    case kXoCalib:
        return "kXoCalib";
    case kBbInit:
        return "kBbInit";
    default:
        return "AssertClientUnknown";
    }
}

QJTelephonyIratManager::QJTelephonyIratManager() {
    PVLOG_DEFAULT(iratLog(), "QJTelephonyIratManager");
    if (!QJPlatformInfo::isKnownWatchHardwareAlias())
        return;
    fInterface = PVCoexIRATInterface::create();
    if (!fInterface) {
        PVLOG_FAULT(iratLog(), "{\"msg%{public}.0s\":\"#irat,QJTelephonyIratManager init failed\"}", "");
        return;
    }
    PVLOG_DEFAULT(iratLog(), "{\"msg%{public}.0s\":\"#irat,QJTelephonyIratManager initialized\"}", "");
    fInterface->registerClient(kCoexClientNumber, PVDispatchQueue::createSerial("com.veltrix.vantaged.irat"));
    assertRadiohostBaseBand(kOff);
}

QJTelephonyIratManager::~QJTelephonyIratManager() = default;

void QJTelephonyIratManager::assertRadiohost(AssertClient client, AssertLevel level) {
    for (const auto& [voter, vote] : fVotes)
        PVLOG_DEFAULT(iratLog(),
                      "{\"msg%{public}.0s\":\"#irat,assertRadiohost,existingVote\", \"client\":%{public, "
                      "location:escape_only}s, \"level\":%{public, location:escape_only}s}",
                      "", clientName(voter), levelName(vote));
    PVLOG_DEFAULT(iratLog(),
                  "{\"msg%{public}.0s\":\"#irat,assertRadiohost,newVote\", \"client\":%{public, "
                  "location:escape_only}s, \"level\":%{public, location:escape_only}s}",
                  "", clientName(client), levelName(level));
    fVotes[client] = level;
    bool found = false;
    AssertLevel strongest = kNone;
    for (const auto& [voter, vote] : fVotes) {
        if (!found || vote > strongest) {
            strongest = vote;
            found = true;
        }
    }
    if (!found) {
        PVLOG_FAULT(iratLog(),
                    "{\"msg%{public}.0s\":\"#irat,unexpected, max not found\", \"client\":%{public, "
                    "location:escape_only}s, \"assertion\":%{public, location:escape_only}s}",
                    "", clientName(client), levelName(level));
        return;
    }
    assertRadiohostBaseBand(strongest);
}

void QJTelephonyIratManager::assertRadiohostBaseBand(AssertLevel level) {
    PVLOG_DEFAULT(iratLog(),
                  "{\"msg%{public}.0s\":\"#irat,assertRadiohostBaseBand\", \"level\":%{public, "
                  "location:escape_only}s}",
                  "", levelName(level));
    if (!fInterface) {
        PVLOG_DEBUG(iratLog(), "{\"msg%{public}.0s\":\"#irat,skip irat assertion for this platform\"}", "");
        return;
    }
    if (level == fLastLevel) {
        PVLOG_DEBUG(iratLog(),
                    "{\"msg%{public}.0s\":\"#irat,skip repeated irat assertion\", \"level\":%{public, "
                    "location:escape_only}s}",
                    "", levelName(level));
        return;
    }
    int32_t state = 0;
    if (!convertToWrmState(level, state)) {
        PVLOG_FAULT(iratLog(),
                    "{\"msg%{public}.0s\":\"#irat,Assertion level not implemented/supported\", "
                    "\"assertion\":%{public, location:escape_only}s}",
                    "", levelName(level));
        return;
    }
    PVLOG_DEFAULT(iratLog(),
                  "{\"msg%{public}.0s\":\"#irat,spi,assertRadiohostBaseband\", \"assertion\":%{public, "
                  "location:escape_only}s, \"wrmState\":%{public}d}",
                  "", levelName(level), state);
    fLastLevel = level;
    fInterface->assertRadiohostBaseBand(state);
}

bool QJTelephonyIratManager::convertToWrmState(AssertLevel level, int32_t& state) {
    switch (level) {
    case kOff:
        state = 0;
        return true;
    case kLpm:
        state = 2;
        return true;
    case kCmas:
        state = 1;
        return true;
    default:
        PVLOG_FAULT(iratLog(),
                    "{\"msg%{public}.0s\":\"#irat,Invalid conversion to WRM state requested\", "
                    "\"state\":%{public, location:escape_only}s}",
                    "", levelName(level));
        return false;
    }
}
