/*
 * Turns the lines of a timed script into changes of the simulated power source, on-wrist state and
 * named notifications. play() hands the file to pvsim::playScriptFile together with post(), which
 * applies one line, and a check that tells whether the play still holds. That check compares a
 * process-wide generation count, which stopForTesting() raises. The profile's script is started at
 * most once per process; playScript() skips that limit.
 */
#include "Platform/DeviceState/PVDeviceStateScript.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVWorldClock.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Sim/PVSimScript.h"
#include "Platform/Time/PVTime.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace {

PVLogRef scriptLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Simulation", "DeviceState");
    return log;
}

struct ScriptState {
    std::once_flag profileOnce;
    // Read once, inside the call_once: setting it stops a profile script that has not started yet,
    // while the generation ends one that has.
    std::atomic<bool> profileOff{false};
    std::atomic<uint64_t> generation{0};
};

ScriptState& scriptState() {
    static auto* s = new ScriptState; // reached from any thread until the process ends
    return *s;
}

void post(const pvsim::ScriptLine& line) {
    if (line.kind == "power") {
        const double level = line.number("level");
        const bool connected = line.number("connected") != 0;
        // Clamped, then cut to a whole number: 130 gives 100, 79.9 gives 79, and a level that is
        // not finite gives 0. At 99.9 on the charger the source is therefore not yet fully
        // charged.
        const auto percent = int64_t(std::isfinite(level) ? std::min(std::max(level, 0.0), 100.0) : 0.0);
        PVDictionary::Map properties{{"CurrentCapacity", PVNumber::createSInt64(percent)},
                                     {"MaxCapacity", PVNumber::createSInt64(100)},
                                     {"ExternalConnected", PVBoolean::create(connected)},
                                     {"FullyCharged", PVBoolean::create(connected && percent >= 100)}};
        if (connected)
            properties.emplace("AdapterDetails",
                               PVDictionary::create({{"Description", PVString::create("external power")}}));
        pvsim::PowerSources::set(1, PVDictionary::create(std::move(properties)));
    } else if (line.kind == "wrist") {
        // The wrist-detection sensor's verdict (0 unknown, 1 on the wrist, 2 off it) is the effective one.
        auto value = [&](const char* key, int32_t low, int32_t high, int32_t absent) {
            const double v = line.number(key);
            return std::isfinite(v) ? int32_t(std::min(std::max(v, double(low)), double(high))) : absent;
        };
        PVOnWristState state;
        state.onWristState = state.sensorOnWristState = value("state", 0, 2, 0);
        state.confidence = value("confidence", 0, 3, 0);
        state.onCharger = value("charger", 0, 1, 0) != 0;
        state.timestamp = PVMachAbsoluteTime();
        pvsim::OnWrist::setState(state);
    } else if (line.kind == "notify" && !line.text("name").empty()) {
        const double state = line.number("state");
        // The state goes first, so that an observer woken by the post reads the new value.
        PVNotify::setState(line.text("name"), std::isfinite(state) && state > 0 ? uint64_t(state) : 0);
        PVNotify::post(line.text("name"));
    } else {
        PVLOG_ERROR(scriptLog(), "device-state script line of kind %{public}s skipped", line.kind.c_str());
    }
}

bool play(const std::string& path, uint64_t startNs) {
    // Taken before the play begins: a stop from here on makes the two counts differ for good.
    const uint64_t generation = scriptState().generation.load();
    pvsim::ScriptPlay play;
    play.what = "device-state script";
    play.startNs = startNs;
    play.current = [generation] { return scriptState().generation.load() == generation; };
    play.post = &post;
    return pvsim::playScriptFile(path, std::move(play));
}

} // namespace

namespace pvsim::DeviceStateScript {

void startProfileScript() {
    std::call_once(scriptState().profileOnce, [] {
        if (scriptState().profileOff.load())
            return;
        auto part = PVDevice::profile()->valueForKeyAs<PVDictionary>("DeviceState");
        auto script = part ? part->valueForKeyAs<PVString>("Script") : nullptr;
        if (!script || script->str().empty())
            return;
        if (script->str()[0] != '/') {
            PVLOG_ERROR(scriptLog(), "device-state script %{public}s refused: an absolute path is needed",
                        script->str().c_str());
            return;
        }
        if (play(script->str(), pvsim::profileWorldClockStart()))
            PVLOG_DEFAULT(scriptLog(), "playing device-state script %{public}s", script->str().c_str());
    });
}

// A start of 0 means from now, and profileOff is not asked, so a script can be played even after
// stopForTesting().
bool playScript(const std::string& path) {
    return play(path, 0);
}

// Ends a playing script and keeps the profile's off (tests start from their own power sources).
void stopForTesting() {
    scriptState().profileOff = true;
    ++scriptState().generation;
}

} // namespace pvsim::DeviceStateScript
