#pragma once
// The motion-sensor log: the item (JXMslItem.h, generated from Schema/JXMslItem.mslschema), the writer
// and the reader of one file. The record classes are in the generated headers JXMsl<Group>.h.
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslReader.h"
#include "Shared/Motion/Msl/JXMslWriter.h"
