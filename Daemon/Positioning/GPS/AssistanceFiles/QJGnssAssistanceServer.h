#pragma once
// The download host of the GNSS assistance files' preset paths ("/xtra/..."), one for every controller.
#include <string>

// The setting "GpsAssistanceHost" when present and not empty, else the default host; without trailing
// slashes, so that a preset path can follow it.
std::string QJGnssAssistanceServer();
