/*
 * Checks the cell value type from three sides: cells built from per-technology records, cells read
 * from dictionaries, and dictionaries written back out. Small helpers make the numbers, strings,
 * dictionaries and GSM records that the tests turn into cells, whose validity, keys, equality and
 * fields are then examined. The tests of refused values and of private logging start their log
 * capture before the cell exists, because construction itself writes the lines they look for. A
 * seeded random loop repeats the range checks on arbitrary dictionaries, and the last test shows
 * that an accessor of the wrong family ends the process.
 */
#include "Daemon/Positioning/Utilities/QJCell.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace QJTelephonyService_Type;

// Entries are set in list order. The result is handed out as a plain dictionary, so a test that
// wants to change one entry has to make a mutable copy first.
PVDictionaryRef dictOf(std::initializer_list<std::pair<const char*, PVTypeRef>> entries) {
    auto d = PVMutableDictionary::create();
    for (auto& [k, v] : entries)
        d->setValue(k, v);
    return d;
}
PVTypeRef n(int64_t v) {
    return PVNumber::createSInt64(v);
}
PVTypeRef s(const char* v) {
    return PVString::create(v);
}

// Only the identity is filled in. The radio fields keep their default of -1, which the tests of
// the text form and of the written dictionary count on.
Cell gsm(int mcc, int mnc, int lac, int ci) {
    Cell c;
    c.MCC = mcc;
    c.MNC = mnc;
    c.LAC = lac;
    c.CI = ci;
    return c;
}

TEST(QJCellTests, KeysPrintUnsignedAndTextFormsSigned) {
    QJCell umts(gsm(310, 410, -1, 1234), kRatUMTS);
    EXPECT_TRUE(umts.isValid());
    // An unset LAC of -1 is printed in the key as its unsigned 32-bit value, 2^32 - 1 =
    // 4294967295, whereas the text forms below show unset fields as -1.
    EXPECT_EQ(umts.getKey(), "310.410.4294967295.1234");
    EXPECT_EQ(
        gsm(310, 410, 7, 1234).toString(),
        "[ MCC=310 AND MNC=410 AND LAC=7 AND CI=1234 AND UARFCN=-1 AND PSC=-1 AND RSCP=-1 AND ECN0=-1 ]");
    CdmaCell cdma;
    cdma.SID = 1;
    cdma.NID = 5;
    cdma.BSID = 9;
    // The country code leads a CDMA key, so an unset one appears as 4294967295 before SID 1, NID 5
    // and BSID 9.
    EXPECT_EQ(cdma.getKey(), "4294967295.1.5.9");
    EXPECT_NE(cdma.toString().find("MCC=-1 Derived=0"), std::string::npos);
    cdma.MCC = 460;
    cdma.derivedMcc = {311};
    // A derived country code takes precedence in the key over the record's own: 311 is printed
    // although MCC is 460.
    EXPECT_EQ(cdma.getKey(), "311.1.5.9");
}

// The compact key stands for the text key in the cell tiles' caches: the same text for every family,
// and two cells apart in the text apart in the order.
TEST(QJCellTests, CompactKeyIsTheTextKey) {
    CdmaCell cdma;
    cdma.SID = 1;
    cdma.NID = 5;
    cdma.BSID = 9;
    // Differs from the first CDMA cell in the derived country code alone, so the compact key must
    // carry that code to tell the two apart.
    CdmaCell derived = cdma;
    derived.derivedMcc = {311};
    LteCell lte;
    lte.MCC = 310;
    lte.MNC = 260;
    lte.TAC = 77;
    lte.CI = 123456789;
    ScdmaCell scdma;
    scdma.MCC = 460;
    scdma.MNC = 0;
    scdma.LAC = 3;
    scdma.CI = 4;
    // The list holds one cell or more for each family, a pair with LAC and CI swapped (7.1234
    // against 1234.7) that a key ignoring field order would confuse, and a cell without a family,
    // whose text key is "bad-key".
    const std::vector<QJCell> cells = {QJCell(gsm(310, 410, -1, 1234), kRatUMTS),
                                       QJCell(gsm(310, 410, 7, 1234), kRatGSM),
                                       QJCell(gsm(310, 410, 1234, 7), kRatGSM),
                                       QJCell(cdma, kRatCDMA1x),
                                       QJCell(derived, kRatCDMA1x),
                                       QJCell(lte, kRatLTE),
                                       QJCell(scdma, kRatSCDMA),
                                       QJCell(gsm(310, 410, 7, 1), kRatNone)};
    for (const QJCell& a : cells) {
        EXPECT_EQ(a.getCompactKey().text(), a.getKey());
        // The inner loop also meets the cell itself, so equal keys are covered as well as
        // different ones.
        for (const QJCell& b : cells) {
            const QJCellKey ka = a.getCompactKey(), kb = b.getCompactKey();
            EXPECT_EQ(ka == kb, a.getKey() == b.getKey()) << a.getKey() << " " << b.getKey();
            // Neither key being less than the other is what an ordered container takes for "same
            // entry". It must agree with equality of the text, or a cache would merge two cells or
            // hold one twice.
            EXPECT_EQ(!(ka < kb) && !(kb < ka), a.getKey() == b.getKey()) << a.getKey() << " " << b.getKey();
        }
    }
}

TEST(QJCellTests, SecurityKeyPacksCountryAndNetwork) {
    // 310 is 0x136 and 410 is 0x19A; the country code sits above the low 16 bits that hold the
    // network code, giving 0x0136019A. LAC 7 and CI 1 leave no trace in the value.
    EXPECT_EQ(QJCell(gsm(310, 410, 7, 1), kRatGSM).getSecKey(), 0x000000000136019AULL);
    CdmaCell cdma;
    cdma.NID = 5;
    // NID 5 fills the low 16 bits, and the fields left unset turn the 48 bits above it into ones.
    EXPECT_EQ(QJCell(cdma, kRatCDMA1x).getSecKey(), 0xFFFFFFFFFFFF0005ULL);
    EXPECT_EQ(QJCell().getSecKey(), 0u);
}

TEST(QJCellTests, CellsWithoutFamily) {
    for (RadioAccessTechnology rat : {kRatInvalid, kRatNone}) {
        QJCell cell(gsm(310, 410, 7, 1), rat);
        EXPECT_FALSE(cell.isValid());
        EXPECT_EQ(cell.getKey(), "bad-key");
        EXPECT_TRUE(cell.toString().ends_with(", Unknow / Invalid Cell"));
        EXPECT_EQ(cell.getMcc(), -1);
        // Without a family there is no identity to compare, so such a cell is unequal even to
        // itself, much like a NaN. Code that searches for a cell by equality will not find one of
        // these.
        EXPECT_FALSE(cell == cell);
        EXPECT_EQ(cell.getRatFamilyName(), "Unknown");
    }
}

TEST(QJCellTests, ConstructorsCheckTheFamily) {
    // A GSM record serves both GSM and UMTS, but under a CDMA technology the cell comes out
    // invalid.
    EXPECT_FALSE(QJCell(gsm(310, 410, 7, 1), kRatCDMA1x).isValid());
    EXPECT_TRUE(QJCell(gsm(310, 410, 7, 1), kRatUMTS).isValid());
    pvtest::LogCapture log;
    QJLegacyLineCapture legacy;
    CdmaCell cdma; // RAT 10
    // The CDMA constructor is more lenient than the others: a foreign technology is logged as a
    // fault, yet the cell stays valid and reports the technology it was given, here LTE, rather
    // than the record's own.
    QJCell odd(cdma, kRatLTE);
    EXPECT_TRUE(odd.isValid());
    EXPECT_EQ(odd.getRat(), kRatLTE);
    EXPECT_TRUE(log.contains("bad RAT for CDMA"));
    EXPECT_EQ(legacy.levelOf("bad RAT for CDMA"), 0); // a fault line, also in the legacy log
    EXPECT_FALSE(QJCell(LteCell{}, kRatGSM).isValid());
    EXPECT_FALSE(QJCell(ScdmaCell{}, kRatGSM).isValid());
    EXPECT_TRUE(QJCell(ScdmaCell{}, kRatSCDMA).isValid());
}

TEST(QJCellTests, EqualityByIdentityOfTheFamily) {
    // UMTS and GSM share one family, so the technology may differ as long as MCC, MNC, LAC and CI
    // agree.
    EXPECT_TRUE(QJCell(gsm(1, 2, 3, 4), kRatUMTS) == QJCell(gsm(1, 2, 3, 4), kRatGSM));
    LteCell a, b;
    a.MCC = b.MCC = 262;
    a.MNC = b.MNC = 1;
    a.TAC = b.TAC = 7;
    a.CI = b.CI = 99;
    // PID and signal strength describe how the cell is received, not which cell it is. They differ
    // here and equality must still hold, until CI changes from 99 to 100.
    a.PID = 3;
    b.PID = 4;
    b.RSCP = -90;
    EXPECT_TRUE(QJCell(a, kRatLTE) == QJCell(b, kRatLTE));
    b.CI = 100;
    EXPECT_TRUE(QJCell(a, kRatLTE) != QJCell(b, kRatLTE));
}

TEST(QJCellTests, DerivedMcc) {
    CdmaCell cdma;
    cdma.MCC = 310;
    // With no derived codes this is a no-op, and the MCC of 310 survives.
    cdma.applyDerivedMcc();
    EXPECT_EQ(cdma.MCC, 310);
    pvtest::LogCapture log;
    cdma.derivedMcc = {311, 312};
    // The first derived code, 311, replaces the MCC; the second is dropped with a warning that
    // lists both.
    cdma.applyDerivedMcc();
    EXPECT_EQ(cdma.MCC, 311);
    EXPECT_TRUE(log.contains("#Warning ignoring second MCC 311 312"));
    QJCell cell(CdmaCell{}, kRatCDMA1x);
    // Setting derived codes on a cell leaves its record alone: getMcc() answers 440 by preferring
    // the derived code, while the stored MCC is still -1.
    cell.setDerivedMCC({440});
    EXPECT_EQ(cell.getMcc(), 440);
    EXPECT_EQ(cell.cdmaCell().MCC, -1);
}

TEST(QJCellTests, OverrideReducesToIdentity) {
    LteCell lte;
    lte.MCC = 262;
    lte.MNC = 1;
    lte.BANDINFO = 20;
    lte.sectorLatitude = 1;
    lte.sectorLongitude = 2;
    QJCell cell(lte, kRatLTE);
    std::string key = cell.getKey();
    // Passing -1 throughout strips an LTE cell of its band and its sector position, which returns
    // to 0. The key taken beforehand must come out the same, since none of these fields is part of
    // the identity.
    cell.overrideUarfcnPsc(-1, -1, -1, -1);
    EXPECT_EQ(cell.lteCell().BANDINFO, -1);
    EXPECT_EQ(cell.lteCell().sectorLatitude, 0.0);
    EXPECT_EQ(cell.getKey(), key);
    CdmaCell cdma;
    // For CDMA the same call clears band class, channel and PN offset instead.
    cdma.BANDCLASS = cdma.CHANNEL = cdma.PNOFFSET = 3;
    QJCell c(cdma, kRatCDMA1x);
    c.overrideUarfcnPsc(-1, -1, -1, -1);
    EXPECT_EQ(c.cdmaCell().BANDCLASS, -1);
    EXPECT_EQ(c.cdmaCell().CHANNEL, -1);
    EXPECT_EQ(c.cdmaCell().PNOFFSET, -1);
}

TEST(QJCellTests, DictionaryReaders) {
    // Both names of the channel and of the scrambling code are present with different values, to
    // fix which one wins: ARFCN 20 over UARFCN 10, and SCN 40 over PSC 30.
    auto umts = dictOf({{kYVCellMonitorCellRadioAccessTechnology, s(kYVCellMonitorRadioAccessTechnologyUMTS)},
                        {kYVCellMonitorCellType, s(kYVCellMonitorCellTypeServing)},
                        {kYVCellMonitorMCC, n(310)},
                        {kYVCellMonitorMNC, n(410)},
                        {kYVCellMonitorLAC, n(7)},
                        {kYVCellMonitorCellId, n(1234)},
                        {kYVCellMonitorUARFCN, n(10)},
                        {kYVCellMonitorARFCN, n(20)},
                        {kYVCellMonitorPSC, n(30)},
                        {kYVCellMonitorSCN, n(40)}});
    QJCell cell(*umts);
    EXPECT_TRUE(cell.isValid());
    EXPECT_EQ(cell.getCellType(), kCellMonitorTypeServing);
    EXPECT_EQ(cell.gsmCell().UARFCN, 20);
    EXPECT_EQ(cell.gsmCell().PSC, 40);

    // A country code of 0 is not accepted as an identity, even with a network and a cell ID
    // present.
    auto mccZero =
        dictOf({{kYVCellMonitorCellRadioAccessTechnology, s(kYVCellMonitorRadioAccessTechnologyGSM)},
                {kYVCellMonitorMCC, n(0)},
                {kYVCellMonitorMNC, n(1)},
                {kYVCellMonitorCellId, n(1)}});
    EXPECT_FALSE(QJCell(*mccZero).isValid());

    // An LTE entry may lack its cell ID and still be valid, unlike one whose country code is 0. A
    // sector position of 0, 0 reads as 0.0, the same value an absent position has.
    auto lteNoCi =
        dictOf({{kYVCellMonitorCellRadioAccessTechnology, s(kYVCellMonitorRadioAccessTechnologyLTE)},
                {kYVCellMonitorMCC, n(262)},
                {kYVCellMonitorMNC, n(1)},
                {kYVCellMonitorSectorLat, n(0)},
                {kYVCellMonitorSectorLong, n(0)}});
    QJCell lte(*lteNoCi);
    EXPECT_TRUE(lte.isValid());
    EXPECT_EQ(lte.lteCell().sectorLatitude, 0.0);

    // Sector coordinates arrive in units of 1/14400 degree, a quarter of a second of arc: 540000 /
    // 14400 = 37.5 and -144000 / 14400 = -10.
    auto sector =
        dictOf({{kYVCellMonitorCellRadioAccessTechnology, s(kYVCellMonitorRadioAccessTechnologyLTE)},
                {kYVCellMonitorMCC, n(262)},
                {kYVCellMonitorMNC, n(1)},
                {kYVCellMonitorSectorLat, n(540000)},
                {kYVCellMonitorSectorLong, n(-144000)}});
    QJCell withSector(*sector);
    EXPECT_DOUBLE_EQ(withSector.lteCell().sectorLatitude, 37.5);
    EXPECT_DOUBLE_EQ(withSector.lteCell().sectorLongitude, -10.0);

    auto cdma =
        dictOf({{kYVCellMonitorCellRadioAccessTechnology, s(kYVCellMonitorRadioAccessTechnologyCDMA1x)},
                {kYVCellMonitorSID, n(4)},
                {kYVCellMonitorNID, n(5)},
                {kYVCellMonitorBaseStationId, n(6)},
                {kYVCellMonitorEcio, PVNumber::createDouble(-7.9)},
                {kYVCellMonitorBaseStationLat, n(14400)},
                {kYVCellMonitorBaseStationLong, n(28800)},
                {kYVCellMonitorSectorId, s("abc")}});
    QJCell c(*cdma);
    EXPECT_TRUE(c.isValid());
    // The fraction of Ecio is cut off toward zero, so -7.9 becomes -7 and not -8.
    EXPECT_EQ(c.cdmaCell().RSCP, -7);
    // The unary plus yields a temporary, so the macro's reference parameters bind to a copy
    // instead of to the field itself. 14400 units make one degree here too.
    EXPECT_DOUBLE_EQ(+c.cdmaCell().baseStationLocation.coordinate.latitude, 1.0);
    EXPECT_EQ(+c.cdmaCell().baseStationLocation.horizontalAccuracy, 0.0);
    EXPECT_EQ(c.cdmaCell().sectorId, "abc");
    CdmaCell record;
    EXPECT_FALSE(QJCellMonitorReaders::cdmaCellFromCellMonitorDict(*umts, record)); // not a CDMA technology
    // An entry that names no technology is accepted by the CDMA reader; only one that names a
    // different technology, like the UMTS entry above, is turned away.
    EXPECT_TRUE(QJCellMonitorReaders::cdmaCellFromCellMonitorDict(*dictOf({}), record));
}

// Cells from the telephony layer are outside input: identities and coordinates out of range are refused.
TEST(QJCellTests, OutOfRangeValuesAreRefused) {
    // Each case spoils one field of an otherwise acceptable entry. Some sit right at the edge:
    // 1000 follows the largest country code, 999, and 0x10000000 is the first cell ID that needs
    // more than 28 bits.
    struct Case {
        const char* rat;
        const char* key;
        int64_t value;
    } cases[] = {
        {kYVCellMonitorRadioAccessTechnologyGSM, kYVCellMonitorMCC, 1000},
        {kYVCellMonitorRadioAccessTechnologyGSM, kYVCellMonitorMNC, -5},
        {kYVCellMonitorRadioAccessTechnologyGSM, kYVCellMonitorCellId, 1LL << 40},
        {kYVCellMonitorRadioAccessTechnologyUTRAN, kYVCellMonitorLAC, 1LL << 30},
        {kYVCellMonitorRadioAccessTechnologyLTE, kYVCellMonitorCellId, 0x10000000},
        {kYVCellMonitorRadioAccessTechnologyCDMA1x, kYVCellMonitorSID, 40000},
        {kYVCellMonitorRadioAccessTechnologyCDMA1x, kYVCellMonitorBaseStationId, 70000},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps a refusal logged by an earlier one from satisfying
        // this one's check.
        pvtest::LogCapture log;
        auto d = PVMutableDictionary::createCopy(*dictOf({{kYVCellMonitorCellRadioAccessTechnology, s(c.rat)},
                                                          {kYVCellMonitorMCC, n(310)},
                                                          {kYVCellMonitorMNC, n(410)},
                                                          {kYVCellMonitorCellId, n(1)}}));
        // Replaces the base value when the key is already there, as for MCC, and adds it
        // otherwise, as for SID.
        d->setValue(c.key, n(c.value));
        QJCell cell(*d);
        EXPECT_FALSE(cell.isValid()) << c.key;
        EXPECT_TRUE(log.contains("refusing out-of-range")) << c.key;
    }
    pvtest::LogCapture log;
    // 5400000 / 14400 is 375 degrees, beyond any latitude. A bad position costs the cell its
    // coordinates but not its validity, in contrast to a bad identity.
    auto offGlobe =
        dictOf({{kYVCellMonitorCellRadioAccessTechnology, s(kYVCellMonitorRadioAccessTechnologyLTE)},
                {kYVCellMonitorMCC, n(262)},
                {kYVCellMonitorMNC, n(1)},
                {kYVCellMonitorSectorLat, n(5400000)},
                {kYVCellMonitorSectorLong, n(1)}});
    QJCell lte(*offGlobe);
    EXPECT_TRUE(lte.isValid()); // the identity is fine; the coordinates are dropped
    EXPECT_EQ(lte.lteCell().sectorLatitude, 0.0);
    EXPECT_TRUE(log.contains("refusing out-of-range kYVCellMonitorSectorLat"));
}

TEST(QJCellTests, IdentitiesArePrivateInLogLines) {
    // The capture reaches down to debug level, because private values must stay out of the most
    // detailed lines too. The CDMA technology does not fit the GSM record, which takes the
    // constructor through its mismatch path.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJCell cell(gsm(310, 410, 7, 1234), kRatCDMA1x);
    cell.overrideUarfcnPsc(-1, -1, -1, -1);
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("1234"), std::string::npos) << line;
}

// Each reader dumps the entry it reads as CSV lines under its own name, with the values private.
TEST(QJCellTests, ReadersDumpTheirEntryWithPrivateValues) {
    // Pairs a technology with the reader expected to handle it; UTRAN2 goes to the SCDMA reader
    // and UMTS to the GSM one.
    struct Case {
        const char* rat;
        const char* reader;
    } cases[] = {
        {kYVCellMonitorRadioAccessTechnologyUMTS, "gsmCellFromCellMonitorDict"},
        {kYVCellMonitorRadioAccessTechnologyUTRAN2, "scdmaCellFromCellMonitorDict"},
        {kYVCellMonitorRadioAccessTechnologyLTE, "lteCellFromCellMonitorDict"},
        {kYVCellMonitorRadioAccessTechnologyCDMA1x, "cdmaCellFromCellMonitorDict"},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        QJCell cell(*dictOf({{kYVCellMonitorCellRadioAccessTechnology, s(c.rat)},
                             {kYVCellMonitorMCC, n(310)},
                             {kYVCellMonitorMNC, n(410)},
                             {kYVCellMonitorCellId, n(987654)}}));
        // The key name must be readable in the dump while the cell ID must not. 987654 shares no
        // digits sequence with the other values, so finding it in a line can only mean the cell ID
        // was printed.
        EXPECT_TRUE(log.contains(std::string("dictionary, ") + c.reader + ", key, " + kYVCellMonitorMCC))
            << c.reader;
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find("987654"), std::string::npos) << line;
    }
}

TEST(QJCellTests, CellMonitorDictionaryOfEachTechnology) {
    // A UMTS cell is written with the technology "unknown", so reading this dictionary back does
    // not restore the technology.
    auto umts = QJCell(gsm(1, 2, 3, 4), kRatUMTS).createCellMonitorDictionary();
    EXPECT_EQ(umts->valueForKeyAs<PVString>(kYVCellMonitorCellRadioAccessTechnology)->str(),
              kYVCellMonitorRadioAccessTechnologyUnknown);
    EXPECT_EQ(umts->count(), 5u);
    // A blank LTE record yields a single entry: unset fields are left out, not written as -1. The
    // CDMA cell below shows the same, with SID present and NID missing.
    auto lte = QJCell(LteCell{}, kRatLTE).createCellMonitorDictionary();
    EXPECT_EQ(lte->count(), 1u);
    CdmaCell cdma;
    cdma.SID = 3;
    auto cd = QJCell(cdma, kRatCDMA1x).createCellMonitorDictionary();
    EXPECT_TRUE(cd->containsKey(kYVCellMonitorSID));
    EXPECT_FALSE(cd->containsKey(kYVCellMonitorNID));
}

// Bounded random input: dictionaries of arbitrary keys and values never crash a reader, and a valid
// cell's identity is always within range.
TEST(QJCellTests, RandomDictionariesParser) {
    const char* keys[] = {kYVCellMonitorCellRadioAccessTechnology,
                          kYVCellMonitorCellType,
                          kYVCellMonitorMCC,
                          kYVCellMonitorMNC,
                          kYVCellMonitorLAC,
                          kYVCellMonitorTAC,
                          kYVCellMonitorCellId,
                          kYVCellMonitorSID,
                          kYVCellMonitorNID,
                          kYVCellMonitorBaseStationId,
                          kYVCellMonitorSectorLat,
                          kYVCellMonitorSectorLong,
                          kYVCellMonitorEcio,
                          kYVCellMonitorSectorId,
                          kYVCellMonitorBaseStationLat,
                          kYVCellMonitorBaseStationLong};
    const char* rats[] = {kYVCellMonitorRadioAccessTechnologyGSM, kYVCellMonitorRadioAccessTechnologyLTE,
                          kYVCellMonitorRadioAccessTechnologyCDMA1x,
                          kYVCellMonitorRadioAccessTechnologyUTRAN2, "junk"};
    // The fixed seed makes a failure repeatable. Up to nine entries are drawn per dictionary, so
    // empty ones occur, and a key drawn twice keeps its last value.
    std::mt19937_64 random(35);
    for (int i = 0; i < 3000; ++i) {
        auto d = PVMutableDictionary::create();
        int entries = static_cast<int>(random() % 10);
        for (int e = 0; e < entries; ++e) {
            const char* key = keys[random() % std::size(keys)];
            switch (random() % 4) {
            case 0:
                // Covers the whole signed 64-bit range, negative numbers included, to exercise
                // narrowing into smaller fields.
                d->setValue(key, PVNumber::createSInt64(static_cast<int64_t>(random())));
                break;
            case 1:
                // Yields -500 to 1499, a band around the limits where accepted and refused country
                // codes both turn up.
                d->setValue(key, PVNumber::createSInt64(static_cast<int64_t>(random() % 2000) - 500));
                break;
            case 2:
                // Yields doubles from -1e15 to about 1.7e16, far more than a 32-bit field can
                // hold.
                d->setValue(key, PVNumber::createDouble(static_cast<double>(random()) * 1e-3 - 1e15));
                break;
            default:
                // Strings land under numeric keys as well, so readers also meet values of the
                // wrong type.
                d->setValue(key, PVString::create(rats[random() % std::size(rats)]));
                break;
            }
        }
        QJCell cell(*d);
        (void)cell.toString();
        (void)cell.getSecKey();
        (void)cell.createCellMonitorDictionary();
        // The family has to be tested before the record is touched, since the accessor of another
        // family ends the process.
        if (cell.isValid() && cell.isGsm()) {
            EXPECT_LE(cell.gsmCell().MCC, 999);
            EXPECT_LE(cell.gsmCell().CI, 0xFFFFFFF);
        }
        if (cell.isValid() && cell.isLte()) {
            EXPECT_LE(std::abs(cell.lteCell().sectorLatitude), 90.0);
        }
    }
}

TEST(QJCellTests, WrongFamilyAccessorIsAnAssertion) {
    QJCell cell(gsm(1, 2, 3, 4), kRatGSM);
    // The statement runs in a child process, which must die with "lteCell" in its error output;
    // the test process itself carries on.
    EXPECT_DEATH((void)cell.lteCell(), "lteCell");
}

} // namespace
