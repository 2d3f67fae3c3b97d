#pragma once
// Work run with the application monitor on its silo (doAsyncOnAppMonitor and its forms). Selectors are
// process-wide, so the names carry the service's.
#include <functional>

class QJAppMonitor;

using QJAppMonitorBlock = std::function<void(QJAppMonitor&)>;
