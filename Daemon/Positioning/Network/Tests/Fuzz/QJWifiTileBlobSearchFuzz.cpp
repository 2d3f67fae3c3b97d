// findMacAddresses over arbitrary stored blob bytes and stated offsets (QJWifiTileBlobSearchDriver.h),
// in a database of its own under a private root.
#include "Daemon/Positioning/Network/Tests/Fuzz/QJWifiTileBlobSearchDriver.h"
#include "Platform/Log/PVLog.h"

#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QJWifiTileBlobsTable* table = [] {
        char pattern[] = "/tmp/vantaged-blobfuzz-XXXXXX";
        const char* root = mkdtemp(pattern);
        if (!root)
            abort();
        setenv("VANTAGED_ROOT", root, 1);
        PVLogSetMinimumType(kPVLogTypeFault);
        return new QJWifiTileBlobsTable("WifiTileBlobs", std::string(root) + "/tiles.db");
    }();
    tilefuzz::blobSearch(*table, data, size);
    return 0;
}
