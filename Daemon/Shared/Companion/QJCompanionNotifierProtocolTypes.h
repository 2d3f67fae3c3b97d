#pragma once
// Work run with the companion notifier's working object on its silo. Selectors are process-wide, so the
// names carry the service's.
#include <functional>

class QJCompanionNotifier;

using QJCompanionNotifierBlock = std::function<void(QJCompanionNotifier&)>;
