#pragma once
// The classic Bluetooth facility: a session with the Bluetooth server, the session's discovery agent,
// the local device (module power, connected devices, the adaptive frequency hopping map, status events)
// and service events of connected devices. A session is attached with a serial queue, and every callback
// of that session (its events, its agent's, its local device's and its service events) is delivered on
// that queue with the context it was registered with. Nothing is delivered for a session once it has been
// detached, including deliveries queued before.
//
// No radio is touched: the facility is simulated (Platform/Bluetooth/PVBluetoothSim.h drives it from tests
// and from Bluetooth scripts under Resources/Bluetooth). Any thread may call; the state lives behind one
// lock of the facility, and no callback runs under it.
//
// Every call answers a result code: kBTSuccess (0) or one of the error codes below.
#include "Platform/Dispatch/PVDispatch.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class BTSessionImpl;
class BTDiscoveryAgentImpl;
class BTLocalDeviceImpl;
class BTDeviceImpl;
using BTSession = std::shared_ptr<BTSessionImpl>;
using BTDiscoveryAgent = std::shared_ptr<BTDiscoveryAgentImpl>;
using BTLocalDevice = std::shared_ptr<BTLocalDeviceImpl>;
using BTDevice = std::shared_ptr<BTDeviceImpl>;

using BTResult = int;
constexpr BTResult kBTSuccess = 0;
constexpr BTResult kBTErrorNotAvailable = 1;  // no Bluetooth server
constexpr BTResult kBTErrorBadArgument = 2;   // a null handle, buffer or table
constexpr BTResult kBTErrorNotAttached = 3;   // the handle's session is detached
constexpr BTResult kBTErrorFailed = 4;        // the server refused (a simulation switch)
constexpr BTResult kBTErrorNoLocalDevice = 5; // no local device

// Session events: 0 the session is attached (the handle arrives with it; a non-zero result is an
// attachment error), 1 to 3 the session went away (detached by the server, server terminated, host reset).
constexpr int kBTSessionAttached = 0;
constexpr int kBTSessionDetached = 1;
constexpr int kBTSessionTerminated = 2;
constexpr int kBTSessionHostReset = 3;

// Service event types with their specific events.
constexpr int kBTServiceConnect = 0;          // specific events 1 device connected, 11 service connected
constexpr int kBTServiceDisconnect = 1;       // specific event 12 service disconnected
constexpr int kBTServiceDependentEvent = 2;   // 101/103 audio connected or voice command started,
                                              // 102/104 audio disconnected or voice command ended
constexpr int kBTServiceEventDeviceConnected = 1;
constexpr int kBTServiceEventServiceConnected = 11;
constexpr int kBTServiceEventServiceDisconnected = 12;
constexpr int kBTServiceEventAudioConnected = 101;
constexpr int kBTServiceEventAudioDisconnected = 102;
constexpr int kBTServiceEventVoiceCommandStarted = 103;
constexpr int kBTServiceEventVoiceCommandEnded = 104;

// Local-device status events: 0 the module's power changed.
constexpr int kBTLocalDeviceEventPowerChanged = 0;
// The module whose power is asked, and the state a powered module reports (every other value is off).
constexpr int kBTModuleRadio = 1;
constexpr uint32_t kBTModulePowerOn = 0xFFFFFFFFu;

// Discovery events: 0 device found, 1 device lost, 2 device changed (the attribute word tells what).
constexpr int kBTDiscoveryDeviceFound = 0;
constexpr int kBTDiscoveryDeviceLost = 1;
constexpr int kBTDiscoveryDeviceChanged = 2;

// The most devices a connected-device query answers (the facility holds no more connected at once than
// a caller asks for).
constexpr size_t kBTMaxConnectedDevices = 10;
// Names and address texts fit into buffers of this size, terminator included; longer ones are cut.
constexpr size_t kBTNameBufferSize = 248;
// The adaptive frequency hopping map: 10 bytes, bit c (least significant bit first) for channel c.
constexpr size_t kBTAFHMapSize = 10;

struct BTSessionCallbacks {
    void (*sessionEvent)(const BTSession& session, int event, BTResult result, void* context) = nullptr;
};
struct BTDiscoveryAgentCallbacks {
    void (*statusEvent)(const BTDiscoveryAgent& agent, int status, const BTDevice& device, BTResult result,
                        void* context) = nullptr;
    void (*discoveryEvent)(const BTDiscoveryAgent& agent, int event, const BTDevice& device,
                           uint32_t attributes, void* context) = nullptr;
};
struct BTLocalDeviceCallbacks {
    void (*statusEvent)(const BTLocalDevice& device, int event, BTResult result, void* context) = nullptr;
};
using BTServiceEventCallback = void (*)(const BTDevice& device, uint32_t services, int eventType, int event,
                                        BTResult result, void* context);

// ---- session ----
// Asks for a session named name; the answer (session event 0 with the handle and the attachment's result)
// arrives on queue. Fails at once without a server, or for a null table or queue.
BTResult BTSessionAttachWithQueue(const char* name, const BTSessionCallbacks* callbacks, void* context,
                                  const PVDispatchQueueRef& queue);
// Detaches *session and clears the handle; nothing more is delivered for it.
BTResult BTSessionDetachWithQueue(BTSession* session);

// ---- discovery ----
BTResult BTDiscoveryAgentCreate(const BTSession& session, const BTDiscoveryAgentCallbacks* callbacks,
                                void* context, BTDiscoveryAgent* agent);
// A scan of the given mode and duration (-1: until stopped); results arrive as discovery events.
BTResult BTDiscoveryAgentStartScan(const BTDiscoveryAgent& agent, int mode, int duration);

// ---- local device ----
BTResult BTLocalDeviceGetDefault(const BTSession& session, BTLocalDevice* device);
BTResult BTLocalDeviceAddCallbacks(const BTLocalDevice& device, const BTLocalDeviceCallbacks* callbacks,
                                   void* context);
BTResult BTLocalDeviceGetModulePower(const BTLocalDevice& device, int module, uint32_t* state);
// Fills devices with up to capacity connected devices, in the order the facility keeps them.
BTResult BTLocalDeviceGetConnectedDevices(const BTLocalDevice& device, BTDevice* devices, size_t* count,
                                          size_t capacity);
// Hands the radio a 10-byte channel map (bit set: channel usable).
BTResult BTLocalDeviceSetAFHMap(const BTLocalDevice& device, const uint8_t* map);

// ---- service events ----
BTResult BTServiceAddCallbacks(const BTSession& session, BTServiceEventCallback callback, void* context);

// ---- devices ----
// Texts are written terminated into buffer (size bytes; cut to fit).
BTResult BTDeviceGetAddressString(const BTDevice& device, char* buffer, size_t size);
BTResult BTDeviceGetName(const BTDevice& device, char* buffer, size_t size);
BTResult BTDeviceGetDefaultName(const BTDevice& device, char* buffer, size_t size);
BTResult BTDeviceGetDeviceType(const BTDevice& device, uint32_t* type);
BTResult BTDeviceGetDeviceClass(const BTDevice& device, uint32_t* deviceClass);
BTResult BTDeviceGetConnectedServices(const BTDevice& device, uint32_t* services);
BTResult BTDeviceIsVeltrixAudioDevice(const BTDevice& device, bool* audio);
