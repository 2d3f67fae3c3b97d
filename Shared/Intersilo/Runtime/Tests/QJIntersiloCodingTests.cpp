/*
 * Checks that calls survive the trip to bytes and back, and that malformed bytes are refused. The
 * fixture tests encode an invocation, decode it and deliver it through a proxy half to a service
 * that stores what arrives, so they compare both ends of the whole path. The remaining tests stay
 * on the coded form and look at which values keep their kind and which bytes are no call at all.
 */
#include "Shared/Intersilo/Runtime/Tests/Fixtures/QJIntersiloCodingTestProtocol.h"

#include "Platform/Core/PVData.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

// Keeps the arguments of the latest call of each method, without locking; tests read the fields
// only after deliver has drained the silo.
class CodingService : public QJIntersiloService, public QJIntersiloCodingTestProtocol {
public:
    CodingService()
        : QJIntersiloService(&QJIntersiloCodingTestProtocol::protocolDescriptor(),
                             &QJIntersiloClientProtocol::protocolDescriptor()) {
        // No vendor starts this service, so it marks itself valid, a step the vendor otherwise
        // takes on the silo before beginService.
        setValid(true);
    }
    void applySettings(QJNameValuePair settings, PVDictionaryRef extra, uint64_t stamp) override {
        fSettings = settings.getDictionary();
        fExtra = std::move(extra);
        fStamp = stamp;
    }
    void noteRecord(QJIntersiloTestRecord record, std::string label, PVTypeRef value) override {
        fRecord = std::move(record);
        fLabel = std::move(label);
        fValue = std::move(value);
    }

    PVTypeRef fSettings;
    PVDictionaryRef fExtra;
    uint64_t fStamp = 0;
    QJIntersiloTestRecord fRecord;
    std::string fLabel;
    PVTypeRef fValue;
};

const QJIntersiloSelectorInfo& info(const char* selector) {
    return QJIntersiloInterface::sharedInterface().getInfoForSelector(selector);
}

// Through the byte form and back to an invocation, as recording and replay take it.
std::optional<QJIntersiloInvocation> throughBytes(const QJIntersiloInvocation& call) {
    // An empty encoding is reported without stopping the helper; fromData then refuses the empty
    // bytes and the caller gets nullopt.
    std::vector<uint8_t> bytes = call.encode().data();
    EXPECT_FALSE(bytes.empty());
    auto coded = QJIntersiloCodedInvocation::fromData(bytes.data(), bytes.size());
    if (!coded)
        return std::nullopt;
    return QJIntersiloInvocation::decode(*coded);
}

class QJIntersiloCodingTests : public ::testing::Test {
protected:
    void SetUp() override {
        fService = std::make_shared<CodingService>();
        // The silo has to be set before the proxy half is made, since the half is handed
        // service->silo().
        fService->setSilo(QJDispatchSilo::create("CodingTestSilo"));
        fHalf = QJIntersiloProxy::proxyForRecipientObject(fService, fService->silo(), "CodingService",
                                                          QJIntersiloCodingTestProtocol::protocolDescriptor(),
                                                          QJIntersiloClientProtocol::protocolDescriptor());
    }
    // Delivers a decoded invocation to the service on its silo, as replay does.
    void deliver(QJIntersiloInvocation&& call) {
        fHalf->dispatchInvocation(std::move(call));
        // The call runs on the silo, so a test that read the fields without this drain could see
        // the old values.
        pvtest::drain();
    }

    std::shared_ptr<CodingService> fService;
    std::shared_ptr<QJIntersiloProxyToRecipient> fHalf;
};

TEST_F(QJIntersiloCodingTests, NameValuePairArgumentsRoundTripThroughBytes) {
    QJNameValuePair nested;
    nested.set("Level", 2);
    QJNameValuePair settings;
    settings.set("Name", "watch");
    settings.set("Interval", 1.5);
    settings.set("Enabled", true);
    settings.set("Nested", nested);
    settings.insert("List", 1);
    settings.insert("List", 2);
    PVMutableDictionaryRef extra = PVMutableDictionary::create();
    // The first byte is zero and the length is given, so any step that treated the blob as a C
    // string would lose it.
    extra->setValue("Blob", PVData::create("\x00\x01\x02", 3));
    // The value 2^64 - 1 fits no signed 64-bit integer and has no exact double, so a detour
    // through either would show.
    const uint64_t stamp = std::numeric_limits<uint64_t>::max();

    QJIntersiloInvocation call(info("applySettings:"));
    // Arguments count from 2, as in Objective-C invocations, where 0 and 1 are the receiver and
    // the selector. Argument 2 therefore becomes coded.arguments[0].
    call.setArgument(2, settings);
    call.setArgument(3, PVDictionaryRef(extra));
    call.setArgument(4, stamp);
    // Frozen before the sender's changes, this is the yardstick for both comparisons: had the call
    // kept a live dictionary, Name would read "changed" and they would fail.
    const PVTypeRef sent = PVCopyFrozen(settings.getDictionary());
    // What was sent is a snapshot: later changes by the sender do not travel.
    settings.set("Name", "changed");
    extra->setValue("Late", PVString::create("late"));

    auto coded = call.encode();
    ASSERT_EQ(coded.arguments.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<QJIntersiloPlistValue>(coded.arguments[0]));
    EXPECT_TRUE(PVEqual(std::get<QJIntersiloPlistValue>(coded.arguments[0]), sent));

    auto decoded = throughBytes(call);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->selectorInfo().sel(), "applySettings:");
    deliver(std::move(*decoded));
    EXPECT_TRUE(PVEqual(fService->fSettings, sent));
    ASSERT_NE(fService->fExtra, nullptr);
    // Late was added to the same dictionary after setArgument, so Blob must be the only key.
    EXPECT_EQ(fService->fExtra->keys(), std::vector<std::string>{"Blob"});
    EXPECT_TRUE(PVEqual(fService->fExtra->valueForKey("Blob"), PVData::create("\x00\x01\x02", 3)));
    EXPECT_EQ(fService->fStamp, stamp);
}

TEST_F(QJIntersiloCodingTests, UnencodableArgumentsBecomeThePlaceholderAndArriveAsZero) {
    QJIntersiloInvocation call(info("noteRecord:"));
    // Neither field has its default value, so x arriving as 0 instead of 5 and an empty label
    // prove that the record itself did not travel.
    call.setArgument(2, QJIntersiloTestRecord{5, "boxed"});
    call.setArgument(3, std::string("kept"));
    call.setArgument(4, PVTypeRef(PVNumber::createDouble(0.25)));

    std::vector<uint8_t> bytes = call.encode().data();
    auto coded = QJIntersiloCodedInvocation::fromData(bytes.data(), bytes.size());
    ASSERT_TRUE(coded.has_value());
    EXPECT_EQ(coded->selector, "noteRecord:");
    ASSERT_EQ(coded->arguments.size(), 3u);
    // The placeholder takes up the record's slot, which keeps the later arguments in their
    // positions.
    EXPECT_EQ(coded->arguments[0], QJIntersiloCodedValue(QJIntersiloUnencodable{}));
    EXPECT_EQ(coded->arguments[1], QJIntersiloCodedValue(std::string("kept")));

    auto decoded = QJIntersiloInvocation::decode(*coded);
    ASSERT_TRUE(decoded.has_value());
    deliver(std::move(*decoded));
    EXPECT_EQ(fService->fRecord.x, 0);
    EXPECT_EQ(fService->fRecord.label, "");
    EXPECT_EQ(fService->fLabel, "kept");
    EXPECT_TRUE(PVEqual(fService->fValue, PVNumber::createDouble(0.25)));
}

TEST(QJIntersiloCodedInvocationTests, PlainValuesKeepTheirKindByTypeCode) {
    // In Objective-C type codes, v is the result and @: the receiver and selector; the eight codes
    // after them pair with the eight values. The value 1 << 63 is one above the signed maximum, so
    // it needs the unsigned code Q.
    const QJIntersiloCodedInvocation coded{"plain:",
                                           "v@:qQdB*i*@",
                                           {int64_t{-7}, uint64_t{1} << 63, 2.5, true, std::string("text"),
                                            std::string("wrong kind for i"), std::string("\xff not UTF-8"),
                                            QJIntersiloUnencodable{}}};
    std::vector<uint8_t> bytes = coded.data();
    auto back = QJIntersiloCodedInvocation::fromData(bytes.data(), bytes.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->typeEncoding, coded.typeEncoding);
    // The first five values match their codes. The sixth is text where i wants an integer, the
    // seventh is not valid UTF-8, and the eighth was a placeholder from the start. One bad value
    // costs its own slot, not the whole call.
    const std::vector<QJIntersiloCodedValue> expected{int64_t{-7},
                                                      uint64_t{1} << 63,
                                                      2.5,
                                                      true,
                                                      std::string("text"),
                                                      QJIntersiloUnencodable{},
                                                      QJIntersiloUnencodable{},
                                                      QJIntersiloUnencodable{}};
    EXPECT_EQ(back->arguments, expected);
}

TEST(QJIntersiloCodedInvocationTests, BytesThatAreNotACodedInvocationAreRefused) {
    auto plist = [](const PVTypeRef& value) {
        return PVPropertyListCreateData(value, kPVPropertyListBinaryFormat_v1_0)->vector();
    };
    // A coded call is an array of selector, type encoding and arguments. In order, the cases are
    // no bytes, a binary plist header with no usable body, a plist that is no array, an array
    // without an encoding, a number as selector, and an encoding whose struct never closes.
    const std::vector<uint8_t> cases[] = {
        {},
        {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff},
        plist(PVString::create("not an array")),
        plist(PVArray::create({PVString::create("only:")})),
        plist(PVArray::create({PVNumber::createSInt32(1), PVString::create("v@:")})),
        plist(PVArray::create({PVString::create("bad:"), PVString::create("v@:{unclosed")})),
    };
    for (const auto& bytes : cases) {
        // The byte count tells which case failed, since the loop shares one expectation.
        SCOPED_TRACE(bytes.size());
        EXPECT_FALSE(QJIntersiloCodedInvocation::fromData(bytes.data(), bytes.size()).has_value());
    }
    // Extra elements past the declared arguments are ignored.
    auto extra = plist(PVArray::create({PVString::create("one:"), PVString::create("v@:i"),
                                        PVNumber::createSInt32(1), PVNumber::createSInt32(2)}));
    auto coded = QJIntersiloCodedInvocation::fromData(extra.data(), extra.size());
    ASSERT_TRUE(coded.has_value());
    // The encoding v@:i declares one argument, so 1 is kept and 2 dropped. The 32-bit number comes
    // back as int64_t, the coded form's signed integer.
    EXPECT_EQ(coded->arguments, std::vector<QJIntersiloCodedValue>{int64_t{1}});
}

} // namespace
