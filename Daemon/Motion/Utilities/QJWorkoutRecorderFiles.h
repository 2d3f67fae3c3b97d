#pragma once
// The workout recorder's file helpers: a new random UUID's text, and removal of a directory tree that never
// follows a symbolic link (a link inside is removed as a link; a link at the top is refused).
#include <string>

namespace QJWorkoutRecorderFiles {

// Upper-case 8-4-4-4-12 text of 16 random bytes (version 4).
std::string newUUIDString();
// Removes path and everything below it; true when nothing is left. error: why not.
bool removeTree(const std::string& path, std::string* error = nullptr);

} // namespace QJWorkoutRecorderFiles
