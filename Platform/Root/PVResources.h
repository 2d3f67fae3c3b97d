#pragma once
// The data files the daemon ships (tables, strings, default records): one folder, "Resources" in the
// source tree, read in place. VANTAGED_RESOURCES names another folder (a test's fixture, any copy). An
// installed program (cmake --install) finds the installed copy from its own place, wherever the tree was
// installed (a DESTDIR included). Any thread; nothing but the program's own place is cached.
#include <string>
#include <string_view>

namespace PVResources {
// The resources folder, without a trailing slash: VANTAGED_RESOURCES when set, else the default below
// for the running program.
std::string directory();
// The folder for a program at programPath when VANTAGED_RESOURCES is not set: the installed copy of the
// resources relative to the program's folder (from the bin or sbin folder to the data folder) when it
// exists, else the source tree's.
std::string defaultDirectory(std::string_view programPath);
// Where a program at programPath would find installed resources, whether or not they are there (the
// first candidate; the install's bin and sbin folders usually lie at the same depth).
std::string installedDirectory(std::string_view programPath);
// The full path of a resource named relative to the folder ("ClientManagement/RetiredClients.plist").
// "" for a name that is empty, absolute or has a "." or ".." part: a resource never lies elsewhere.
std::string path(std::string_view name);
} // namespace PVResources
