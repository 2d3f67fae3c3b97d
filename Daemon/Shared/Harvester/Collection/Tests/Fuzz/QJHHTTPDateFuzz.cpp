// The collection server's "Date" header is outside input.
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)QJHParseHTTPDate(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
