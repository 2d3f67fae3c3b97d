#pragma once
// The Wi-Fi manager client: the platform's link to the Wi-Fi radio. A manager client is created,
// scheduled on a run loop, and then calls back on that run loop's thread (in the mode it was scheduled
// in) for everything it reports: server restarts, wake-on-WLAN changes, device attachment, background
// scans and the background-scan cache; its device clients report power, resume-scan, link, BSSID,
// background-scan suspension, scan updates, scan completions and ranging. A callback registered with
// null unregisters; a callback unregistered before its delivery runs is not called.
//
// No real radio is reached here: the manager is simulated (Platform/WiFi/PVWiFiSim.h drives it), and a
// scan answers with what the simulated air holds on the requested channels after a short scan time on the
// platform clock. Any thread may call; the state lives behind one lock of the facility.
//
// Network records are immutable property dictionaries ("BSSID", "SSID_STR", "RSSI", "CHANNEL", "AGE" in
// milliseconds, "AP_MODE", ...) with a personal-hotspot flag. Lists handed over by the manager may hold
// null elements, which stand for elements that are not records of the kind asked for.
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/RunLoop/PVRunLoop.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class WiFiManagerClient;
class WiFiDeviceClient;
class WiFiNetwork;
using WiFiManagerClientRef = std::shared_ptr<WiFiManagerClient>;
using WiFiDeviceClientRef = std::shared_ptr<WiFiDeviceClient>;
using WiFiNetworkRef = std::shared_ptr<const WiFiNetwork>;
using WiFiNetworkList = std::vector<WiFiNetworkRef>;
using WiFiNetworkListRef = std::shared_ptr<const WiFiNetworkList>;
using WiFiDeviceList = std::vector<WiFiDeviceClientRef>;
using WiFiDeviceListRef = std::shared_ptr<const WiFiDeviceList>;

class WiFiNetwork {
public:
    WiFiNetwork(PVDictionaryRef properties, bool personalHotspot)
        : fProperties(std::move(properties)), fPersonalHotspot(personalHotspot) {}
    const PVDictionaryRef& properties() const { return fProperties; }
    bool isPersonalHotspot() const { return fPersonalHotspot; }

private:
    PVDictionaryRef fProperties;
    bool fPersonalHotspot;
};

// A link change as the device reports it. Each part may be missing.
struct WiFiDeviceLinkEvent {
    WiFiNetworkRef network;                    // "LINK_CHANGED_NETWORK"
    std::optional<bool> linkDownIsInvoluntary; // "LINKDOWN_IS_INVOL"
    std::optional<bool> isLinkDown;            // "LINK_CHANGED_IS_LINKDOWN"
};
using WiFiDeviceLinkEventRef = std::shared_ptr<const WiFiDeviceLinkEvent>;

// Error codes of the manager: the radio is busy (no cool-off), the scan was refused for a while.
constexpr int kWiFiErrorBusy = 16;
constexpr int kWiFiErrorRefused = 6;
// Device property of the supported channels (an array of {"SUP_CHANNEL": n}).
constexpr int kWiFiDevicePropertySupportedChannels = 27;

using WiFiManagerClientServerRestartCallback = void (*)(const WiFiManagerClientRef& manager, void* context);
using WiFiManagerClientWowStateChangedCallback = void (*)(const WiFiManagerClientRef& manager, bool enabled,
                                                          void* context);
using WiFiManagerClientDeviceAttachmentCallback = void (*)(const WiFiManagerClientRef& manager,
                                                           const WiFiDeviceClientRef& device, void* context);
// Background network scans (found: the networks; lost: null) and background-scan-cache batches.
using WiFiManagerClientBackgroundScanCallback = void (*)(const WiFiManagerClientRef& manager,
                                                         const WiFiDeviceClientRef& device,
                                                         const WiFiNetworkListRef& networks, void* context);

using WiFiDeviceClientCallback = void (*)(const WiFiDeviceClientRef& device, void* context);
using WiFiDeviceClientExtendedLinkCallback = void (*)(const WiFiDeviceClientRef& device,
                                                      const WiFiDeviceLinkEventRef& event, void* context);
using WiFiDeviceClientBssidChangeCallback = void (*)(const WiFiDeviceClientRef& device,
                                                     const WiFiNetworkRef& network, void* context);
using WiFiDeviceClientBgScanSuspendResumeCallback = void (*)(const WiFiDeviceClientRef& device,
                                                             bool suspended, void* context);
using WiFiDeviceClientScanUpdateCallback = void (*)(const WiFiDeviceClientRef& device,
                                                    const PVDictionaryRef& info,
                                                    const WiFiNetworkListRef& networks, int error,
                                                    void* context);
using WiFiDeviceClientScanCallback = void (*)(const WiFiDeviceClientRef& device,
                                              const WiFiNetworkListRef& networks, int error, void* context);
using WiFiDeviceClientRangingCallback = void (*)(const WiFiDeviceClientRef& device, const PVArrayRef& results,
                                                 int error, void* context);
using WiFiDeviceClientRangingReportCallback = void (*)(const WiFiDeviceClientRef& device,
                                                       const PVArrayRef& results, void* context);

// ---- manager ----
// Null when the manager cannot be reached. allocator and type are kept for the platform's shape (0).
WiFiManagerClientRef WiFiManagerClientCreate(void* allocator, int type);
void WiFiManagerClientScheduleWithRunLoop(const WiFiManagerClientRef& manager, const PVRunLoopRef& runLoop,
                                          const PVRunLoopMode& mode);
void WiFiManagerClientUnscheduleFromRunLoop(const WiFiManagerClientRef& manager);
void WiFiManagerClientRegisterServerRestartCallback(const WiFiManagerClientRef& manager,
                                                    WiFiManagerClientServerRestartCallback callback,
                                                    void* context);
void WiFiManagerClientRegisterWowStateChangedCallback(const WiFiManagerClientRef& manager,
                                                      WiFiManagerClientWowStateChangedCallback callback,
                                                      void* context);
void WiFiManagerClientRegisterDeviceAttachmentCallback(const WiFiManagerClientRef& manager,
                                                       WiFiManagerClientDeviceAttachmentCallback callback,
                                                       void* context);
void WiFiManagerClientRegisterBackgroundScanCallback(const WiFiManagerClientRef& manager,
                                                     WiFiManagerClientBackgroundScanCallback callback,
                                                     void* context);
void WiFiManagerClientRegisterBackgroundScanCacheCallback(const WiFiManagerClientRef& manager,
                                                          WiFiManagerClientBackgroundScanCallback callback,
                                                          void* context);
// A new list of the manager's devices, or null when listing fails.
WiFiDeviceListRef WiFiManagerClientCopyDevices(const WiFiManagerClientRef& manager);
bool WiFiManagerClientGetWoWState(const WiFiManagerClientRef& manager);
void WiFiManagerClientSetPower(const WiFiManagerClientRef& manager, bool on);
void WiFiManagerClientEnable(const WiFiManagerClientRef& manager);
void WiFiManagerClientDisable(const WiFiManagerClientRef& manager);
void WiFiManagerClientQuiesceWiFi(const WiFiManagerClientRef& manager, bool quiesce);
void WiFiManagerClientSetBackgroundScanCacheState(const WiFiManagerClientRef& manager,
                                                  const PVDictionaryRef& state);
// Entry networks first, then exit networks; 0 when accepted.
int WiFiManagerClientSetBackgroundScanNetworks(const WiFiManagerClientRef& manager,
                                               const WiFiNetworkListRef& networks);

// ---- device ----
std::string WiFiDeviceClientGetInterfaceName(const WiFiDeviceClientRef& device);
void WiFiDeviceClientRegisterPowerCallback(const WiFiDeviceClientRef& device,
                                           WiFiDeviceClientCallback callback, void* context);
void WiFiDeviceClientRegisterResumeScanCallback(const WiFiDeviceClientRef& device,
                                                WiFiDeviceClientCallback callback, void* context);
void WiFiDeviceClientRegisterExtendedLinkCallback(const WiFiDeviceClientRef& device,
                                                  WiFiDeviceClientExtendedLinkCallback callback,
                                                  void* context);
void WiFiDeviceClientRegisterBssidChangeCallback(const WiFiDeviceClientRef& device,
                                                 WiFiDeviceClientBssidChangeCallback callback, void* context);
void WiFiDeviceClientRegisterBgScanSuspendResumeCallback(const WiFiDeviceClientRef& device,
                                                         WiFiDeviceClientBgScanSuspendResumeCallback callback,
                                                         void* context);
void WiFiDeviceClientRegisterScanUpdateCallback(const WiFiDeviceClientRef& device,
                                                WiFiDeviceClientScanUpdateCallback callback, int flags,
                                                void* context);
void WiFiDeviceClientRegisterRangingReportCallback(const WiFiDeviceClientRef& device,
                                                   WiFiDeviceClientRangingReportCallback callback,
                                                   void* context);
// Non-zero when powered.
int WiFiDeviceClientGetPower(const WiFiDeviceClientRef& device);
// The current network (a new reference), or null.
WiFiNetworkRef WiFiDeviceClientCopyCurrentNetwork(const WiFiDeviceClientRef& device);
// 0 with a new list in out; an error code otherwise.
int WiFiDeviceClientCopyHostedNetworks(const WiFiDeviceClientRef& device, WiFiNetworkListRef& out);
// 0 when the scan started; the callback then runs once on the manager's run loop.
int WiFiDeviceClientScanAsync(const WiFiDeviceClientRef& device, const PVDictionaryRef& options,
                              WiFiDeviceClientScanCallback callback, void* context);
PVTypeRef WiFiDeviceClientCopyProperty(const WiFiDeviceClientRef& device, int property);
int WiFiDeviceClientSetProperty(const WiFiDeviceClientRef& device, const std::string& key,
                                const PVDictionaryRef& value);
int WiFiDeviceClientSetRangeable(const WiFiDeviceClientRef& device, bool enable, const PVArrayRef& peers);
// 0 when accepted; the callback then runs once on the manager's run loop.
int WiFiDeviceClientRangingStartAsync(const WiFiDeviceClientRef& device, const PVArrayRef& request,
                                      WiFiDeviceClientRangingCallback callback, void* context,
                                      double timeout);

// ---- network records ----
// Null when the record cannot be made (the simulation's failure switch).
WiFiNetworkRef WiFiNetworkCreate(const PVDictionaryRef& properties);
PVTypeRef WiFiNetworkGetProperty(const WiFiNetworkRef& network, std::string_view key);
bool WiFiNetworkIsPersonalHotspot(const WiFiNetworkRef& network);
