// Fuzz target of the Wi-Fi region calculator and the group selection over server-answered access points.
#include "Daemon/Core/Fence/Tests/QJWifiFenceCalculatorFuzzInput.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* rule = qjfencefuzz::runOnBytes(data, size)) {
        fprintf(stderr, "fuzz: broken rule: %s\n", rule);
        abort();
    }
    return 0;
}
