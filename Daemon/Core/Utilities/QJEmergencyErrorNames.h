#pragma once
// The names of an emergency session's error codes, shared by the session report and the metrics.
#include <cstdint>

// The name of an error code from "Emergency/ErrorNames.txt" (read once), "UnhandledError" for a code the
// table does not have. The text lives as long as the process.
const char* QJEmergencyErrorName(int32_t error);
