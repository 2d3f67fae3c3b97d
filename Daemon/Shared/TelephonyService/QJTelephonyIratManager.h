#pragma once
// The inter-RAT manager: radio users (GNSS, oscillator calibration, baseband initialisation) vote a
// baseband level; the strongest vote is asserted to the radio coexistence manager, on the known watch
// hardware only. Owned by the telephony service and run on its silo.
#include <cstdint>
#include <map>
#include <memory>

class PVCoexIRATInterface;

class QJTelephonyIratManager {
public:
    enum AssertLevel : int32_t { kNone = 0, kOff = 1, kLpm = 2, kCmas = 3, kOnline = 4 };
    enum AssertClient : int32_t { kClientNone = 0, kGnss = 1, kXoCalib = 2, kBbInit = 3 };

    QJTelephonyIratManager();
    ~QJTelephonyIratManager();

    void assertRadiohost(AssertClient client, AssertLevel level);
    void assertRadiohostBaseBand(AssertLevel level);
    static bool convertToWrmState(AssertLevel level, int32_t& state);

    static const char* levelName(int32_t level);
    static const char* clientName(int32_t client);
    AssertLevel lastAssertedLevel() const { return fLastLevel; }

private:
    std::unique_ptr<PVCoexIRATInterface> fInterface;
    AssertLevel fLastLevel = kNone;
    std::map<AssertClient, AssertLevel> fVotes;
};
