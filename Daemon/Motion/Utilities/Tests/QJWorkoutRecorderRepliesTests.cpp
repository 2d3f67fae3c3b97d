/*
 * Checks what the study server's replies become once parsed, including broken and hostile text. A
 * registration gives two separate verdicts, parsed for "a JSON object" and valid() for "subject
 * and token both usable", while a configuration is either an object or nothing. Fixed cases pin
 * the rules, then randomly damaged replies check that any field that was kept still obeys them.
 */
#include "Daemon/Motion/Utilities/QJWorkoutRecorderReplies.h"
#include "Daemon/Motion/Utilities/QJStudyServerText.h"

#include "Platform/Core/PVNumber.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// A reply can be parsed yet not valid: a token of the wrong type fails only valid(), while an
// array at the top level fails both.
struct RegistrationCase {
    const char* name;
    std::string reply;
    bool parsed;
    bool valid;
};

TEST(QJWorkoutRecorderRepliesTests, RegistrationAnswers) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // In the raw strings \r\n is a JSON escape, so the token holds a real line break only after
    // decoding.
    const RegistrationCase cases[] = {
        {"both", R"({"subjectId":")" + id + R"(","token":"tok-1"})", true, true},
        {"no token", R"({"subjectId":")" + id + R"("})", true, false},
        {"no subject", R"({"token":"tok"})", true, false},
        {"null token", R"({"subjectId":")" + id + R"(","token":null})", true, false},
        {"empty token", R"({"subjectId":")" + id + R"(","token":""})", true, false},
        {"token with a line break", R"({"subjectId":")" + id + R"(","token":"a\r\nX-Evil: 1"})", true, false},
        {"token too long", R"({"subjectId":")" + id + R"(","token":")" + std::string(4097, 'a') + "\"}", true, false},
        {"subject not a UUID", R"({"subjectId":"../../etc","token":"t"})", true, false},
        {"number token", R"({"subjectId":")" + id + R"(","token":5})", true, false},
        {"array", R"([1,2])", false, false},
        {"not JSON", "<html>", false, false},
        {"empty", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = QJWorkoutRecorderReplies::parseRegistration(c.reply);
        EXPECT_EQ(r.parsed, c.parsed);
        EXPECT_EQ(r.valid(), c.valid);
    }
    // The loop compares only the two flags. The good reply is parsed again to show that the
    // lower-case UUID is kept in upper case.
    const auto r = QJWorkoutRecorderReplies::parseRegistration(cases[0].reply);
    EXPECT_EQ(*r.subjectId, "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(*r.token, "tok-1");
}

TEST(QJWorkoutRecorderRepliesTests, ConfigurationIsAnyObjectWithinTheCap) {
    auto c = QJWorkoutRecorderReplies::parseConfiguration(R"({"WorkoutRecorderRateLimitingSampling":0.5})");
    ASSERT_TRUE(c);
    double value = 0;
    ASSERT_TRUE(PVCast<PVNumber>(c->valueForKey("WorkoutRecorderRateLimitingSampling"))->getDouble(value));
    EXPECT_EQ(value, 0.5);
    EXPECT_FALSE(QJWorkoutRecorderReplies::parseConfiguration("[]"));
    EXPECT_FALSE(QJWorkoutRecorderReplies::parseConfiguration(std::string(40, '[') + std::string(40, ']')));
    // The wrapper adds 8 bytes to a string already kMaxReplyBytes long, so well-formed JSON fails
    // on size alone.
    std::string huge = "{\"a\":\"" + std::string(QJWorkoutRecorderReplies::kMaxReplyBytes, 'x') + "\"}";
    EXPECT_FALSE(QJWorkoutRecorderReplies::parseConfiguration(huge));
}

// Bounded random input: mutations of valid answers and raw bytes never crash, and what a registration
// keeps keeps its rules.
TEST(QJWorkoutRecorderRepliesTests, RandomInputKeepsTheRules) {
    // The constant seed makes a failing input come back on every run.
    std::mt19937 random(20261230);
    const std::string seeds[] = {R"({"subjectId":"0f8fad5b-d9cb-469f-a165-70867728950e","token":"abc"})",
                                 R"({"WorkoutRecorderRateLimitingSampling":1.5,"x":[{"y":null}]})"};
    for (int i = 0; i < 3000; ++i) {
        std::string text = seeds[i % 2];
        const int edits = 1 + int(random() % 6);
        // Stops once the text is empty, because random() % 0 is undefined.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 3) {
            case 0: text[at] = char(random() % 256); break;
            case 1: text.erase(at, 1); break;
            default: text.insert(at, 1, char(random() % 256)); break;
            }
        }
        const auto r = QJWorkoutRecorderReplies::parseRegistration(text);
        if (r.subjectId) {
            // A canonical UUID maps to itself, so equality proves the kept form.
            EXPECT_EQ(QJStudyServerText::canonicalUUID(*r.subjectId), *r.subjectId);
        }
        if (r.token) {
            // Read as unsigned, bytes from 0x80 up fail the upper bound instead of turning
            // negative.
            for (unsigned char c : *r.token) {
                EXPECT_TRUE(c >= 0x20 && c <= 0x7e);
            }
        }
        (void)QJWorkoutRecorderReplies::parseConfiguration(text);
    }
}

} // namespace
