#pragma once
#include <string>

// A new random (version 4) UUID as upper-case hexadecimal text, 8-4-4-4-12.
std::string QJHarvestMakeUuidString();
