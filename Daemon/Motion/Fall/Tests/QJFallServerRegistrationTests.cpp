// The study server's registration answer: what counts as a registration, and bounded random answers.
#include "Daemon/Motion/Fall/QJFallServerRegistration.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace QJFallServerRegistration;

// The parser returns an optional-like result: a subject and a token when the answer counts as a
// registration, nothing otherwise.
TEST(FallServerRegistration, OnlyAUUIDAndABoundedTokenRegister) {
    auto ok = parse(R"({"subjectId":"0f8fad5b-d9cb-469f-a165-70867728950e","token":"abc"})");
    ASSERT_TRUE(ok);
    // The subject goes in with lower-case hex digits and comes out in upper case, so later
    // comparisons see one spelling. The token is returned as it came.
    EXPECT_EQ(ok->subjectId, "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(ok->token, "abc");
    struct Case {
        const char* name;
        std::string answer;
    };
    // The two size cases sit one byte above their bounds, kMaxTokenBytes + 1 and kMaxAnswerBytes +
    // 1, so a limit that is off by one upwards shows here.
    const Case refused[] = {
        {"no token", R"({"subjectId":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
        {"an empty token", R"({"subjectId":"0f8fad5b-d9cb-469f-a165-70867728950e","token":""})"},
        {"a token that is a number", R"({"subjectId":"0f8fad5b-d9cb-469f-a165-70867728950e","token":7})"},
        {"a subject that is no UUID", R"({"subjectId":"../../etc","token":"abc"})"},
        {"a token too long", R"({"subjectId":"0f8fad5b-d9cb-469f-a165-70867728950e","token":")" +
                                 std::string(kMaxTokenBytes + 1, 'x') + "\"}"},
        {"an array", R"([1,2])"},
        {"not JSON", "subjectId=1"},
        {"too long", std::string(kMaxAnswerBytes + 1, ' ')},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(parse(c.answer)) << c.name;
}

TEST(FallServerRegistration, BoundedRandomAnswers) {
    const std::string seed = R"({"subjectId":"0f8fad5b-d9cb-469f-a165-70867728950e","token":"abc"})";
    // A fixed seed makes mt19937 give the same sequence in each run, so a failing round can be
    // repeated.
    std::mt19937 random(104);
    for (int round = 0; round < 5000; ++round) {
        std::string answer = seed;
        // One to three positions are overwritten with values 0 to 127, NUL included. The same
        // position can be hit twice, so fewer bytes may differ than were drawn.
        for (int k = 0, n = 1 + int(random() % 3); k < n; ++k)
            answer[random() % answer.size()] = char(random() % 128);
        // Some changes still leave a registration, for example another letter in the token.
        // Refusal is fine here; what is accepted must have a 36-character subject and a token.
        if (auto c = parse(answer)) {
            EXPECT_EQ(c->subjectId.size(), 36u);
            EXPECT_FALSE(c->token.empty());
        }
    }
}

} // namespace
