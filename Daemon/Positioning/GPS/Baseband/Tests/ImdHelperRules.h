#pragma once
// The rules the interference helper keeps whatever the telephony service reports, for the fuzz program and
// the bounded random-input test. The input is a run of records, each a kind byte and its bytes: 0 an
// uplink report (a flags byte: bit 0 the validity key present, bit 1 its value, bit 2 the frequency key,
// bit 3 the bandwidth key, bit 4 the numbers as integers; then the frequency and bandwidth in Hz as
// doubles), 1 a periodic-location state, 2 an emergency state, 3 a Bluetooth notification, 4 a channel rule
// called directly (its index, then frequency and bandwidth as floats), 5 another telephony notification.
// The helper runs in an isolated universe with Bluetooth IMD monitoring on. Each check returns the broken
// rule, or null.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Baseband/QJImdHelper.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/KestrelPipelineRules.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <cstring>
#include <memory>

namespace imdrules {

using kestrelrules::Reader;

inline const char* checkMap(const QJImdHelper& helper) {
    const auto list = helper.afhList();
    if (list.size() > size_t(QJImdHelper::kMaxChannels))
        return "more than ten channels programmed";
    for (uint32_t channel : list)
        if (channel > 78)
            return "a programmed channel above 78";
    if (helper.afhApplied() != !list.empty())
        return "the map's state and its list disagree";
    return nullptr;
}

inline const char* checkRule(uint8_t rule, float f, float bw) {
    unsigned int buffer[QJImdHelper::kMaxChannels + 2];
    for (auto& b : buffer)
        b = 0xABCDu;
    int count = -1;
    switch (rule % 9) {
    case 0: QJImdHelper::band5Lut(f, buffer, count); break;
    case 1: QJImdHelper::band5LTELut(f, buffer, count); break;
    case 2: QJImdHelper::band8Lut(f, buffer, count); break;
    case 3: QJImdHelper::bandClass10Lut(f, buffer, count); break;
    case 4: QJImdHelper::band20Lut(f, bw, buffer, count); break;
    case 5: QJImdHelper::band26Lut(f, bw, buffer, count); break;
    case 6: QJImdHelper::band18Lut(f, bw, buffer, count); break;
    case 7: QJImdHelper::band19Lut(f, bw, buffer, count); break;
    default: QJImdHelper::channelsForUplink(f, bw, buffer, count); break;
    }
    if (count < 0 || count > QJImdHelper::kMaxChannels)
        return "a rule's count outside 0..10";
    if (buffer[QJImdHelper::kMaxChannels] != 0xABCDu || buffer[QJImdHelper::kMaxChannels + 1] != 0xABCDu)
        return "a rule wrote past the channel buffer";
    for (int i = 0; i < count; ++i)
        if (buffer[i] > 78)
            return "a rule gave a channel above 78";
    return nullptr;
}

inline const char* check(const uint8_t* data, size_t size) {
    static const auto silo = QJDispatchSilo::create("imd.rules");
    static const auto universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    QJPlatformInfo::resetCachesForTesting(80);
    const char* broken = nullptr;
    silo->sync([&] {
        QJImdHelper helper(universe);
        int context = 0;
        helper.SetControllerAction(&context, [](void*, bool, int32_t, bool) { return 0; });
        Reader in(data, size);
        while (!in.done() && !broken) {
            switch (in.take<uint8_t>() % 6) {
            case 0: {
                const uint8_t flags = in.take<uint8_t>();
                const double hz = in.take<double>(), bwHz = in.take<double>();
                auto info = PVMutableDictionary::create();
                if (flags & 1)
                    info->setValue(QJTelephonyService_Type::kUplinkFreqBwValid, PVBoolean::create(flags & 2));
                auto number = [&](double v) {
                    return flags & 16 ? PVNumber::createSInt64(int64_t(std::isfinite(v) && std::fabs(v) < 9e18 ? v : 0))
                                      : PVNumber::createDouble(v);
                };
                if (flags & 4)
                    info->setValue(QJTelephonyService_Type::kUplinkFreqKey, number(hz));
                if (flags & 8)
                    info->setValue(QJTelephonyService_Type::kUplinkBwKey, number(bwHz));
                helper.onTelephonyNotification(
                    0, QJTelephonyService_Type::Notification(QJTelephonyService_Type::kUplinkFreqBwNotification),
                    QJTelephonyService_Type::NotificationData(info));
                break;
            }
            case 1: helper.periodicLocation(in.take<int32_t>()); break;
            case 2: helper.handleEmergencyStateChange(in.take<int32_t>()); break;
            case 3: helper.onBluetoothNotification(0, in.take<int8_t>(), {}); break;
            case 4: {
                const uint8_t rule = in.take<uint8_t>();
                const float f = in.take<float>(), bw = in.take<float>();
                broken = checkRule(rule, f, bw);
                break;
            }
            default:
                helper.onTelephonyNotification(0, QJTelephonyService_Type::Notification("kYVCallStatusChangeNotification"), {});
                break;
            }
            if (!broken)
                broken = checkMap(helper);
        }
        helper.SetControllerAction(&context, nullptr);
        helper.shutdown();
        if (!broken && (helper.afhApplied() || helper.isRegisteredForTelephony()))
            broken = "the helper kept its map or registrations after the last action went";
    });
    QJPlatformInfo::resetCachesForTesting();
    return broken;
}

} // namespace imdrules
