#pragma once
// The readings the micro-location tests build: a Wi-Fi RSSI measurement, a numbered UUID and a Wi-Fi
// service access point.
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>

namespace mltest {

// The UUID whose last byte is n, all others 0.
inline boost::uuids::uuid numbered(uint8_t n) {
    boost::uuids::uuid u{};
    u.data[15] = n;
    return u;
}

inline QJMicroLocationProto::Measurement wifi(uint64_t address, float rssi, double timestamp = 0) {
    QJMicroLocationProto::Measurement m;
    m.set_datatype(QJMicroLocationProto::WIFI_RSSI);
    m.set_timestamp(timestamp);
    m.mutable_wifirssi()->set_macaddress(address);
    m.mutable_wifirssi()->set_rssi(rssi);
    m.mutable_wifirssi()->set_timestamp(timestamp);
    return m;
}

inline QJWifiService_Type::AccessPoint accessPoint(uint64_t mac, int32_t channel, int32_t rssi,
                                                   double timestamp, bool hotspot = false) {
    QJWifiService_Type::AccessPoint a;
    a.fMac = QJMacAddress(mac);
    a.fSsid = "home-net";
    a.fChannel = channel;
    a.fRssi = rssi;
    a.fTimestamp = timestamp;
    a.fIsVeltrixPersonalHotspot = hotspot;
    return a;
}

} // namespace mltest
