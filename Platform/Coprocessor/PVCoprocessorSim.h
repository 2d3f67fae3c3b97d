#pragma once
// Simulation controls of the motion coprocessor (namespace pvsim::Coprocessor), over the simulated HID
// event system: the SPU's vendor-defined service {0xFF0C, 1} with its driver plug-in. Tests post
// reports (live, or stored for the driver's apply-to-historical-events), make commands answer busy or
// fail, change the service's registry identifier and read the journal of the commands the driver took.
// An activity alarm set by command 0x03 reports its trigger (reply type 5) once its duration has passed
// on the platform clock, unless cleared first or the automatic triggers are switched off; a ski transition
// to low power (command 0x1A with 3 or 4) is answered by the ski alarm (reply type 34) 30 s later unless
// another transition came first or the automatic triggers are off. A configuration
// (command 0x06) asking for a simulated fall while the fall detector runs is answered 0.1 s later by one
// simulated fall record (state 1, a fall). Any thread.
//
// Reports are byte strings; Encoder builds the ones the scripts and tests need from their fields, at
// the lengths of the one declaration of reply kinds (PVCoprocessorReplyKinds.h). The coprocessor's fused
// device motion goes out on services of its own: {0xFF0C, 5} (6-axis), {0xFF0C, 4} (9-axis, and the
// fast-path channel opened on it), whichever live HID services have those usage pairs.
//
// A script (the device profile's "Coprocessor" "Script", or playScript) has one report per line,
// "<seconds> <kind> <field>=<value> ...", missing fields 0: timesync (first, second), motionstate (type,
// confidence, mounted, start and workout: the state's start and a workout escalation in coprocessor
// microseconds, workouttype: the escalated motion type), stepcount (steps, stride), onbody (status,
// confidence), alarm (trigger, flag, duration), sedentary (start, type, wake), skialarm (no fields: the
// ski alarm that wakes the ski service after a ski transition), fall (aop: the impact's identity, state, isfall,
// simulated, seq, age, x, y, z: the peak acceleration of each axis), and device motion:
// devicemotion6 (status, qx, qy, qz, qw, rx, ry, rz rotation rate in rad/s, ax, ay, az user acceleration in
// g) on the 6-axis service; devicemotion9 (those and level, mx, my, mz the raw field and bx, by, bz its bias
// in uT, heading and accuracy in degrees) on the 9-axis service; fastpath (the fields of devicemotion9) on
// the 9-axis service stamped with the client identifier of its open fast-path channel (client= overrides it;
// a line with neither is skipped with a log line); sensorrecorder (kind: 1 accelerometer, 2 gyroscope,
// stamp: the coprocessor time stamp, bytes: at most 200 bytes of payload counting up from seq) is one
// recorded packet of the sensor recorder. The journal shows the recorder's rate command (0x12, 9 bytes)
// as "0x12 sensor recorder accel=<rate> gyro=<rate>", -1 for the sensor it leaves alone. A report whose service is missing is logged and dropped. A
// stepcount line also takes up and down, the cumulative elevation of the report.
//
// Scripts are the simulation's timed scripts (Platform/Sim/PVSimScript.h): read as they play, in order,
// with "repeat" lines (the generator's one loop: "repeat from=<t> steps=<n> up=<cm> down=<cm>" plays it
// again with the step counts and elevation rising each round). The device profile's script starts at the
// world clock when the profile has one (Platform/Device/PVWorldClock.h), else at the first driver open.
#include "Platform/Coprocessor/PVCoprocessor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pvsim::Coprocessor {

constexpr uint32_t kSPUUsagePage = 0xFF0C;
constexpr uint32_t kSPUUsage = 1;
constexpr uint32_t kDeviceMotion9AxisUsage = 4;
constexpr uint32_t kDeviceMotion6AxisUsage = 5;

using Bytes = std::vector<uint8_t>;

// No coprocessor, empty journal and history, no failure switch, automatic alarm triggers on; scripts
// still playing end. The HID services stay (pvsim::HID::reset removes those).
void reset();
// The next driver open reads the device profile's part again (its script, its journal), as the first one
// of the process does; reset() turns that off.
void readProfileAgainForTesting();
// Adds the SPU's HID service (registryID 0: the next counted one); returns its identifier.
uint64_t addSPU(uint64_t registryID = 0);
// The SPU service's current identifier (0 without one).
uint64_t spuRegistryID();
// The service goes and comes back with a new identifier, which the HID interface notices.
uint64_t changeSPURegistryID();

// ---- reports ----
// A live report from the coprocessor, stamped with the current machine time.
void postReport(const Bytes& report);
// A recorded sensor packet (data type 1 accelerometer, 2 gyroscope) with its coprocessor time stamp, live,
// in segments of 200 bytes as the coprocessor sends them.
void postSensorRecorderPacket(uint8_t dataType, uint64_t stamp, const Bytes& payload, uint32_t sequence = 1);
// A report the coprocessor stored; the next apply-to-historical-events hands it over.
void storeHistoricalReport(const Bytes& report);
size_t storedHistoricalReports();
// A null event on the service: the sign that the coprocessor has history to hand over.
void postHistoricalTransition();
// A device-motion report on the live service {0xFF0C, usage}, stamped with the current machine time;
// false without that service.
bool postDeviceMotion(uint32_t usage, const Bytes& report);
// The client identifier of the fast-path channel open on the 9-axis device-motion service, 0 for none.
uint32_t fastPathClient();

// ---- scripts ----
// Plays a script (a resource name such as "Motion/spu-watch.txt", or an absolute path) from now on,
// on the platform clock; false when it cannot be read. reset() drops the lines still to come.
bool playScript(const std::string& script);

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
// A coprocessor that restarted: every driver open is answered by a Hello (reply type 6), posted live on
// the service as the open returns, so that it reaches the clients while the opener may still be busy.
void setHelloOnOpen(bool on);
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
// A fall record (reply type 32): its identity (aopTsSensor), state and flags, and the peak acceleration
// of each axis (both magnitude sets: minimum -peak, maximum +peak, magMax the norm), in m/s^2.
struct FallEvent {
    uint16_t seq = 0;
    uint64_t aopTsNow = 0, aopTsSensor = 0;
    uint8_t age = 0, state = 0, isFall = 0, simulated = 0;
    int8_t fallType = 0;
    float peak[3] = {};
};
Bytes fallEvent(const FallEvent& fall);
Bytes hello();
// segment of a packed sensor buffer: payload at most 200 bytes.
Bytes sensorBuffer(uint8_t segment, uint32_t sequence, const Bytes& payload, uint64_t value, uint8_t dataType,
                   bool last);
// Fused device motion: form 3 (52 bytes) of the 6-axis service, form 2 (88 bytes) of the 9-axis one.
struct DeviceMotion {
    uint16_t status = 0;
    uint64_t client = 0;
    float quaternion[4] = {0, 0, 0, 1}; // x, y, z, w
    float rotationRate[3] = {};         // rad/s
    float userAcceleration[3] = {};     // g
    uint8_t level = 0;                  // 9-axis only from here on
    float field[3] = {};                // raw, uT
    float fieldBias[3] = {};
    float heading = 0, headingAccuracy = -1; // degrees
};
Bytes deviceMotion6(const DeviceMotion& motion);
Bytes deviceMotion9(const DeviceMotion& motion);
// A report of the kind with every byte after the type 0 (the kind's own length); empty for no kind.
Bytes blank(uint8_t type);
// The declared length of a kind, 0 for a type that is no kind.
size_t lengthOf(uint8_t type);
} // namespace Encoder

} // namespace pvsim::Coprocessor
