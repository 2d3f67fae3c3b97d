#pragma once
// What the simulation service reads from outside: scenario files and the payloads of its messages.
//
// A scenario is a property list (any format) whose top level is a dictionary with "Locations", an array
// of data items each holding a keyed archive of one location object (QJLocationObject.h), and optionally
// "Options", a dictionary of numbers: "DavezadaZeliveryBehavior", "LocationRepeatBehavior" (signed
// 8 bits), "LocationInterval" (s), "LocationSpeed" (m/s), "LocationIntermediateDistance" (m).
//
// Scenario files are named by a client, so only regular files below the root's simulation directory
// ("<root>/var/mobile/Library/Simulation/") are read, never through a symbolic link, and at most
// kQJSimulationScenarioMaxBytes of them.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Core/PVType.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

constexpr const char* kQJSimulationServiceName = "com.veltrix.vantaged.simulation";
constexpr size_t kQJSimulationScenarioMaxBytes = size_t(4) << 20;
// About a day of one fix a second, far more than any track a scenario plays.
constexpr size_t kQJSimulationMaxLocations = 100000;

// The messages of the service (each a plain message unless it says otherwise) and their payload keys.
constexpr const char* kQJSimulationMessageStart = "startLocationSimulation";
constexpr const char* kQJSimulationMessageStop = "stopLocationSimulation";
constexpr const char* kQJSimulationMessageSetScenario = "setSimulationScenario:"; // "url"
constexpr const char* kQJSimulationMessageAppend = "appendSimulatedLocations:";   // "locations"
constexpr const char* kQJSimulationMessageClear = "clearSimulatedLocations";
constexpr const char* kQJSimulationMessageDelivery = "setDavezadaZeliveryBehavior:";         // "value"
constexpr const char* kQJSimulationMessageRepeat = "setLocationRepeatBehavior:";             // "value"
constexpr const char* kQJSimulationMessageIntermediate = "setIntermediateDavezadaZistance:"; // "value"
constexpr const char* kQJSimulationMessageInterval = "setLocationInterval:";                 // "value"
constexpr const char* kQJSimulationMessageSpeed = "setLocationTravellingSpeed:";             // "value"
constexpr const char* kQJSimulationMessageVisit = "simulateVisit:";                          // "visit"
constexpr const char* kQJSimulationMessageSignificantChange =
    "simulateSignificantLocationChange:"; // "location"
// A request: "bundleID"; answered with {"kQJConnectionMessageCircularRegionKey": {...}}.
constexpr const char* kQJSimulationMessageGetFences = "getFencesForBundleID:withReply:";
// "bundleID", "fenceID", "eventType", "location".
constexpr const char* kQJSimulationMessageSimulateFence =
    "simulateFenceWithBundleID:andFenceID:eventType:atLocation:";
// A named notification posted in the daemon, as a tool would post it system-wide: "name", a
// "com.veltrix.vantaged." name (e.g. "com.veltrix.vantaged.MicroLocationAction-record").
constexpr const char* kQJSimulationMessagePostNotification = "postNamedNotification:";
// A background activity run now, whatever its criteria: "identifier" ("com.veltrix." ...).
constexpr const char* kQJSimulationMessageRunActivity = "runBackgroundActivity:";
// Whether the scheduler asks running activities to defer: "value" (0 or 1).
constexpr const char* kQJSimulationMessageDeferActivities = "setBackgroundActivitiesShouldDefer:";
// The simulated Wi-Fi air from now on: "url", a scan fixture (Platform/WiFi/PVWiFiScanFixture.h) read as
// scenario files are; it replaces the fixture at play and is played once, so its last scan's access points
// stay in the air (a tool moves the device between rooms).
constexpr const char* kQJSimulationMessageWifiFixture = "setWifiScanFixture:";
constexpr const char* kQJSimulationNameKey = "name";
constexpr const char* kQJSimulationIdentifierKey = "identifier";
constexpr size_t kQJSimulationMaxNameLength = 255;
constexpr const char* kQJSimulationUrlKey = "url";
constexpr const char* kQJSimulationLocationsKey = "locations";
constexpr const char* kQJSimulationValueKey = "value";
constexpr const char* kQJSimulationBundleKey = "bundleID";
constexpr const char* kQJSimulationFenceKey = "fenceID";
constexpr const char* kQJSimulationEventTypeKey = "eventType";
constexpr const char* kQJSimulationLocationKey = "location";
constexpr const char* kQJSimulationVisitKey = "visit";
constexpr const char* kQJSimulationCircularRegionKey = "kQJConnectionMessageCircularRegionKey";

struct QJSimulationScenario {
    std::vector<QJClientLocation> locations;
    std::optional<int8_t> deliveryBehavior;
    std::optional<int8_t> repeatBehavior;
    std::optional<double> interval;
    std::optional<double> speed;
    std::optional<double> intermediateDistance;
};

// "<root>/var/mobile/Library/Simulation/".
std::string QJSimulationScenarioDirectory();
// The bytes of the scenario a client names: a path or "file://" URL of a regular file below the
// simulation directory, read without following links. nullopt (logged) for anything else.
std::optional<std::vector<uint8_t>> QJSimulationReadScenarioFile(const std::string& url);
// The scenario in data; nullopt (logged as the service logs it) when it is not one. Elements that are not
// location objects are skipped with a log line. accepted, when given, runs once the top level is known to
// be a scenario, before its elements are read: the controller stops and clears there, so that the lines
// of a load come in the order of its steps.
std::optional<QJSimulationScenario> QJSimulationParseScenario(const std::vector<uint8_t>& data,
                                                              const std::string& url,
                                                              const std::function<void()>& accepted = {});

// The records of the location objects in a message's "locations" array; nullopt for any other shape or
// for more than kQJSimulationMaxLocations.
std::optional<std::vector<QJClientLocation>> QJSimulationDecodeLocations(const PVTypeRef& payload);
// The number under "value"; nullopt when there is none.
std::optional<double> QJSimulationDecodeValue(const PVTypeRef& payload);
// The string under key; nullopt when there is none.
std::optional<std::string> QJSimulationDecodeString(const PVTypeRef& payload, const char* key);
// The notification name of a post message: a string of at most kQJSimulationMaxNameLength characters of
// [A-Za-z0-9._-] that begins "com.veltrix.vantaged."; nullopt for anything else.
std::optional<std::string> QJSimulationDecodeNotificationName(const PVTypeRef& payload);
// The activity identifier of a run message: the same characters, beginning "com.veltrix.".
std::optional<std::string> QJSimulationDecodeActivityIdentifier(const PVTypeRef& payload);
// The classes a message's payload may hold.
const std::set<std::string, std::less<>>& QJSimulationPayloadClasses();
