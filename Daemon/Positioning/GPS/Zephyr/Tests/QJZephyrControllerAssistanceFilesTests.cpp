// The controller's satellite blacklist and assistance files on the simulated modem: the blacklist an
// integrity file gives and when it is sent (lock bracket, emergency adjustment, conformance and simulator
// refusals, hardware without support), the forced predicted-orbit request, the names and places of the
// files (only below the daemon cache), and the integrity files refused (missing, too large, unsigned).
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerFixture.h"

#include "Daemon/Positioning/GPS/AssistanceFiles/Tests/AssistanceFileRules.h"
#include "Daemon/Positioning/GPS/Zephyr/QJGnssAssistanceFile.h"
#include "Platform/Root/PVRoot.h"

#include <sys/stat.h>

#include <fstream>
#include <numeric>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_zephyr_controller_assistance_files_tests {

namespace {

using namespace zephyrtest;
using Usage = QJEmergencyController::LocationSettings::Emergency::Settings::ConstellationUsage;

constexpr uint16_t kSetServiceState = 0x0021;
constexpr uint16_t kForceXtra = 0x002D;
constexpr uint16_t kSetBlacklist = 0x008B;
// The blacklist request's TLVs: blacklist, then clear list, per constellation in this order.
constexpr uint8_t kGpsTlv = 0x10, kGlonassTlv = 0x12, kBeidouTlv = 0x14, kQzssTlv = 0x16, kGalileoTlv = 0x18;

std::vector<uint16_t> range(uint16_t first, uint16_t last) {
    std::vector<uint16_t> ids(size_t(last - first + 1));
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

// A list TLV of the blacklist request: a count, then the satellites (16 bits each).
std::vector<uint16_t> svs(const std::vector<uint8_t>& value) {
    std::vector<uint16_t> ids;
    if (value.empty())
        return ids;
    for (size_t i = 0; i < value[0] && 2 + 2 * i < value.size() + 1; ++i)
        ids.push_back(uint16_t(value[1 + 2 * i] | value[2 + 2 * i] << 8));
    return ids;
}

class ZephyrAssistanceFilesTest : public ZephyrControllerTest {
protected:
    std::vector<uint16_t> servicesSent() const {
        std::vector<uint16_t> values;
        for (const auto& request : requests(kSetServiceState))
            values.push_back(tlvValue(request, 0x01).at(0));
        return values;
    }
    // The blacklist and clear list of one constellation in the last blacklist request.
    std::pair<std::vector<uint16_t>, std::vector<uint16_t>> lastSent(uint8_t type) const {
        const auto sent = requests(kSetBlacklist);
        if (sent.empty())
            return {};
        return {svs(tlvValue(sent.back(), type)), svs(tlvValue(sent.back(), uint8_t(type + 1)))};
    }
    qmi::pds::BlackListSv stored() {
        qmi::pds::BlackListSv blacklist;
        onQueue([&](QJZephyrController& c) {
            ASSERT_TRUE(Access::fBlacklist(c).has_value());
            blacklist = *Access::fBlacklist(c);
        });
        return blacklist;
    }
    // Integrity contents with only GPS satellite 5 unusable.
    static qmi::pds::RtiContents gpsFiveOnly() {
        qmi::pds::RtiContents contents;
        const uint8_t mask[4] = {0, 0, 0, 0x10}; // index 4: satellite 5
        EXPECT_TRUE(contents.fillUnusableForConstellation(qmi::pds::kGps, mask, sizeof mask));
        return contents;
    }
    std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = root.path(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
        return path;
    }
    std::unique_ptr<QJGnssAssistanceFile> file(bool rti) {
        std::unique_ptr<QJGnssAssistanceFile> info;
        onQueue([&](QJZephyrController& c) { info = rti ? c.getRtiFileInfo() : c.getAssistanceFileInfo(); });
        return info;
    }
};

TEST_F(ZephyrAssistanceFilesTest, IntegrityContentsBecomeTheStoredBlacklistAndAreSentAroundTheLock) {
    makeConnected();
    // Before any file every satellite stands in its clear list.
    EXPECT_EQ(stored().clear[qmi::pds::kBeidou], range(201, 237));
    EXPECT_TRUE(stored().blacklist[qmi::pds::kGps].empty());
    onQueue([&](QJZephyrController& c) { Access::handleRtiContents(c, gpsFiveOnly()); });
    const qmi::pds::BlackListSv blacklist = stored();
    EXPECT_EQ(blacklist.blacklist[qmi::pds::kGps], std::vector<uint16_t>{5});
    std::vector<uint16_t> clear = range(1, 32);
    clear.erase(clear.begin() + 4);
    EXPECT_EQ(blacklist.clear[qmi::pds::kGps], clear);
    const struct {
        int constellation;
        uint8_t tlv;
        std::vector<uint16_t> all;
    } others[] = {{qmi::pds::kGlonass, kGlonassTlv, range(65, 88)},
                  {qmi::pds::kQzss, kQzssTlv, range(193, 197)},
                  {qmi::pds::kBeidou, kBeidouTlv, range(201, 237)},
                  {qmi::pds::kGalileo, kGalileoTlv, range(301, 336)}};
    for (const auto& other : others) {
        EXPECT_TRUE(blacklist.blacklist[other.constellation].empty());
        EXPECT_EQ(blacklist.clear[other.constellation], other.all);
        EXPECT_EQ(lastSent(other.tlv).second, other.all);
    }
    // Sent at once, the stopped engine unlocked around it.
    EXPECT_EQ(sent(), (std::vector<uint16_t>{kSetServiceState, kSetBlacklist, kSetServiceState}));
    EXPECT_EQ(servicesSent(), (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(lastSent(kGpsTlv).first, std::vector<uint16_t>{5});
    EXPECT_EQ(lastSent(kGpsTlv).second, clear);
    EXPECT_TRUE(log.contains("#rti,injectBlacklist,rtiContents,success"));
    // A started engine is not locked again afterwards.
    onQueue([&](QJZephyrController& c) {
        Access::fIsStarted(c) = true;
        pvsim::modem().clearJournal();
        EXPECT_TRUE(Access::injectBlacklist(c));
    });
    EXPECT_EQ(sent(), std::vector<uint16_t>{kSetBlacklist});
}

// During an emergency the constellations the carrier does not let it use are blacklisted whole in what
// is sent; the stored blacklist keeps its clear lists and goes out unchanged when the emergency ends.
TEST_F(ZephyrAssistanceFilesTest, AnEmergencyBlacklistsTheConstellationsItMayNotUse) {
    makeConnected();
    onQueue([&](QJZephyrController& c) { Access::handleRtiContents(c, gpsFiveOnly()); });
    QJEmergencyController::LocationSettings settings; // BeiDou unused on both planes by default
    settings.emergency.controlPlane.glonass = Usage::kDisabled;
    onQueue([&](QJZephyrController& c) {
        Access::fEmergencySettings(c) = settings;
        pvsim::modem().clearJournal();
        c.handleEmergencyStateChange(QJEmergencyController::kCellular);
    });
    ASSERT_EQ(requests(kSetBlacklist).size(), 1u);
    EXPECT_EQ(lastSent(kGlonassTlv).first, range(65, 88));
    EXPECT_TRUE(lastSent(kGlonassTlv).second.empty());
    EXPECT_EQ(lastSent(kBeidouTlv).first, range(201, 237));
    EXPECT_TRUE(lastSent(kBeidouTlv).second.empty());
    EXPECT_TRUE(lastSent(kGalileoTlv).first.empty());
    EXPECT_EQ(lastSent(kQzssTlv).second, range(193, 197));
    EXPECT_EQ(lastSent(kGpsTlv).first, std::vector<uint16_t>{5}); // GPS is never adjusted
    EXPECT_EQ(stored().clear[qmi::pds::kGlonass], range(65, 88));
    pvsim::modem().clearJournal();
    onQueue([&](QJZephyrController& c) { c.handleEmergencyStateChange(QJEmergencyController::kNone); });
    ASSERT_EQ(requests(kSetBlacklist).size(), 1u);
    EXPECT_EQ(lastSent(kGlonassTlv).second, range(65, 88));
    EXPECT_EQ(lastSent(kBeidouTlv).second, range(201, 237));
}

TEST_F(ZephyrAssistanceFilesTest, TestModesRefuseTheBlacklistButKeepIt) {
    struct Case {
        bool conformance;
        bool simulator;
        const char* line;
    };
    for (const Case& c : {Case{true, false, "#rti,ignoring,1,0"}, Case{false, true, "#rti,ignoring,0,1"}}) {
        SCOPED_TRACE(c.line);
        makeConnected(c.conformance, c.simulator);
        log.clear();
        onQueue(
            [&](QJZephyrController& controller) { Access::handleRtiContents(controller, gpsFiveOnly()); });
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_TRUE(log.contains("#rti,injectBlacklist,rtiContents,failed"));
        EXPECT_TRUE(sent().empty()); // neither the lock nor the blacklist
        EXPECT_EQ(stored().blacklist[qmi::pds::kGps], std::vector<uint16_t>{5});
        destroy();
    }
}

TEST_F(ZephyrAssistanceFilesTest, TheForcedRequestUnlocksAStoppedEngineOnly) {
    makeConnected();
    int responses = 0;
    std::vector<AssistanceFileInjectionResponse> answers;
    onQueue([&](QJZephyrController& c) {
        EXPECT_TRUE(c.injectAssistanceFile("/a/xtra.bin", [&](AssistanceFileInjectionResponse r) {
            answers.push_back(r);
            ++responses;
        }));
        EXPECT_EQ(Access::fXtraFilePath(c), "/a/xtra.bin");
    });
    EXPECT_EQ(sent(), (std::vector<uint16_t>{kSetServiceState, kForceXtra, kSetServiceState}));
    EXPECT_EQ(servicesSent(), (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(answers, std::vector<AssistanceFileInjectionResponse>{kInjectionSucceeded});
    // Without a completion the request still goes out and the path is kept, but the answer is false.
    pvsim::modem().clearJournal();
    onQueue([&](QJZephyrController& c) {
        Access::fIsStarted(c) = true;
        EXPECT_FALSE(c.injectAssistanceFile("/b/xtra.bin", nullptr));
        EXPECT_EQ(Access::fXtraFilePath(c), "/b/xtra.bin");
    });
    EXPECT_EQ(sent(), std::vector<uint16_t>{kForceXtra});
    EXPECT_EQ(responses, 1);
}

// The engine's request for the predicted-orbit file, as the modem sends it, against the real injector: the
// file goes out in numbered parts that each carry the file's whole length, and reassemble to the file.
TEST_F(ZephyrAssistanceFilesTest, ARequestedPredictedOrbitFileGoesOutInPartsCarryingTheWholeLength) {
    makeConnected();
    onQueue([](QJZephyrController& c) { Access::fIsStarted(c) = true; });
    const std::vector<uint8_t> bytes = assistancerules::xtraFile(10500, 1, 0, 191);
    const std::string path = writeFile("xtra2.bin", bytes);
    onQueue([&](QJZephyrController& c) { Access::fXtraFilePath(c) = path; });
    struct Case {
        TlvRef request;
        size_t parts;
    };
    const Case cases[] = {
        {tlvOf<uint32_t>(0x26, 0x7FFFFFFF), 11}, // extended request: capped at the 16-bit total
        {tlvOf<uint16_t>(0x14, 20000), 11},
        {tlvOf<uint16_t>(0x14, 10500), 0}, // the file does not fit below the engine's maximum
    };
    for (const Case& c : cases) {
        pvsim::modem().clearJournal();
        indicate(0x0001, {c.request});
        const auto parts = requests(0x0037);
        ASSERT_EQ(parts.size(), c.parts);
        std::vector<uint8_t> joined;
        for (size_t k = 0; k < parts.size(); ++k) {
            const std::vector<uint8_t> value = tlvValue(parts[k], 0x01);
            ASSERT_GE(value.size(), 5u);
            EXPECT_EQ(value[0], uint8_t(k));
            EXPECT_EQ(size_t(value[1] | value[2] << 8), bytes.size());
            const size_t length = size_t(value[3] | value[4] << 8);
            EXPECT_EQ(length, k + 1 < parts.size() ? 998u : bytes.size() - 998u * k);
            ASSERT_EQ(value.size(), 5u + length);
            joined.insert(joined.end(), value.begin() + 5, value.end());
        }
        if (c.parts) {
            EXPECT_EQ(joined, bytes);
        }
    }
}

TEST_F(ZephyrAssistanceFilesTest, ARequestTheServiceRefusesAsksForARetryAndKeepsThePath) {
    make(); // the PDS service not up yet
    std::vector<AssistanceFileInjectionResponse> answers;
    onQueue([&](QJZephyrController& c) {
        EXPECT_FALSE(c.injectAssistanceFile(
            "/a/xtra.bin", [&](AssistanceFileInjectionResponse r) { answers.push_back(r); }));
        EXPECT_EQ(Access::fXtraFilePath(c), "/a/xtra.bin");
    });
    EXPECT_EQ(answers, std::vector<AssistanceFileInjectionResponse>{kInjectionPending});
    EXPECT_TRUE(log.contains("#ee,retryInjection"));
}

TEST_F(ZephyrAssistanceFilesTest, PredictedOrbitFilesAreKeptInTheDaemonCacheOnly) {
    make();
    const std::string cache = QJZephyrController::cacheDirectory();
    ASSERT_FALSE(cache.empty());
    ASSERT_EQ(cache.back(), '/');
    ASSERT_TRUE(PVRoot::contains(cache));
    struct Case {
        const char* url;         // "GpsAssistanceUrl"; nullptr: not set
        const char* destination; // below the cache; nullptr: no file
    };
    const Case cases[] = {
        {"https://h.example/xtra/xtra3gr.bin", "xtra3gr.bin"},
        {"a/b/c", "c"},
        {"xtra.bin", nullptr},           // no "/"
        {"https://h.example/", nullptr}, // ends with "/"
        {"https://h.example/..", nullptr},
        {"https://h.example/.", nullptr},
        {"", "xtra3grej.bin"}, // empty counts as absent: the default of this hardware
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        setting("GpsAssistanceUrl", std::string(c.url));
        log.clear();
        const auto info = file(false);
        if (!c.destination) {
            EXPECT_EQ(info, nullptr);
            EXPECT_TRUE(log.contains("#ee,ParseError", {.type = kPVLogTypeFault}));
            continue;
        }
        ASSERT_NE(info, nullptr);
        EXPECT_NE(dynamic_cast<QJXtra*>(info.get()), nullptr);
        EXPECT_EQ(info->destination(), cache + c.destination);
        EXPECT_EQ(info->source(), *c.url
                                      ? std::string(c.url)
                                      : std::string("https://xtra.gps.example.invalid/xtra/xtra3grej.bin"));
    }
    setting("GpsAssistanceHost", std::string("http://127.0.0.1:8080/"));
    setting("GpsAssistanceUrl", std::string());
    EXPECT_EQ(file(false)->source(), "http://127.0.0.1:8080/xtra/xtra3grej.bin");
    onQueue([&](QJZephyrController& c) { EXPECT_EQ(c.getSimulatorAssistanceFileInfo(), nullptr); });
}

TEST_F(ZephyrAssistanceFilesTest, IntegrityFilesAreKeptInTheDaemonCacheOnly) {
    make();
    const std::string cache = QJZephyrController::cacheDirectory();
    auto info = file(true);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(dynamic_cast<QJZephyrRtiAssistanceFile*>(info.get()), nullptr);
    EXPECT_EQ(info->source(), "https://xtra.gps.example.invalid/xtra/xtra3int.bin");
    EXPECT_EQ(info->destination(), cache + "xtra3int.bin");
    setting("GpsRtiUrl", std::string("https://h.example/rti/now.bin"));
    EXPECT_EQ(file(true)->source(), "https://h.example/rti/now.bin");
    const std::string platformCache = cache.substr(PVRoot::directory().size());
    struct Case {
        std::string destination; // "GpsAssistanceRtiDstUrl"
        std::string expected;    // empty: no file
    };
    const Case cases[] = {
        {platformCache + "rti.bin", cache + "rti.bin"}, // a platform path, placed below the root
        {cache + "sub/rti.bin", cache + "sub/rti.bin"},
        {"/tmp/rti.bin", ""},
        {cache + "../rti.bin", ""},
        {platformCache + "../../rti.bin", ""},
        {platformCache, ""}, // the directory itself
        {"rti.bin", ""},     // relative: from the root, outside the cache
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        setting("GpsAssistanceRtiDstUrl", c.destination);
        info = file(true);
        if (c.expected.empty()) {
            EXPECT_EQ(info, nullptr);
        } else {
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->destination(), c.expected);
        }
    }
}

TEST_F(ZephyrAssistanceFilesTest, RefusedIntegrityFilesLeaveTheBlacklistAndSendNothing) {
    assistancerules::TestKeys keys;
    ASSERT_TRUE(keys.signer.ok());
    ::chmod(root.writeFile("etc/vantaged/gnss-rti-keys", keys.text()).c_str(), 0644);
    makeConnected();
    const auto gpsFive = assistancerules::rtiFile(
        {{101, {0, 0, 0, 0x10}}, assistancerules::signatureRecord()}, 0, &keys.signer);
    auto forged = gpsFive;
    forged[46] ^= 0x01; // GPS satellite 1 as well, after signing
    // The largest file the injector reads whole, and one beyond the limit of 65534 bytes.
    auto padded = assistancerules::rtiFile({{101, {0, 0, 0, 0x11}},
                                            {200, std::vector<uint8_t>(65533 - 40 - 3 - 3 - 4 - 69, 0)},
                                            assistancerules::signatureRecord()},
                                           0, &keys.signer);
    ASSERT_EQ(padded.size(), 65533u);
    auto tooLarge = assistancerules::rtiFile({{101, {0, 0, 0, 0x11}},
                                              {200, std::vector<uint8_t>(65535 - 40 - 3 - 3 - 4 - 69, 0)},
                                              assistancerules::signatureRecord()},
                                             0, &keys.signer);
    ASSERT_EQ(tooLarge.size(), 65535u);
    struct Case {
        const char* what;
        std::string path;
        bool accepted;
        std::vector<uint16_t> gpsBlacklist; // stored afterwards
    };
    const Case cases[] = {
        {"a signed file", writeFile("a.bin", gpsFive), true, {5}},
        {"no file", root.path("missing.bin"), false, {5}},
        {"a forged file", writeFile("b.bin", forged), false, {5}},
        {"65535 bytes", writeFile("c.bin", tooLarge), false, {5}},
        {"65533 bytes", writeFile("d.bin", padded), true, {1, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pvsim::modem().clearJournal();
        onQueue(
            [&](QJZephyrController& controller) { EXPECT_EQ(controller.injectRtiFile(c.path), c.accepted); });
        EXPECT_EQ(stored().blacklist[qmi::pds::kGps], c.gpsBlacklist);
        EXPECT_EQ(requests(kSetBlacklist).size(), c.accepted ? 1u : 0u);
        EXPECT_TRUE(c.accepted ? sent().size() == 3 : sent().empty());
    }
    EXPECT_TRUE(log.contains("#rti GnssRTI,rti file does not exist"));
    EXPECT_EQ(log.count("#rti GnssRTI,RTI inject fail"), 2u);
}

// Hardware 20 has no satellite blacklist.
class ZephyrAssistanceFilesWithoutBlacklistTest : public ZephyrAssistanceFilesTest {
protected:
    QJPlatformInfo::Hardware hardware() const override { return 20; }
};

TEST_F(ZephyrAssistanceFilesWithoutBlacklistTest, NothingIsSentAndNoIntegrityFileIsNamed) {
    ASSERT_FALSE(QJPlatformInfo::supportsSvBlacklist());
    makeConnected();
    onQueue([&](QJZephyrController& c) { Access::handleRtiContents(c, gpsFiveOnly()); });
    EXPECT_TRUE(log.contains("#rti no support"));
    EXPECT_TRUE(requests(kSetBlacklist).empty());
    EXPECT_EQ(stored().blacklist[qmi::pds::kGps], std::vector<uint16_t>{5});
    setting("GpsAssistanceRtiDstUrl", QJZephyrController::cacheDirectory() + "rti.bin");
    EXPECT_EQ(file(true), nullptr);
    setting("GpsRtiUrl", std::string("https://h.example/rti.bin"));
    EXPECT_NE(file(true), nullptr);
}

} // namespace

}  // namespace qj_zephyr_controller_assistance_files_tests
