#pragma once
// Samples another process submits to the harvester: a point-of-interest harvest as the bytes of its
// message. The bytes come from outside: their size is capped before anything is decoded, and the decoded
// message is bounded in its repeated fields.
#include "Platform/LocationMessages/QJPLocationMessages.h"

#include <cstddef>
#include <optional>
#include <string>

constexpr size_t kQJHarvesterSampleMaxBytes = 64 * 1024;
constexpr int kQJHarvesterSampleMaxLocations = 512;
constexpr int kQJHarvesterSampleMaxAccessPoints = 512;

// The harvest, or nothing with the reason (for a log line) when the bytes are not an acceptable one.
std::optional<qjp::QJPPoiHarvest> QJHarvesterDecodeSample(const void* bytes, size_t length, std::string& reason);
