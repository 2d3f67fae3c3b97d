/*
 * Turns each reported uplink frequency into a list of Bluetooth channels to avoid and sends it on
 * when it differs from the saved one. handleFrequency computes the list, updateAFHMap compares it
 * with fChannels, and send delivers it to the given sender or to the service proxy. Turning
 * monitoring off and destroying the handler both go through clearSettings, which withdraws an
 * outstanding request.
 */
#include "Daemon/Positioning/GPS/Components/QJBluetoothIMDHandler.h"

#include "Daemon/Positioning/GPS/Components/QJGnssInterference.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceProtocol.h"
#include "Platform/Core/PVData.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

QJBluetoothIMDHandler::QJBluetoothIMDHandler(std::shared_ptr<QJIntersiloUniverse> universe, AFHSender sender)
    : fUniverse(std::move(universe)), fSender(std::move(sender)) {}

QJBluetoothIMDHandler::~QJBluetoothIMDHandler() {
    // This may call the sender one last time, so whatever the sender captured must outlive the
    // handler.
    clearSettings();
}

void QJBluetoothIMDHandler::setIsInterferenceMonitoringOn(bool on) {
    SATD_LOG("GnssInterference,isOn,%d", on);
    fIsInterferenceMonitoringOn = on;
    if (!on)
        clearSettings();
}

void QJBluetoothIMDHandler::handleFrequency(const float freq, const float bw) {
    SATD_LOG("GnssInterference,fIsInterferenceMonitoringOn,%d, freq,%.1f,bw,%.1f",
             fIsInterferenceMonitoringOn, double(freq), double(bw));
    if (!fIsInterferenceMonitoringOn)
        return;
    updateAFHMap(
        GNSS::Interference::limitNumberOfBTChannels(GNSS::Interference::identifyBadBTChannels(freq, bw)));
}

void QJBluetoothIMDHandler::updateAFHMap(std::vector<uint32_t> channels) {
    // Vector equality includes order, so the same channels in another order count as a new list.
    // An empty list with nothing saved also stops here.
    if (channels == fChannels) {
        SATD_LOG("GnssInterference, AFH Vire same as before. Ignoring,new,%lu,saved,%lu",
                 (unsigned long)channels.size(), (unsigned long)fChannels.size());
        return;
    }
    if (channels.empty()) {
        clearSettings();
        return;
    }
    fChannels = std::move(channels);
    SATD_LOG("GnssInterference, Updating AFH Map,%lu", (unsigned long)fChannels.size());
    send(fChannels);
}

void QJBluetoothIMDHandler::clearSettings() {
    if (fChannels.empty()) {
        SATD_LOG("GnssInterference, AFH settings already clear");
        return;
    }
    SATD_LOG("GnssInterference, Clearing AFH settings");
    // Emptying the saved list makes a second clear do nothing and lets the same channels be
    // requested again later.
    fChannels.clear();
    send({});
}

void QJBluetoothIMDHandler::send(const std::vector<uint32_t>& channels) {
    if (fSender) {
        fSender(channels);
        return;
    }
    // The Bluetooth service is reached by name; a universe without services, or a vendor without the
    // service, leaves the request with nowhere to go.
    if (!fUniverse || fUniverse->isIsolated())
        return;
    auto proxy = fUniverse->vendor()->proxyForService<QJBluetoothServiceProtocol>("QJBluetoothService");
    if (!proxy)
        return;
    // The channels travel as raw 32-bit values in host byte order, four bytes each, so three
    // channels make 12 bytes.
    if (channels.empty())
        proxy->clearAFHSettings();
    else
        proxy->setAFHChannelAvoidance(PVData::create(channels.data(), channels.size() * sizeof(uint32_t)));
}
