/*
 * Reads a resource file once into a table of names and answers each error code with the entry at
 * that index.
 */
#include "Daemon/Core/Utilities/QJEmergencyErrorNames.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"

#include <fstream>
#include <string>
#include <vector>

namespace {

const std::vector<std::string>& names() {
    static const std::vector<std::string> kNames = [] {
        std::vector<std::string> result;
        std::ifstream in(PVResources::path("Emergency/ErrorNames.txt"));
        // A failed open leaves the table empty, so every code then gives "UnhandledError".
        if (!in) {
            static const PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Utility");
            PVLOG_ERROR(log, "#Warning emergency error names missing");
        }
        std::string line;
        // Skipped lines take no index: with "#x", "A", "", "B" in the file, code 0 is "A" and code
        // 1 is "B".
        while (std::getline(in, line))
            if (!line.empty() && line[0] != '#')
                result.push_back(line);
        return result;
    }();
    return kNames;
}

} // namespace

const char* QJEmergencyErrorName(int32_t error) {
    const auto& table = names();
    if (error < 0 || size_t(error) >= table.size())
        return "UnhandledError";
    return table[size_t(error)].c_str();
}
