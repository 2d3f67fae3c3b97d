/*
 * Works out which channels Bluetooth should avoid for the current cellular uplink and reports
 * that, with the Wi-Fi link, to registered actions. Adding the first action creates the service
 * clients, whose callbacks refresh the cached uplink, link and hosting state. Most changes then go
 * through handleCellularCoex, which picks a band table, sets or clears the avoidance map and ends
 * in updateImdState, where the actions are called; a Wi-Fi change goes straight to updateImdState.
 * Methods call each other with fMutex held, so the mutex must let its own thread lock it again.
 */
#include "Daemon/Positioning/GPS/Baseband/QJImdHelper.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Platform/Core/PVData.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>

namespace {

// Widens both ends of a range, in MHz, so that rounding in a reported frequency does not push it
// out of its band.
constexpr float kMargin = 0.1f;

bool inRange(float f, float low, float high) {
    // A NaN compares false both ways: it lies in no range.
    return f >= low - kMargin && f <= high + kMargin;
}

// Writes n channels from start, step apart, and sets count to the number written. The cap at
// kMaxChannels keeps the write inside the caller's array; n of zero or less gives an empty list.
void write(unsigned int* channels, int& count, unsigned int start, int n, unsigned int step) {
    count = 0;
    for (int k = 0; k < n && k < QJImdHelper::kMaxChannels; ++k)
        channels[count++] = start + unsigned(k) * step;
}

} // namespace

// Subtracts the uplink, widened by half its bandwidth on each side, from the span 2402 to 2481 MHz
// and tests whether the result overlaps 1574.3971 to 1576.443. For f 851 and bw 20 the result runs
// from 1541 to 1640, an overlap. For f 817 and bw 10 it starts at 1580, above the window, so the
// answer is false.
bool QJImdHelper::isImd2(const float f, const float bw) {
    // Written as negated comparisons so that NaN is refused along with zero and negative values.
    if (!(f > 0) || !(bw > 0)) {
        GPS_LOG_FAULT("uplinkFreq,%{public}.1f,uplinkBw,%{public}.1f", double(f), double(bw));
        return false;
    }
    const float lowest = 2402.0f - f - 0.5f * bw;
    const float highest = 2481.0f - f + 0.5f * bw;
    const bool imd2 = lowest <= 1576.443f && highest >= 1574.3971f;
    GPS_LOG("IMD,uplinkFreq,%.1f,uplinkBw,%.1f,isImd2,%d", double(f), double(bw), int(imd2));
    return imd2;
}

// Cuts a list of six or more channels to five, in place and in ascending position. Lists of 7 to
// 10 are sampled across their length so that the far end stays represented; other lengths keep the
// first five. Ten channels 15, 17, ... 33 become 15, 19, 23, 27, 31.
void QJImdHelper::thinChannelList(unsigned int* channels, int& count) {
    if (count < 6)
        return;
    // Positions (from 1) kept by the list's length.
    static constexpr int kKeep10[] = {1, 3, 5, 7, 9}, kKeep8[] = {1, 3, 5, 7, 8}, kKeep7[] = {1, 3, 4, 5, 7},
                         kFirst[] = {1, 2, 3, 4, 5};
    // Nine shares the table for ten because its highest position is 9, which a list of nine still
    // has.
    const int* keep = count == 9 || count == 10 ? kKeep10
                      : count == 8              ? kKeep8
                      : count == 7              ? kKeep7
                                                : kFirst;
    unsigned int kept[5];
    for (int k = 0; k < 5; ++k)
        kept[k] = channels[keep[k] - 1];
    for (int k = 0; k < 5; ++k)
        channels[k] = kept[k];
    count = 5;
}

// Picks a run of adjacent channels from the whole MHz above 824. For 836.5, shifted is 12.6 and i
// is 12, so the run starts at 8 and, with a fraction of 0.5, has five channels: 8 to 12. At
// exactly 836 it has four, 8 to 11.
void QJImdHelper::band5Lut(const float f, unsigned int* channels, int& count) {
    count = 0;
    // The added 0.1 lets a frequency just under a whole MHz count as that MHz: 835.95 gives i =
    // 12, as 836 does.
    const double shifted = double(f) + 0.1 - 824.0;
    // The negated test also catches NaN, which must not reach the conversion to int below.
    if (!(shifted >= 0.0 && shifted < 26.0)) {
        GPS_LOG_FAULT("IMD: Input frequency out of bounds for band 5 LUT: %{public}f", double(f));
        return;
    }
    const int i = int(shifted);
    static constexpr int kStart[] = {0, 0, 0, 0}, kCount[] = {1, 2, 3, 4};
    int start = 0, n = 0;
    // The bottom four steps start at channel 0 and grow by one: i = 0 gives channel 0 alone, i = 3
    // gives 0 to 3.
    if (i < 4) {
        start = kStart[i];
        n = kCount[i];
    } else if (i <= 23) {
        start = i - 4;
        n = std::fmod(double(f), 1.0) < 0.1 ? 4 : 5;
    } else {
        // The top two steps both end at channel 23: i = 24 gives 20 to 23 and i = 25 gives 21 to
        // 23.
        start = i == 24 ? 20 : 21;
        n = i == 24 ? 4 : 3;
    }
    write(channels, count, unsigned(start), n, 1);
}

// Here n is the width of the span in channels, and every second channel of it is listed. For
// 836.5, n is 11 and base is trunc(12.4) - 7 = 5, so six channels come out: 5, 7, 9, 11, 13, 15.
void QJImdHelper::band5LTELut(const float f, unsigned int* channels, int& count) {
    count = 0;
    if (!(double(f) >= 823.9 && double(f) <= 850.1)) {
        GPS_LOG_FAULT("IMD: Input frequency out of bounds for band 5 LTE LUT: %{public}f", double(f));
        return;
    }
    int n = 0;
    if (f < 832.0f)
        n = int(std::trunc(f - 824.0f)) + 4;
    else if (850.0f - f < 0.9f)
        n = 10;
    else
        n = std::fmod(f, 1.0f) > 0.1f ? 11 : 12;
    // Up to 832.1 the span stays anchored at channel 0 and only its width changes; above that the
    // start moves up with the frequency.
    const int base = f > 832.1f ? int(std::trunc((f - 824.0f) - 0.1f)) - 7 : 0;
    // Rounds up so that an odd span keeps its last channel: 11 gives 6, and 10 gives 5.
    const int channelsCount = n > 0 ? (n + 1) / 2 : 0;
    write(channels, count, unsigned(base < 0 ? 0 : base), channelsCount, 2);
}

// Like the band 5 table, but starting at channel 52 for 880 MHz. For 890.5, i is 10 and the run is
// 62 to 66.
void QJImdHelper::band8Lut(const float f, unsigned int* channels, int& count) {
    count = 0;
    const double shifted = double(f) + 0.1 - 880.0;
    if (!(shifted >= 0.0 && shifted < 26.0)) {
        GPS_LOG_FAULT("IMD: Input frequency out of bounds for band 8 LUT: %{public}f", double(f));
        return;
    }
    const int i = int(shifted);
    // From i = 23 the run shrinks so that it ends at channel 77: 23 gives 75 to 77, 25 gives 77
    // alone.
    const int n = i > 22 ? 26 - i : std::fmod(double(f), 1.0) < 0.1 ? 4 : 5;
    write(channels, count, unsigned(i + 52), n, 1);
}

// Gives five channels two apart, starting at 14 plus the whole MHz above 817. For 820, i is 3 and
// the list is 17, 19, 21, 23, 25.
void QJImdHelper::bandClass10Lut(const float f, unsigned int* channels, int& count) {
    count = 0;
    const double shifted = double(f) + 0.1 - 817.0;
    if (!(shifted >= 0.0 && shifted < 6.0)) {
        GPS_LOG_FAULT("IMD: Input frequency out of bounds for band class 10 LUT: %{public}f", double(f));
        return;
    }
    write(channels, count, unsigned(int(shifted) + 14), 5, 2);
}

// The start is 6 plus the number of thresholds the frequency exceeds. For 851 nine are exceeded,
// so ten channels run from 15 to 33 and are thinned to 15, 19, 23, 27, 31. The list stays empty
// when isImd2 finds no overlap.
void QJImdHelper::band20Lut(const float f, const float bw, unsigned int* channels, int& count) {
    count = 0;
    if (!isImd2(f, bw))
        return;
    static constexpr float kThresholds[] = {842.1f, 843.1f, 844.1f, 845.1f, 846.1f,
                                            847.1f, 848.1f, 849.1f, 850.1f, 851.1f};
    unsigned int c = 6;
    for (float t : kThresholds)
        if (f > t)
            ++c;
    write(channels, count, c, 10, 2);
    thinChannelList(channels, count);
}

// Looks up a start and a length by frequency, then spaces the channels two apart. For f 829 and bw
// 15 the row above 828 gives seven channels, 1 to 13, which are thinned to 1, 5, 7, 9, 13.
void QJImdHelper::band26Lut(const float f, const float bw, unsigned int* channels, int& count) {
    count = 0;
    if (!isImd2(f, bw))
        return;
    struct Row {
        float above;
        unsigned int start;
        int n;
    };
    // Must stay in descending order of frequency, since the search stops at the first row
    // exceeded; a low row placed first would hide those above it.
    static constexpr Row kRows[] = {{841, 5, 10}, {840, 4, 10}, {839, 3, 10}, {838, 2, 10},
                                    {834, 1, 10}, {832, 1, 9},  {830, 1, 8},  {828, 1, 7},
                                    {826, 1, 6},  {824, 1, 5},  {822, 1, 4}};
    // Used when no row matches, at 822 MHz or below: channels 1, 3, 5.
    unsigned int start = 1;
    int n = 3;
    for (const Row& row : kRows)
        if (f > row.above) {
            start = row.start;
            n = row.n;
            break;
        }
    write(channels, count, start, n, 2);
    thinChannelList(channels, count);
}

void QJImdHelper::band18Lut(const float f, const float bw, unsigned int* channels, int& count) {
    count = 0;
    if (!isImd2(f, bw))
        return;
    // Gives one to three channels out of 1, 3, 5, more as the frequency rises; such a list is
    // below the length at which thinning starts.
    write(channels, count, 1, f > 824.6f ? 3 : f > 822.5f ? 2 : 1, 2);
    thinChannelList(channels, count);
}

void QJImdHelper::band19Lut(const float f, const float bw, unsigned int* channels, int& count) {
    count = 0;
    if (!isImd2(f, bw))
        return;
    // Moves the start up one channel for each MHz step. For 838 it is 7, so six channels from 7 to
    // 17 are written, and thinning keeps the first five, 7 to 15.
    const unsigned int c = f > 839.6f   ? 9
                           : f > 838.6f ? 8
                           : f > 837.6f ? 7
                           : f > 836.6f ? 6
                           : f > 835.6f ? 5
                                        : 4;
    write(channels, count, c, 6, 2);
    thinChannelList(channels, count);
}

// Chooses the table for an uplink given in MHz. Ranges overlap and the first match wins, so the
// order of the tests is part of the result: 845 MHz is handled as Band 5 although it also lies in
// the Band 20 range. Returns whether a band matched, which is not the same as having channels, so
// callers must check count too.
bool QJImdHelper::channelsForUplink(float f, float bw, unsigned int* channels, int& count,
                                    const char** line) {
    count = 0;
    const char* text = nullptr;
    if (inRange(f, 824.0f, 850.0f)) {
        // Bandwidth alone separates the two Band 5 tables: below 7 MHz the 3G one is used, from 7
        // MHz up the LTE one.
        if (bw < 7.0f) {
            text = "IMD mitigation 3G Band 5";
            band5Lut(f, channels, count);
        } else {
            text = "IMD mitigation LTE Band 5";
            band5LTELut(f, channels, count);
        }
    } else if (inRange(f, 880.0f, 906.0f)) {
        text = "IMD: IMD mitigation 3G Band 8";
        band8Lut(f, channels, count);
    } else if (inRange(f, 817.0f, 823.0f)) {
        text = "IMD: IMD mitigation CDMA Band 10";
        bandClass10Lut(f, channels, count);
    } else if (inRange(f, 842.0f, 852.0f) && bw >= 12.0f && isImd2(f, bw)) {
        text = "IMD mitigation LTE Band 20";
        band20Lut(f, bw, channels, count);
    } else if (inRange(f, 821.5f, 841.5f) && bw >= 12.0f && isImd2(f, bw)) {
        text = "IMD mitigation LTE Band 26";
        band26Lut(f, bw, channels, count);
    } else if (inRange(f, 820.6f, 825.1f) && bw >= 7.0f && isImd2(f, bw)) {
        text = "IMD mitigation LTE Band 18";
        band18Lut(f, bw, channels, count);
    } else if (inRange(f, 835.0f, 840.0f) && bw >= 7.0f && isImd2(f, bw)) {
        text = "IMD mitigation LTE Band 19";
        band19Lut(f, bw, channels, count);
    }
    // line is optional and becomes null when no band matched.
    if (line)
        *line = text;
    if (text)
        GPS_LOG("%{public}s", text);
    return text != nullptr;
}

// --- the helper object ----------------------------------------------------------------------------------


namespace {

// The notifier callbacks' shared prologue: the profiling name, the silo check and the activity, for the
// callback's scope.
[[nodiscard]] QJNotificationEntry enterImdCallback(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                   const char* name, const void* owner) {
    // The caller must keep the returned entry in a local for the whole handler; a temporary would
    // end at once. The universe is dereferenced, so handlers need a non-null one.
    return QJNotificationEntry(name, *universe->silo(), owner);
}

// The four trampolines turn a plain function callback into a member call. context is the this
// pointer given to Client::create, so the helper must outlive its clients.
void wifiTrampoline(int client, const QJWifiService_Type::Notification& n,
                    const QJWifiService_Type::NotificationData& data, void* context) {
    static_cast<QJImdHelper*>(context)->onWifiNotification(client, n, data);
}
void imdTelephonyTrampoline(int client, const QJTelephonyService_Type::Notification& n,
                            const QJTelephonyService_Type::NotificationData& data, void* context) {
    static_cast<QJImdHelper*>(context)->onTelephonyNotification(client, n, data);
}
void bluetoothTrampoline(int client, const QJBluetoothService_Type::Notification& n,
                         const QJBluetoothService_Type::NotificationData& data, void* context) {
    static_cast<QJImdHelper*>(context)->onBluetoothNotification(client, n, data);
}
void imdStatusTrampoline(int client, const QJDaemonStatus_Type::Notification& n,
                         const QJDaemonStatus_Type::NotificationData& data, void* context) {
    static_cast<QJImdHelper*>(context)->onDaemonStatusNotification(client, n, data);
}

// The cellular emergency states (1, 2, 3, 6, 7, 8 and 10): the bits of 0x5CE below 11.
bool isCellularEmergency(int32_t state) {
    // The range test comes first because shifting by a negative or too large amount is undefined.
    // State 3 shifts 0x5CE to 0xB9, whose low bit is set; state 4 gives 0x5C, whose low bit is
    // clear.
    return state >= 0 && state < 11 && ((0x5CEu >> unsigned(state)) & 1u);
}

} // namespace

std::optional<QJImdHelper_Type::WifiLink>
QJImdHelper_Type::WifiLink::newFromAccessPoint(const QJWifiService_Type::AccessPoint& ap) {
    // Refusing channels of zero or less means that a link, once made, has a positive channel.
    if (ap.channel() <= 0) {
        GPS_LOG("#Warning IMD: associated network without a valid channel,%d, treated as not associated",
                ap.channel());
        return std::nullopt;
    }
    WifiLink link;
    link.mac = ap.mac();
    link.hasMac = true;
    link.name = ap.ssid();
    link.channel = ap.channel();
    link.mode = ap.mode();
    link.age = ap.age();
    return link;
}

std::optional<QJImdHelper_Type::WifiLink>
QJImdHelper_Type::WifiLink::newFromHostedNetwork(const QJWifiService_Type::HostedNetwork& hosted) {
    // The channel is unsigned here, so the upper limit keeps the cast to int32_t below from
    // turning a huge value negative.
    if (hosted.channel == 0 || hosted.channel > uint32_t(INT32_MAX)) {
        GPS_LOG("#Warning IMD: hosted network without a valid channel, treated as no link");
        return std::nullopt;
    }
    // hasMac is not set, since a hosted network supplies no address; readers must test it before
    // using mac.
    WifiLink link;
    link.name = hosted.ssid;
    link.channel = int32_t(hosted.channel);
    link.mode = hosted.mode;
    link.age = hosted.age;
    return link;
}

// Converts Hz to MHz, 836500000 giving 836.5. Converting a double beyond the range of float is
// undefined in C++, so such values are mapped to infinity explicitly.
float QJImdHelper::hzToMhz(double hz) {
    const double mhz = hz * 1e-6;
    if (std::isnan(mhz))
        return std::numeric_limits<float>::quiet_NaN();
    if (mhz > double(FLT_MAX))
        return std::numeric_limits<float>::infinity();
    if (mhz < -double(FLT_MAX))
        return -std::numeric_limits<float>::infinity();
    return float(mhz);
}

// --- construction ---------------------------------------------------------------------------------------

QJImdHelper::QJImdHelper(std::shared_ptr<QJIntersiloUniverse> universe, const char* name)
    : fMutex(name ? name : "ImdHelper", true, true), fName(name ? name : "ImdHelper"),
      fUniverse(std::move(universe)) {
    Lock lock(fMutex);
    // Without services the proxies stay null, and each use of them tests for that.
    if (fUniverse && !fUniverse->isIsolated()) {
        auto vendor = fUniverse->vendor();
        fBluetooth = vendor->proxyForService<QJBluetoothServiceProtocol>(QJBluetoothService_Type::kServiceName);
        fTelephony = vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");
        fWifi = vendor->proxyForService<QJWifiServiceProtocol>("QJWifiService");
    }
    fEnableBTIMDMonitoring = QJPlatformInfo::isHardwareFamily5To8();
    GPS_LOG("IMD: helper alive,enableBTIMDMonitoring,%d", int(fEnableBTIMDMonitoring));
}

QJImdHelper::~QJImdHelper() {
    // Only drops references. An applied avoidance map is not withdrawn here; shutdown does that,
    // so it has to run first when the map must go.
    Lock lock(fMutex);
    fBluetooth.reset();
    fTelephony.reset();
    fWifi.reset();
    fWifiClient.reset();
    fTelephonyClient.reset();
    fBluetoothClient.reset();
    fDaemonStatusClient.reset();
    fActions.clear();
    fAfhList.clear();
}

// --- actions --------------------------------------------------------------------------------------------

void QJImdHelper::SetControllerAction(void* context, ActionBlock action) {
    // Replaces or removes the action of a context; an empty action means removal. The number of
    // actions left then decides the registrations: none drops the clients, and exactly one
    // registers. That includes replacing a sole action or falling from two to one, so registration
    // must tolerate being repeated.
    Lock lock(fMutex);
    auto found = fActions.find(context);
    if (found == fActions.end()) {
        GPS_LOG("IMD: no associated action for context [0x%p]. %s ", context, action ? "" : "Already removed?");
    } else {
        GPS_LOG("IMD: removing existing action for context [0x%p]", context);
        fActions.erase(found);
    }
    if (action) {
        GPS_LOG("IMD: adding action [0x%p] for context [0x%p]", static_cast<const void*>(&action), context);
        fActions.emplace(context, std::move(action));
    }
    if (fActions.empty())
        unregisterForNotifications();
    else if (fActions.size() == 1)
        registerForNotifications();
}

// Empties the list without touching the registrations, so notifications keep arriving until
// unregisterForNotifications runs.
void QJImdHelper::ClearControllerActions() {
    Lock lock(fMutex);
    for (const auto& [context, block] : fActions)
        if (block)
            GPS_LOG("IMD: releasing action block for context [0x%p]", context);
    fActions.clear();
}

void QJImdHelper::shutdown() {
    Lock lock(fMutex);
    // Must come before the actions are cleared: unregistering clears the map and calls
    // updateImdState, which during an active session gives the actions a last call with no
    // avoidance applied.
    unregisterForNotifications();
    ClearControllerActions();
}

// --- registrations --------------------------------------------------------------------------------------

void QJImdHelper::registerForNotifications() {
    // Can run more than once: each client is created only if missing, then asked for its
    // notifications again.
    GPS_LOG("IMD: registerForNotifications");
    Lock lock(fMutex);
    // A universe without services (tests) gets no clients; the handlers are then called directly.
    const bool services = fUniverse && !fUniverse->isIsolated();
    if (services && !fWifiClient)
        fWifiClient = QJWifiService_Type::Client::create(&wifiTrampoline, this, fUniverse);
    if (fWifiClient) {
        GPS_LOG("IMD: added wifi client [%p]", static_cast<const void*>(fWifiClient.get()));
        fWifiClient->registerForNotification(QJWifiService_Type::kNotificationRoam);
        fWifiClient->registerForNotification(QJWifiService_Type::kNotificationLinkStatus);
    }
    refreshWifiAssociatedState();

    if (services && !fTelephonyClient)
        fTelephonyClient = QJTelephonyService_Type::Client::create(&imdTelephonyTrampoline, this, fUniverse);
    if (fTelephonyClient) {
        GPS_LOG("IMD: added YV client [%p]", static_cast<const void*>(fTelephonyClient.get()));
        // Only the uplink notification has its data read by this helper; the others just make it
        // evaluate the channel map again.
        for (const char* name : {"kYVCallStatusChangeNotification", "kYVIndicatorRadioTransmitNotification",
                                 "kYVCellMonitorUpdateNotification", QJTelephonyService_Type::kCellInfoNotification,
                                 "kYVRegistrationCellChangedNotification",
                                 QJTelephonyService_Type::kUplinkFreqBwNotification})
            fTelephonyClient->registerForNotification(name);
    }
    // Set even without a client, so that handleCellularCoex also works in a universe without
    // services.
    fRegisteredForTelephony = true;
    if (QJPlatformInfo::supportsPairedCellularGnss() && fTelephony)
        fTelephony->queryForYvqjNotification(QJTelephonyService_Type::kCellInfoNotification);

    if (services && !fBluetoothClient)
        fBluetoothClient =
            QJBluetoothService_Type::Client::create("QJImdHelper", &bluetoothTrampoline, this, fUniverse);
    if (fBluetoothClient) {
        fBluetoothClient->registerForNotification(QJBluetoothService_Type::kNotificationDeviceConnected);
        fBluetoothClient->registerForNotification(QJBluetoothService_Type::kNotificationDeviceDisconnected);
    }

    if (services && !fDaemonStatusClient)
        fDaemonStatusClient = QJDaemonStatus_Type::Client::create(&imdStatusTrampoline, this, fUniverse);
    if (fDaemonStatusClient) {
        fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationWirelessModem);
        GPS_LOG("IMD: registering for hotspot notificaitons with client [%p]",
                static_cast<const void*>(fDaemonStatusClient.get()));
    }
    // Hosting counts as off until a wireless modem notification reports clients and a hosted
    // network can be read.
    fHosted = false;
}

void QJImdHelper::unregisterForNotifications() {
    GPS_LOG("IMD: unregisterForNotifications");
    Lock lock(fMutex);
    fWifiClient.reset();
    fTelephonyClient.reset();
    fRegisteredForTelephony = false;
    fBluetoothClient.reset();
    fDaemonStatusClient.reset();
    // Runs after the clients are gone and withdraws the avoidance map, which no later notification
    // would do. The cached uplink and link values are kept.
    handleCellularCoex(true);
}

// --- the Wi-Fi link -------------------------------------------------------------------------------------

QJWifiService_Type::AssociationState QJImdHelper::associatedNetwork() {
    return fWifi ? fWifi->syncgetAssociatedNetwork() : std::nullopt;
}

QJWifiService_Type::OptionalHostedNetwork QJImdHelper::hostedNetwork() {
    return fWifi ? fWifi->syncgetHostedNetwork() : std::nullopt;
}

void QJImdHelper::refreshWifiAssociatedState() {
    Lock lock(fMutex);
    // Cleared first, so a failed read leaves no link rather than a stale one. While hosting, only
    // the hosted network is consulted; there is no fallback to an associated one.
    fWifiLink.reset();
    if (fHosted) {
        if (auto hosted = hostedNetwork())
            fWifiLink = QJImdHelper_Type::WifiLink::newFromHostedNetwork(*hosted);
    } else if (auto ap = associatedNetwork()) {
        fWifiLink = QJImdHelper_Type::WifiLink::newFromAccessPoint(*ap);
    }
    const std::string mac = fWifiLink && fWifiLink->hasMac ? fWifiLink->mac.toShortString() : std::string();
    GPS_LOG("IMD: hosted,%d,associated,%d,mac,%s,channel,%d", int(fHosted), int(fWifiLink.has_value()),
            mac.c_str(), fWifiLink ? fWifiLink->channel : -1);
}

void QJImdHelper::onWifiNotification(int, const QJWifiService_Type::Notification& n,
                                     const QJWifiService_Type::NotificationData&) {
    const QJNotificationEntry entry = enterImdCallback(fUniverse, "QJImdHelper::onWifiNotification", this);
    GPS_LOG("IMD: received wifi notificaiton, %d", int(n));
    Lock lock(fMutex);
    if (n == QJWifiService_Type::kNotificationLinkStatus || n == QJWifiService_Type::kNotificationRoam) {
        refreshWifiAssociatedState();
        // The channel map depends on the uplink and not on Wi-Fi, so only the actions need to hear
        // of the new link.
        updateImdState();
    } else {
        GPS_LOG("IMD: unhandled wifi notification [%d] ", int(n));
    }
}

void QJImdHelper::onDaemonStatusNotification(int, const QJDaemonStatus_Type::Notification& n,
                                             const QJDaemonStatus_Type::NotificationData& data) {
    const QJNotificationEntry entry =
        enterImdCallback(fUniverse, "QJImdHelper::onDaemonStatusNotification", this);
    GPS_LOG("IMD: daemon status notification received ");
    Lock lock(fMutex);
    if (n != QJDaemonStatus_Type::kNotificationWirelessModem)
        return;
    const int32_t clients = data.value;
    GPS_LOG("IMD: num hosted wireless modem clients,%d", clients);
    const bool wasHosted = fHosted;
    // Hosting needs both a positive client count and a readable hosted network; either one missing
    // counts as not hosted.
    std::optional<QJWifiService_Type::HostedNetwork> hosted;
    if (clients > 0)
        hosted = hostedNetwork();
    if (hosted) {
        GPS_LOG("IMD: hosted Channel,%d,Mode,%d,Age,%.3f,", int32_t(hosted->channel), hosted->mode, hosted->age);
        fHosted = true;
    } else {
        GPS_LOG("IMD: no hosted networks.");
        fHosted = false;
    }
    // Only a switch between hosting and not hosting changes which network is the link. The link is
    // read again first, because handleCellularCoex ends by reporting it to the actions.
    if (fHosted != wasHosted) {
        refreshWifiAssociatedState();
        handleCellularCoex(false);
    }
}

// --- the uplink -----------------------------------------------------------------------------------------

void QJImdHelper::onTelephonyNotification(int, const QJTelephonyService_Type::Notification& n,
                                          const QJTelephonyService_Type::NotificationData& data) {
    const QJNotificationEntry entry =
        enterImdCallback(fUniverse, "QJImdHelper::onTelephonyNotification", this);
    const std::string name = n.name();
    GPS_LOG("IMD: received YV notification %s", name.c_str());
    Lock lock(fMutex);
    // The cache is updated before the map is evaluated, so the new uplink takes effect with this
    // same notification.
    if (name == QJTelephonyService_Type::kUplinkFreqBwNotification)
        setCachedFreqBw(data);
    handleCellularCoex(false);
}

// Stores the uplink only if all three fields were read and the report calls itself valid.
// Otherwise the old numbers remain and fUplinkValid alone marks them unusable.
void QJImdHelper::setCachedFreqBw(const QJTelephonyService_Type::NotificationData& data) {
    Lock lock(fMutex);
    const auto report = QJTelephonyService_Type::readUplinkReport(data);
    fUplinkValid = report.valid;
    const bool gotValid = report.gotValid, gotFreq = report.gotFrequency, gotBw = report.gotBandwidth;
    const double frequency = report.frequency, bandwidth = report.bandwidth;
    GPS_LOG("{\"msg%{public}.0s\":\"IMD: onTelephonyNotification\", \"valid\":%{public}d, "
            "\"isCacheValid\":%{public}d, \"gotUplinkFreq\":%{public}d, \"uplinkFreq(Hz)\":\"%{public}f\", "
            "\"gotUplinkBw\":%{public}d, \"uplinkBw(Hz)\":\"%{public}f\"}",
            "", int(fUplinkValid), int(gotValid), int(gotFreq), frequency, int(gotBw), bandwidth);
    if (!gotValid || !gotFreq || !gotBw) {
        fUplinkValid = false;
        GPS_LOG_ERROR("#error,IMD: cannot get uplink freq/bw from notification");
    } else if (fUplinkValid) {
        fUplinkFrequency = hzToMhz(frequency);
        fUplinkBandwidth = hzToMhz(bandwidth);
        GPS_LOG("{\"msg%{public}.0s\":\"IMD: Received notification\", \"freq(MHz)\":\"%{public}f\", "
                "\"bw(MHz)\":\"%{public}f\"}",
                "", double(fUplinkFrequency), double(fUplinkBandwidth));
    } else {
        GPS_LOG("IMD: onTelephonyNotification,!isValid,clearing");
    }
}

// Gives the last stored value even after an invalid report, so check isUplinkValid as well. The
// same goes for the bandwidth.
void QJImdHelper::getUplinkFrequency(float& mhz) const {
    Lock lock(fMutex);
    mhz = fUplinkFrequency;
}

void QJImdHelper::getUplinkBandwidth(float& mhz) const {
    Lock lock(fMutex);
    mhz = fUplinkBandwidth;
}

// --- activity -------------------------------------------------------------------------------------------

void QJImdHelper::periodicLocation(int32_t state) {
    Lock lock(fMutex);
    GPS_LOG("IMD: periodic location state,%d", state);
    // Other state values are not stored, but the map is still evaluated below.
    if (state == kLocationSessionInactive || state == kLocationSessionActive) {
        fPeriodicLocationState = state;
        refreshWifiAssociatedState();
    }
    handleCellularCoex(false);
}

void QJImdHelper::handleEmergencyStateChange(int32_t state) {
    const bool was = fInEmergencyCall;
    fInEmergencyCall = isCellularEmergency(state);
    GPS_LOG("EMERGENCY: state,%d,wasInEmergency,%d,fInEmergencyCall,%d", state, int(was), int(fInEmergencyCall));
    // Acts only when the emergency status flips: going from state 1 to 2 changes nothing, from 3
    // to 4 ends the emergency.
    if (was != fInEmergencyCall)
        handleCellularCoex(false);
}

void QJImdHelper::onBluetoothNotification(int, const QJBluetoothService_Type::Notification& n,
                                          const QJBluetoothService_Type::NotificationData&) {
    const QJNotificationEntry entry =
        enterImdCallback(fUniverse, "QJImdHelper::onBluetoothNotification", this);
    Lock lock(fMutex);
    GPS_LOG("IMD: notification, %d", int(n));
    // A disconnect clears the map even during an active session; any other notification evaluates
    // it again.
    handleCellularCoex(n == QJBluetoothService_Type::kNotificationDeviceDisconnected);
}

// --- the channel map ------------------------------------------------------------------------------------

void QJImdHelper::handleCellularCoex(bool clear) {
    // Decides what the avoidance map should be, and ends in updateImdState on every path, so
    // callers need not call that themselves. The map is changed first, because the actions are
    // told whether avoidance is applied.
    Lock lock(fMutex);
    // Either reason is enough for avoidance, but updateImdState calls the actions only during a
    // periodic location session.
    const bool active = fInEmergencyCall || fPeriodicLocationState == kLocationSessionActive;
    if (!active || clear) {
        updateAfhMap(nullptr, 0);
        updateImdState();
        return;
    }
    // With no usable uplink the map is left as it is, neither replaced nor cleared.
    if (!fRegisteredForTelephony || !fEnableBTIMDMonitoring || !fUplinkValid) {
        updateImdState();
        return;
    }
    GPS_LOG("IMD: registered, uplink frequency info %f bw %f", double(fUplinkFrequency),
            double(fUplinkBandwidth));
    unsigned int channels[kMaxChannels] = {};
    int count = 0;
    if (!channelsForUplink(fUplinkFrequency, fUplinkBandwidth, channels, count)) {
        GPS_LOG("IMD: IMD not jammed.");
        updateAfhMap(nullptr, 0);
    } else if (count <= 0) {
        // A band matched but its table gave no channels; the map already applied stays in place.
        GPS_LOG("#Warning IMD: Unexpected to get here.");
    } else {
        const int n = std::min(count, kMaxChannels);
        // Sends the list only when it differs from the applied one, so repeated notifications for
        // the same uplink cause no further Bluetooth calls.
        if (!(size_t(n) == fAfhList.size() && std::equal(channels, channels + n, fAfhList.begin())))
            updateAfhMap(channels, size_t(n));
    }
    updateImdState();
}

// Replaces the map, or clears it when there are no channels. On return fAfhList is non-empty
// exactly when fAfhApplied is true.
void QJImdHelper::updateAfhMap(const unsigned int* channels, size_t count) {
    Lock lock(fMutex);
    fAfhList.clear();
    if (channels && count > 0) {
        fAfhList.assign(channels, channels + count);
        // The channels are passed as a packed array of uint32_t, in the order of the list.
        if (fBluetooth)
            fBluetooth->setAFHChannelAvoidance(PVData::create(fAfhList.data(), fAfhList.size() * sizeof(uint32_t)));
        fAfhApplied = true;
    } else if (fAfhApplied) {
        GPS_LOG("IMD: Clearing AFH settings.");
        if (fBluetooth)
            fBluetooth->clearAFHSettings();
        fAfhApplied = false;
    }
}

// Calls each action with its context, whether there is a Wi-Fi link, its channel (-1 without one)
// and whether avoidance is applied. It does nothing outside an active session, so the actions are
// not told when a session ends.
void QJImdHelper::updateImdState() {
    Lock lock(fMutex);
    if (fPeriodicLocationState != kLocationSessionActive)
        return;
    const bool linked = fWifiLink.has_value();
    const int32_t channel = linked ? fWifiLink->channel : -1;
    GPS_LOG("IMD: sending wifiJammer,%d,associated,%d,channel,%d,periodic location,%d", int(linked), int(linked),
            channel, fPeriodicLocationState);
    // A copy: an action may change the actions.
    const auto actions = fActions;
    // The actions run with fMutex held, so one must not wait for another thread that needs this
    // helper. One removed during the loop is still called in this round, since the copy holds it.
    for (const auto& [context, block] : actions) {
        int32_t result = -1;
        if (block) {
            GPS_LOG("IMD: calling action [0x%p] for context [0x%p]", static_cast<const void*>(&block), context);
            result = block(context, linked, channel, fAfhApplied);
        }
        // Zero means success. A failure is only logged, and the remaining actions are still
        // called.
        if (result != 0)
            GPS_LOG("#Warning IMD: action failed with error [%d] ", result);
    }
}

// --- what the owner and tests read ----------------------------------------------------------------------

bool QJImdHelper::afhApplied() const {
    Lock lock(fMutex);
    // Tells that avoidance was requested, not that Bluetooth confirmed it.
    return fAfhApplied;
}
// Returns a copy, so the caller can read it after the lock is released.
std::vector<uint32_t> QJImdHelper::afhList() const {
    Lock lock(fMutex);
    return fAfhList;
}
std::optional<QJImdHelper_Type::WifiLink> QJImdHelper::wifiLink() const {
    Lock lock(fMutex);
    return fWifiLink;
}
bool QJImdHelper::isInEmergencyCall() const {
    return fInEmergencyCall;
}
int32_t QJImdHelper::periodicLocationState() const {
    Lock lock(fMutex);
    return fPeriodicLocationState;
}
bool QJImdHelper::isHosted() const {
    Lock lock(fMutex);
    return fHosted;
}
bool QJImdHelper::isUplinkValid() const {
    Lock lock(fMutex);
    return fUplinkValid;
}
bool QJImdHelper::isRegisteredForTelephony() const {
    Lock lock(fMutex);
    return fRegisteredForTelephony;
}
// Needs no lock: the value is set in the constructor and the other methods only read it.
bool QJImdHelper::isBluetoothImdMonitoringEnabled() const {
    return fEnableBTIMDMonitoring;
}
size_t QJImdHelper::numberOfActions() const {
    Lock lock(fMutex);
    return fActions.size();
}
