#pragma once
// The data files the daemon ships (tables, strings, default records): one folder, "Resources" in the
// source tree, read in place. VANTAGED_RESOURCES names another folder (an installed copy, a test's
// fixture). Any thread; nothing is cached.
#include <string>
#include <string_view>

namespace PVResources {
// The resources folder, without a trailing slash.
std::string directory();
// The full path of a resource named relative to the folder ("ClientManagement/RetiredClients.plist").
// "" for a name that is empty, absolute or has a "." or ".." part: a resource never lies elsewhere.
std::string path(std::string_view name);
} // namespace PVResources
