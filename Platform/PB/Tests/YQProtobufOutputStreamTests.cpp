// The log output stream: length-delimited messages, a private file that is appended to and never reached
// through a link, and a closed stream that drops what it is given.
#include "Platform/PB/YQProtobufOutputStream.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

using yqlogging::FileOpenMode;
using yqlogging::ProtobufOutputStream;

// The name is field 1, a string, so the encoding can be worked out by hand: 0x0A, the length, then
// the characters.
google::protobuf::FileDescriptorProto named(const std::string& name) {
    google::protobuf::FileDescriptorProto message;
    message.set_name(name);
    return message;
}

TEST(YQProtobufOutputStream, AppendsEachMessageAfterItsVarintLength) {
    pvtest::TemporaryRoot root;
    const std::string path = root.path("log.bin");
    {
        ProtobufOutputStream stream(path, FileOpenMode::Append);
        ASSERT_TRUE(stream.isOpen());
        EXPECT_TRUE(stream.append(named("ab")));
        EXPECT_TRUE(stream.append(google::protobuf::FileDescriptorProto())); // no fields: length 0
        EXPECT_TRUE(stream.append(named(std::string(200, 'x'))));            // a two-byte length
        // Three appends have succeeded by now, yet the file is still empty.
        EXPECT_EQ(pvtest::readFile(path), "") << "buffered until flushed";
        EXPECT_TRUE(stream.flush());
        EXPECT_EQ(stream.bufferedBytes(), 0u);
        EXPECT_TRUE(stream.append(named("c")));
    } // destruction flushes the rest
    const std::string bytes = pvtest::readFile(path);
    // "ab" encodes to four bytes, hence the prefix 0x04. The 200 characters need 0x0A, a two-byte
    // length and themselves, 203 bytes, whose varint is 0xCB 0x01. The literals are split because
    // a hex escape would otherwise swallow the letters after it, and the zero length is built
    // apart because a C string would end there.
    const std::string expected = std::string("\x04\x0A\x02"
                                             "ab",
                                             5) +
                                 std::string(1, '\0') + "\xCB\x01\x0A\xC8\x01" + std::string(200, 'x') +
                                 "\x03\x0A\x01"
                                 "c";
    EXPECT_EQ(bytes, expected);
}

TEST(YQProtobufOutputStream, AFileMetAgainIsAppendedToAndMadePrivate) {
    pvtest::TemporaryRoot root;
    const std::string path = root.writeFile("again.bin", "old");
    // Starts the file readable by others, so the 0600 found later can only come from opening the
    // stream.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    {
        ProtobufOutputStream stream(path, FileOpenMode::Append);
        ASSERT_TRUE(stream.isOpen());
        stream.append(named("n"));
    }
    // The old bytes stay in front without any framing of their own; the stream adds only its
    // record behind them.
    EXPECT_EQ(pvtest::readFile(path), std::string("old\x03\x0A\x01n"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string fresh = root.path("fresh.bin");
    { ProtobufOutputStream stream(fresh, FileOpenMode::Append); }
    // Opening alone creates the file, private and empty, even when no message follows.
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
}

// Each of these stays closed: append drops the message, flush reports the failure, nothing is written.
TEST(YQProtobufOutputStream, WhatCannotBeOpenedStaysClosedAndWritesNothing) {
    pvtest::TemporaryRoot root;
    const std::string target = root.writeFile("target", "");
    const std::string link = root.path("link.bin");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string hard = root.path("hard.bin");
    // From here on the target has two names, so its link count is 2 and opening it by either would
    // be refused.
    ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
    const std::string directory = root.makeDirectory("dir.bin");
    // The path begins with the root's own text and leaves it through "..", so a mere prefix
    // comparison would accept it. The process id keeps parallel runs from meeting on one name.
    const std::string outside = root.path() + "/../" + std::to_string(::getpid()) + "-outside-root.bin";
    struct Case {
        const char* what;
        std::string path;
    } const cases[] = {
        {"a symbolic link", link},     {"a second name of a file", hard},
        {"a directory", directory},    {"a missing directory", root.path("missing/log.bin")},
        {"outside the root", outside}, {"no path", ""},
    };
    // The stream reports nothing about the reason, so the trace names the case that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProtobufOutputStream stream(c.path, FileOpenMode::Append);
        EXPECT_FALSE(stream.isOpen());
        EXPECT_FALSE(stream.append(named("x")));
        EXPECT_EQ(stream.bufferedBytes(), 0u);
        EXPECT_FALSE(stream.flush());
    }
    // Neither link let a byte through to the file behind it.
    EXPECT_EQ(pvtest::readFile(target), "");
    // The open would create a missing file, so its absence shows that the path was refused before
    // that.
    EXPECT_NE(::access(outside.c_str(), F_OK), 0);
}

} // namespace
