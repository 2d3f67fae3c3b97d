#include "Platform/Root/PVResources.h"

#include <cstdlib>

#ifndef VD_RESOURCES_DIR
#error "VD_RESOURCES_DIR must name the source tree's Resources folder"
#endif

namespace PVResources {

std::string directory() {
    const char* chosen = getenv("VANTAGED_RESOURCES");
    std::string dir = chosen && *chosen ? std::string(chosen) : std::string(VD_RESOURCES_DIR);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string path(std::string_view name) {
    if (name.empty() || name.front() == '/')
        return {};
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return {};
        start = end + 1;
    }
    std::string full = directory();
    full += '/';
    full.append(name);
    return full;
}

} // namespace PVResources
