#pragma once
// Work run with the download conditions on their silo (doAsyncOnBTA and its forms). Selectors are
// process-wide, so the names carry the service's.
#include <functional>

class QJBTA;

using QJBTABlock = std::function<void(QJBTA&)>;
