/*
 * Gives tests a temporary directory that is removed with its owner, and a check that the shell can
 * find a program.
 */
#pragma once
// Small helpers shared by the Platform/Core tests: a scratch directory and running a helper tool.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace pvcoretest {

class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pvcore.XXXXXX").string();
        // mkdtemp fills in the X characters of pattern in place; if it fails, the path stays empty
        // and the destructor removes nothing.
        fPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~ScratchDirectory() {
        std::error_code ec;
        if (!fPath.empty())
            std::filesystem::remove_all(fPath, ec);
    }
    // A copy would remove the same directory a second time, perhaps while it is still in use.
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    std::string path(const std::string& name) const { return fPath + "/" + name; }
    const std::string& path() const { return fPath; }

private:
    std::string fPath;
};

inline bool haveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace pvcoretest
