#pragma once
// The log of the gyro bias estimator and of the inserts it makes: subsystem "com.veltrix.vantaged.Motion",
// category "Gyro" (each line also goes to the legacy log). Any thread.
#include "Platform/Log/PVLog.h"

PVLogRef QJGyroBiasLogHandle();
