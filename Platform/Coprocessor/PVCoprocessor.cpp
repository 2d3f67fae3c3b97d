// The simulated coprocessor's driver plug-in and its simulation controls.
#include "Platform/Coprocessor/PVCoprocessor.h"

#include "Platform/Coprocessor/PVCoprocessorReplyKinds.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVWorldClock.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Sim/PVSimScript.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>

class PVCoprocessorPlugIn {
public:
    uint64_t registryID = 0;
};

class PVCoprocessorDriver {
public:
    uint64_t registryID = 0;
    bool open = false;
};

namespace {

using pvsim::Coprocessor::Bytes;

struct State {
    std::mutex lock;
    std::vector<pvsim::Coprocessor::Command> journal;
    std::vector<Bytes> history;
    size_t attempts = 0;
    unsigned busyAnswers = 0;
    bool commandsFail = false;
    bool openFails = false;
    bool helloOnOpen = false;
    bool automaticAlarms = true;
    bool driverOpen = false;
    uint64_t generation = 0; // bumped by reset: pending alarms of before are dropped
    uint8_t simulatedFall = 0; // the fall simulation the last configuration asked for (0: none)
    uint16_t fallSequence = 0;
    struct Armed {
        uint64_t arming = 0; // its number: a later arming or a clear drops what waits for this one
        uint64_t durationMicroseconds = 0;
        uint64_t armedAt = 0; // machine time
    };
    std::map<uint32_t, Armed> alarms; // by trigger
    uint64_t armings = 0;
    uint64_t skiTransitions = 0; // a later ski transition drops the alarm a lift or a stop waits for
    // The watch's motion as the coprocessor's own motion states tell it (a script's or a test's report):
    // -1 unknown, 0 still, 1 moving; since when, and a count of changes.
    int motion = -1;
    uint64_t motionSince = 0;
    uint64_t motionChanges = 0;
    bool profileRead = false; // the device profile's coprocessor part was looked at
    std::string journalPath;  // where the commands are also written ("" for none)
    // The sensor recorder's rates (accelerometer, gyroscope) as the last rate commands set them: a script's
    // recorded packets of a sensor come only while its rate is positive, as the coprocessor records.
    int32_t recorderRate[2] = {0, 0};
};

State& state() {
    static auto* s = new State();
    return *s;
}

uint64_t readLE(const Bytes& b, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width && offset + i < b.size(); ++i)
        value |= uint64_t(b[offset + i]) << (8 * i);
    return value;
}

void putLE(Bytes& b, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width && offset + i < b.size(); ++i)
        b[offset + i] = uint8_t(value >> (8 * i));
}

void putFloat(Bytes& b, size_t offset, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    putLE(b, offset, bits, 4);
}

// The SPU is whichever live HID service has its usage pair (a test's or the device profile's).
uint64_t currentSPU() {
    auto service =
        pvsim::HID::serviceForUsage(pvsim::Coprocessor::kSPUUsagePage, pvsim::Coprocessor::kSPUUsage);
    return service ? HIDServiceClientGetRegistryID(service) : 0;
}

void noteMotion(uint32_t motionType);

void postOn(uint64_t registryID, const Bytes& report, uint32_t usage = pvsim::Coprocessor::kSPUUsage) {
    if (!registryID)
        return;
    if (usage == pvsim::Coprocessor::kSPUUsage && report.size() >= 8 && report[0] == 3)
        noteMotion(uint32_t(readLE(report, 4, 4)));
    pvsim::HID::postEvent(registryID, HIDEventCreateVendorDefinedEvent(PVMachAbsoluteTime(),
                                                                       pvsim::Coprocessor::kSPUUsagePage,
                                                                       usage, 0, report));
}

// The client identifier of the service's oldest open fast-path channel, 0 for none.
uint32_t fastPathClientOf(const HIDServiceClientRef& service) {
    const auto clients = pvsim::HID::fastPathClients(service);
    return clients.empty() ? 0 : clients.front();
}

// The activity alarm triggers that follow the watch's motion: still for the duration, and moving.
constexpr uint32_t kStillTrigger = 0;
constexpr uint32_t kMovingTrigger = 1;

void fireAlarm(uint32_t trigger, uint64_t durationMicroseconds) {
    postOn(currentSPU(), pvsim::Coprocessor::Encoder::alarmTrigger(trigger, true, durationMicroseconds));
}

// Under the lock: an alarm's firing after its wait, unless it was armed again, cleared, reset or (for one
// that follows the motion) the motion changed meanwhile.
void scheduleAlarm(uint32_t trigger, const State::Armed& armed, uint64_t dueNs, bool followsMotion) {
    auto& s = state();
    const uint64_t generation = s.generation, changes = s.motionChanges;
    PVDispatchQueue::global()->after(dueNs, [trigger, armed, generation, changes, followsMotion] {
        {
            auto& s = state();
            std::lock_guard<std::mutex> guard(s.lock);
            auto it = s.alarms.find(trigger);
            if (s.generation != generation || it == s.alarms.end() || it->second.arming != armed.arming)
                return;
            // An alarm armed before the motion was known follows it from then on.
            if (followsMotion ? s.motionChanges != changes : (s.motion >= 0 && trigger <= kMovingTrigger))
                return;
            s.alarms.erase(it);
        }
        fireAlarm(trigger, armed.durationMicroseconds);
    });
}

uint64_t nanosecondsOf(uint64_t microseconds) {
    return microseconds > UINT64_MAX / 2000 ? UINT64_MAX / 2 : microseconds * 1000;
}

// Under the lock: a still or moving alarm fires once the watch has been in that motion for its duration
// since it was armed; in the other motion it waits for the change.
void evaluateMotionAlarm(uint32_t trigger, const State::Armed& armed) {
    auto& s = state();
    if (s.motion != (trigger == kStillTrigger ? 0 : 1))
        return;
    const uint64_t since = std::max(armed.armedAt, s.motionSince);
    scheduleAlarm(trigger, armed, since + nanosecondsOf(armed.durationMicroseconds), true);
}

// An activity alarm set by command 0x03 fires after its duration unless cleared or set again first; the
// still and moving triggers follow the watch's motion once a motion state told it. Under the lock.
void armAlarm(uint32_t trigger, uint64_t durationMicroseconds) {
    auto& s = state();
    State::Armed armed{++s.armings, durationMicroseconds, PVMachAbsoluteTime()};
    s.alarms[trigger] = armed;
    if (!s.automaticAlarms)
        return;
    if (trigger <= kMovingTrigger && s.motion >= 0)
        evaluateMotionAlarm(trigger, armed);
    else
        scheduleAlarm(trigger, armed, armed.armedAt + nanosecondsOf(durationMicroseconds), false);
}

// After a ski transition to low power (3, start of lift; 4, sedentary) the simulated coprocessor raises
// the ski alarm once kSkiAlarmDelay has passed (the lift's ride, the stop), unless another transition
// (the end of the session, 5) came first. Under the lock.
constexpr uint64_t kSkiAlarmDelayNs = 30ull * 1000000000ull;
void noteSkiTransition(uint8_t code) {
    auto& s = state();
    const uint64_t transition = ++s.skiTransitions;
    if (!s.automaticAlarms || (code != 3 && code != 4))
        return;
    const uint64_t generation = s.generation;
    PVDispatchQueue::global()->after(PVMachAbsoluteTime() + kSkiAlarmDelayNs, [generation, transition] {
        {
            auto& s = state();
            std::lock_guard<std::mutex> guard(s.lock);
            if (s.generation != generation || s.skiTransitions != transition)
                return;
        }
        postOn(currentSPU(), pvsim::Coprocessor::Encoder::blank(34));
    });
}

// A motion state the coprocessor reported (its motion type; 0 tells nothing): the coprocessor's static
// type is still, every other moving.
void noteMotion(uint32_t motionType) {
    if (motionType == 0)
        return;
    const int motion = motionType == 2 ? 0 : 1;
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (motion == s.motion)
        return;
    s.motion = motion;
    s.motionSince = PVMachAbsoluteTime();
    ++s.motionChanges;
    if (!s.automaticAlarms)
        return;
    for (const auto& [trigger, armed] : s.alarms)
        if (trigger <= kMovingTrigger)
            evaluateMotionAlarm(trigger, armed);
}

// A configuration asking for a simulated fall (byte 40) while the detector runs (byte 42) makes the
// coprocessor report one simulated fall soon after; it asks again only after a configuration without.
void noteFallConfiguration(const Bytes& bytes) {
    auto& s = state();
    const uint8_t simulate = bytes[40];
    const bool detector = bytes[42] != 0;
    if (simulate == 0 || !detector) {
        s.simulatedFall = 0;
        return;
    }
    if (simulate == s.simulatedFall)
        return;
    s.simulatedFall = simulate;
    pvsim::Coprocessor::Encoder::FallEvent fall;
    fall.seq = ++s.fallSequence;
    fall.state = 1;
    fall.isFall = 1;
    fall.simulated = 1;
    fall.fallType = int8_t(simulate);
    fall.aopTsNow = fall.aopTsSensor = PVMachAbsoluteTime() / 1000;
    fall.peak[0] = 12;
    fall.peak[1] = 20;
    fall.peak[2] = 30;
    const uint64_t generation = s.generation;
    PVDispatchQueue::global()->after(PVMachAbsoluteTime() + 100000000, [fall, generation] {
        {
            std::lock_guard<std::mutex> guard(state().lock);
            if (state().generation != generation)
                return;
        }
        postOn(currentSPU(), pvsim::Coprocessor::Encoder::fallEvent(fall));
    });
}

void noteCommand(const Bytes& bytes) {
    auto& s = state();
    if (bytes.size() == 47 && bytes[0] == 0x06)
        noteFallConfiguration(bytes);
    s.journal.push_back({bytes, pvsim::Coprocessor::describeCommand(bytes)});
    if (!s.journalPath.empty()) {
        std::ofstream out(s.journalPath, std::ios::app);
        out << s.journal.back().text << "\n";
    }
    if (bytes.size() == 9 && bytes[0] == 0x12)
        for (int i = 0; i < 2; ++i) {
            const auto rate = int32_t(uint32_t(readLE(bytes, 1 + 4 * size_t(i), 4)));
            if (rate >= 0) // -1 leaves that sensor as it is
                s.recorderRate[i] = rate;
        }
    if (bytes.size() == 2 && bytes[0] == 0x1A)
        noteSkiTransition(bytes[1]);
    if (bytes.size() == 16 && bytes[0] == 0x03) {
        const auto trigger = uint32_t(readLE(bytes, 4, 4));
        if (bytes[1] == 0)
            armAlarm(trigger, readLE(bytes, 8, 8));
        else
            s.alarms.erase(trigger);
    }
}

PVLogRef simLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Simulation", "Coprocessor");
    return log;
}

// A script's path: a resource name, or an absolute path ("" when refused).
std::string scriptPath(const std::string& name) {
    return name.empty() ? std::string() : name[0] == '/' ? name : PVResources::path(name);
}

// The device profile's "Coprocessor" dictionary: "Script" (a resource name such as
// "Motion/spu-watch.txt", or an absolute path) is played from the first driver open on, and "Journal"
// true writes every accepted command to <root>/var/run/vantaged-sim/coprocessor-commands.txt. Returns the
// script's name ("" for none) the first time only.
std::string readProfileOnce(State& s) {
    if (s.profileRead)
        return {};
    s.profileRead = true;
    auto coprocessor = PVDevice::profile()->valueForKeyAs<PVDictionary>("Coprocessor");
    if (!coprocessor)
        return {};
    if (auto journal = coprocessor->valueForKeyAs<PVBoolean>("Journal"); journal && journal->value()) {
        const std::string directory = PVRoot::path("var/run/vantaged-sim");
        if (PVRoot::makeDirectories(directory, 0755))
            s.journalPath = directory + "/coprocessor-commands.txt";
    }
    auto script = coprocessor->valueForKeyAs<PVString>("Script");
    return script ? script->str() : std::string();
}

// A script's number as an unsigned field: clamped to the field's range (NaN gives 0). Every unsigned
// field of a script line goes through it: a script is a file, and a cast out of range is undefined.
template <class T> T whole(double v) {
    constexpr double top = double(std::numeric_limits<T>::max());
    return !(v > 0) ? T(0) : (v >= top ? std::numeric_limits<T>::max() : T(v));
}

// The fields of a device-motion line.
pvsim::Coprocessor::Encoder::DeviceMotion deviceMotionOf(const std::function<double(const char*)>& field) {
    pvsim::Coprocessor::Encoder::DeviceMotion m;
    m.status = whole<uint16_t>(field("status"));
    m.client = whole<uint64_t>(field("client"));
    const char* names[] = {"qx", "qy", "qz", "qw", "rx", "ry", "rz", "ax",
                           "ay", "az", "mx", "my", "mz", "bx", "by", "bz"};
    float* targets[] = {&m.quaternion[0],
                        &m.quaternion[1],
                        &m.quaternion[2],
                        &m.quaternion[3],
                        &m.rotationRate[0],
                        &m.rotationRate[1],
                        &m.rotationRate[2],
                        &m.userAcceleration[0],
                        &m.userAcceleration[1],
                        &m.userAcceleration[2],
                        &m.field[0],
                        &m.field[1],
                        &m.field[2],
                        &m.fieldBias[0],
                        &m.fieldBias[1],
                        &m.fieldBias[2]};
    for (size_t i = 0; i < std::size(names); ++i)
        *targets[i] = float(field(names[i]));
    m.level = whole<uint8_t>(field("level"));
    m.heading = float(field("heading"));
    m.headingAccuracy = float(field("accuracy"));
    return m;
}

// A scripted report at its time: the SPU's reports on the SPU, device motion on its own service (the
// fast path's stamped with the channel's client identifier when the line names none).
void postScripted(uint32_t usage, Bytes report, bool fastPath) {
    if (usage == pvsim::Coprocessor::kSPUUsage) {
        postOn(currentSPU(), report);
        return;
    }
    auto service = pvsim::HID::serviceForUsage(pvsim::Coprocessor::kSPUUsagePage, usage);
    if (!service) {
        PVLOG_ERROR(simLog(), "coprocessor script: no device-motion service {0xFF0C, %u}, report dropped",
                    usage);
        return;
    }
    if (fastPath && report.size() >= 12 &&
        std::all_of(report.begin() + 4, report.begin() + 12, [](uint8_t b) { return b == 0; })) {
        const auto clients = pvsim::HID::fastPathClients(service);
        if (clients.empty()) {
            // The simulation's own line, at every report of the script: a debug line.
            PVLOG_DEBUG(simLog(), "coprocessor script: no fast-path channel open, report dropped");
            return;
        }
        // The coprocessor serves each open channel its own copy, stamped with that channel's client.
        for (const uint32_t client : clients) {
            putLE(report, 4, client, 8);
            postOn(HIDServiceClientGetRegistryID(service), report, usage);
        }
        return;
    }
    postOn(HIDServiceClientGetRegistryID(service), report, usage);
}

// The report of a line and the service it goes to; false (logged) for an unknown kind.
bool reportOf(const pvsim::ScriptLine& line, Bytes& report, uint32_t& usage, bool& fastPath) {
    auto field = [&line](const char* key) { return line.number(key); };
    usage = pvsim::Coprocessor::kSPUUsage;
    fastPath = false;
    namespace E = pvsim::Coprocessor::Encoder;
    const std::string& kind = line.kind;
    if (kind == "timesync") {
        report = E::timeSync(whole<uint64_t>(field("first")), whole<uint64_t>(field("second")));
    } else if (kind == "motionstate") {
        E::MotionState m;
        m.motionType = whole<uint32_t>(field("type"));
        m.confidence = whole<uint8_t>(field("confidence"));
        m.mounted = whole<uint8_t>(field("mounted"));
        m.startMicroseconds = whole<uint64_t>(field("start"));
        m.workoutDetectionMicroseconds = whole<uint64_t>(field("workout"));
        m.workoutDetectionType = whole<uint32_t>(field("workouttype"));
        report = E::motionState(m);
    } else if (kind == "stepcount") {
        E::StepCount c;
        c.steps = whole<uint32_t>(field("steps"));
        c.strideCentimetres = whole<uint8_t>(field("stride"));
        c.elevationUp = whole<uint32_t>(field("up"));
        c.elevationDown = whole<uint32_t>(field("down"));
        report = E::stepCount(c);
    } else if (kind == "fall") {
        E::FallEvent f;
        f.seq = whole<uint16_t>(field("seq"));
        f.state = whole<uint8_t>(field("state"));
        f.isFall = whole<uint8_t>(field("isfall"));
        f.simulated = whole<uint8_t>(field("simulated"));
        f.aopTsSensor = whole<uint64_t>(field("aop"));
        f.aopTsNow = f.aopTsSensor;
        f.peak[0] = float(field("x"));
        f.peak[1] = float(field("y"));
        f.peak[2] = float(field("z"));
        f.age = whole<uint8_t>(field("age"));
        report = E::fallEvent(f);
    } else if (kind == "sensorrecorder") {
        // One recorded packet in a single segment: kind 1 accelerometer, 2 gyroscope; stamp, the
        // coprocessor's time stamp; bytes (at most 200) of payload counting up from seq.
        const auto seq = whole<uint32_t>(field("seq"));
        const size_t bytes = std::min<size_t>(whole<uint32_t>(field("bytes")), 200);
        Bytes payload(bytes);
        for (size_t i = 0; i < bytes; ++i)
            payload[i] = uint8_t(seq + i);
        report = E::sensorBuffer(0, seq, payload, whole<uint64_t>(field("stamp")), whole<uint8_t>(field("kind")), true);
    } else if (kind == "onbody") {
        report = E::onBody(whole<uint8_t>(field("status")), whole<uint8_t>(field("confidence")));
    } else if (kind == "alarm") {
        report = E::alarmTrigger(whole<uint32_t>(field("trigger")), field("flag") != 0,
                                 whole<uint64_t>(field("duration")));
    } else if (kind == "sedentary") {
        // start: seconds from the firing back to the start of the sedentary period (negative).
        report = E::blank(20);
        const auto start = uint16_t(PVSaturateToInteger<int16_t>(field("start")));
        report[1] = uint8_t(start & 0xFF);
        report[2] = uint8_t(start >> 8);
        report[3] = whole<uint8_t>(field("type"));
        report[4] = field("wake") != 0 ? 1 : 0;
    } else if (kind == "skialarm") {
        report = E::blank(34);
    } else if (kind == "devicemotion6") {
        report = E::deviceMotion6(deviceMotionOf(field));
        usage = pvsim::Coprocessor::kDeviceMotion6AxisUsage;
    } else if (kind == "devicemotion9" || kind == "fastpath") {
        report = E::deviceMotion9(deviceMotionOf(field));
        usage = pvsim::Coprocessor::kDeviceMotion9AxisUsage;
        fastPath = kind == "fastpath";
    } else {
        PVLOG_ERROR(simLog(), "coprocessor script kind %{public}s unknown", kind.c_str());
        return false;
    }
    return true;
}

// Starts playing a script at startNs (machine time of its offset 0); false when it cannot be opened.
bool startScript(const std::string& name, uint64_t startNs, uint64_t generation) {
    const std::string path = scriptPath(name);
    if (path.empty()) {
        PVLOG_ERROR(simLog(), "coprocessor script name refused: %{public}s", name.c_str());
        return false;
    }
    pvsim::ScriptPlay play;
    play.what = "coprocessor script";
    play.startNs = startNs;
    play.current = [generation] {
        auto& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        return s.generation == generation;
    };
    play.post = [](const pvsim::ScriptLine& line) {
        if (line.kind == "sensorrecorder") {
            const double kind = line.number("kind");
            auto& s = state();
            std::lock_guard<std::mutex> guard(s.lock);
            if (!(kind == 1 || kind == 2) || s.recorderRate[int(kind) - 1] <= 0)
                return; // not recording that sensor
        }
        Bytes report;
        uint32_t usage;
        bool fastPath;
        if (reportOf(line, report, usage, fastPath))
            postScripted(usage, std::move(report), fastPath);
    };
    return pvsim::playScriptFile(path, std::move(play));
}

} // namespace

PVCoprocessorPlugInRef PVCoprocessorCreatePlugInForService(uint64_t registryID, const char* plugInType,
                                                           const char* interfaceType) {
    if (!plugInType || !interfaceType || std::strcmp(plugInType, kPVCoprocessorPlugInType) != 0 ||
        std::strcmp(interfaceType, kPVCoprocessorPlugInInterface) != 0)
        return nullptr;
    if (!registryID || registryID != currentSPU())
        return nullptr;
    auto plugIn = std::make_shared<PVCoprocessorPlugIn>();
    plugIn->registryID = registryID;
    return plugIn;
}

PVCoprocessorDriverRef PVCoprocessorPlugInQueryInterface(const PVCoprocessorPlugInRef& plugIn,
                                                         const char* interfaceID) {
    if (!plugIn || !interfaceID || std::strcmp(interfaceID, kPVCoprocessorDriverInterface) != 0)
        return nullptr;
    auto driver = std::make_shared<PVCoprocessorDriver>();
    driver->registryID = plugIn->registryID;
    return driver;
}

void PVCoprocessorPlugInDestroy(const PVCoprocessorPlugInRef&) {}

PVCoprocessorReturn PVCoprocessorDriverOpen(const PVCoprocessorDriverRef& driver, uint32_t) {
    const uint64_t spu = currentSPU();
    auto& s = state();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!driver || driver->registryID != spu)
            return kPVCoprocessorNoDevice;
        if (s.openFails)
            return kPVCoprocessorError;
        driver->open = true;
        s.driverOpen = true;
        const std::string script = readProfileOnce(s);
        if (!script.empty()) {
            // A world's feeds share one clock; any other script plays from the first open.
            const uint64_t world = pvsim::profileWorldClockStart();
            startScript(script, world ? world : PVMachAbsoluteTime(), s.generation);
        }
        if (!s.helloOnOpen)
            return kPVCoprocessorSuccess;
    }
    // Posted while the opener still runs: it reaches the clients by a later turn of their loops.
    postOn(spu, pvsim::Coprocessor::Encoder::hello());
    return kPVCoprocessorSuccess;
}

PVCoprocessorReturn PVCoprocessorDriverClose(const PVCoprocessorDriverRef& driver, uint32_t) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!driver || !driver->open)
        return kPVCoprocessorNotOpen;
    driver->open = false;
    s.driverOpen = false;
    return kPVCoprocessorSuccess;
}

PVCoprocessorReturn PVCoprocessorDriverCommand(const PVCoprocessorDriverRef& driver, const uint8_t* bytes,
                                               size_t length, uint8_t* reply, size_t* replyLength) {
    const uint64_t spu = currentSPU();
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.attempts;
    if (!driver || !driver->open || driver->registryID != spu)
        return kPVCoprocessorNotOpen;
    if (s.busyAnswers > 0) {
        --s.busyAnswers;
        return kPVCoprocessorBusy;
    }
    if (s.commandsFail || !bytes || length == 0)
        return kPVCoprocessorError;
    noteCommand(Bytes(bytes, bytes + length));
    if (replyLength) {
        if (reply && *replyLength > 0)
            std::memset(reply, 0, *replyLength > 256 ? 256 : *replyLength);
        *replyLength = 0;
    }
    return kPVCoprocessorSuccess;
}

PVCoprocessorReturn
PVCoprocessorDriverApplyToHistoricalEvents(const PVCoprocessorDriverRef& driver,
                                           const std::function<void(const HIDEventRef&)>& function) {
    std::vector<Bytes> history;
    {
        auto& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        if (!driver || !driver->open)
            return kPVCoprocessorNotOpen;
        history.swap(s.history);
    }
    const uint64_t now = PVMachAbsoluteTime();
    for (auto& report : history)
        if (function)
            function(HIDEventCreateVendorDefinedEvent(now, pvsim::Coprocessor::kSPUUsagePage,
                                                      pvsim::Coprocessor::kSPUUsage, 0, std::move(report)));
    return kPVCoprocessorSuccess;
}

const char* PVCoprocessorReturnString(PVCoprocessorReturn value) {
    switch (value) {
    case kPVCoprocessorSuccess:
        return "(os/kern) successful";
    case kPVCoprocessorBusy:
        return "(hid/common) device busy";
    case kPVCoprocessorNotOpen:
        return "(hid/common) device not open";
    case kPVCoprocessorNoDevice:
        return "(hid/common) no such device";
    default:
        return "(hid/common) general error";
    }
}

namespace pvsim::Coprocessor {

void reset() {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.journal.clear();
    s.history.clear();
    s.attempts = 0;
    s.busyAnswers = 0;
    s.commandsFail = s.openFails = s.helloOnOpen = false;
    s.automaticAlarms = true;
    s.driverOpen = false;
    s.alarms.clear();
    s.motion = -1;
    s.motionSince = 0;
    ++s.motionChanges;
    ++s.generation;
    // Tests start from no profile part (the device profile's script and journal are the daemon's).
    s.profileRead = true;
    s.journalPath.clear();
    s.recorderRate[0] = s.recorderRate[1] = 0;
}

void readProfileAgainForTesting() {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.profileRead = false;
}

uint64_t addSPU(uint64_t registryID) {
    auto service = pvsim::HID::addService({kSPUUsagePage, kSPUUsage, true, registryID, nullptr});
    return HIDServiceClientGetRegistryID(service);
}

uint64_t spuRegistryID() {
    return currentSPU();
}

uint64_t changeSPURegistryID() {
    const uint64_t old = spuRegistryID();
    if (old)
        pvsim::HID::removeService(old);
    {
        auto& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        s.driverOpen = false;
    }
    return addSPU(0);
}

void postReport(const Bytes& report) {
    postOn(spuRegistryID(), report);
}

void storeHistoricalReport(const Bytes& report) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.history.push_back(report);
}

size_t storedHistoricalReports() {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.history.size();
}

void postHistoricalTransition() {
    if (uint64_t id = spuRegistryID())
        pvsim::HID::postEvent(id, HIDEventCreate(kHIDEventTypeNULL, PVMachAbsoluteTime(), {}));
}

bool postDeviceMotion(uint32_t usage, const Bytes& report) {
    auto service = pvsim::HID::serviceForUsage(kSPUUsagePage, usage);
    if (!service)
        return false;
    postOn(HIDServiceClientGetRegistryID(service), report, usage);
    return true;
}

uint32_t fastPathClient() {
    return fastPathClientOf(pvsim::HID::serviceForUsage(kSPUUsagePage, kDeviceMotion9AxisUsage));
}

bool playScript(const std::string& script) {
    uint64_t generation;
    {
        auto& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        generation = s.generation;
    }
    return !script.empty() && startScript(script, PVMachAbsoluteTime(), generation);
}

std::vector<Command> journal() {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.journal;
}

std::vector<Bytes> commandsWithId(uint8_t id) {
    std::vector<Bytes> out;
    for (auto& command : journal())
        if (!command.bytes.empty() && command.bytes[0] == id)
            out.push_back(command.bytes);
    return out;
}

size_t commandAttempts() {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.attempts;
}

void clearJournal() {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.journal.clear();
    s.attempts = 0;
}

std::string describeCommand(const Bytes& b) {
    if (b.empty())
        return "empty";
    char text[160];
    switch (b[0]) {
    case 0x02:
        std::snprintf(text, sizeof text, "0x02 sideband active=%u value=%u", b.size() > 1 ? b[1] : 0,
                      b.size() > 2 ? b[2] : 0);
        break;
    case 0x03:
        std::snprintf(text, sizeof text, "0x03 activity alarm %s trigger=%" PRIu64 " duration_us=%" PRIu64,
                      b.size() > 1 && b[1] ? "clear" : "set", readLE(b, 4, 4), readLE(b, 8, 8));
        break;
    case 0x06:
        std::snprintf(text, sizeof text,
                      "0x06 configure activity=%u steps=%u onbody=%u sticky=%u isp=%u ispmode=%u initial=%u "
                      "capture=%u",
                      unsigned(readLE(b, 1, 1)), unsigned(readLE(b, 2, 1)), unsigned(readLE(b, 6, 1)),
                      unsigned(readLE(b, 7, 1)), unsigned(readLE(b, 8, 1)), unsigned(readLE(b, 9, 1)),
                      unsigned(readLE(b, 28, 1)), unsigned(readLE(b, 29, 1)));
        break;
    case 0x12:
        std::snprintf(text, sizeof text, "0x12 sensor recorder accel=%d gyro=%d", int(int32_t(uint32_t(readLE(b, 1, 4)))),
                      int(int32_t(uint32_t(readLE(b, 5, 4)))));
        break;
    case 0x13:
        std::snprintf(text, sizeof text, "0x13 motion state sim active=%u state=%" PRIu64,
                      unsigned(readLE(b, 1, 1)), readLE(b, 2, 4));
        break;
    case 0x1D:
        std::snprintf(text, sizeof text, "0x1d workout type=%" PRIu64, readLE(b, 1, 4));
        break;
    case 0x1F:
        std::snprintf(text, sizeof text, "0x1f user height cm=%" PRIu64, readLE(b, 1, 4));
        break;
    default: {
        int n = std::snprintf(text, sizeof text, "0x%02x", b[0]);
        for (size_t i = 1; i < b.size() && n < int(sizeof text) - 4; ++i)
            n += std::snprintf(text + n, sizeof text - size_t(n), " %02x", b[i]);
    }
    }
    return text;
}

void setBusyAnswers(unsigned count) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.busyAnswers = count;
}

void setCommandsFail(bool fails) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.commandsFail = fails;
}

void setOpenFails(bool fails) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.openFails = fails;
}

void setHelloOnOpen(bool on) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.helloOnOpen = on;
}

void setAutomaticAlarmTriggers(bool on) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.automaticAlarms = on;
}

bool driverOpen() {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.driverOpen;
}

namespace Encoder {

size_t lengthOf(uint8_t type) {
    switch (type) {
#define PV_KIND_LENGTH(kType, kLength, Record, visit)                                                        \
    case kType:                                                                                              \
        return kLength;
        PV_COPROCESSOR_REPLY_KINDS(PV_KIND_LENGTH)
#undef PV_KIND_LENGTH
    default:
        return 0;
    }
}

Bytes blank(uint8_t type) {
    const size_t length = lengthOf(type);
    if (!length)
        return {};
    Bytes b(length, 0);
    b[0] = type;
    return b;
}

Bytes motionState(const MotionState& m) {
    Bytes b = blank(3);
    b[1] = m.confidence;
    b[2] = m.mounted;
    b[3] = m.mountedConfidence;
    putLE(b, 4, m.motionType, 4);
    b[8] = m.turn;
    b[9] = m.isVehicular;
    b[10] = m.isMoving;
    b[11] = m.exitState;
    putLE(b, 12, m.sequence, 4);
    putLE(b, 16, m.nowMicroseconds, 8);
    putLE(b, 24, m.startMicroseconds, 8);
    putLE(b, 32, m.rawMotionType, 4);
    b[36] = m.rawConfidence;
    b[37] = m.vehicularFlags;
    b[38] = m.calibrationType;
    b[39] = m.standing;
    for (size_t i = 0; i < 10; ++i)
        putFloat(b, 40 + 4 * i, m.details[i]);
    putLE(b, 80, m.workoutDetectionMicroseconds, 8);
    putLE(b, 88, m.workoutDetectionType, 4);
    b[92] = m.vehicularConfidence;
    return b;
}

Bytes stepCount(const StepCount& c) {
    Bytes b = blank(4);
    b[1] = c.strideCentimetres;
    b[2] = c.armConstrained;
    putLE(b, 4, c.steps, 4);
    putLE(b, 8, c.floorsAscended, 4);
    putLE(b, 12, c.floorsDescended, 4);
    putLE(b, 16, c.elevationUp, 4);
    putLE(b, 20, c.elevationDown, 4);
    putFloat(b, 28, c.pace);
    putFloat(b, 32, c.activeTime);
    b[36] = c.deltaSteps;
    b[37] = c.falseStepFlags;
    b[38] = c.falseStepsSuppressed;
    putFloat(b, 40, c.cadence);
    putLE(b, 44, uint32_t(c.lastStepMicrosecondsBefore), 4);
    b[48] = c.flightState;
    putLE(b, 49, c.flightFlags, 2);
    putLE(b, 51, uint16_t(c.pressureTemperatureTenths), 2);
    putFloat(b, 53, c.pressureAmplitude);
    putFloat(b, 57, c.averageFilteredPressure);
    return b;
}

Bytes timeSync(uint64_t first, uint64_t second) {
    Bytes b = blank(176);
    putLE(b, 1, first, 8);
    putLE(b, 9, second, 8);
    return b;
}

Bytes alarmTrigger(uint32_t trigger, bool flag, uint64_t durationMicroseconds) {
    Bytes b = blank(5);
    b[1] = flag ? 1 : 0;
    putLE(b, 4, trigger, 4);
    putLE(b, 8, durationMicroseconds, 8);
    return b;
}

Bytes fallEvent(const FallEvent& f) {
    Bytes b = blank(32);
    // The fall record starts after the type byte.
    constexpr size_t o = 1;
    putLE(b, o + 0, f.seq, 2);
    putLE(b, o + 4, f.aopTsNow, 8);
    b[o + 12] = f.age;
    b[o + 13] = f.state;
    b[o + 14] = uint8_t(f.fallType);
    b[o + 15] = f.isFall;
    b[o + 16] = f.simulated;
    putLE(b, o + 17, f.aopTsSensor, 8);
    // Both magnitude sets: magMax, then each axis's minimum and maximum.
    for (size_t set : {size_t(25), size_t(53)}) {
        const float mag = std::sqrt(f.peak[0] * f.peak[0] + f.peak[1] * f.peak[1] + f.peak[2] * f.peak[2]);
        putFloat(b, o + set, mag);
        for (size_t axis = 0; axis < 3; ++axis) {
            putFloat(b, o + set + 4 + 8 * axis, -f.peak[axis]);
            putFloat(b, o + set + 8 + 8 * axis, f.peak[axis]);
        }
    }
    putLE(b, o + 109, f.aopTsSensor, 8);
    return b;
}

Bytes onBody(uint8_t status, uint8_t confidence) {
    Bytes b = blank(13);
    b[1] = status;
    b[2] = confidence;
    return b;
}

Bytes hello() {
    return blank(6);
}

} // namespace Encoder

void postSensorRecorderPacket(uint8_t dataType, uint64_t stamp, const Bytes& payload, uint32_t sequence) {
    const size_t segments = payload.empty() ? 1 : (payload.size() + 199) / 200;
    for (size_t i = 0; i < segments; ++i) {
        const size_t from = i * 200;
        const Bytes part(payload.begin() + ptrdiff_t(std::min(from, payload.size())),
                         payload.begin() + ptrdiff_t(std::min(from + 200, payload.size())));
        postReport(Encoder::sensorBuffer(uint8_t(i), sequence, part, stamp, dataType, i + 1 == segments));
    }
}

namespace Encoder {
Bytes sensorBuffer(uint8_t segment, uint32_t sequence, const Bytes& payload, uint64_t value, uint8_t dataType,
                   bool last) {
    Bytes b = blank(25);
    b[1] = segment;
    putLE(b, 2, sequence, 4);
    putLE(b, 6, payload.size(), 2);
    putLE(b, 8, value, 8);
    b[16] = dataType;
    b[17] = last ? 1 : 0;
    std::memcpy(b.data() + 18, payload.data(), payload.size() < 200 ? payload.size() : 200);
    return b;
}

// The layouts of the device-motion reader (form, then little-endian fields at fixed offsets).
Bytes deviceMotion6(const DeviceMotion& m) {
    Bytes b(52, 0);
    b[0] = 3;
    putLE(b, 1, m.status, 2);
    putLE(b, 4, m.client, 8);
    for (size_t i = 0; i < 4; ++i)
        putFloat(b, 12 + 4 * i, m.quaternion[i]);
    for (size_t i = 0; i < 3; ++i) {
        putFloat(b, 28 + 4 * i, m.rotationRate[i]);
        putFloat(b, 40 + 4 * i, m.userAcceleration[i]);
    }
    return b;
}

Bytes deviceMotion9(const DeviceMotion& m) {
    Bytes b(88, 0);
    b[0] = 2;
    b[1] = m.level;
    putLE(b, 2, m.status, 2);
    putLE(b, 4, m.client, 8);
    for (size_t i = 0; i < 4; ++i)
        putFloat(b, 28 + 4 * i, m.quaternion[i]);
    for (size_t i = 0; i < 3; ++i) {
        putFloat(b, 16 + 4 * i, m.field[i]);
        putFloat(b, 44 + 4 * i, m.rotationRate[i]);
        putFloat(b, 56 + 4 * i, m.userAcceleration[i]);
        putFloat(b, 76 + 4 * i, m.fieldBias[i]);
    }
    putFloat(b, 68, m.heading);
    putFloat(b, 72, m.headingAccuracy);
    return b;
}

} // namespace Encoder

} // namespace pvsim::Coprocessor
