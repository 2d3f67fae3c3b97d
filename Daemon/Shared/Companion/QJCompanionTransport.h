#pragma once
// QJCompanionTransport: the companion notifier's link to the paired device. It carries typed messages
// {Type, Data} (Platform/Companion/PVCompanionTypedMessage.h) through an authenticated channel of its
// own, a QJPairedSyncTransport over the companion service "com.veltrix.vantaged.motion" with its own
// sequence state: the phone can make the watch launch applications, override its activity and replace
// its calibrations, so nothing is taken on the link's word. A message without a pairing key, with a
// wrong tag or replayed is dropped with that channel's log line.
//
// The paired device counts as connected while the default paired device is nearby; the status is read
// once after creation (asynchronously), whenever the nearby devices change, before every send and when
// a message arrives while not connected. A change calls the connection handler once. The last paired
// device found nearby is kept after it went away. Nothing is queued: a message sent while not connected
// is dropped unless the caller bypasses the check. One receive handler per known type; other types are
// logged and dropped. Everything runs on the companion notifier's silo.
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Companion/PVCompanionTypedMessage.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QJPairedSyncTransport;
class QJSilo;

class QJCompanionTransport : public std::enable_shared_from_this<QJCompanionTransport> {
public:
    static constexpr const char* kServiceIdentifier = "com.veltrix.vantaged.motion";
    // Below the root: the channel's sequence state.
    static constexpr const char* kStateDirectory = "/var/mobile/Library/vantaged/CompanionMotion";

    using ReceivedMessageHandler = std::function<void(uint16_t type, const PVDataRef& data)>;
    using ConnectionUpdateHandler = std::function<void(bool connected)>;

    // Opens the channel on the silo (isPhone: the end this process plays) and schedules the first status
    // update there.
    static std::shared_ptr<QJCompanionTransport> create(const std::shared_ptr<QJSilo>& silo, bool isPhone);
    ~QJCompanionTransport();

    void setReceivedMessageHandler(ReceivedMessageHandler handler) {
        fReceivedMessageHandler = std::move(handler);
    }
    void setConnectionUpdateHandler(ConnectionUpdateHandler handler) {
        fConnectionUpdateHandler = std::move(handler);
    }

    void sendMessage(const PVDataRef& data, uint16_t type, int32_t priority, bool fireAndForget, bool encrypt,
                     bool bypassConnectionCheck, double timeout);

    bool isConnected() const { return fConnected; }
    // The paired device last found nearby (kept after it went away).
    const std::optional<PVCompanionDevice>& pairedDevice() const { return fPairedDevice; }
    // When the connection last went from connected to not connected; 0 until then.
    double pairedDeviceLastSeenTimestamp() const { return fLastSeen; }
    // This device's own unique identifier (the device profile's "UniqueDeviceID").
    static std::string localDeviceIdentifier();

    void updatePaircastStatus();
    void updatePaircastStatusAndNotify();
    void receivedMessage(uint16_t type, const PVDataRef& data, const std::string& identifier);
    // The MD5 digest of the data as 32 lower-case hexadecimal digits (of zero bytes without data).
    static std::string computeMD5(const PVDataRef& data);

    explicit QJCompanionTransport(std::shared_ptr<QJSilo> silo);

private:
    void incoming(const PVDictionaryRef& message, const std::string& fromID);

    std::shared_ptr<QJSilo> fSilo;
    std::shared_ptr<QJPairedSyncTransport> fChannel;
    bool fConnected = false;
    std::optional<PVCompanionDevice> fPairedDevice;
    double fLastSeen = 0;
    ReceivedMessageHandler fReceivedMessageHandler;
    ConnectionUpdateHandler fConnectionUpdateHandler;
    PVCompanionTypedHandlers fHandlers;
};
