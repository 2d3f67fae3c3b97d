#pragma once
// Reading a binary sensor-log file (records back to back, no file header): for tools, tests and copied
// logs, that is input from outside.
//
// The walk takes the size byte at each position as the step to the next record. It stops, and returns
// the offset where it stopped, at the first position where fewer than a header's bytes remain, where
// the marker or format version is foreign, where the type code has no type, or where the size byte is
// not a size of that type (so a size of 0 never loops). A record whose checksum fails is still handed
// on, flagged, and the walk goes on after it.
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

using QJBinaryLogVisitor =
    std::function<void(std::unique_ptr<QJBinaryLogTypes::BinaryData> record, bool checksumOk)>;
size_t QJBinaryLogReadRecords(const uint8_t* data, size_t length, const QJBinaryLogVisitor& visit);
