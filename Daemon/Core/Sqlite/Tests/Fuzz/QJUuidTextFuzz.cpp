// libFuzzer target: bytes read back as a history's uuid column; whatever parses must print back to the
// same uuid.
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto uuid = QJActivityDB::parseUuidText(text)) {
        if (QJActivityDB::parseUuidText(QJActivityDB::uuidText(*uuid)) != uuid)
            std::abort();
    }
    return 0;
}
