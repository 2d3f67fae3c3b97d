#pragma once
// pvtest::TemporaryRoot: a fresh directory that is the daemon's root (VANTAGED_ROOT) while it exists.
// Construct it before anything reads the root; on destruction the previous VANTAGED_ROOT comes back and
// the directory is removed with everything in it. Used from the test's own thread.
#include <optional>
#include <string>

namespace pvtest {

class TemporaryRoot {
public:
    TemporaryRoot();
    ~TemporaryRoot();
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;

    const std::string& path() const { return fPath; }
    // The full path of a path relative to the root ("var/mobile/Library/Preferences").
    std::string path(const std::string& relative) const;
    // Creates the directory (and its parents) below the root; returns its full path.
    std::string makeDirectory(const std::string& relative) const;
    // Writes a file below the root, creating its directories; returns its full path.
    std::string writeFile(const std::string& relative, const std::string& contents) const;

private:
    std::string fPath;
    std::optional<std::string> fPreviousRoot;
};

} // namespace pvtest
