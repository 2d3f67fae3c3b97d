#pragma once
// What the positioning-event log tests share: one root for the program (the daemon cache keeps the
// directory of the root it was first made in) and a reader of a log file's records.
#include "Daemon/Positioning/Heron/QJPLogEntry.pb.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace herontest {

// The daemon cache keeps the directory of the root it was first made in: one root for the program,
// removed when the program's tests are done.
inline pvtest::TemporaryRoot* gRoot = nullptr;

class RootEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete gRoot;
        gRoot = nullptr;
    }
};
inline ::testing::Environment* const gRootEnvironment =
    ::testing::AddGlobalTestEnvironment(new RootEnvironment);

inline pvtest::TemporaryRoot& sharedRoot() {
    if (!gRoot)
        gRoot = new pvtest::TemporaryRoot();
    return *gRoot;
}

inline std::vector<QJP::LogEntry::LogEntry> readRecords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<QJP::LogEntry::LogEntry> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        uint64_t length = 0;
        int shift = 0;
        while (at < bytes.size()) {
            const uint8_t b = uint8_t(bytes[at++]);
            length |= uint64_t(b & 0x7F) << shift;
            shift += 7;
            if (!(b & 0x80))
                break;
        }
        QJP::LogEntry::LogEntry entry;
        EXPECT_TRUE(entry.ParseFromString(bytes.substr(at, std::size_t(length))));
        out.push_back(entry);
        at += std::size_t(length);
    }
    return out;
}

} // namespace herontest
