#pragma once
// pvtest::runProgram: runs another program of the test (a reference decoder, a Python client) to its
// end, with the given bytes on its standard input, and collects its standard output. From the test's
// own thread.
#include <string>
#include <vector>

namespace pvtest {

// True when the program could be started and exited with status 0; output holds what it printed.
bool runProgram(const std::vector<std::string>& argv, std::string& output, const std::string& input = "");

} // namespace pvtest
