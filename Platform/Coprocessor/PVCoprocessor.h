#pragma once
// The motion coprocessor's driver plug-in: the command path to the coprocessor behind its HID service.
// A plug-in is created for the registry identifier of the service (none when no such service exists),
// its driver interface is asked for by identifier, opened, sent commands (each with a reply buffer of up
// to 256 bytes) and asked to apply a function to the reports the coprocessor stored while nobody read
// them. A busy coprocessor answers kPVCoprocessorBusy; the caller waits and sends again.
//
// Nothing real is reached: the coprocessor is simulated (PVCoprocessorSim.h). Any thread; the driver's
// state lives behind the facility's lock, never held while the applied function runs.
#include "Platform/HID/PVHID.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

using PVCoprocessorReturn = uint32_t;
constexpr PVCoprocessorReturn kPVCoprocessorSuccess = 0;
constexpr PVCoprocessorReturn kPVCoprocessorError = 0xE00002BC;
constexpr PVCoprocessorReturn kPVCoprocessorNotOpen = 0xE00002CD;
constexpr PVCoprocessorReturn kPVCoprocessorNoDevice = 0xE00002C0;
constexpr PVCoprocessorReturn kPVCoprocessorBusy = 0xE00002D5;

// The identifiers of the coprocessor's plug-in type and of its driver interface.
constexpr const char* kPVCoprocessorPlugInType = "3BC5CC87-845E-48AB-A9C2-9436001BA68A";
constexpr const char* kPVCoprocessorPlugInInterface = "C244E858-109C-11D4-91D4-0050E4C6426F";
constexpr const char* kPVCoprocessorDriverInterface = "6EBEBA6E-091E-452E-82EA-2979816FB1B5";

class PVCoprocessorPlugIn;
class PVCoprocessorDriver;
using PVCoprocessorPlugInRef = std::shared_ptr<PVCoprocessorPlugIn>;
using PVCoprocessorDriverRef = std::shared_ptr<PVCoprocessorDriver>;

// Null when no coprocessor service has the identifier or the types are not the coprocessor's.
PVCoprocessorPlugInRef PVCoprocessorCreatePlugInForService(uint64_t registryID, const char* plugInType,
                                                           const char* interfaceType);
// Null for another interface identifier.
PVCoprocessorDriverRef PVCoprocessorPlugInQueryInterface(const PVCoprocessorPlugInRef& plugIn,
                                                         const char* interfaceID);
void PVCoprocessorPlugInDestroy(const PVCoprocessorPlugInRef& plugIn);

PVCoprocessorReturn PVCoprocessorDriverOpen(const PVCoprocessorDriverRef& driver, uint32_t options);
PVCoprocessorReturn PVCoprocessorDriverClose(const PVCoprocessorDriverRef& driver, uint32_t options);
// replyLength: the reply buffer's size on entry (at most 256 bytes are written), the reply's after.
PVCoprocessorReturn PVCoprocessorDriverCommand(const PVCoprocessorDriverRef& driver, const uint8_t* bytes,
                                               size_t length, uint8_t* reply, size_t* replyLength);
// Calls function with every stored report, oldest first, as vendor-defined HID events; the store is
// emptied. Called on the caller's thread.
PVCoprocessorReturn
PVCoprocessorDriverApplyToHistoricalEvents(const PVCoprocessorDriverRef& driver,
                                           const std::function<void(const HIDEventRef&)>& function);

// The platform's text of a return code ("(hid/common) busy", ...).
const char* PVCoprocessorReturnString(PVCoprocessorReturn value);

// ---- the older coprocessor's driver service ----
// Interest messages of the driver service.
constexpr uint32_t kPVJuniperMessageTimesync = 0xE3FF8100;
constexpr uint32_t kPVJuniperMessageBoot = 0xE3FF8101;
constexpr uint32_t kPVJuniperMessageShutdown = 0xE3FF8102;
constexpr uint32_t kPVJuniperMessagePanic = 0xE3FF8103;
