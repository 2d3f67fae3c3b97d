#pragma once
// Simulation controls of the motion coprocessor (namespace pvsim::Coprocessor), over the simulated HID
// event system: the SPU's vendor-defined service {0xFF0C, 1} with its driver plug-in. Tests post
// reports (live, or stored for the driver's apply-to-historical-events), make commands answer busy or
// fail, change the service's registry identifier and read the journal of the commands the driver took.
// An activity alarm set by command 0x03 reports its trigger (reply type 5) once its duration has passed
// on the platform clock, unless cleared first or the automatic triggers are switched off. Any thread.
//
// Reports are byte strings; Encoder builds the ones the scripts and tests need from their fields, at
// the lengths of the one declaration of reply kinds (PVCoprocessorReplyKinds.h).
#include "Platform/Coprocessor/PVCoprocessor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pvsim::Coprocessor {

constexpr uint32_t kSPUUsagePage = 0xFF0C;
constexpr uint32_t kSPUUsage = 1;

using Bytes = std::vector<uint8_t>;

// No coprocessor, empty journal and history, no failure switch, automatic alarm triggers on. The HID
// services stay (pvsim::HID::reset removes those).
void reset();
// Adds the SPU's HID service (registryID 0: the next counted one); returns its identifier.
uint64_t addSPU(uint64_t registryID = 0);
// The SPU service's current identifier (0 without one).
uint64_t spuRegistryID();
// The service goes and comes back with a new identifier, which the HID interface notices.
uint64_t changeSPURegistryID();

// ---- reports ----
// A live report from the coprocessor, stamped with the current machine time.
void postReport(const Bytes& report);
// A report the coprocessor stored; the next apply-to-historical-events hands it over.
void storeHistoricalReport(const Bytes& report);
size_t storedHistoricalReports();
// A null event on the service: the sign that the coprocessor has history to hand over.
void postHistoricalTransition();

// ---- commands ----
struct Command {
    Bytes bytes;
    std::string text; // decoded: "0x02 active=1 value=3" and so on
};
// The commands the driver accepted, in order.
std::vector<Command> journal();
std::vector<Bytes> commandsWithId(uint8_t id);
// Every send the driver saw, busy and failed answers included.
size_t commandAttempts();
void clearJournal();
// The text of a command as the journal shows it.
std::string describeCommand(const Bytes& bytes);

// ---- failure switches ----
// The next count sends answer busy.
void setBusyAnswers(unsigned count);
void setCommandsFail(bool fails);
void setOpenFails(bool fails);
void setAutomaticAlarmTriggers(bool on);
bool driverOpen();

// ---- the sim's own encoder of reports ----
namespace Encoder {
struct MotionState {
    uint8_t confidence = 2, mounted = 0, mountedConfidence = 0;
    uint32_t motionType = 2;
    uint8_t turn = 0, isVehicular = 0, isMoving = 0, exitState = 0;
    uint32_t sequence = 0;
    uint64_t nowMicroseconds = 0, startMicroseconds = 0;
    uint32_t rawMotionType = 0;
    uint8_t rawConfidence = 0, vehicularFlags = 0, calibrationType = 0, standing = 0;
    float details[10] = {}; // mean angle X .. semi-stationary likelihood sum
    uint64_t workoutDetectionMicroseconds = 0;
    uint32_t workoutDetectionType = 0;
    uint8_t vehicularConfidence = 0;
};
Bytes motionState(const MotionState& state);
struct StepCount {
    uint8_t strideCentimetres = 70, armConstrained = 0;
    uint32_t steps = 0, floorsAscended = 0, floorsDescended = 0, elevationUp = 0, elevationDown = 0;
    float pace = 0, activeTime = 0;
    uint8_t deltaSteps = 0, falseStepFlags = 0, falseStepsSuppressed = 0;
    float cadence = 0;
    int32_t lastStepMicrosecondsBefore = 0;
    uint8_t flightState = 0;
    uint16_t flightFlags = 0;
    int16_t pressureTemperatureTenths = 0x7FFF;
    float pressureAmplitude = 0, averageFilteredPressure = 0;
};
Bytes stepCount(const StepCount& count);
Bytes timeSync(uint64_t first, uint64_t second);
Bytes alarmTrigger(uint32_t trigger, bool flag, uint64_t durationMicroseconds);
Bytes onBody(uint8_t status, uint8_t confidence);
Bytes hello();
// segment of a packed sensor buffer: payload at most 200 bytes.
Bytes sensorBuffer(uint8_t segment, uint32_t sequence, const Bytes& payload, uint64_t value, uint8_t dataType,
                   bool last);
// A report of the kind with every byte after the type 0 (the kind's own length); empty for no kind.
Bytes blank(uint8_t type);
// The declared length of a kind, 0 for a type that is no kind.
size_t lengthOf(uint8_t type);
} // namespace Encoder

} // namespace pvsim::Coprocessor
