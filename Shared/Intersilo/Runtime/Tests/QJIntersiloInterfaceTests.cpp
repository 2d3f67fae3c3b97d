/*
 * These tests drive the process-wide selector table, the type-encoding parser, invocation encoding
 * and receiver lookup, without a proxy or a silo. Most of them build a protocol descriptor by
 * hand, pass it through extend() to fill the table, then read entries back with find() or build an
 * invocation from them. Entries outlive the test that made them, so a selector reused with another
 * meaning would stop a later test. Misuse is expected to stop the process with a given message.
 * The last test compares two receiver lookups with a plain dynamic_cast over many objects.
 */
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"
#include "Shared/Intersilo/Runtime/QJIntersiloInvocation.h"
#include "Shared/Intersilo/Runtime/QJIntersiloProxy.h"
#include "Shared/Intersilo/Runtime/QJIntersiloReceivers.h"
#include "Shared/Intersilo/Runtime/Tests/QJIntersiloTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Hand-built protocols; selector names are process-wide, so every test uses names of its own.
QJIntersiloProtocolDescriptor protocolWith(const char* name, std::vector<QJIntersiloMethodDescriptor> methods,
                                           std::vector<QJIntersiloProtocolDescriptor::Getter> adopted = {
                                               &QJIntersiloServiceProtocol::protocolDescriptor}) {
    // Adopting the service protocol by default gives the walk made by extend() a base to end at. A
    // test that wants no base, or another root, passes its own list.
    return QJIntersiloProtocolDescriptor{name, {}, std::move(methods), std::move(adopted), nullptr};
}

// Registers a protocol with both the service and the client protocol as bases. The walk through
// adopted protocols must arrive at one of them, and their own methods are not added to the table.
void extend(const QJIntersiloProtocolDescriptor& protocol) {
    QJIntersiloInterface::sharedInterface().extendSelectorInfoWithProtocol(
        protocol, {&QJIntersiloServiceProtocol::protocolDescriptor(),
                   &QJIntersiloClientProtocol::protocolDescriptor()});
}

// The count leaves out the receiver and the selector, so 3 gives "v@:iii", which has five
// arguments in all. It must not be negative, since it is cast to an unsigned length.
std::string manyArguments(int count) {
    return "v@:" + std::string(static_cast<size_t>(count), 'i');
}

// Gives null for a selector that is not in the table, whereas getInfoForSelector stops the
// process. The tests compare the returned pointers to tell whether an entry was kept.
const QJIntersiloSelectorInfo* find(const char* selector) {
    return QJIntersiloInterface::sharedInterface().findInfoForSelector(selector);
}

} // namespace

TEST(QJIntersiloInterfaceTests, NamingRulesStopTheProcess) {
    struct Case {
        const char* selector;
        std::string encoding;
        const char* message;
    };
    // Each row breaks one rule. In the third, the first R@ sits at index 2 and sets the return
    // address index, so the second one, at index 3, finds it no longer 0. In the fourth, 30
    // declared arguments plus receiver and selector make 32, one more than the table accepts.
    const std::vector<Case> cases = {
        {"syncgetNothing", "v@:", "Methods beginning 'syncget...' must return non-void"},
        {"countThings", "i@:", "Methods returning non-void must begin 'syncget...'"},
        {"twoAddresses:", "v@:R@R@", "Assertion failed\", .*\"condition\":\"0 == _returnAddressIndex"},
        {"thirtyArguments:", manyArguments(30), "Too many arguments to selector in IntersiloInterface"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        // The pointer from c_str() stays good here because the cases vector is const and outlives
        // the protocol built from it.
        auto protocol = protocolWith("QJBadNamingProtocol", {{c.selector, c.encoding.c_str()}});
        QJ_EXPECT_ASSERT(
            {
                PVLogSetShowPrivate(true);
                extend(protocol);
            },
            c.message);
    }
}

TEST(QJIntersiloInterfaceTests, AProtocolThatReachesNoBaseStopsTheProcess) {
    // With no methods and no adopted protocols the walk ends without meeting a base, so even an
    // empty protocol is refused.
    auto lonely = protocolWith("QJLonelyProtocol", {}, {});
    QJ_EXPECT_ASSERT(extend(lonely), "Selector extension failed!");
    // The same when the walk reaches the delegate protocol's root instead of a base.
    auto viaRoot = protocolWith("QJViaRootProtocol", {}, {&QJIntersiloClientProtocol::protocolDescriptor});
    // Only the service protocol counts as a base in this call, so the walk goes into the client
    // protocol and treats its methods as ordinary ones. One that returns a value without the
    // syncget prefix then breaks the naming rule.
    QJ_EXPECT_ASSERT(QJIntersiloInterface::sharedInterface().extendSelectorInfoWithProtocol(
                         viaRoot, {&QJIntersiloServiceProtocol::protocolDescriptor()}),
                     "Methods returning non-void must begin 'syncget...'");
}

TEST(QJIntersiloInterfaceTests, AnUnreadableTypeEncodingFailsTheExtension) {
    // The brace is never closed, so no signature can be made. The failure surfaces as a failed
    // extension and not as a broken naming rule.
    auto bad = protocolWith("QJUnreadableProtocol", {{"unreadable:", "v@:{open"}});
    QJ_EXPECT_ASSERT(extend(bad), "Selector extension failed!");
}

TEST(QJIntersiloInterfaceTests, MissingSelectorStopsTheProcess) {
    QJ_EXPECT_ASSERT(QJIntersiloInterface::sharedInterface().getInfoForSelector("neverDeclared:"),
                     "getInfoForSelector called on a missing selector");
    // The plain lookup of the same name reports the absence as null, so code that can cope with a
    // missing selector has a way to ask first.
    EXPECT_EQ(find("neverDeclared:"), nullptr);
}

TEST(QJIntersiloInterfaceTests, IndicesFollowTheInvocationConvention) {
    // Static storage keeps the text behind c_str() in place for the rest of the process, as long
    // as the table entry made from it.
    static const std::string twentyNine = manyArguments(29);
    auto protocol = protocolWith("QJIndicesProtocol", {
                                                          {"idxFetchWithReply:", "v@:@?"},
                                                          {"idxFetchWITHREPLY:", "v@:@?"},
                                                          {"idxValue:andWithReply:", "v@:i@?"},
                                                          {"idxRegister:forNumber:", "v@:R@i"},
                                                          {"idxPlain:", "v@:i"},
                                                          {"syncgetIdxCount", "q@:"},
                                                          {"idxTwentyNine:", twentyNine.c_str()},
                                                      });
    extend(protocol);
    struct Expect {
        const char* selector;
        int reply;
        int address;
    };
    // Positions count the receiver as 0 and the selector as 1, so the first declared argument is 2
    // and an index of 0 can mean that there is none. In "v@:i@?" the int is 2 and the reply block
    // is 3. In "v@:R@i" the qualifier and the object form one argument at 2. The reply suffix is
    // matched in any letter case.
    for (const auto& e : std::vector<Expect>{{"idxFetchWithReply:", 2, 0},
                                             {"idxFetchWITHREPLY:", 2, 0},
                                             {"idxValue:andWithReply:", 3, 0},
                                             {"idxRegister:forNumber:", 0, 2},
                                             {"idxPlain:", 0, 0},
                                             {"syncgetIdxCount", 0, 0},
                                             {"idxTwentyNine:", 0, 0}}) {
        SCOPED_TRACE(e.selector);
        const QJIntersiloSelectorInfo* info = find(e.selector);
        // Stops before the null pointer would be used by the checks that follow.
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->replyBlockIndex(), e.reply);
        EXPECT_EQ(info->returnAddressIndex(), e.address);
        EXPECT_EQ(info->description(), e.selector);
        EXPECT_EQ(info->protocolName(), "QJIndicesProtocol");
    }
    // 29 declared arguments plus the receiver and the selector give 31, the largest number
    // accepted; one more is refused in the naming test.
    EXPECT_EQ(find("idxTwentyNine:")->sig().numberOfArguments(), 31u);
    EXPECT_TRUE(find("syncgetIdxCount")->returnsValue());
    EXPECT_FALSE(find("idxPlain:")->returnsValue());
}

TEST(QJIntersiloInterfaceTests, BasesAreNotEnteredAndSharedMethodsKeepOneEntry) {
    // Static storage lets the lambdas below return a reference to this descriptor without
    // capturing it, and keeps that reference good after the lambda returns.
    static const QJIntersiloProtocolDescriptor shared{"QJSharedPartProtocol",
                                                      {},
                                                      {{"sharedPart:", "v@:i"}},
                                                      {&QJIntersiloServiceProtocol::protocolDescriptor},
                                                      nullptr};
    auto first = protocolWith("QJFirstUserProtocol", {{"firstOwn", "v@:"}}, {[]() -> const auto& { return shared;
}
});
    auto second = protocolWith("QJSecondUserProtocol", {}, {[]() -> const auto& { return shared;
    }
    });
    // The first extension creates the entry for the shared method. Repeating it, and then reaching
    // the same method through a second protocol, must leave that entry at the same address, since
    // callers may hold the pointer.
    extend(first);
    const QJIntersiloSelectorInfo* before = find("sharedPart:");
    ASSERT_NE(before, nullptr);
    extend(first);
    extend(second);
    EXPECT_EQ(find("sharedPart:"), before);
    // A protocol's own methods are entered along with those of the protocols it adopts.
    EXPECT_NE(find("firstOwn"), nullptr);
    // The delegate protocol's own methods never reach the table.
    EXPECT_EQ(find("valid"), nullptr);
    EXPECT_EQ(find("setValid:"), nullptr);
    }

    TEST(QJIntersiloInterfaceTests, OneSelectorMeansOneMethod) {
        // The int version goes in first and stays. The second declaration differs in both protocol
        // and argument type, and is refused instead of replacing the entry.
        extend(protocolWith("QJOneMeaningProtocol", {{"oneMeaning:", "v@:i"}}));
        auto other = protocolWith("QJOtherMeaningProtocol", {{"oneMeaning:", "v@:d"}});
        QJ_EXPECT_ASSERT(extend(other), "A selector may be declared by one protocol only");
    }

    TEST(QJIntersiloInterfaceTests, ConcurrentRegistrationsLeaveEqualEntries) {
        // Static, so the thread lambdas can use it without a capture while all eight register the
        // same two selectors at once.
        static const auto protocol =
            protocolWith("QJRacedProtocol", {{"raced:", "v@:i"}, {"racedWithReply:", "v@:@?"}});
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([] { extend(protocol); });
        for (auto& t : threads)
            t.join();
        // The table is read only after every thread has been joined, so this checks the end state
        // and not lookups made during the race.
        ASSERT_NE(find("raced:"), nullptr);
        EXPECT_EQ(find("racedWithReply:")->replyBlockIndex(), 2);
    }

    TEST(QJIntersiloInterfaceTests, SignaturesParseTheTypeEncoding) {
        struct Case {
            const char* encoding;
            bool ok;
            size_t arguments;
            size_t returnLength;
        };
        // Digits after a type are offsets and are skipped, so "v24@0:8i16" has three arguments.
        // The long row returns a record and takes @, :, r*, R@, @?, ^i, [4c] and (u=ic), eight in
        // all; its return length is expected to be 8, not the sum of two doubles. Refused are an
        // empty text, a missing receiver and selector, an unclosed brace, void as an argument, an
        // unknown character, and a first argument that is not an object.
        for (const auto& c : std::vector<Case>{{"v@:", true, 2, 0},
                                               {"B@:", true, 2, 1},
                                               {"v24@0:8i16", true, 3, 0},
                                               {"{QJPoint=dd}@:r*R@@?^i[4c](u=ic)", true, 8, 8},
                                               {"d@:", true, 2, 8},
                                               {"", false, 0, 0},
                                               {"v", false, 0, 0},
                                               {"v@:{unclosed", false, 0, 0},
                                               {"v@:v", false, 0, 0},
                                               {"v@:%", false, 0, 0},
                                               {"vi:", false, 0, 0}}) {
            SCOPED_TRACE(c.encoding);
            auto sig = QJIntersiloMethodSignature::fromTypeEncoding(c.encoding);
            ASSERT_EQ(sig.has_value(), c.ok);
            // A refused encoding yields an empty optional, which must not be dereferenced below.
            if (!c.ok)
                continue;
            EXPECT_EQ(sig->numberOfArguments(), c.arguments);
            EXPECT_EQ(sig->methodReturnLength(), c.returnLength);
        }
        // The qualifier stays part of the type text, which is how a return address can be told
        // from a plain object.
        EXPECT_EQ(QJIntersiloMethodSignature::fromTypeEncoding("v@:R@i")->argumentType(2), "R@");
    }

    TEST(QJIntersiloInterfaceTests, SuffixComparisonIgnoresCase) {
        // The colon belongs to the suffix, so a name without it does not match. Text shorter than
        // the suffix, such as "ply:", gives false.
        EXPECT_TRUE(QJHasSuffixInsensitive("fetchWithReply:", "withReply:"));
        EXPECT_TRUE(QJHasSuffixInsensitive("FETCHWITHREPLY:", "withReply:"));
        EXPECT_FALSE(QJHasSuffixInsensitive("fetchWithReply", "withReply:"));
        EXPECT_FALSE(QJHasSuffixInsensitive("ply:", "withReply:"));
    }

    TEST(QJIntersiloInvocationTests, EncodingKeepsPlainValuesAndPlaceholdersTheRest) {
        extend(protocolWith("QJCodedProtocol", {{"coded:name:record:flag:", "v@:i*{QJPoint=}B"}}));
        // The invocation is built from the table entry, so the selector has to be registered
        // first; find() would otherwise give null here.
        QJIntersiloInvocation call(*find("coded:name:record:flag:"));
        call.setArgument(2, int32_t{7});
        call.setArgument(3, std::string("seven"));
        // The member initialiser makes a value-initialised Point hold 1, which is the value
        // expected when the record is taken from the decoded call.
        struct Point {
            double x = 1;
        };
        call.setArgument(4, Point{});
        // the flag stays unset
        QJIntersiloCodedInvocation coded = call.encode();
        EXPECT_EQ(coded.selector, "coded:name:record:flag:");
        EXPECT_EQ(coded.typeEncoding, "v@:i*{QJPoint=}B");
        // Receiver and selector are not coded, so argument 2 of the call is element 0 here, and
        // four declared arguments give four values.
        ASSERT_EQ(coded.arguments.size(), 4u);
        // The int32_t is widened to int64_t in coded form and narrowed again when it is taken
        // after decoding.
        EXPECT_EQ(coded.arguments[0], QJIntersiloCodedValue(int64_t{7}));
        EXPECT_EQ(coded.arguments[1], QJIntersiloCodedValue(std::string("seven")));
        // A record cannot be carried as a plain value, and an unset argument has none, so both
        // become the same placeholder. The list keeps its length and the later arguments keep
        // their positions.
        EXPECT_EQ(coded.arguments[2], QJIntersiloCodedValue(QJIntersiloUnencodable{}));
        EXPECT_EQ(coded.arguments[3], QJIntersiloCodedValue(QJIntersiloUnencodable{}));

        auto decoded = QJIntersiloInvocation::decode(coded);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->takeArgument<int32_t>(2), 7);
        EXPECT_EQ(decoded->takeArgument<std::string>(3), "seven");
        EXPECT_EQ(decoded->takeArgument<Point>(4).x, 1.0); // the zero value of the record
        // The placeholder decodes to an unset argument, and taking an unset bool gives false.
        EXPECT_FALSE(decoded->takeArgument<bool>(5));
    }

    TEST(QJIntersiloInvocationTests, DecodingRefusesWhatDoesNotMatchTheTable) {
        extend(protocolWith("QJDecodeProtocol", {{"decodeMe:", "v@:i"}}));
        // The first call names a selector that was never registered. The second names a known one,
        // but its encoding says double where the table says int. Either mismatch refuses the whole
        // call.
        EXPECT_FALSE(QJIntersiloInvocation::decode({"notInTheTable:", "v@:i", {int64_t{1}}}).has_value());
        EXPECT_FALSE(QJIntersiloInvocation::decode({"decodeMe:", "v@:d", {1.0}}).has_value());
        // Values of the wrong kind, and missing ones, stay unset.
        auto decoded = QJIntersiloInvocation::decode({"decodeMe:", "v@:i", {std::string("text")}});
        ASSERT_TRUE(decoded.has_value());
        // The text could not become an int, so the argument was left unset and reads as zero. A
        // bad or missing value therefore does not fail the decoding, unlike a wrong selector or
        // encoding.
        EXPECT_EQ(decoded->takeArgument<int32_t>(2), 0);
        EXPECT_TRUE(QJIntersiloInvocation::decode({"decodeMe:", "v@:i", {}}).has_value());
    }

    TEST(QJIntersiloInvocationTests, ArgumentTraitsRoundTrip) {
        enum class Color : uint8_t { Red = 3 };
        QJIntersiloArgument a = QJIntersiloArgumentTraits<Color>::wrap(Color::Red);
        EXPECT_EQ(QJIntersiloArgumentTraits<Color>::unwrap(std::move(a)), Color::Red);
        QJIntersiloArgument f = QJIntersiloArgumentTraits<float>::wrap(2.5f);
        EXPECT_EQ(QJIntersiloArgumentTraits<float>::unwrap(std::move(f)), 2.5f);
        // UINT64_MAX lies beyond the range of int64_t and cannot be held exactly by a double, so
        // getting it back shows that no bits are lost on the way.
        QJIntersiloArgument u = QJIntersiloArgumentTraits<uint64_t>::wrap(UINT64_MAX);
        EXPECT_EQ(QJIntersiloArgumentTraits<uint64_t>::unwrap(std::move(u)), UINT64_MAX);
        // An argument that was never set unwraps to a null pointer.
        QJIntersiloArgument none;
        EXPECT_EQ(QJIntersiloArgumentTraits<std::shared_ptr<int>>::unwrap(std::move(none)), nullptr);
        int calls = 0;
        // The wrapped reply still reaches the same counter after both moves and may be called more
        // than once: 0 + 2 + 3 = 5.
        QJReply<void(int)> reply = [&calls](int v) { calls += v; };
        QJIntersiloArgument r = QJIntersiloArgumentTraits<QJReply<void(int)>>::wrap(std::move(reply));
        QJReply<void(int)> back = QJIntersiloArgumentTraits<QJReply<void(int)>>::unwrap(std::move(r));
        back(2);
        back(3);
        EXPECT_EQ(calls, 5);
        QJReply<void(int)> null;
        null(1); // a null reply does nothing
        EXPECT_FALSE(null);
    }

namespace {
// A protocol reached across from the delivery base, at a different offset in each receiver class, and
// a receiver that does not implement it.
struct ReceiverProbe {
    // It shares no base with the delegate classes, so a delegate reference can reach it only
    // through a run-time cast across the complete object.
    virtual ~ReceiverProbe() = default;
    virtual int probe() const = 0;
};
struct DelegateBase : QJIntersiloProxyDelegateProtocol {
    bool valid() const override { return true; }
    void setValid(bool) override {}
};
// Adds N bytes between the delegate base and the probe base, so receivers with different N hold
// their probe at different offsets. An offset remembered for one class would be wrong for another.
template <int N> struct Padding {
    virtual ~Padding() = default;
    char bytes[N] = {};
};
// The probe returns N, so a call through a wrongly adjusted pointer would show up as a wrong
// number as well as a wrong address.
template <int N> struct ProbeReceiver : DelegateBase, Padding<N>, ReceiverProbe {
    int probe() const override { return N; }
};
// Here the probe is the first base and the delegate comes after it, the reverse of ProbeReceiver's
// order.
struct ReceiverAfterProbe : ReceiverProbe, DelegateBase {
    int probe() const override { return -1; }
};
// The cast to ReceiverProbe gives null for this class, so the tests cover the answer "not
// implemented" as well as real pointers.
struct NotAProbe : DelegateBase {};
} // namespace

TEST(QJIntersiloInterfaceTests, TheReceiverOfEveryTargetIsItsCastAsTargetsTakeTurns) {
    // More targets than a thread keeps answers for, met in turns and in runs, so answers are found,
    // replaced and found again; each must be the cast's.
    std::vector<std::unique_ptr<DelegateBase>> targets;
    targets.push_back(std::make_unique<ProbeReceiver<8>>());
    targets.push_back(std::make_unique<NotAProbe>());
    targets.push_back(std::make_unique<ProbeReceiver<24>>());
    targets.push_back(std::make_unique<ReceiverAfterProbe>());
    // Adds eight targets of two classes in turn, at indices 4 to 11. Several objects then share a
    // class but need answers of their own.
    for (int i = 0; i < 4; ++i) {
        targets.push_back(std::make_unique<ProbeReceiver<16>>());
        targets.push_back(std::make_unique<ProbeReceiver<40>>());
    }
    targets.push_back(std::make_unique<NotAProbe>());
    // Indices run from 0 to 12, for the thirteen targets. The list has short cycles, a full pass,
    // direct repeats such as 12, 12 and 5, 5, and a backward run at the end.
    const std::vector<size_t> order = {0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 3, 12, 12,
                                       1, 11, 2, 10, 5, 5, 4, 0, 6, 7, 8, 9, 3, 2, 1, 0, 12, 11, 10};
    for (size_t index : order) {
        QJIntersiloProxyDelegateProtocol& target = *targets[index];
        // The language's own cast is worked out afresh each time, as the reference for both
        // lookups.
        ReceiverProbe* expected = dynamic_cast<ReceiverProbe*>(&target);
        ReceiverProbe* receiver = QJIntersiloInvocationReceiver<ReceiverProbe>(target);
        EXPECT_EQ(receiver, expected) << "target " << index;
        // Both are null for a NotAProbe target, where there is nothing to call.
        if (receiver && expected) {
            EXPECT_EQ(receiver->probe(), expected->probe()) << "target " << index;
        }
        // The generated invokers' form, which keeps several answers per thread.
        ReceiverProbe* kept = QJIntersiloReceiverAs<ReceiverProbe>(target);
        EXPECT_EQ(kept, expected) << "target " << index;
        if (kept && expected) {
            EXPECT_EQ(kept->probe(), expected->probe()) << "target " << index;
        }
        // Another protocol of the same target is an answer of its own.
        EXPECT_EQ(QJIntersiloReceiverAs<DelegateBase>(target), dynamic_cast<DelegateBase*>(&target))
            << "target " << index;
    }
    // Many more objects than any thread keeps answers for, met in turn and then in another order: each
    // answer is still the cast's, whichever were dropped.
    std::vector<std::unique_ptr<DelegateBase>> many;
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0)
            many.push_back(std::make_unique<NotAProbe>());
        else if (i % 3 == 1)
            many.push_back(std::make_unique<ProbeReceiver<16>>());
        else
            many.push_back(std::make_unique<ReceiverAfterProbe>());
    }
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < many.size(); ++i) {
            // The middle round steps by 7 modulo 300. The two share no factor, so each object is
            // still visited once: i = 42 gives 294 and i = 43 gives 301 % 300 = 1.
            QJIntersiloProxyDelegateProtocol& target = *many[round == 1 ? (i * 7) % many.size() : i];
            EXPECT_EQ(QJIntersiloReceiverAs<ReceiverProbe>(target), dynamic_cast<ReceiverProbe*>(&target))
                << "round " << round << ", target " << i;
        }
    // An object of another type at the address of a freed one gets its own answer.
    targets[1].reset();
    // The old object is destroyed before the new one is made, so the allocator may hand out the
    // same address. The answer for index 1 was null before and must now be a real pointer; the
    // checks hold whether or not the address is reused.
    targets[1] = std::make_unique<ProbeReceiver<8>>();
    // Index 1 is asked again after index 0, so the new answer is checked both when first found and
    // after another target has come between.
    for (size_t index : {size_t(1), size_t(0), size_t(1)}) {
        EXPECT_EQ(QJIntersiloInvocationReceiver<ReceiverProbe>(*targets[index]),
                  dynamic_cast<ReceiverProbe*>(targets[index].get()));
        EXPECT_EQ(QJIntersiloReceiverAs<ReceiverProbe>(*targets[index]),
                  dynamic_cast<ReceiverProbe*>(targets[index].get()));
    }
}
