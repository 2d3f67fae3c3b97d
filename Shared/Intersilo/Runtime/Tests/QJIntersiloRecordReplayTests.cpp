#include "Shared/Intersilo/Runtime/QJIntersiloRecordingProxy.h"
#include "Shared/Intersilo/Runtime/QJIntersiloReplayService.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Intersilo/Runtime/Tests/Fixtures/QJRecordTestProtocol.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/Tests/QJIntersiloTestSupport.h"
#include "Shared/Motion/Msl/JXMsl.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char* kService = "QJRecorded";
constexpr const char* kClient = "QJRecordedClient";
constexpr const char* kCoordinator = "QJRecordedCoordinator";

// What the test's parties were told, in order, as text.
struct Journal {
    std::mutex lock;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(lines, {});
    }
};
Journal& journal() {
    static Journal sJournal;
    return sJournal;
}

class RecordTestService final : public QJIntersiloService, public QJRecordedServiceProtocol {
public:
    RecordTestService()
        : QJIntersiloService(&QJRecordedServiceProtocol::protocolDescriptor(),
                             &QJRecordedClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("RecordTestServiceSilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void registerRecordTestClient(std::shared_ptr<QJRecordedClientProtocol> client) override {
        fClients.push_back(std::move(client));
    }
    void recordTestEmit() override {
        QJNameValuePair settings;
        settings.set("Name", "watch");
        settings.set("Interval", 1.5);
        for (const auto& client : fClients) {
            client->onRecordTestValue(7, "seven");
            client->onRecordTestSettings(settings);
            client->onRecordTestRecord(QJIntersiloTestRecord{3, "box"}, 2.5);
        }
    }

private:
    std::vector<std::shared_ptr<QJRecordedClientProtocol>> fClients;
};

// A party on its own silo: the client of the recorded service, and the replay's coordinator.
class RecordTestParty final : public QJIntersiloService,
                              public QJRecordTestPeerProtocol,
                              public QJRecordedClientProtocol,
                              public QJIntersiloReplayServiceClientProtocol {
public:
    RecordTestParty()
        : QJIntersiloService(&QJRecordTestPeerProtocol::protocolDescriptor(),
                             &QJIntersiloClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("RecordTestPartySilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void onRecordTestValue(int32_t value, std::string label) override {
        journal().add("value " + std::to_string(value) + " " + label);
    }
    void onRecordTestSettings(QJNameValuePair settings) override {
        std::string name;
        double interval = 0;
        settings.get("Name", name);
        settings.get("Interval", interval);
        journal().add("settings " + name + " " + std::to_string(interval));
    }
    void onRecordTestRecord(QJIntersiloTestRecord record, double scale) override {
        journal().add("record " + std::to_string(record.x) + "'" + record.label + "' " +
                      std::to_string(scale));
    }
    void replayDidBeginSuccessfully(bool success) override {
        journal().add(success ? "begin" : "begin failed");
    }
    void replayDidBlockAwaitingConnectionFrom(std::string from, std::string to) override {
        journal().add("blocked " + from + "->" + to);
    }
    void replayDidFinish() override { journal().add("finish"); }
};

struct RecordedCall {
    std::string from, to;
    std::optional<QJIntersiloCodedInvocation> coded;
};

std::vector<RecordedCall> readCalls(const std::string& path) {
    std::vector<RecordedCall> calls;
    JXMsl::Reader reader;
    EXPECT_TRUE(reader.open(path.c_str()));
    while (auto item = reader.nextItem()) {
        if (!item->intersiloVellumCodingData)
            continue;
        const auto& call = *item->intersiloVellumCodingData;
        EXPECT_TRUE(item->has.cftime);
        RecordedCall recorded{call.fromName ? *call.fromName : "", call.toName ? *call.toName : "",
                              std::nullopt};
        if (call.codedInvocation)
            recorded.coded = QJIntersiloCodedInvocation::fromData(call.codedInvocation->data(),
                                                                  call.codedInvocation->length());
        calls.push_back(std::move(recorded));
    }
    return calls;
}

class QJIntersiloRecordReplayTests : public ::testing::Test {
protected:
    void SetUp() override {
        QJRegisterServiceClass<RecordTestService>(kService);
        QJRegisterServiceClass<RecordTestParty>(kClient);
        QJRegisterServiceClass<RecordTestParty>(kCoordinator);
        QJIntersiloReplayService::registerServiceClass();
        // The replay stands in for services that may never have run in this process.
        auto& table = QJIntersiloInterface::sharedInterface();
        table.registerProtocol(QJRecordedServiceProtocol::protocolDescriptor());
        table.registerProtocol(QJRecordedClientProtocol::protocolDescriptor());
        journal().take();
    }
    void TearDown() override {
        for (auto& vendor : fVendors)
            vendor->retireAllServices();
        pvtest::drain();
    }
    std::shared_ptr<QJServiceVendor> newVendor() { return fVendors.emplace_back(QJServiceVendor::create()); }

    // Records the calls of kService back to kClient (kClient's entry lists kService) into a new file.
    std::string record() {
        auto vendor = newVendor();
        auto path = vendor->setRecordingTriggerMap({{kClient, kService}}, fRoot.path() + "/pair");
        EXPECT_TRUE(path.has_value());
        auto client = std::dynamic_pointer_cast<RecordTestParty>(vendor->getServiceWithName(kClient));
        auto half = vendor->proxyForService(kService, kClient);
        auto service = std::static_pointer_cast<QJIntersiloProxy>(half)->as<QJRecordedServiceProtocol>();
        service->registerRecordTestClient(std::shared_ptr<QJRecordedClientProtocol>(client));
        service->recordTestEmit();
        pvtest::drain();
        EXPECT_EQ(journal().take(), kLiveCalls);
        auto writer = vendor->recordingStateForService(kService).writer;
        vendor->retireAllServices();
        half.reset();
        service.reset();
        writer->close();
        return path.value_or("");
    }

    // A replay of path in a fresh vendor, with kService played by the replay service; returns the replay
    // service's proxy for the coordinator.
    std::shared_ptr<QJServiceVendor> replayVendor() {
        auto vendor = newVendor();
        vendor->setServiceReplacementMap(
            {{QJIntersiloReplayService::kServiceName, QJIntersiloReplayService::kServiceName},
             {kService, QJIntersiloReplayService::kServiceName}},
            QJServiceVendor::kMissBehaviorSameName);
        return vendor;
    }
    void startReplay(const std::shared_ptr<QJServiceVendor>& vendor, const std::string& path,
                     std::shared_ptr<const QJIntersiloReplayFilter> filter = nullptr) {
        auto coordinator =
            std::dynamic_pointer_cast<RecordTestParty>(vendor->getServiceWithName(kCoordinator));
        fReplayHalf = vendor->proxyForService(QJIntersiloReplayService::kServiceName, kCoordinator);
        ASSERT_NE(fReplayHalf, nullptr);
        auto replay = std::static_pointer_cast<QJIntersiloProxy>(fReplayHalf)
                          ->as<QJIntersiloReplayServicePublicProtocol>();
        ASSERT_NE(replay, nullptr);
        replay->useRecordingFileForPlaybackWithCoordinator(
            path, 0, std::shared_ptr<QJIntersiloReplayServiceClientProtocol>(coordinator), std::move(filter));
        pvtest::drain();
    }
    // kClient connects to kService (the replay) as it did when the recording was made.
    void connectClient(const std::shared_ptr<QJServiceVendor>& vendor) {
        auto client = std::dynamic_pointer_cast<RecordTestParty>(vendor->getServiceWithName(kClient));
        fClientHalf = vendor->proxyForService(kService, kClient);
        ASSERT_NE(fClientHalf, nullptr);
        auto service =
            std::static_pointer_cast<QJIntersiloProxy>(fClientHalf)->as<QJRecordedServiceProtocol>();
        ASSERT_NE(service, nullptr);
        service->registerRecordTestClient(std::shared_ptr<QJRecordedClientProtocol>(client));
        pvtest::drain();
    }

    const std::string kBlocked = std::string("blocked ") + kService + "->" + kClient;
    const std::vector<std::string> kLiveCalls{"value 7 seven", "settings watch 1.500000",
                                              "record 3'box' 2.500000"};
    pvtest::TemporaryRoot fRoot;
    std::vector<std::shared_ptr<QJServiceVendor>> fVendors;
    std::shared_ptr<QJIntersiloProxyToRecipient> fReplayHalf;
    std::shared_ptr<QJIntersiloProxyToRecipient> fClientHalf;
};

TEST_F(QJIntersiloRecordReplayTests, ARecordingHoldsTheCallsInOrderWithTheirArguments) {
    const std::string path = record();
    const auto calls = readCalls(path);
    ASSERT_EQ(calls.size(), 3u)
        << "only the calls back to the listed client; the client's own are not listed";
    for (const auto& call : calls) {
        EXPECT_EQ(call.from, kService);
        EXPECT_EQ(call.to, kClient);
        ASSERT_TRUE(call.coded.has_value());
    }
    const auto& value = *calls[0].coded;
    EXPECT_EQ(value.selector, "onRecordTestValue:");
    EXPECT_EQ(value.typeEncoding, "v@:i*");
    ASSERT_EQ(value.arguments.size(), 2u);
    EXPECT_EQ(std::get<int64_t>(value.arguments[0]), 7);
    EXPECT_EQ(std::get<std::string>(value.arguments[1]), "seven");

    const auto& settings = *calls[1].coded;
    EXPECT_EQ(settings.selector, "onRecordTestSettings:");
    ASSERT_EQ(settings.arguments.size(), 1u);
    auto dictionary = PVCast<PVDictionary>(std::get<QJIntersiloPlistValue>(settings.arguments[0]));
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(dictionary->valueForKeyAs<PVString>("Name")->str(), "watch");

    const auto& record = *calls[2].coded;
    EXPECT_EQ(record.selector, "onRecordTestRecord:");
    ASSERT_EQ(record.arguments.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<QJIntersiloUnencodable>(record.arguments[0])) << "the placeholder";
    EXPECT_EQ(std::get<double>(record.arguments[1]), 2.5);
}

TEST_F(QJIntersiloRecordReplayTests, ReplayHoldsTheCallsUntilTheClientConnectsThenDeliversThemInOrder) {
    const std::string path = record();
    auto vendor = replayVendor();
    startReplay(vendor, path);
    EXPECT_EQ(journal().take(), (std::vector<std::string>{"begin", kBlocked}));
    pvtest::drain();
    EXPECT_TRUE(journal().take().empty()) << "held until the client connects";

    connectClient(vendor);
    EXPECT_EQ(journal().take(), (std::vector<std::string>{"value 7 seven", "settings watch 1.500000",
                                                          "record 0'' 2.500000", "finish"}))
        << "the record was recorded as the placeholder and arrives as its zero value";
}

TEST_F(QJIntersiloRecordReplayTests, AFilterSeesEveryCallAndMayConsumeOne) {
    const std::string path = record();
    auto vendor = replayVendor();
    static std::vector<std::string> seen;
    seen.clear();
    auto filter = std::make_shared<QJIntersiloReplayFilter>();
    filter->function = [](const std::shared_ptr<QJIntersiloReplayServiceClientProtocol>&,
                          const std::string& from, const std::string& to,
                          const std::shared_ptr<const PVType>& invocation, double time) {
        seen.push_back(from + "->" + to + (invocation ? " call" : " null") + (time > 0 ? " timed" : ""));
        return seen.size() == 2; // the settings
    };
    startReplay(vendor, path, filter);
    connectClient(vendor);
    EXPECT_EQ(journal().take(), (std::vector<std::string>{"begin", kBlocked, "value 7 seven",
                                                          "record 0'' 2.500000", "finish"}));
    const std::string pair = std::string(kService) + "->" + kClient;
    EXPECT_EQ(seen,
              (std::vector<std::string>{pair + " call timed", pair + " call timed", pair + " null timed"}))
        << "a call holding the placeholder reaches the filter as null";
}

// Rewrites the file's calls through edit, into a new file.
std::string rewrite(const std::string& path, const std::string& out,
                    const std::function<void(QJIntersiloCodedInvocation&)>& edit) {
    JXMsl::Reader reader;
    EXPECT_TRUE(reader.open(path.c_str()));
    JXMsl::Writer writer;
    EXPECT_TRUE(writer.open(out.c_str(), 4));
    while (auto item = reader.nextItem()) {
        auto& call = *item->intersiloVellumCodingData;
        auto coded = QJIntersiloCodedInvocation::fromData(call.codedInvocation->data(),
                                                          call.codedInvocation->length());
        edit(*coded);
        auto bytes = coded->data();
        call.codedInvocation = std::make_unique<PB::Data>(bytes.data(), bytes.size());
        writer.write(*item);
    }
    writer.close();
    return out;
}

TEST_F(QJIntersiloRecordReplayTests, ACallWhoseTypeStringWasAlteredIsDropped) {
    const std::string path =
        rewrite(record(), fRoot.path() + "/altered.msl", [](QJIntersiloCodedInvocation& coded) {
            if (coded.selector == "onRecordTestValue:")
                coded.typeEncoding = "v@:q*"; // the same selector with another argument layout
            if (coded.selector == "onRecordTestRecord:")
                coded.selector = "noSuchSelector:";
        });
    pvtest::LogCapture log;
    auto vendor = replayVendor();
    startReplay(vendor, path);
    connectClient(vendor);
    EXPECT_EQ(journal().take(),
              (std::vector<std::string>{"begin", kBlocked, "settings watch 1.500000", "finish"}));
    EXPECT_TRUE(log.contains("type encoding differs from the table's"));
    EXPECT_TRUE(log.contains("selector not in the table"));
}

TEST_F(QJIntersiloRecordReplayTests, ACallOfAMethodTheClientDoesNotImplementIsDropped) {
    const std::string path =
        rewrite(record(), fRoot.path() + "/foreign.msl", [](QJIntersiloCodedInvocation& coded) {
            if (coded.selector == "onRecordTestValue:")
                coded = {"recordTestEmit", "v@:", {}}; // a method of the service, not of its client
        });
    pvtest::LogCapture log;
    auto vendor = replayVendor();
    startReplay(vendor, path);
    connectClient(vendor);
    EXPECT_EQ(journal().take(), (std::vector<std::string>{"begin", kBlocked, "settings watch 1.500000",
                                                          "record 0'' 2.500000", "finish"}));
    EXPECT_TRUE(log.contains("Dropping decoded call the target does not implement"));
}

TEST_F(QJIntersiloRecordReplayTests, AnUnreadableFileEndsTheStartAndAnEmptyOneFinishesAtOnce) {
    auto vendor = replayVendor();
    pvtest::LogCapture log;
    startReplay(vendor, fRoot.path() + "/missing.msl");
    EXPECT_EQ(journal().take(), std::vector<std::string>{"begin failed"});
    EXPECT_TRUE(log.contains("Could not initialize reading from file"));

    JXMsl::Writer writer;
    const std::string empty = fRoot.path() + "/empty.msl";
    ASSERT_TRUE(writer.open(empty.c_str(), 4));
    writer.write(JXMsl::Item{});
    writer.close();
    auto replay =
        std::static_pointer_cast<QJIntersiloProxy>(fReplayHalf)->as<QJIntersiloReplayServicePublicProtocol>();
    replay->useRecordingFileForPlayback(empty, 0);
    pvtest::drain();
    EXPECT_EQ(journal().take(), (std::vector<std::string>{"begin", "finish"}));
    EXPECT_TRUE(log.contains("No valid messages found in recording file"));
}

TEST_F(QJIntersiloRecordReplayTests, TheReplayServiceIsReachedOnlyThroughTheReplacementMap) {
    auto vendor = newVendor();
    pvtest::LogCapture log;
    EXPECT_EQ(vendor->getServiceWithName(QJIntersiloReplayService::kServiceName), nullptr);
    EXPECT_TRUE(log.contains("Test and Mock services may only be looked up indirectly"));
    vendor->setServiceReplacementMap({{"QJSomethingElse", QJIntersiloReplayService::kServiceName}},
                                     QJServiceVendor::kMissBehaviorSameName);
    EXPECT_EQ(vendor->getServiceWithName(QJIntersiloReplayService::kServiceName), nullptr)
        << "an entry for another name does not open this one";
    EXPECT_NE(vendor->getServiceWithName("QJSomethingElse"), nullptr);
}

// A client whose name is a recording trigger of the replay's stand-in keeps the consumer role: its
// calls that the replay does not declare are taken, never delivered to the replay as plain calls.
TEST_F(QJIntersiloRecordReplayTests, ARecordingTriggerDoesNotTurnAConsumerHalfIntoARecordingHalf) {
    auto vendor = replayVendor();
    ASSERT_TRUE(
        vendor->setRecordingTriggerMap({{kService, kClient}, {kClient, kService}}, fRoot.path() + "/both"));
    auto replay = vendor->getServiceWithName(kService);
    connectClient(vendor);
    auto* recording = QJIntersiloRecordingProxy::of(fClientHalf.get());
    ASSERT_NE(recording, nullptr);
    EXPECT_EQ(recording->specialRole(), QJIntersiloRecordingProxy::kRoleAbstractConsumer);
    std::static_pointer_cast<QJIntersiloProxy>(fClientHalf)
        ->as<QJRecordedServiceProtocol>()
        ->recordTestEmit();
    pvtest::drain();
    EXPECT_TRUE(journal().take().empty());
}

TEST_F(QJIntersiloRecordReplayTests, RecordingHalvesTakeTheirRolesFromTheNamesOfTheirPair) {
    auto writer = std::make_shared<JXMsl::Writer>();
    auto service = std::make_shared<RecordTestService>();
    auto inbound =
        std::make_shared<const QJIntersiloRecordingProxy::NameSet>(QJIntersiloRecordingProxy::NameSet{"C"});
    auto none = std::make_shared<const QJIntersiloRecordingProxy::NameSet>();
    auto half = QJIntersiloRecordingProxy::proxyForRecipientObject(
        service, RecordTestService::getSilo(), kService, QJRecordedServiceProtocol::protocolDescriptor(),
        QJRecordedClientProtocol::protocolDescriptor(), inbound, none, writer);
    auto* recipient = QJIntersiloRecordingProxy::of(half.get());
    auto* initiator = QJIntersiloRecordingProxy::of(half->peer().get());
    ASSERT_TRUE(recipient && initiator);
    EXPECT_EQ(initiator->delegateName(), kService) << "the factory names the initiator half first";
    EXPECT_EQ(recipient->specialRole(), QJIntersiloRecordingProxy::kRolePlain);
    half->setDelegateEntityName("C");
    EXPECT_EQ(recipient->specialRole(), QJIntersiloRecordingProxy::kRoleRecording);
    EXPECT_EQ(initiator->specialRole(), QJIntersiloRecordingProxy::kRolePlain);
    QJ_EXPECT_ASSERT(recipient->setProxyPairRecordingInboundTriggerNames(inbound, none),
                     "Trigger names must be set before delegateName is configured");
    QJ_EXPECT_ASSERT(recipient->setRecordingWriter(writer), "Writer may only be set once");

    // Without names and without a consumer the pair is a plain one.
    auto plain = QJIntersiloRecordingProxy::proxyForRecipientObject(
        service, RecordTestService::getSilo(), kService, QJRecordedServiceProtocol::protocolDescriptor(),
        QJRecordedClientProtocol::protocolDescriptor(), nullptr, nullptr, nullptr);
    EXPECT_EQ(QJIntersiloRecordingProxy::of(plain.get()), nullptr);
}

// The decoder of recorded calls takes outside input: random and mutated bytes never deliver a call of
// another layout and never crash.
TEST_F(QJIntersiloRecordReplayTests, RandomAndMutatedCodedInvocationsAreRefusedOrDeliveredWhole) {
    auto client = std::make_shared<RecordTestParty>();
    client->setValid(true);
    auto half = QJIntersiloRecordingProxy::proxyForRecipientObject(
        client, RecordTestParty::getSilo(), kClient, QJRecordedClientProtocol::protocolDescriptor(),
        QJIntersiloClientProtocol::protocolDescriptor(),
        std::make_shared<const QJIntersiloRecordingProxy::NameSet>(), nullptr, nullptr);
    // Decoded through the recipient half, whose peer's delegate is the client.
    auto* sender = QJIntersiloRecordingProxy::of(half.get());
    ASSERT_NE(sender, nullptr);
    const auto seed =
        QJIntersiloCodedInvocation{"onRecordTestValue:", "v@:i*", {int64_t{1}, std::string("x")}}.data();
    std::mt19937 random(1234);
    pvtest::LogCapture log;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bytes = seed;
        if (round % 3 == 0) {
            bytes.resize(random() % 200);
            for (auto& b : bytes)
                b = static_cast<uint8_t>(random());
        } else {
            for (int flips = 1 + random() % 4; flips > 0; --flips)
                bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
            if (round % 7 == 0)
                bytes.resize(random() % bytes.size());
        }
        sender->dispatchEncodedInvocation(bytes, QJIntersiloReplayService::kBaseKinds);
    }
    pvtest::drain();
    for (const auto& line : journal().take())
        EXPECT_EQ(line.rfind("value ", 0), 0u) << line;
}

} // namespace

// Ending the replay service stops a replay in progress without a notice; a client that connects
// afterwards hears nothing of the file.
TEST_F(QJIntersiloRecordReplayTests, EndingTheServiceStopsAReplayWithoutANotice) {
    const std::string path = record();
    auto vendor = replayVendor();
    startReplay(vendor, path);
    EXPECT_EQ(journal().take(), (std::vector<std::string>{"begin", kBlocked}));
    vendor->retireServiceWithName(QJIntersiloReplayService::kServiceName);
    pvtest::drain();
    EXPECT_TRUE(journal().take().empty()) << "no finish notice after endService";
}

// receiveConnectionTo is the replay's own connection message: the client that sends it is stored as a
// connection and hears the recorded calls addressed to it, like one that connects with any other call.
TEST_F(QJIntersiloRecordReplayTests, ReceiveConnectionToConnectsTheClient) {
    // The recorded calls, as sent by the replay service under its own name.
    const std::string recorded = record();
    const std::string path = fRoot.path() + "/own-name.msl";
    {
        JXMsl::Reader reader;
        ASSERT_TRUE(reader.open(recorded.c_str()));
        JXMsl::Writer writer;
        ASSERT_TRUE(writer.open(path.c_str(), 4));
        while (auto item = reader.nextItem()) {
            if (item->intersiloVellumCodingData)
                item->intersiloVellumCodingData->fromName =
                    std::make_unique<std::string>(QJIntersiloReplayService::kServiceName);
            writer.write(*item);
        }
        writer.close();
    }
    auto vendor = replayVendor();
    startReplay(vendor, path);
    EXPECT_EQ(journal().take(), (std::vector<std::string>{"begin", std::string("blocked ") +
                                                                       QJIntersiloReplayService::kServiceName +
                                                                       "->" + kClient}));

    auto client = std::dynamic_pointer_cast<RecordTestParty>(vendor->getServiceWithName(kClient));
    fClientHalf = vendor->proxyForService(QJIntersiloReplayService::kServiceName, kClient);
    ASSERT_NE(fClientHalf, nullptr);
    std::static_pointer_cast<QJIntersiloProxy>(fClientHalf)
        ->as<QJIntersiloReplayServicePublicProtocol>()
        ->receiveConnectionTo(std::shared_ptr<QJIntersiloClientProtocol>(client));
    pvtest::drain();
    EXPECT_EQ(journal().take(), (std::vector<std::string>{"value 7 seven", "settings watch 1.500000",
                                                          "record 0'' 2.500000", "finish"}));
}

// A client that connects again with another proxy supersedes its first connection: the calls go out
// once, through the newest proxy, though the first is still held.
TEST_F(QJIntersiloRecordReplayTests, ASecondConnectionUnderTheSameKeySupersedesTheFirst) {
    const std::string path = record();
    auto vendor = replayVendor();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // The coordinator's instance, which the clients then share.
    ASSERT_NE(vendor->getServiceWithName(QJIntersiloReplayService::kServiceName), nullptr);
    connectClient(vendor);
    auto first = fClientHalf;
    connectClient(vendor);
    ASSERT_NE(first, fClientHalf);
    EXPECT_TRUE(log.contains("Superseding prior proxy for connection"));
    startReplay(vendor, path);
    EXPECT_EQ(journal().take(), (std::vector<std::string>{"begin", "value 7 seven", "settings watch 1.500000",
                                                          "record 0'' 2.500000", "finish"}));
}
