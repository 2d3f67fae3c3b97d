#pragma once
// The value types of the region manager service's protocol: a fence list and the block run with the
// region manager on its silo.
#include "Daemon/Core/Fence/QJFence.h"

#include <functional>
#include <optional>
#include <vector>

class QJFenceManager;

using QJFenceList = std::vector<QJFenceManager_Type::Fence>;
using QJFenceManagerBlock = std::function<void(QJFenceManager&)>;
using QJOptionalDaemonLocation = std::optional<QJDaemonLocation>;
