/*
 * Checks how a smoother request is decoded into locations and a type, and how broken or overlong
 * payloads are refused. The first test hands built dictionaries straight to the decoder and
 * expects a distinct result for bad shape and for excess length. The second damages the bytes of a
 * valid archive and passes them through the keyed-archive reader first, so both layers meet broken
 * input.
 */
#include "Daemon/Positioning/Smoothing/QJSmootherRequest.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <gtest/gtest.h>

#include <random>

namespace {

PVTypeRef locationsPayload(std::vector<PVTypeRef> items) {
    return PVDictionary::create({{kQJSmootherLocationsKey, PVArray::create(std::move(items))}});
}

} // namespace

TEST(QJSmootherRequest, DecodesLocationsAndTypeAndRefusesOtherShapes) {
    QJClientLocation location;
    location.coordinate = {37.1, -122.2};
    location.horizontalAccuracy = 5;
    location.timestamp = 1000;
    QJSmootherRequest request;
    ASSERT_EQ(QJSmootherDecodeRequest(
                  PVDictionary::create({{kQJSmootherLocationsKey, QJSmootherLocationArray({location})},
                                        {kQJSmootherTypeKey, PVNumber::createLong(1)}}),
                  request),
              QJSmootherDecodeResult::kOk);
    ASSERT_EQ(request.locations.size(), 1u);
    EXPECT_EQ(request.locations[0], location);
    EXPECT_EQ(request.type, 1);
    const egret::stGPSsa point = QJSmootherInputPoint(location);
    EXPECT_EQ(point.latitude, 37.1);
    EXPECT_EQ(point.horizontalAccuracy3, 5.0);
    EXPECT_EQ(point.reserved240, 1.12);

    // Each payload is well formed one level deeper than the one before: no root, wrong root type,
    // missing key, a value that is no array, an item that is no dictionary, an item with a class
    // but no content, and content of just 5 bytes.
    const PVTypeRef bad[] = {
        nullptr,
        PVString::create("x"),
        PVDictionary::create({}),
        PVDictionary::create({{kQJSmootherLocationsKey, PVString::create("x")}}),
        locationsPayload({PVNumber::createLong(3)}),
        locationsPayload({PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create("QJLocation")}})}),
        locationsPayload({PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create("QJLocation")},
                                                {"clientLocation", PVData::create("short", 5)}})}),
    };
    for (const PVTypeRef& payload : bad)
        EXPECT_EQ(QJSmootherDecodeRequest(payload, request), QJSmootherDecodeResult::kMalformed);

    // The bound on a track's length.
    std::vector<QJClientLocation> many(kQJSmootherMaximumLocations + 1, location);
    EXPECT_EQ(QJSmootherDecodeRequest(
                  PVDictionary::create({{kQJSmootherLocationsKey, QJSmootherLocationArray(many)}}), request),
              QJSmootherDecodeResult::kTooLong);
    // One fewer leaves exactly kQJSmootherMaximumLocations, so the limit itself is still accepted.
    // These payloads carry no type key, so kOk also shows that the type may be absent.
    many.pop_back();
    EXPECT_EQ(QJSmootherDecodeRequest(
                  PVDictionary::create({{kQJSmootherLocationsKey, QJSmootherLocationArray(many)}}), request),
              QJSmootherDecodeResult::kOk);
}

TEST(QJSmootherRequest, RandomArchivesNeverCrashTheDecoder) {
    QJClientLocation location;
    location.coordinate = {1, 2};
    const PVDataRef valid = PVKeyedArchiveCreateData(
        PVDictionary::create({{kQJSmootherLocationsKey, QJSmootherLocationArray({location, location})},
                              {kQJSmootherTypeKey, PVNumber::createLong(1)}}));
    ASSERT_TRUE(valid);
    // The fixed seed makes every run damage the same bytes, so a crash can be repeated.
    std::mt19937 rng(30);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bytes(valid->bytes(), valid->bytes() + valid->length());
        const int flips = 1 + int(rng() % 8);
        for (int i = 0; i < flips; ++i)
            bytes[rng() % bytes.size()] = uint8_t(rng());
        // The new length lies between 0 and one byte short of the full size, so empty input can
        // occur too.
        if (round % 5 == 0)
            bytes.resize(rng() % bytes.size());
        PVTypeRef root = PVKeyedArchiveCopyRootObject(PVData::create(bytes.data(), bytes.size()),
                                                      QJSmootherRequestClasses());
        QJSmootherRequest request;
        // The result is ignored because altered bytes may still form a readable archive; what
        // counts is that the call returns.
        QJSmootherDecodeRequest(root, request);
    }
}
