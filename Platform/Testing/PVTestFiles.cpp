/*
 * Gathers helpers that read files, count directory entries, decode hexadecimal fixtures and write
 * an entitlement policy for the running test. The readers report failure as an empty or zero
 * result, while a malformed fixture aborts the process.
 */
#include "Platform/Testing/PVTestFiles.h"

#include "Platform/Testing/PVTemporaryRoot.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pvtest {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t entryCount(const std::string& directory) {
    std::error_code error;
    size_t count = 0;
    // An error while advancing ends the loop too, and the entries counted up to then are returned.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

std::vector<uint8_t> bytesFromHex(std::string_view hex) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        fprintf(stderr, "bytesFromHex: '%c' is not a hexadecimal digit\n", c);
        abort();
    };
    if (hex.size() % 2) {
        fprintf(stderr, "bytesFromHex: odd number of digits\n");
        abort();
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    // Two digits make one byte, the high half first: "62" gives 6 * 16 + 2 = 98. The even length
    // checked above keeps i + 1 in range.
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(uint8_t(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return bytes;
}

std::string selfExecutable() {
    char path[PATH_MAX];
    return realpath("/proc/self/exe", path) ? std::string(path) : std::string();
}

void writeEntitlementPolicy(const TemporaryRoot& root, const std::string& entries) {
    // entries goes in unescaped, so it must be well-formed property-list XML made of key and value
    // pairs.
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Rules</key>"
        "<array><dict><key>UserID</key><integer>" +
        std::to_string(geteuid()) + "</integer><key>Executable</key><string>" + selfExecutable() +
        "</string><key>Entitlements</key><dict>" + entries + "</dict></dict></array></dict></plist>\n";
    const std::string path = root.writeFile("etc/vantaged/entitlements.plist", text);
    // The modes of new files and directories depend on the umask (with 002 they would be 0664 and
    // 0775), so both are set explicitly once they exist.
    chmod(path.c_str(), 0644);
    chmod(root.path("etc/vantaged").c_str(), 0755);
}

} // namespace pvtest
