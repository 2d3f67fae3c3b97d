// The location-server requester and its replies: the requests it builds (first 100 cells of each
// technology, first 1000 access points, tags, settings, logs), the conversion of replies, and whole
// queries against the fake location server over loopback HTTPS with a test certificate authority.
#include "Daemon/Positioning/Network/QJNetworkLocationReplies.h"
#include "Daemon/Positioning/Network/QJNetworkLocationRequester.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/Tests/QJFakeLocationServer.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "External/PXR/PXRMessages.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVRunProgram.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_network_location_requester_tests {

namespace {

using namespace QJTelephonyService_Type;

// The fake location server as a child process of the test, on 127.0.0.1 with a port of its choosing.
using qjtest::FakeLocationServer;

// What the listener heard, in order, as text; the access points of the last series kept whole.
struct Heard {
    // One text line per callback, so a test can compare the whole sequence, order included, in a
    // single assertion. The typed lists below hold the values that the text leaves out.
    std::vector<std::string> events;
    // Overwritten by each access-point series rather than appended to, unlike the cell lists, so
    // only the last series can be examined here.
    std::vector<QJPxrWifiAccessPoint> known, unknown;
    // Only located cells are stored. An unknown cell leaves just its event line, so indexes into
    // this list count known cells and not all cells of the reply.
    std::vector<std::pair<Cell, QJDaemonLocation>> gsm;
    std::vector<std::pair<LteCell, QJDaemonLocation>> lte;
    std::vector<std::pair<CdmaCell, QJDaemonLocation>> cdma;
};

// Builds a listener whose callbacks all write into heard through the raw context pointer. The
// listener does not own it, so heard must outlive any requester built with it.
QJNetworkLocationRequester::Listener listenerFor(Heard& heard, std::shared_ptr<QJSilo> silo) {
    using R = QJNetworkLocationRequester;
    auto h = [](void* c) -> Heard& { return *static_cast<Heard*>(c); };
    QJNetworkLocationRequester::Listener l;
    l.context = &heard;
    l.silo = std::move(silo);
    // Marks both ends of a cell series with the query's tag, as in "begin 0" and "end 0". Cells
    // reported between the two carry no tag in their lines, so the position in the list shows
    // which series they belong to.
    l.cellLocationSeries = [](R&, bool begins, int32_t, int32_t tag, void* c) {
        (*static_cast<Heard*>(c)).events.push_back((begins ? "begin " : "end ") + std::to_string(tag));
    };
    // Writes the cell's key and keeps the cell with its converted location, so a test can check
    // the order first and the values afterwards.
    l.cellLocation = [](R&, const Cell& cell, const QJDaemonLocation& loc, int32_t, int32_t, void* c) {
        static_cast<Heard*>(c)->events.push_back("gsm " + cell.getKey());
        static_cast<Heard*>(c)->gsm.emplace_back(cell, loc);
    };
    l.cellLocationUnknown = [](R&, const Cell& cell, int32_t, int32_t, void* c) {
        static_cast<Heard*>(c)->events.push_back("gsm unknown " + cell.getKey());
    };
    l.lteCellLocation = [](R&, const LteCell& cell, const QJDaemonLocation& loc, int32_t, int32_t, void* c) {
        static_cast<Heard*>(c)->events.push_back("lte " + cell.getKey());
        static_cast<Heard*>(c)->lte.emplace_back(cell, loc);
    };
    // The event is the bare word "cdma" without a key. Tests that care which cell it was must look
    // at the stored pair.
    l.cdmaCellLocation = [](R&, const CdmaCell& cell, const QJDaemonLocation& loc, int32_t, int32_t,
                            void* c) {
        static_cast<Heard*>(c)->events.push_back("cdma");
        static_cast<Heard*>(c)->cdma.emplace_back(cell, loc);
    };
    l.wifiLocationSeriesComplete = [](R&, const std::vector<QJPxrWifiAccessPoint>& known,
                                      const std::vector<QJPxrWifiAccessPoint>& unknown, int32_t, int32_t tag,
                                      void* c) {
        auto& heard = *static_cast<Heard*>(c);
        // Gives the tag, then known/unknown counts: tag 0 with two known and one unknown access
        // point reads "wifi 0 2/1".
        heard.events.push_back("wifi " + std::to_string(tag) + " " + std::to_string(known.size()) + "/" +
                               std::to_string(unknown.size()));
        heard.known = known, heard.unknown = unknown;
    };
    // The failure of a unified query. A nearby query fails through nearbyError instead, and the
    // different words let a test tell which path was taken.
    l.locationError = [](R&, int32_t, int32_t tag, void* c) {
        static_cast<Heard*>(c)->events.push_back("locationError " + std::to_string(tag));
    };
    l.nearbyError = [](R&, int32_t, int32_t tag, void* c) {
        static_cast<Heard*>(c)->events.push_back("nearbyError " + std::to_string(tag));
    };
    // The type comes before the tag: unified queries finish with type 0 and nearby queries with
    // type 1, so "finished 1 0" is a nearby query with tag 0.
    l.finished = [](R&, int32_t type, int32_t tag, void* c) {
        static_cast<Heard*>(c)->events.push_back("finished " + std::to_string(type) + " " +
                                                 std::to_string(tag));
    };
    (void)h;
    return l;
}

// Takes the cell identity before the area code, while getKey() prints the area code first:
// gsm(310, 410, 12345, 77) has the key "310.410.77.12345". Swapped arguments would compile and
// show up only in the expected events.
Cell gsm(int mcc, int mnc, int ci, int lac) {
    Cell cell;
    cell.MCC = mcc, cell.MNC = mnc, cell.CI = ci, cell.LAC = lac;
    return cell;
}

// Records of a request or response log: a 4-byte little-endian length, then the bytes.
std::vector<std::string> logRecords(const std::string& path) {
    std::string all = pvtest::readFile(path);
    std::vector<std::string> out;
    size_t pos = 0;
    // Needs four bytes for a length, so an empty file gives no records and one to three stray
    // bytes at the end are ignored.
    while (pos + 4 <= all.size()) {
        // The bytes are read as unsigned because a plain char may be signed, and a length byte of
        // 0x80 or more would then spoil the sum.
        const auto* p = reinterpret_cast<const uint8_t*>(all.data() + pos);
        // The lowest byte comes first: the bytes 5, 1, 0, 0 give 5 + 1 * 256 = 261.
        const size_t n = size_t(p[0]) | size_t(p[1]) << 8 | size_t(p[2]) << 16 | size_t(p[3]) << 24;
        // substr stops at the end of the string, so a last record that was cut off comes out short
        // instead of throwing.
        out.push_back(all.substr(pos + 4, n));
        pos += 4 + n;
    }
    return out;
}

// Gives each test its own temporary root, certificates, silo and event record. The requester is
// left to the test, because settings have to be stored before it is built. It is built, queried
// and destroyed inside fSilo->sync, and new tests should keep to that.
class QJNetworkLocationRequesterTest : public ::testing::Test {
protected:
    // Makes the certificates anew for each test in its temporary root. If the script fails, the
    // fatal assertion here keeps the test body from running.
    void SetUp() override {
        std::string output;
        ASSERT_TRUE(pvtest::runProgram(
            {"/usr/bin/python3", QJ_FAKE_LOCATION_SERVER, "--make-certificates", fCertificates}, output));
    }
    // Destroys the requester on its silo before draining, then removes the settings. They live in
    // a shared instance that outlasts the fixture, so a leftover server or time-out would reach
    // the next test; the one that checks the defaults needs them absent.
    void TearDown() override {
        if (fRequester)
            fSilo->sync([&] { fRequester.reset(); });
        pvtest::drain();
        auto settings = QJDaemonSettings::instance();
        for (const char* key :
             {"VeltrixLocationServer", "VeltrixLocationServerTimeout", "VeltrixLocationServerRequestLog",
              "VeltrixLocationServerResponseLog", "VeltrixLocationServerTrustedCertificates"})
            settings->remove(key);
    }

    // Points the requester at a server and makes the test authority's certificate the trusted one,
    // since the fake server's certificate comes from that authority. Call it before
    // makeRequester(), as all tests here do.
    void useServer(const std::string& url) {
        QJDaemonSettings::instance()->set("VeltrixLocationServer", url.c_str());
        QJDaemonSettings::instance()->set("VeltrixLocationServerTrustedCertificates",
                                          (fCertificates + "/ca.pem").c_str());
    }
    // Builds the requester in an isolated universe, so it does not share services with other
    // tests. Where a test needs the status service, it builds its own requester around a common
    // vendor instead.
    void makeRequester() {
        fSilo->sync([&] {
            fRequester = std::make_unique<QJNetworkLocationRequesterPXR>(
                listenerFor(fHeard, fSilo), QJIntersiloUniverse::newIsolatedUniverse(fSilo));
        });
    }
    // Runs a unified query on the silo and returns its tag. The parameters are not in the order of
    // unifiedQuery, which takes the CDMA cells before the LTE cells and has a second list that is
    // always left empty here. With timeout at -1, the time-out case below depends on the setting
    // alone.
    int query(const std::vector<Cell>& cells, const std::vector<LteCell>& lte,
              const std::vector<CdmaCell>& cdma, const std::vector<QJMacAddress>& wifis, int timeout = -1) {
        // A value that no test expects as a tag, so it cannot be mistaken for a real one such as
        // 0.
        int tag = -2;
        fSilo->sync([&] { tag = fRequester->unifiedQuery(cells, {}, cdma, lte, wifis, timeout); });
        return tag;
    }
    // Reads the fake server's journal, which has one line per request. A file that does not exist
    // reads as no lines.
    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        std::ifstream in(fJournal);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Declared first because the two paths below are initialised from it, and members are
    // initialised in order of declaration. It is also destroyed last, after everything that uses
    // its directory.
    pvtest::TemporaryRoot fRoot;
    std::string fCertificates = fRoot.makeDirectory("certificates");
    std::string fJournal = fRoot.path("journal.txt");
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("QJNetworkLocationRequesterTestSilo");
    // Stands before fRequester so that it is destroyed after it: the listener keeps a raw pointer
    // to this object.
    Heard fHeard;
    std::unique_ptr<QJNetworkLocationRequesterPXR> fRequester;
};

QJMacAddress mac(const char* text) {
    return QJMacAddress::parse(text);
}

} // namespace

TEST_F(QJNetworkLocationRequesterTest, AUnifiedQueryIsAnsweredWithKnownAndUnknownCellsAndAccessPoints) {
    FakeLocationServer server(fCertificates, {}, fJournal);
    ASSERT_GT(server.port(), 0);
    useServer(server.url());
    makeRequester();
    LteCell lte;
    lte.MCC = 310, lte.MNC = 260, lte.CI = 98765, lte.TAC = 4001;
    CdmaCell cdma;
    // MCC is 999 while the usable country is in derivedMcc. The located cell must come back with
    // 310 as its derived code, which is checked below.
    cdma.MCC = 999, cdma.SID = 4, cdma.NID = 5, cdma.BSID = 6;
    cdma.derivedMcc = {310};
    // The second GSM cell and the last address are the ones the server does not know, so a single
    // reply exercises both the known and the unknown paths.
    const int tag = query({gsm(310, 410, 12345, 77), gsm(310, 410, 1, 1)}, {lte}, {cdma},
                          {mac("00:0a:1b:2c:3d:4e"), mac("02:1b:01:2c:25:4e"), mac("0e:0e:0e:0e:0e:0e")});
    EXPECT_EQ(tag, 0);
    // The answer arrives after query() has returned, so the events are read only once the drain is
    // over.
    pvtest::drain();

    // The technologies are reported in the order CDMA, LTE, GSM, whatever the order of the
    // arguments. Each has its own begin and end, the access points follow, and "finished" comes
    // last.
    EXPECT_EQ(fHeard.events, (std::vector<std::string>{
                                 "begin 0", "cdma", "end 0", "begin 0", "lte 310.260.4001.98765", "end 0",
                                 "begin 0", "gsm 310.410.77.12345", "gsm unknown 310.410.1.1", "end 0",
                                 "wifi 0 2/1", "finished 0 0"}));
    ASSERT_EQ(fHeard.gsm.size(), 1u);
    EXPECT_DOUBLE_EQ(double(fHeard.gsm[0].second.coordinate.latitude), 37.33);
    EXPECT_EQ(double(fHeard.gsm[0].second.horizontalAccuracy), 1200);
    EXPECT_EQ(fHeard.gsm[0].second.confidence, 70);
    EXPECT_EQ(fHeard.gsm[0].second.referenceFrame, 1);
    EXPECT_EQ(fHeard.lte[0].second.confidence, 60);
    EXPECT_EQ(fHeard.cdma[0].first.derivedMcc, std::vector<int32_t>{310});

    // Fatal, because the lines below index into the list and would read past its end if it were
    // shorter.
    ASSERT_EQ(fHeard.known.size(), 2u);
    EXPECT_EQ(fHeard.known[0].address, mac("00:0a:1b:2c:3d:4e"));
    EXPECT_EQ(fHeard.known[0].channel, 6);
    EXPECT_EQ(fHeard.known[0].score, 90);
    EXPECT_EQ(fHeard.known[0].reach, 40);
    EXPECT_EQ(fHeard.known[0].infoMask, 2);
    EXPECT_EQ(fHeard.known[0].location.confidence, 50);
    EXPECT_EQ(double(fHeard.known[0].location.altitude), -1000);
    EXPECT_EQ(double(fHeard.known[1].location.horizontalAccuracy), 1.5); // 1500000 millionths
    EXPECT_EQ(double(fHeard.known[1].location.altitude), 12);
    EXPECT_EQ(double(fHeard.known[1].location.verticalAccuracy), 8);
    ASSERT_EQ(fHeard.unknown.size(), 1u);
    EXPECT_EQ(fHeard.unknown[0].address, mac("0e:0e:0e:0e:0e:0e"));
    EXPECT_EQ(fHeard.unknown[0].infoMask, 1);

    // One POST of type 1 with "Connection: close"; its body is the request as we encode it.
    auto lines = journal();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"type\": \"1\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"connection\": \"close\""), std::string::npos) << lines[0];
}

TEST_F(QJNetworkLocationRequesterTest, ServerFailuresEndAQueryWithItsError) {
    struct Case {
        std::vector<std::string> switches;
        const char* what;
    };
    const Case cases[] = {
        {{"--status", "500"}, "a 500 answer"},
        {{"--garbage"}, "a reply that does not decode"},
        {{"--redirect", "http://127.0.0.1:9/qjls/wloc"}, "a redirection to plain HTTP"},
        {{"--delay", "30"}, "no answer within the time-out"},
    };
    // A time-out of 1 against a server delay of 30 makes the last case fail on time without
    // holding up the test. The other three cases fail by their answer.
    QJDaemonSettings::instance()->set("VeltrixLocationServerTimeout", 1);
    for (const Case& c : cases) {
        FakeLocationServer server(fCertificates, c.switches, fJournal);
        ASSERT_GT(server.port(), 0) << c.what;
        useServer(server.url());
        // Clears the events of the previous case. This is done while no requester exists, so no
        // callback can write to the record at the same time.
        fHeard = {};
        makeRequester();
        const int tag = query({gsm(310, 410, 12345, 77)}, {}, {}, {mac("00:0a:1b:2c:3d:4e")});
        pvtest::drain();
        // Compares the whole list, so the error must be the only event: no series is begun and no
        // "finished" follows a failure.
        EXPECT_EQ(fHeard.events, std::vector<std::string>{"locationError " + std::to_string(tag)}) << c.what;
        // The old requester goes before the next turn clears fHeard and before this case's server
        // is destroyed at the end of the loop body.
        fSilo->sync([&] { fRequester.reset(); });
    }
}

TEST_F(QJNetworkLocationRequesterTest, ANearbyQueryAndItsFailure) {
    FakeLocationServer server(fCertificates, {}, fJournal);
    useServer(server.url());
    makeRequester();
    QJDaemonLocation where;
    where.coordinate = {37.123456789, -122.987654321};
    int tag = -1;
    fSilo->sync([&] { tag = fRequester->queryLocation(where, -1); });
    pvtest::drain();
    EXPECT_EQ(tag, 0);
    // Three known access points and no cell series: a nearby query reports access points only, and
    // finishes with type 1.
    EXPECT_EQ(fHeard.events, (std::vector<std::string>{"wifi 0 3/0", "finished 1 0"}));
    auto lines = journal();
    ASSERT_EQ(lines.size(), 1u);
    // Nearby requests are sent as type 3, where the unified query above was sent as type 1.
    EXPECT_NE(lines[0].find("\"type\": \"3\""), std::string::npos);

    FakeLocationServer failing(fCertificates, {"--status", "503"}, fJournal);
    useServer(failing.url());
    // Must precede the clearing of fHeard, to which this requester still holds a pointer.
    fSilo->sync([&] { fRequester.reset(); });
    fHeard = {};
    makeRequester();
    fSilo->sync([&] { tag = fRequester->queryLocation(where, -1); });
    pvtest::drain();
    // The tag is 0 again because the numbering belongs to the requester and starts over with a new
    // one.
    EXPECT_EQ(fHeard.events, std::vector<std::string>{"nearbyError 0"});
}

// The request as it is sent, read back from the development request log: the first 100 cells of each
// technology and the first 1000 access points, CDMA cells once per derived country code, tags in order.
TEST_F(QJNetworkLocationRequesterTest, RequestsCarryTheFirstHundredCellsAndThousandAccessPoints) {
    // The log has to lie under the temporary root. Paths outside it are refused, as a later test
    // shows.
    const std::string log = fRoot.path("var/mobile/Library/Logs/pxr-requests.bin");
    // Nothing is expected to listen on port 1, so each connection fails. The request is logged all
    // the same, which is what this test reads.
    QJDaemonSettings::instance()->set("VeltrixLocationServer", "https://127.0.0.1:1/qjls/wloc");
    QJDaemonSettings::instance()->set("VeltrixLocationServerRequestLog", log.c_str());
    makeRequester();
    std::vector<Cell> cells;
    // One cell over the limit, numbered 0 to 100. Cell 100 must be dropped, so the last one kept,
    // at index 99, has the identity 99.
    for (int i = 0; i < 101; ++i)
        cells.push_back(gsm(310, 410, i, 1));
    std::vector<LteCell> lte(101);
    std::vector<QJMacAddress> wifis;
    for (uint64_t i = 0; i < 1001; ++i)
        wifis.push_back(QJMacAddress(0x020000000000ull + i));
    CdmaCell twoCountries, noCountry;
    twoCountries.derivedMcc = {310, 311};
    noCountry.MCC = 302;
    // The limit counts cells and not the towers made from them. Of these 101 cells the first 100
    // are kept: one with two countries and 99 with one, which makes 2 + 99 = 101 towers.
    std::vector<CdmaCell> cdma(100, noCountry);
    cdma.push_back(twoCountries); // index 100: dropped
    cdma[0] = twoCountries;

    pvtest::LogCapture capture;
    EXPECT_EQ(query(cells, lte, cdma, wifis), 0);
    // A query with nothing to ask is still given a tag and sent, so it accounts for the second
    // record in the log.
    EXPECT_EQ(query({}, {}, {}, {}), 1);
    QJDaemonLocation where;
    // Unified and nearby queries draw their tags from the same counter, so this one gets 2 after 0
    // and 1.
    fSilo->sync([&] { EXPECT_EQ(fRequester->queryLocation(where, -1), 2); });
    pvtest::drain();

    auto records = logRecords(log);
    ASSERT_EQ(records.size(), 3u);
    PXRLocationRequest request;
    ASSERT_TRUE(request.decode(records[0].data(), records[0].size()));
    EXPECT_EQ(request.cellTowers.size(), 100u);
    EXPECT_EQ(request.cellTowers[99].cellID, 99);
    EXPECT_EQ(request.lteCellTowers.size(), 100u);
    EXPECT_EQ(request.wirelessVUv.size(), 1000u);
    // Addresses are written without leading zeros, so the first octet 02 becomes "2". Comparing
    // with the two-digit form would fail.
    EXPECT_EQ(request.wirelessVUv[0].macID, "2:0:0:0:0:0");
    ASSERT_EQ(request.cdmaCellTowers.size(), 101u); // 99 single towers and one cell of two countries
    // The cell with two derived codes becomes two neighbouring towers, 310 and then 311. The next
    // cell has no derived code and falls back to its own MCC, 302.
    EXPECT_EQ(request.cdmaCellTowers[0].mcc, 310);
    EXPECT_EQ(request.cdmaCellTowers[1].mcc, 311);
    EXPECT_EQ(request.cdmaCellTowers[2].mcc, 302);
    EXPECT_TRUE(request.numberOfSurroundingCells.has_value());
    EXPECT_TRUE(request.numberOfSurroundingWifis.has_value());
    EXPECT_TRUE(capture.contains("PxrGsm, dropping, 100"));
    // The address of the dropped access point must appear only as a private placeholder, while the
    // number stays readable.
    EXPECT_TRUE(capture.contains("PxrWifi, dropping, <private>, 1000"));
    EXPECT_TRUE(capture.contains("PxrCdma, dropping, 100"));
    PXRLocationRequest empty;
    ASSERT_TRUE(empty.decode(records[1].data(), records[1].size()));
    EXPECT_TRUE(empty.cellTowers.empty());
    PXRNearbyRequest nearby;
    ASSERT_TRUE(nearby.decode(records[2].data(), records[2].size()));
    EXPECT_EQ(nearby.numberOfSurroundingWifis, -1);
    EXPECT_EQ(nearby.needCellsTowers, false);

    struct stat st {};
    // lstat describes the path itself and not the target of a link, so the mode checked is that of
    // the log file: readable and writable by its owner alone.
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The failed connections end each query with its error; the server URL never shows in the clear.
    EXPECT_EQ(std::count(fHeard.events.begin(), fHeard.events.end(), "locationError 0"), 1);
    EXPECT_FALSE(capture.contains("127.0.0.1:1"));
}

TEST_F(QJNetworkLocationRequesterTest, DerivedCountryLinesGoToTheNetworkCategory) {
    QJDaemonSettings::instance()->set("VeltrixLocationServer", "https://127.0.0.1:1/qjls/wloc");
    makeRequester();
    CdmaCell twoCountries, noCountry;
    twoCountries.derivedMcc = {310, 311};
    noCountry.MCC = 302;
    pvtest::LogCapture capture;
    // The first cell has no derived code, so it gives a warning and one "single" line with its MCC
    // 302. The second gives one "multi" line for each of its two codes.
    query({}, {}, {noCountry, twoCountries}, {});
    pvtest::drain();
    // Restricts the search to one subsystem and category. The same text logged under another
    // category would not satisfy the test.
    const pvtest::LogFilter network{"com.veltrix.vantaged.Utility", "Network"};
    for (const char* line : {"#Warning query: don't have derivedMcc - using 302",
                             "query: Adding single derivedMcc 302", "query: Adding multi derivedMcc 310",
                             "query: Adding multi derivedMcc 311"})
        EXPECT_TRUE(capture.contains(line, network)) << line;
}

TEST_F(QJNetworkLocationRequesterTest, LogPathsOutsideTheRootOrThroughLinksWriteNothing) {
    // The process number keeps test runs side by side from sharing this path, which is outside the
    // temporary root.
    const std::string outside = "/tmp/vantaged-pxr-outside-" + std::to_string(getpid());
    const std::string target = fRoot.path("target.bin");
    const std::string link = fRoot.path("link.bin");
    // The link points to a file that does not exist. Writing through it would create that file, so
    // its absence at the end shows that the link was not followed.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    QJDaemonSettings::instance()->set("VeltrixLocationServer", "https://127.0.0.1:1/qjls/wloc");
    QJDaemonSettings::instance()->set("VeltrixLocationServerRequestLog", outside.c_str());
    // This path starts with the root's name but climbs out of it: from root/a, two steps up lead
    // to the root's parent. Comparing only the beginning of the text would accept it.
    QJDaemonSettings::instance()->set("VeltrixLocationServerResponseLog",
                                      (fRoot.path("a") + "/../../x").c_str());
    makeRequester();
    EXPECT_TRUE(fRequester->requestLogPath().empty());
    EXPECT_TRUE(fRequester->responseLogPath().empty());
    query({gsm(1, 2, 3, 4)}, {}, {}, {});
    pvtest::drain();
    EXPECT_NE(access(outside.c_str(), F_OK), 0);

    fSilo->sync([&] { fRequester.reset(); });
    // Unlike the two paths above, this one does lie under the root, so here it is the link itself
    // that must stop the write.
    QJDaemonSettings::instance()->set("VeltrixLocationServerRequestLog", link.c_str());
    makeRequester();
    query({gsm(1, 2, 3, 4)}, {}, {}, {});
    pvtest::drain();
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(QJNetworkLocationRequesterTest, SettingsAndThePerCountryServer) {
    makeRequester();
    // The default when nothing is set, which holds only because TearDown removes the time-out
    // setting after every test.
    EXPECT_EQ(fRequester->timeout(), 10);
    EXPECT_FALSE(fRequester->isServerOverridden());
    EXPECT_EQ(fRequester->currentServerURL(), QJNetworkLocationRequesterPXR::kDefaultServerURL);

    // A country whose configuration redirects the queries, unless the setting overrides it.
    fRoot.writeFile("etc/vantaged/device.plist",
                    "<plist version=\"1.0\"><dict><key>Answers</key><dict><key>CountryCode</key>"
                    "<string>ZZ</string></dict></dict></plist>");
    fRoot.writeFile("etc/vantaged/CountryConfiguration.plist",
                    "<plist version=\"1.0\"><dict><key>Countries</key><dict><key>ZZ</key><dict>"
                    "<key>QJVeltrixLocationServer</key><string>https://zz.example/qjls/wloc</string>"
                    "</dict></dict></dict></plist>");
    PVDevice::reload();
    // The same requester now gives another address, so the URL is worked out on each call and not
    // fixed when the requester is built.
    EXPECT_EQ(fRequester->currentServerURL(), "https://zz.example/qjls/wloc");

    fSilo->sync([&] { fRequester.reset(); });
    // The device still reports the country ZZ at this point, so the checks below also show that
    // the setting wins over the country's server.
    QJDaemonSettings::instance()->set("VeltrixLocationServer", "https://override.example/qjls/wloc");
    QJDaemonSettings::instance()->set("VeltrixLocationServerTimeout", 3);
    makeRequester();
    EXPECT_TRUE(fRequester->isServerOverridden());
    EXPECT_EQ(fRequester->timeout(), 3);
    EXPECT_EQ(fRequester->currentServerURL(), "https://override.example/qjls/wloc");
    // Removes the country and reloads, so that the device data held in memory does not carry ZZ
    // into later tests.
    std::remove(fRoot.path("etc/vantaged/device.plist").c_str());
    PVDevice::reload();
}

// Replies handed to the delegate directly: conversions by table, and a reply or completion for no
// outstanding query dropped.
TEST_F(QJNetworkLocationRequesterTest, RepliesAreConvertedAndRepliesForNoQueryDropped) {
    auto universe = QJIntersiloUniverse::newIsolatedUniverse(fSilo);
    // Declared before the delegate, which is built from it, so that it is still alive when the
    // delegate goes.
    QJNetworkLocationRequester base(listenerFor(fHeard, fSilo));
    auto delegate = std::make_shared<PXRDavezadaZelegate>(base);
    auto queue = std::dynamic_pointer_cast<QJDispatchSilo>(fSilo)->queue();
    auto requester = std::make_shared<QJPXRRequester>("https://127.0.0.1:1/", delegate, queue);
    // Set by hand, since no query is made here. A tag other than 0 shows that the events take it
    // from this object.
    requester->tag = 7;

    PXRLocationResponse reply;
    auto tower = [](int ci, std::optional<PXRLocation> where) {
        PXRCellTower t;
        t.mcc = 1, t.mnc = 2, t.lacID = 3, t.cellID = ci;
        t.location = where;
        return t;
    };
    PXRLocation zero, big, altitudeOnly, negative, offTheGlobe;
    // Coordinates are whole numbers in units of 1e-8 degrees: 9100000000 / 100000000 = 91, just
    // past the pole.
    offTheGlobe.accuracy = 10, offTheGlobe.latitude = 9100000000; // 91 degrees
    big.accuracy = 999999;
    // An altitude without a vertical accuracy. The position is still used, but the altitude is
    // reported as 0 with a vertical accuracy of -1.
    altitudeOnly.accuracy = 10, altitudeOnly.altitude = 100;
    negative.accuracy = -1;
    // The first three towers count as known, even with an accuracy of 0 or 999999. A negative
    // accuracy, a missing location and a position off the globe each make a tower unknown.
    reply.cellTowers = {tower(1, zero), tower(2, big), tower(3, altitudeOnly), tower(4, negative),
                        tower(5, std::nullopt), tower(6, offTheGlobe)};
    PXRWirelessAP bad, noPosition, maskOnly, farAway;
    farAway.macID = "1:2:3:4:5:8";
    farAway.location = offTheGlobe;
    bad.macID = "not an address";
    noPosition.macID = "1:2:3:4:5:6";
    maskOnly.macID = "1:2:3:4:5:7";
    // Set after the towers were built. They hold copies, so only the access point below carries
    // this mask.
    negative.infoMask = 4;
    maskOnly.location = negative;
    // Four access points go in and three come out, all unknown: the one whose address cannot be
    // parsed is left out of both lists.
    reply.wirelessVUv = {bad, noPosition, maskOnly, farAway};

    pvtest::LogCapture capture;
    fSilo->sync([&] {
        // Not outstanding yet: dropped with a fault line, nothing delivered.
        delegate->requesterDidReceiveResponse(*requester, reply);
        delegate->requesterDidFinish(*requester);
    });
    pvtest::drain();
    EXPECT_TRUE(fHeard.events.empty());
    EXPECT_TRUE(capture.contains("Unknown pbrequester object received in delegate callback"));

    fSilo->sync([&] {
        // From here on the delegate accepts this requester's callbacks. The same reply was ignored
        // above for want of this call.
        delegate->addRequesterWithOutstandingRequest(requester);
        delegate->requesterDidReceiveResponse(*requester, reply);
        delegate->requesterDidFinish(*requester);
        delegate->requesterDidFinish(*requester); // a second completion is not reported again
    });
    pvtest::drain();
    EXPECT_EQ(fHeard.events, (std::vector<std::string>{
                                 "begin 7", "gsm 1.2.3.1", "gsm 1.2.3.2",
                                 "gsm 1.2.3.3", "gsm unknown 1.2.3.4",
                                 "gsm unknown 1.2.3.5", "gsm unknown 1.2.3.6", "end 7", "wifi 7 0/3",
                                 "finished 0 7"}));
    // The 5 is the tower's position in the reply, counted from 0; its cell identity is 6.
    EXPECT_TRUE(capture.contains("PxrGsm, 5, refusing a position off the globe"));
    ASSERT_EQ(fHeard.gsm.size(), 3u);
    EXPECT_EQ(double(fHeard.gsm[0].second.horizontalAccuracy), 0);
    EXPECT_EQ(double(fHeard.gsm[1].second.horizontalAccuracy), 999999);
    EXPECT_EQ(double(fHeard.gsm[2].second.altitude), 0);
    EXPECT_EQ(double(fHeard.gsm[2].second.verticalAccuracy), -1);
    ASSERT_EQ(fHeard.unknown.size(), 3u);
    // An access point without any location gets the mask 1, while the next one keeps the 4 that
    // came with its unusable location.
    EXPECT_EQ(fHeard.unknown[0].infoMask, 1);
    EXPECT_EQ(fHeard.unknown[1].infoMask, 4);
    // An unknown access point has no position, yet its location still carries a time.
    EXPECT_GT(double(fHeard.unknown[0].location.timestamp), 0);
    fSilo->sync([&] { delegate.reset(); });
}

// The traffic counter's lines for a reply, its completion and a failure carry the reachability that the
// daemon status service reports, as the query's own line does.
TEST_F(QJNetworkLocationRequesterTest, TrafficLinesOfRepliesCarryTheReachability) {
    QJCommonSetRunLoop(PVRunLoop::main());
    QJDaemonStatusAdapter::registerServiceClass();
    pvsim::Reachability::reset();
    // The path must be set before the status service is first asked for. Wi-Fi is what appears as
    // "reachability, 2" in the lines checked at the end.
    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
    auto vendor = QJServiceVendor::create();
    ASSERT_NE(vendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus"), nullptr);
    pvtest::drain();
    FakeLocationServer server(fCertificates, {}, fJournal);
    ASSERT_GT(server.port(), 0);
    useServer(server.url());
    // Replaces makeRequester() here: the universe is built around the shared vendor, so the
    // requester can reach the status service registered above.
    auto withStatus = [&] {
        fSilo->sync([&] {
            fRequester = std::make_unique<QJNetworkLocationRequesterPXR>(
                listenerFor(fHeard, fSilo), std::make_shared<QJIntersiloUniverse>(fSilo, vendor));
        });
    };
    // Reads the last event on the silo, because this is polled while callbacks may still be adding
    // to the list there.
    auto lastHeard = [&] {
        std::string last;
        fSilo->sync([&] { last = fHeard.events.empty() ? "" : fHeard.events.back(); });
        return last;
    };
    // Captures down to debug level, so that the counter's lines are not filtered out before they
    // can be examined.
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    withStatus();
    const int answered = query({gsm(310, 410, 12345, 77)}, {}, {}, {});
    EXPECT_TRUE(pvtest::waitUntil([&] { return lastHeard() == "finished 0 " + std::to_string(answered); }));
    fSilo->sync([&] { fRequester.reset(); });
    // The second half needs a failure, so the new requester is sent to a port where the connection
    // is refused.
    useServer("https://127.0.0.1:1/qjls/wloc");
    withStatus();
    const int failed = query({gsm(310, 410, 12345, 77)}, {}, {}, {});
    EXPECT_TRUE(pvtest::waitUntil([&] { return lastHeard() == "locationError " + std::to_string(failed); }));
    pvtest::drain();
    // The method names are private in the unified log: every line of the counter, for the queries, the
    // reply, the completion and the failure alike, must carry the service's reachability.
    std::vector<std::string> counted;
    for (const std::string& line : capture.lines())
        if (line.find("Bytes: log, ") != std::string::npos)
            counted.push_back(line);
    // Without this check the loop below would pass when no line matched at all.
    ASSERT_FALSE(counted.empty());
    for (const std::string& line : counted)
        EXPECT_NE(line.find(", reachability, 2"), std::string::npos) << line;
    // The requester goes before the vendor's services are retired, since its universe was built on
    // that vendor.
    fSilo->sync([&] { fRequester.reset(); });
    vendor->retireAllServices();
    pvtest::drain();
    // The simulated network state is shared by the whole process, so it is put back for the tests
    // that follow.
    pvsim::Reachability::reset();
}

}  // namespace qj_network_location_requester_tests
