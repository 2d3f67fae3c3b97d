#include "Platform/Testing/PVTestFiles.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace pvtest {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t entryCount(const std::string& directory) {
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

} // namespace pvtest
