#pragma once
// Small file helpers for tests: a whole file as text, and how many entries a directory holds.
#include <cstddef>
#include <string>

namespace pvtest {

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
// The entries of the directory (files and directories, "." and ".." left out); 0 when it cannot be read.
size_t entryCount(const std::string& directory);

} // namespace pvtest
