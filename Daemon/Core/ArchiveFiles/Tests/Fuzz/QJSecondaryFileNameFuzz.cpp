// The secondary file names of an archive directory are read back from the file system: any text parses
// to a pair without crashing.
#include "Daemon/Core/ArchiveFiles/QJCommonArchiveFiles.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)QJCommonParseSecondaryFileName(text);
    (void)QJCommonParseSecondaryFileURL(text);
    (void)QJCommonParseSecondaryFileURL("file://" + text);
    return 0;
}
