/*
 * Makes a unique directory, points VANTAGED_ROOT at it and undoes both on destruction. The
 * environment is shared by the whole process, so roots that overlap must be destroyed in reverse
 * order for the right value to come back. The methods that create directories or files build their
 * paths through path(relative).
 */
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Log/PVAssert.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace pvtest {

namespace {

constexpr const char* kRootVariable = "VANTAGED_ROOT";

void createDirectories(const std::string& full) {
    std::error_code error;
    std::filesystem::create_directories(full, error);
    PV_ASSERT_MSG(!error, ("pvtest::TemporaryRoot: cannot create " + full + ": " + error.message()).c_str());
}

} // namespace

TemporaryRoot::TemporaryRoot() {
    // Copied into a string, because the setenv below may invalidate what getenv returned. An unset
    // variable leaves the optional empty, so the destructor can tell it from one set to an empty
    // value.
    if (const char* previous = getenv(kRootVariable))
        fPreviousRoot = previous;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantaged-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it gets a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    PV_ASSERT_MSG(made != nullptr,
                  ("pvtest::TemporaryRoot: cannot create " + pattern + ": " + strerror(errno)).c_str());
    fPath = made;
    setenv(kRootVariable, fPath.c_str(), 1);
}

TemporaryRoot::~TemporaryRoot() {
    if (fPreviousRoot)
        setenv(kRootVariable, fPreviousRoot->c_str(), 1);
    else
        unsetenv(kRootVariable);
    std::error_code ignored; // a test that made a file unremovable should not fail the next one
    std::filesystem::remove_all(fPath, ignored);
}

std::string TemporaryRoot::path(const std::string& relative) const {
    // relative_path drops a leading slash: "/etc/x" becomes "etc/x" below the root. Joined as it
    // stands, an absolute path would replace the root altogether.
    return (std::filesystem::path(fPath) / std::filesystem::path(relative).relative_path()).string();
}

std::string TemporaryRoot::makeDirectory(const std::string& relative) const {
    const std::string full = path(relative);
    createDirectories(full);
    return full;
}

std::string TemporaryRoot::writeFile(const std::string& relative, const std::string& contents) const {
    const std::string full = path(relative);
    createDirectories(std::filesystem::path(full).parent_path().string());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << contents;
    // Closing flushes the buffer, so the check after it also catches a write that fails only then.
    out.close();
    PV_ASSERT_MSG(bool(out), ("pvtest::TemporaryRoot: cannot write " + full).c_str());
    return full;
}

} // namespace pvtest
