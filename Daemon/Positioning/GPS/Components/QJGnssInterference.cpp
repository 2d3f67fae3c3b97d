/*
 * Works out which Bluetooth channels would mix with the cellular uplink onto GPS L1, and tracks
 * when they have to be avoided. Telephony and Bluetooth notifications enter through two free
 * functions that turn the context pointer back into the monitor and call its public handlers.
 * Those cache the uplink and the connection state, and two private update methods push the cache
 * on: one passes the uplink to both handlers, the other switches Bluetooth monitoring and replays
 * the uplink when it comes on. The Bluetooth handler can be null and is tested before use, while
 * the band 13 handler lives as long as the monitor.
 */
#include "Daemon/Positioning/GPS/Components/QJGnssInterference.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceProtocol.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>
#include <string>

namespace {
// MHz, single precision as the bounds have always been computed.
constexpr float kImdLow = 750.0f, kImdHigh = 950.0f, kImdMargin = 0.1f;
constexpr float kBand13Low = 777.0f, kBand13High = 787.0f, kBand13Margin = 0.05f;
// In MHz, about 1.023 to either side of the 1575.42 MHz L1 carrier. These are doubles because the
// channel arithmetic below is done in double.
constexpr double kL1Low = 1574.3971, kL1High = 1576.443;
constexpr uint32_t kBluetoothChannels = 79;
constexpr double kBluetoothBase = 2402;
} // namespace

namespace GNSS::Interference {

// Slides the difference band of uplink and Bluetooth over all channels and keeps those that
// overlap the L1 window. An uplink out of range or an unusable bandwidth gives an empty list, the
// same answer as when no channel interferes.
std::vector<uint32_t> identifyBadBTChannels(const float f, const float bw) {
    std::vector<uint32_t> channels;
    // Written as "not inside" so that a frequency that is not a number is out of range too.
    if (!(f >= kImdLow - kImdMargin && f <= kImdHigh + kImdMargin)) {
        SATD_LOG("GnssInterference,freq,%0.1f out of IMD range", double(f));
        return channels;
    }
    // An infinite or not-a-number bandwidth would touch L1 from every channel.
    if (!std::isfinite(bw)) {
        SATD_LOG_ERROR("GnssInterference,BW,%0.1f not usable", double(bw));
        return channels;
    }
    // Half the width of the mixing product: the uplink bandwidth plus 1 MHz for the Bluetooth
    // channel, halved. A 10 MHz uplink gives 5.5 MHz.
    const double h = (double(bw) + 1) / 2;
    std::string text;
    for (uint32_t i = 0; i < kBluetoothChannels; ++i) {
        // Centre of the difference band. With an 830 MHz uplink, channel 0 is centred at 1572 MHz
        // and each further channel lies 1 MHz higher.
        const double g = kBluetoothBase + i - double(f);
        // Skips a band that lies wholly above or wholly below the window; one that just touches a
        // bound is kept. With 830 MHz and 10 MHz the lower edge is 1566.5 + i, so channels 0 to 9
        // are kept and channel 10, starting at 1576.5, is the first one dropped.
        if (g - h > kL1High || g + h < kL1Low)
            continue;
        channels.push_back(i);
        text += std::to_string(i) + ",";
    }
    SATD_LOG("GnssInterference,freq,\b%0.1f,BW,%0.1f,Channels,%s", double(f), double(bw), text.c_str());
    return channels;
}

// Thins the list evenly instead of cutting its end off, so the result still spans the whole
// affected range. The first channel is kept, and the ascending order survives.
std::vector<uint32_t> limitNumberOfBTChannels(const std::vector<uint32_t>& channels) {
    if (channels.empty())
        return channels;
    const size_t n = channels.size();
    // The step is at least 2, so two neighbours in the list are not both kept. Nine channels give
    // step 2 and five results; ten give step 3 and the entries at 0, 3, 6 and 9; all 79 give step
    // 16 and five results.
    const size_t step = n / 5 < 2 ? 2 : n / 5 + 1;
    SATD_LOG("GnssInterference,Skipping channels by,%zu,original,%zu", step, n);
    std::vector<uint32_t> result;
    for (size_t i = 0; i < n; i += step) {
        result.push_back(channels[i]);
        SATD_LOG("GnssInterference,BT Channels to avoid,%d,length,%lu", int(channels[i]),
                 (unsigned long)result.size());
    }
    SATD_LOG("GnssInterference,original,%lu,new,%lu", (unsigned long)n, (unsigned long)result.size());
    return result;
}

} // namespace GNSS::Interference

// The callback must not be empty, because the other methods and the destructor call it without a
// test.
QJLTEBand13Handler::QJLTEBand13Handler(CLLTEBand13HandlerCallBack callback)
    : fLTEband13Callback(std::move(callback)) {
    PV_ASSERT(fLTEband13Callback);
    SATD_LOG("GnssInterference, QJLTEBand13Handler construction");
}

// Reports false a last time, so the receiver is not left believing that the uplink is in band 13.
// Whatever the callback uses must therefore still exist when this handler is destroyed.
QJLTEBand13Handler::~QJLTEBand13Handler() {
    fLTEband13Callback(false);
    fLTEband13Callback = nullptr;
}

// Calls back on every update, also when the answer has not changed, so the receiver has to accept
// repeats. A frequency that is not a number fails both comparisons and reports false.
void QJLTEBand13Handler::update(float f) {
    fLTEband13Callback(f >= kBand13Low - kBand13Margin && f <= kBand13High + kBand13Margin);
}

void QJLTEBand13Handler::clear() {
    fLTEband13Callback(false);
}

// ---- the monitor ----

struct QJGnssInterference::BluetoothClient {
    std::unique_ptr<QJBluetoothService_Type::Client> client;
    // Asked whether any device is still connected after a disconnection.
    std::shared_ptr<QJBluetoothServiceProtocol> service;
    // Held by the monitor: an answer that comes after it is gone is dropped.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

namespace {
// The context is the pointer that the constructor gave to the client, so the cast has to name
// exactly that type. The entry object stays in scope for the whole handler call.
void onTelephony(int, const QJTelephonyService_Type::Notification& notification,
                 const QJTelephonyService_Type::NotificationData& data, void* context) {
    auto* monitor = static_cast<QJGnssInterference*>(context);
    const QJNotificationEntry entry("QJGnssInterference::onTelephonyNotification",
                                    *monitor->universe()->silo(), monitor);
    monitor->onTelephonyNotification(notification, data);
}
void onBluetooth(int, const QJBluetoothService_Type::Notification& notification,
                 const QJBluetoothService_Type::NotificationData&, void* context) {
    auto* monitor = static_cast<QJGnssInterference*>(context);
    const QJNotificationEntry entry("QJGnssInterference::onBluetoothNotification",
                                    *monitor->universe()->silo(), monitor);
    monitor->onBluetoothNotification(int32_t(notification));
}
} // namespace

// Creates the monitor unless the setting is found and is exactly 0; a missing setting or another
// number leaves it enabled. Callers must expect null.
std::unique_ptr<QJGnssInterference>
QJGnssInterference::createObject(std::shared_ptr<QJIntersiloUniverse> universe,
                                 QJLTEBand13Handler::CLLTEBand13HandlerCallBack band13,
                                 QJBluetoothIMDHandler::AFHSender sender) {
    int enabled = 1;
    if (QJDaemonSettings::instance()->getExact("ImdCoexEnable", enabled)) {
        SATD_LOG("ImdCoexEnable,%d", enabled);
        if (enabled == 0)
            return nullptr;
    }
    return std::make_unique<QJGnssInterference>(std::move(universe), std::move(band13), std::move(sender));
}

// Builds the band 13 handler before the telephony client registers, since a telephony notification
// uses that handler without testing for null.
QJGnssInterference::QJGnssInterference(std::shared_ptr<QJIntersiloUniverse> universe,
                                       QJLTEBand13Handler::CLLTEBand13HandlerCallBack band13,
                                       QJBluetoothIMDHandler::AFHSender sender)
    : fUniverse(std::move(universe)) {
    fBand13Handler = std::make_unique<QJLTEBand13Handler>(std::move(band13));
    // A universe without services (tests) has no clients; the handlers are then called directly.
    const bool services = !fUniverse->isIsolated();
    if (services) {
        fTelephonyClient = QJTelephonyService_Type::Client::create(&onTelephony, this, fUniverse);
        fTelephonyClient->registerForNotification(QJTelephonyService_Type::kUplinkFreqBwNotification);
    }
    // On other hardware the Bluetooth handler stays null, which turns the Bluetooth paths into
    // no-ops while band 13 reporting goes on as usual.
    const bool monitorBluetooth = QJPlatformInfo::isHardwareFamily5To8();
    if (monitorBluetooth) {
        fIMDHandler = std::make_unique<QJBluetoothIMDHandler>(fUniverse, std::move(sender));
        if (services) {
            fBluetoothClient = std::make_unique<BluetoothClient>();
            fBluetoothClient->client =
                QJBluetoothService_Type::Client::create("QJGnssInterference", &onBluetooth, this, fUniverse);
            fBluetoothClient->client->registerForNotification(
                QJBluetoothService_Type::kNotificationDeviceConnected);
            fBluetoothClient->client->registerForNotification(
                QJBluetoothService_Type::kNotificationDeviceDisconnected);
            fBluetoothClient->service = fUniverse->vendor()->proxyForService<QJBluetoothServiceProtocol>(
                QJBluetoothService_Type::kServiceName);
            // Its answers come back to the client's adapter, on this silo.
            if (fBluetoothClient->service)
                fBluetoothClient->service->registerDelegate(fBluetoothClient->client->adapter(),
                                                            fUniverse->silo());
        }
    }
    SATD_LOG("Construction,enableBTIMDMonitoring,%d", monitorBluetooth);
}

// Unregisters first, then takes the handlers down while the clients and the universe still exist.
QJGnssInterference::~QJGnssInterference() {
    SATD_LOG("Destruction");
    if (fTelephonyClient)
        fTelephonyClient->unregisterForNotification(
            QJTelephonyService_Type::Notification(QJTelephonyService_Type::kUplinkFreqBwNotification));
    if (fBluetoothClient && fIMDHandler) {
        fBluetoothClient->client->unregisterForNotification(
            QJBluetoothService_Type::kNotificationDeviceConnected);
        fBluetoothClient->client->unregisterForNotification(
            QJBluetoothService_Type::kNotificationDeviceDisconnected);
    }
    fIMDHandler.reset();
    // Destroying this handler runs the band 13 callback with false.
    fBand13Handler.reset();
    // Ends the alive token, so a reply about connected devices that is still on its way no longer
    // touches this object.
    fBluetoothClient.reset();
    fTelephonyClient.reset();
}

// Bluetooth counts as connected until a notification says otherwise, so monitoring can come on
// here before the first Bluetooth notification. Band 13 reports do not depend on this switch.
void QJGnssInterference::start() {
    SATD_LOG("QJGnssInterference,start");
    fGnssIsOn = true;
    updateBluetoothHandler();
}

void QJGnssInterference::stop() {
    SATD_LOG("QJGnssInterference,stop");
    fGnssIsOn = false;
    updateBluetoothHandler();
}

// Must run on the silo. Caches the uplink when the report is complete and valid, otherwise marks
// it invalid, then applies the result.
void QJGnssInterference::onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                                 const QJTelephonyService_Type::NotificationData& data) {
    fUniverse->silo()->assertInside();
    SATD_LOG("#imd,gnss,onTelephonyNotification,Received notification,%s", notification.name().c_str());
    if (notification ==
        QJTelephonyService_Type::Notification(QJTelephonyService_Type::kUplinkFreqBwNotification)) {
        const auto report = QJTelephonyService_Type::readUplinkReport(data);
        if (report.gotValid)
            fUplinkValid = report.valid;
        const bool gotValid = report.gotValid, gotFreq = report.gotFrequency, gotBw = report.gotBandwidth;
        const double frequency = report.frequency, bandwidth = report.bandwidth;
        SATD_LOG(
            "{\"msg%{public}.0s\":\"#imd,gnss,onTelephonyNotification\", \"valid\":%{public}d, "
            "\"isCacheValid\":%{public}d, \"gotUplinkFreq\":%{public}d, \"uplinkFreq(Hz)\":%{public}.1f, "
            "\"gotUplinkBw\":%{public}d, \"uplinkBw(Hz)\":%{public}.1f}",
            "", fUplinkValid, gotValid, gotFreq, frequency, gotBw, bandwidth);
        if (!gotValid || !gotFreq || !gotBw) {
            // One missing field invalidates the cache even if the report calls itself valid, so a
            // new frequency is not paired with an old bandwidth.
            fUplinkValid = false;
            SATD_LOG_ERROR("#error,#imd, cannot get uplink freq/bw from notification");
        } else if (fUplinkValid) {
            // Hz to MHz, the unit of the bounds above: 782000000 becomes 782. An invalid report
            // leaves the old numbers in place, so the flag decides whether they may be used.
            fUplinkFrequency = float(frequency * 1e-6);
            fUplinkBandwidth = float(bandwidth * 1e-6);
            SATD_LOG("{\"msg%{public}.0s\":\"#imd,Received notification\", \"freq\":%{public}.1f, "
                     "\"bw\":%{public}.1f}",
                     "", double(fUplinkFrequency), double(fUplinkBandwidth));
        } else {
            SATD_LOG("#imd,gnss,onTelephonyNotification,!isValid,clearing");
        }
    }
    updateInterferenceMonitoring();
}

// Pushes the cached uplink to the handlers, or clears both when there is no valid one. It is also
// called when Bluetooth monitoring comes on, so it must work without a fresh report.
void QJGnssInterference::updateInterferenceMonitoring() {
    if (fUplinkValid) {
        fBand13Handler->update(fUplinkFrequency);
        if (fIMDHandler)
            fIMDHandler->handleFrequency(fUplinkFrequency, fUplinkBandwidth);
    } else {
        SATD_LOG("Unable to get uplink frequency disabling BT AFH");
        if (fIMDHandler)
            fIMDHandler->clearSettings();
        fBand13Handler->clear();
    }
}

// Must run on the silo. A notification other than the disconnection is taken as a connection,
// without asking the service.
void QJGnssInterference::onBluetoothNotification(int32_t notification) {
    fUniverse->silo()->assertInside();
    if (!fIMDHandler)
        return;
    SATD_LOG("Received notification,%d", notification);
    if (notification != QJBluetoothService_Type::kNotificationDeviceDisconnected) {
        fBTIsConnected = true;
        updateBluetoothHandler();
        return;
    }
    // The service posts a disconnection whenever one device drops a service; whether anything is still
    // connected is the service's answer. A universe without services (tests) has no one to ask: the
    // disconnection is then taken as the last.
    if (!fBluetoothClient || !fBluetoothClient->service) {
        fBTIsConnected = false;
        updateBluetoothHandler();
        return;
    }
    // The reply may come after the monitor is destroyed, so it holds a weak reference and tests it
    // before it uses the captured pointer.
    std::weak_ptr<int> alive = fBluetoothClient->alive;
    fBluetoothClient->service->fetchHasConnectedDevicesWithReply([this, alive](bool connected) {
        if (!alive.lock())
            return;
        SATD_LOG("connected devices,%d", connected);
        fBTIsConnected = connected;
        updateBluetoothHandler();
    });
}

// Monitoring is on while GNSS runs and a device is connected. Call this after a change to either
// flag.
void QJGnssInterference::updateBluetoothHandler() {
    if (!fIMDHandler)
        return;
    // Read before the new value is set, as the change from off to on is what matters below.
    const bool wasOn = fIMDHandler->isInterferenceMonitoringOn();
    SATD_LOG("#imd,fGnssIsOn,%d, fBTIsConnected,%d, interferenceMonitoringOnBefore,%d", fGnssIsOn,
             fBTIsConnected, wasOn);
    const bool on = fGnssIsOn && fBTIsConnected;
    fIMDHandler->setIsInterferenceMonitoringOn(on);
    // Telephony may not report again soon, so the cached uplink is replayed on coming on. After
    // stop() and start() the channels are thus worked out from the last report.
    if (!wasOn && on)
        updateInterferenceMonitoring();
}
