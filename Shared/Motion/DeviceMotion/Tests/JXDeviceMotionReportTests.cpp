#include "Shared/Motion/DeviceMotion/JXDeviceMotionReport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Records which operations a report called.
struct Recorder : JXDeviceMotionReport::Visitor {
    std::string calls;
    void visitForm1(const JXDeviceMotionReport&) override { calls += "1"; }
    void visitCompass(const JXDeviceMotionReport&) override { calls += "2"; }
    void visitForm3(const JXDeviceMotionReport&) override { calls += "3"; }
};

std::vector<uint8_t> payload(uint8_t form, std::size_t length) {
    std::vector<uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(i * 7 + 1);
    if (length > 0)
        bytes[0] = form;
    return bytes;
}

TEST(JXDeviceMotionReportTests, LengthsByForm) {
    struct Case {
        uint8_t form;
        std::size_t length;
        const char* calls; // "" for an invalid report
    };
    const Case cases[] = {
        {1, 5, "1"}, {2, 88, "2"}, {3, 52, "3"}, {3, 88, ""}, // form 3 needs exactly 52 bytes
        {2, 87, ""}, {2, 89, ""},  {1, 4, ""},   {1, 1, ""},  {0, 5, ""}, {4, 52, ""}, {0xFF, 88, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = payload(c.form, c.length);
        JXDeviceMotionReport report(bytes.data(), bytes.size());
        Recorder recorder;
        report.accept(recorder);
        EXPECT_EQ(recorder.calls, c.calls) << int(c.form) << " " << c.length;
        if (*c.calls) {
            EXPECT_EQ(report.form(), c.form);
            ASSERT_EQ(report.length(), c.length);
            EXPECT_EQ(std::vector<uint8_t>(report.bytes(), report.bytes() + report.length()), bytes);
        } else {
            EXPECT_EQ(report.form(), JXDeviceMotionReport::Invalid);
            EXPECT_EQ(report.length(), 0u);
        }
    }
}

TEST(JXDeviceMotionReportTests, EmptyPayloadIsInvalid) {
    const uint8_t form2 = 2;
    JXDeviceMotionReport missing(nullptr, 52); // no bytes at all, whatever the length says
    EXPECT_FALSE(missing.isValid());
    for (const uint8_t* data : {static_cast<const uint8_t*>(nullptr), &form2}) {
        JXDeviceMotionReport report(data, 0);
        Recorder recorder;
        report.accept(recorder);
        EXPECT_FALSE(report.isValid());
        EXPECT_EQ(recorder.calls, "");
    }
}

TEST(JXDeviceMotionReportTests, VisitorKeepsTheCompassBytes) {
    JXDeviceMotionVisitor visitor;
    std::vector<uint8_t> attitude = payload(3, 52);
    JXDeviceMotionReport(attitude.data(), attitude.size()).accept(visitor);
    EXPECT_FALSE(visitor.hasCompass());

    std::vector<uint8_t> compass = payload(2, 88);
    JXDeviceMotionReport(compass.data(), compass.size()).accept(visitor);
    ASSERT_TRUE(visitor.hasCompass());
    EXPECT_EQ(std::vector<uint8_t>(visitor.compass().begin(), visitor.compass().end()), compass);

    // Forms 1 and 3, a short compass report and other first bytes leave the kept report as it was.
    std::vector<std::vector<uint8_t>> others = {payload(1, 5), payload(3, 52), payload(2, 60), payload(0, 88),
                                                payload(4, 88)};
    for (auto& other : others) {
        for (std::size_t i = 1; i < other.size(); ++i)
            other[i] = 0xEE;
        JXDeviceMotionReport(other.data(), other.size()).accept(visitor);
        EXPECT_EQ(std::vector<uint8_t>(visitor.compass().begin(), visitor.compass().end()), compass)
            << int(other[0]) << " " << other.size();
    }
}

// Bounded random input (the fuzz program's rules): a report is valid exactly when its length is its
// form's, it never holds more than it was given, and it calls at most the one operation of its form.
TEST(JXDeviceMotionReportTests, RandomPayloads) {
    std::mt19937 random(119);
    for (int i = 0; i < 20000; ++i) {
        std::size_t length = random() % 100;
        // Mostly the valid forms and lengths, so that both outcomes are common.
        if (random() % 2)
            length = JXDeviceMotionReport::lengthOfForm(uint8_t(1 + random() % 3)) + random() % 3 - 1;
        std::vector<uint8_t> bytes(length);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        if (length > 0 && random() % 4)
            bytes[0] = uint8_t(1 + random() % 3);
        JXDeviceMotionReport report(bytes.data(), bytes.size());
        Recorder recorder;
        report.accept(recorder);
        const bool valid = length > 0 && JXDeviceMotionReport::lengthOfForm(bytes[0]) == length;
        ASSERT_EQ(report.isValid(), valid);
        ASSERT_LE(report.length(), length);
        ASSERT_EQ(recorder.calls, valid ? std::to_string(bytes[0]) : "");
    }
}

} // namespace
