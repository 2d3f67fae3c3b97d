// The XTRA file checks over random files as a download would give them: no section size or signature
// offset from the file makes a check read or write past the buffer, and the buffer is left as it was.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buffer(data, data + size);
    const int result = QJQmiPdsManager::checkXtraData(buffer);
    if (result != 0 && result != 3 && (result < 5 || result > 12))
        pvfuzz::broken("a result outside the table");
    if (!std::equal(buffer.begin(), buffer.end(), data))
        pvfuzz::broken("the checks left the file changed");
    if (size >= 4)
        xtraCrc(data, uint32_t(size), data[0]);
    return 0;
}
