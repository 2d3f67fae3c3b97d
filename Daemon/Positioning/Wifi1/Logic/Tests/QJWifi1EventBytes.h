/*
 * Turns a byte string into a run of the logic. One reader is passed through all the builders, and
 * each takes the next bytes for its choices, so the same bytes lead to the same choices and a
 * change in what one builder reads shifts the meaning of everything after it. The store is filled
 * first, then events are built and applied one by one until the bytes or the event limit run out.
 */
#pragma once
// Builds logic events and a state from arbitrary bytes: scans and server answers as malformed as bytes
// can make them (any address, NaN and infinite times, ages and coordinates). Shared by the bounded
// random-input test and the fuzz target.
#include "Daemon/Positioning/Wifi1/Logic/Tests/QJWifi1TestSupport.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace wifi1test {

// Reads past the end yield 0 instead of failing, so a builder can finish its value when the bytes
// run out halfway. The data is not copied and must outlive the reader.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
    bool empty() const { return fPos >= fSize; }
    uint8_t byte() { return fPos < fSize ? fData[fPos++] : 0; }
    // The first byte read becomes the most significant; if the data ends early, the remaining low
    // bytes are 0.
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | byte();
        return v;
    }
    // Mostly plausible values, sometimes NaN, infinities or huge ones.
    double number(double base, double spread) {
        // Remainders 0 to 3 give the odd values, the other twelve the plausible ones. An exhausted
        // reader returns 0 here and therefore yields NaN.
        switch (byte() % 16) {
        case 0:
            return std::numeric_limits<double>::quiet_NaN();
        case 1:
            return std::numeric_limits<double>::infinity();
        case 2:
            return -std::numeric_limits<double>::infinity();
        case 3: {
            uint64_t bits = u64();
            double d;
            // Copies the raw bits, so any double can come out, including NaN and denormal ones;
            // memcpy avoids the undefined behaviour of a pointer cast.
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        default:
            // Byte 0 gives base - spread, 128 gives base, and 255 falls just short of base +
            // spread. With base 1 and spread 3, ages run from -2 to about 3.98.
            return base + (double(byte()) - 128) / 128 * spread;
        }
    }
    uint64_t mac() {
        switch (byte() % 8) {
        case 0:
            return 0;
        case 1:
            return u64();
        default:
            // A pool of only 24 addresses, the same one storeFrom draws from, so scans often meet
            // each other's access points and stored records.
            return 1 + byte() % 24;
        }
    }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fPos = 0;
};

inline AccessPoint accessPointFrom(ByteReader& in, double now) {
    AccessPoint a = AccessPoint::Uninitialized;
    a.fMac = QJMacAddress(in.mac());
    a.fRssi = -100 + in.byte() % 80;
    // Runs from -2 to 37, which includes the channels below 1 that AssociatedAp refuses.
    a.fChannel = int32_t(in.byte() % 40) - 2;
    a.fTimestamp = in.number(now, 10);
    a.fAge = in.number(1, 3);
    return a;
}

// Records in the stores, some malformed.
inline void storeFrom(ByteReader& in, FakeAccessPoints& store, double now) {
    // At most 23 records. A repeated address replaces its earlier record within the same store,
    // but one address can have a record in both stores.
    int count = in.byte() % 24;
    for (int i = 0; i < count; ++i) {
        QJMacAddress mac(1 + in.byte() % 24);
        QJWifiAPLocation location(mac, in.number(37, 0.05), in.number(-122, 0.05), in.number(10, 50),
                                  in.number(40, 60), in.number(10, 20), now - 10,
                                  int32_t(in.byte()) * 8 - 100, 6, in.byte() % 3,
                                  int32_t(in.byte() % 100) - 1);
        (in.byte() & 1 ? store.known : store.knownByServer).insert_or_assign(mac, location);
    }
}

// The case numbers match EventUnion's indexes, and the remainder 0 falls to the default, the empty
// event. A new alternative needs a larger modulus here and its own case.
inline Ev::EventUnion eventFrom(ByteReader& in, double now) {
    switch (in.byte() % 29) {
    case 1:
        return Ev::OnClientUpdateTimer{};
    case 2:
        // Type and reason both run from 0 to 6, so values beyond the named ones occur too.
        return Ev::LocationRequest{Request(in.byte() % 7, in.byte() & 1, now), in.byte() % 7};
    case 3:
        return Ev::ReprocessWifiScanBuffer{};
    case 4:
        return Ev::Wifi::ScanReady{};
    case 5:
        return Ev::Wifi::ScanError{};
    case 6:
        return Ev::Wifi::ScanErrorBusy{uint8_t(in.byte() % 14)};
    case 7:
        return Ev::Wifi::Power{in.byte() & 1};
    case 8:
        return Ev::Wifi::LinkStatus{in.byte() & 1 ? std::optional(accessPointFrom(in, now)) : std::nullopt};
    case 9:
        return Ev::Wifi::Roam{in.byte() & 1 ? std::optional(accessPointFrom(in, now)) : std::nullopt};
    case 10: {
        Ev::Wifi::Scan event;
        int count = in.byte() % 48;
        for (int i = 0; i < count; ++i) {
            AccessPoint a = accessPointFrom(in, now);
            // Now and then a key that is not the entry's own address.
            QJMacAddress key = in.byte() % 16 == 0 ? QJMacAddress(in.mac()) : a.fMac;
            // Keys that repeat overwrite the earlier entry, so a scan can hold fewer than count
            // access points.
            event.accessPoints.insert_or_assign(key, a);
        }
        event.timestamp = now;
        event.scanType = in.byte() % 14;
        return event;
    }
    case 11: {
        std::vector<AccessPoint> aps;
        int count = in.byte() % 32;
        for (int i = 0; i < count; ++i)
            aps.push_back(accessPointFrom(in, now));
        // Goes through the real filter and grouping, so the event can end up with no groups even
        // when count is above 0.
        return Ev::Wifi::ScanBuffer::newFromBackgroundScanWith5GhzChannelFilter(aps);
    }
    case 12:
        return Ev::Motion::CoarseMovement{in.byte() % 6};
    case 13:
        return Ev::SignalEnvironment::Change{in.byte() % 8};
    case 14:
        return Ev::System::LocationPrivacyReset{};
    case 15:
        return Ev::System::LocationServicesToggle{bool(in.byte() & 1)};
    case 16:
        return Ev::System::EncryptedDataAvailability{bool(in.byte() & 1), true};
    case 17:
        return Ev::System::Reachability{in.byte() % 3, in.byte() % 3};
    case 18:
        return Ev::System::BatterySaverMode{bool(in.byte() & 1)};
    case 19:
        return Ev::System::DeviceWake{};
    case 20:
        return Ev::System::CompanionNearby{bool(in.byte() & 1)};
    case 21:
        // Tags run from -1 to 254, which takes in the -1 that a scan buffer's query tag starts
        // with.
        return Ev::PxrRequest::NetworkLocationProviderResults{int32_t(in.byte()) - 1, in.byte() % 2};
    case 22:
        return Ev::PxrResponse::Error{in.byte()};
    case 23:
        return Ev::PxrResponse::WifiFinished{in.byte(), in.byte()};
    case 24:
        return Ev::Location::Leech{validLocation(in.number(37, 0.1), in.number(-122, 0.1), in.number(50, 100),
                                                 in.number(now, 100), in.byte() % 12, in.byte() % 100)};
    case 25:
        return Ev::Location::LocationOrLocationSpectatorClientRegistration{};
    case 26:
        return Ev::Location::LocationOrLocationSpectatorClientUnregistration{};
    case 27:
        return Ev::Emergency::StateChange{in.byte() % 3};
    case 28:
        return Ev::Tiles::WifiTileDownload{bool(in.byte() & 1)};
    default:
        return std::monostate{};
    }
}

// Runs events from the bytes through the logic, each output's state feeding the next event, as the
// provider does; the provider's own fields change between events.
inline size_t runEventsFrom(const uint8_t* data, size_t size) {
    // Empty data still runs the setup from zero bytes, applies no event and returns 0.
    ByteReader in(data, size);
    Harness h;
    double now = kNow;
    storeFrom(in, *h.store, now);
    h.platform->watch = in.byte() & 1;
    Types::SystemState state = baseState(now);
    size_t events = 0;
    // Each round reads at least the time, flag and event bytes, so the loop ends with the data;
    // the limit of 64 bounds the cost of long inputs.
    while (!in.empty() && events < 64) {
        // Time moves on by 0 to 15 s and never goes back, so events can share a time.
        now += double(in.byte() % 16);
        state.currentTime = now;
        // One byte sets six fields: 37 is 32 + 4 + 1, giving location clients, bystander clients
        // and a desired accuracy of 100, with the others off. They are set anew each round because
        // the previous output replaced the whole state.
        uint8_t flags = in.byte();
        state.hasLocationClients = flags & 1;
        state.hasSpectatorClients = flags & 2;
        state.hasBystanderClients = flags & 4;
        state.hasBatchedLocationClients = flags & 8;
        state.hasMotionCapability = flags & 16;
        state.desiredAccuracy = flags & 32 ? 100 : -1;
        Output out = h.apply(eventFrom(in, now), state);
        state = out.state;
        ++events;
    }
    return events;
}

} // namespace wifi1test
