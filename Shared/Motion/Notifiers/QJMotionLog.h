#pragma once
// The unified-log handle of the motion runtime: subsystem "com.veltrix.vantaged.Motion", category
// "Motion". Any thread.
#include "Platform/Log/PVLog.h"

PVLogRef QJMotionLogHandle();
