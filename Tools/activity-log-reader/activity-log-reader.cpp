// activity-log-reader FILE...: prints each record of an activity log (the daemon's activityLog.pb, or a copy
// the export handed to the diagnostic submission) as "# record <n>: <length> bytes" and the record's text.
// A record that does not decode is shown by its tag; a file that ends inside a record is reported. Exit
// status 0 when every file read whole and every record decoded, 1 otherwise, 2 for a usage error.
#include "Daemon/Motion/Utilities/QJActivityLogFile.h"
#include "Daemon/Motion/Utilities/QJActivityLogRecords.h"
#include "Daemon/Motion/Utilities/QJActivityLoggerPolicy.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool printFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "activity-log-reader: cannot open %s\n", path);
        return false;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The rate policy's bound: every tag of the format keeps its number.
    const QJActivityLoggerMsgPolicy tags(std::vector<uint8_t>(128, 0));
    bool ok = true;
    size_t offset = 0, n = 0;
    QJActivityLogFrame frame;
    while (QJActivityLogNextFrame(data.data(), data.size(), offset, frame)) {
        std::printf("# record %zu: %zu bytes\n", ++n, frame.length);
        std::string text;
        if (QJActivityLogRecords::formatText(frame.bytes, frame.length, text)) {
            std::printf("%s\n", text.c_str());
        } else {
            std::printf("(does not decode; tag %u)\n", unsigned(tags.readTag(frame.bytes, frame.length, nullptr)));
            ok = false;
        }
    }
    if (offset != data.size()) {
        std::printf("# %zu bytes at offset %zu: a truncated record\n", data.size() - offset, offset);
        ok = false;
    }
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: activity-log-reader FILE...\n");
        return 2;
    }
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        if (argc > 2)
            std::printf("## %s\n", argv[i]);
        ok = printFile(argv[i]) && ok;
    }
    return ok ? 0 : 1;
}
