#pragma once
// Work run with the daemon status service's working object on its silo (doAsyncOnDaemonStatus,
// syncgetDoSyncOnDaemonStatus), and the form that answers a value (doAsyncOnDaemonStatusWithReply).
// Selectors are process-wide, so the names carry the service's.
#include <cstdint>
#include <functional>

class QJDaemonStatus;

using QJDaemonStatusBlock = std::function<void(QJDaemonStatus&)>;
using QJDaemonStatusValueBlock = std::function<int64_t(QJDaemonStatus&)>;
