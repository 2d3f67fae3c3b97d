#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVIPCWire.h"
#include "Shared/IPC/QJConnectionMessageNames.h"
#include "Shared/IPC/QJRepeatedMessageEncoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kLocation = "kQJConnectionMessageLocation";

std::vector<uint8_t> bytesOf(const PVDataRef& data) {
    return data ? data->vector() : std::vector<uint8_t>{};
}

// What a connection sends for the message: its encoded body, or its dictionary encoded now.
std::vector<uint8_t> sentBytes(const QJConnectionMessage& message) {
    PVIPCMessageRef ipc = message.createIPCMessage();
    if (!ipc)
        return {};
    if (ipc->encodedBody())
        return bytesOf(ipc->encodedBody());
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(PVIPCEncodeBody(ipc->body(), bytes));
    return bytes;
}

std::vector<uint8_t> randomBytes(std::mt19937& random, size_t length) {
    std::vector<uint8_t> bytes(length);
    for (uint8_t& b : bytes)
        b = uint8_t(random());
    return bytes;
}

// A client location payload: records back to back, their count, the two flags, private records or none.
PVDictionaryRef locationPayload(std::vector<uint8_t> locations, int count, bool force, bool fitness,
                                std::vector<uint8_t> privates = {}) {
    PVDictionary::Map entries{{"Locations", PVData::create(std::move(locations))},
                              {"LocationCount", PVNumber::createSInt32(count)},
                              {"ForceMapMatching", PVBoolean::create(force)},
                              {"IsFitnessMatch", PVBoolean::create(fitness)}};
    if (!privates.empty())
        entries.emplace("LocationsPrivate", PVData::create(std::move(privates)));
    return PVDictionary::create(std::move(entries));
}

TEST(QJRepeatedMessageEncoder, MessagesAreTheBytesTheWritersMakeOfTheirPayload) {
    std::mt19937 random(151);
    std::vector<PVDictionaryRef> payloads;
    // Fixes of one shape, then the shapes a client meets: private records, batches, other flags and
    // counts, lengths whose data markers take one and two bytes, records of all zero and all one bits, no
    // records at all.
    for (int i = 0; i < 4; ++i)
        payloads.push_back(locationPayload(randomBytes(random, 140), 1, false, false));
    payloads.push_back(locationPayload(randomBytes(random, 140), 1, false, false, randomBytes(random, 192)));
    payloads.push_back(locationPayload(randomBytes(random, 420), 3, true, false, randomBytes(random, 576)));
    payloads.push_back(locationPayload(randomBytes(random, 420), 3, true, false, randomBytes(random, 576)));
    payloads.push_back(locationPayload(randomBytes(random, 140), 1, true, true));
    payloads.push_back(locationPayload(randomBytes(random, 140), 1, false, true));
    payloads.push_back(locationPayload(randomBytes(random, 140 * 100), 100, false, false));
    payloads.push_back(locationPayload(randomBytes(random, 140 * 100), 100, false, false));
    payloads.push_back(locationPayload(std::vector<uint8_t>(140, 0), 1, false, false));
    payloads.push_back(locationPayload(std::vector<uint8_t>(140, 0xFF), 1, false, false));
    payloads.push_back(locationPayload(randomBytes(random, 14), 1, false, false));
    payloads.push_back(locationPayload({}, 0, false, false));
    payloads.push_back(locationPayload({}, 0, false, false));
    payloads.push_back(locationPayload({}, 0, false, false));
    payloads.push_back(PVDictionary::create({{"Name", PVString::create("caf\xC3\xA9")},
                                             {"When", PVDate::create(1.5)},
                                             {"Speed", PVNumber::createDouble(-2.25)},
                                             {"Big", PVNumber::createUInt64(UINT64_MAX)},
                                             {"Blob", PVData::create(randomBytes(random, 40))}}));
    payloads.push_back(PVDictionary::create({{"Name", PVString::create("other")},
                                             {"When", PVDate::create(1.5)},
                                             {"Speed", PVNumber::createDouble(-2.25)},
                                             {"Big", PVNumber::createUInt64(UINT64_MAX)},
                                             {"Blob", PVData::create(randomBytes(random, 40))}}));
    // Of no template: nested containers, one value under two keys, a record too large to keep.
    payloads.push_back(PVDictionary::create({{"List", PVArray::create({PVNumber::createSInt32(1)})}}));
    PVDataRef twice = PVData::create(randomBytes(random, 16));
    payloads.push_back(PVDictionary::create({{"A", twice}, {"B", twice}}));
    payloads.push_back(locationPayload(randomBytes(random, 140 * 200), 200, false, false));
    payloads.push_back(locationPayload(randomBytes(random, 140 * 200), 200, false, false));

    QJRepeatedMessageEncoder encoder;
    for (const std::string name : {kLocation, "kQJConnectionMessageSignificantLocationChange"}) {
        for (size_t i = 0; i < payloads.size(); ++i) {
            QJConnectionMessageRef message = encoder.message(name, payloads[i]);
            QJConnectionMessage written(name, payloads[i]);
            ASSERT_TRUE(message);
            EXPECT_EQ(message->name(), name);
            EXPECT_EQ(sentBytes(*message), sentBytes(written)) << name << ", payload " << i;
            EXPECT_EQ(bytesOf(PVCast<PVData>(message->info())), bytesOf(PVCast<PVData>(written.info())))
                << name << ", payload " << i;
            EXPECT_TRUE(PVEqual(message->getObject(), payloads[i])) << name << ", payload " << i;
        }
    }
    // Per name: the first of each shape, the nested, the shared value and the large one again by the
    // writers; templates found for the plain fix, the batch of 3, the batch of 100 and the empty one;
    // stamped: the plain fix twice and the zero and all-ones records; the third empty one reused.
    const auto counts = encoder.counts();
    EXPECT_EQ(counts.generic, 2u * 14);
    EXPECT_EQ(counts.templates, 2u * 4);
    EXPECT_EQ(counts.stamped, 2u * 4);
    EXPECT_EQ(counts.reused, 2u * 1);
}

TEST(QJRepeatedMessageEncoder, TheSamePayloadIsOneMessageAndAnotherPayloadItsOwn) {
    std::mt19937 random(7);
    const std::vector<uint8_t> fix = randomBytes(random, 140);
    const std::vector<uint8_t> reduced = randomBytes(random, 140);
    const std::vector<uint8_t> privates = randomBytes(random, 192);
    QJRepeatedMessageEncoder encoder;
    encoder.message(kLocation, locationPayload(randomBytes(random, 140), 1, false, false)); // an earlier fix

    // Two clients of one fix: their payloads are made apart, with the same bytes.
    auto first = encoder.message(kLocation, locationPayload(fix, 1, false, false));
    auto second = encoder.message(kLocation, locationPayload(fix, 1, false, false));
    ASSERT_TRUE(first && first->encodedBody());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->createIPCMessage()->encodedBody(), second->createIPCMessage()->encodedBody());
    const std::vector<uint8_t> firstBytes = bytesOf(first->encodedBody());

    // A client whose fix differs, one with private records and one with the other flag: each its own
    // message, and the first one's bytes stay as they were.
    auto other = encoder.message(kLocation, locationPayload(reduced, 1, false, false));
    auto withPrivates = encoder.message(kLocation, locationPayload(fix, 1, false, false, privates));
    auto forced = encoder.message(kLocation, locationPayload(fix, 1, true, false));
    EXPECT_NE(other, first);
    EXPECT_NE(withPrivates, first);
    EXPECT_NE(forced, first);
    EXPECT_EQ(bytesOf(first->encodedBody()), firstBytes);
    EXPECT_TRUE(PVEqual(other->getObject(), locationPayload(reduced, 1, false, false)));
    EXPECT_TRUE(PVEqual(withPrivates->getObject(), locationPayload(fix, 1, false, false, privates)));
    EXPECT_TRUE(PVEqual(first->getObject(), locationPayload(fix, 1, false, false)));
    auto decoded = PVCast<PVDictionary>(first->getObject());
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->containsKey("LocationsPrivate"));

    // The first fix again, after the other client's: still the same message.
    EXPECT_EQ(encoder.message(kLocation, locationPayload(fix, 1, false, false)), first);
    auto counts = encoder.counts();
    EXPECT_EQ(counts.reused, 2u);
    EXPECT_EQ(counts.generic, 3u);   // the earlier fix, the first with privates, the first forced
    EXPECT_EQ(counts.templates, 1u); // the first fix
    EXPECT_EQ(counts.stamped, 1u);   // the reduced fix

    // Once as many other fixes of its shape came after it as are kept, it is stamped anew, to the same
    // bytes.
    for (size_t i = 0; i < QJRepeatedMessageEncoder::kKeptPerShape; ++i)
        encoder.message(kLocation, locationPayload(randomBytes(random, 140), 1, false, false));
    auto again = encoder.message(kLocation, locationPayload(fix, 1, false, false));
    EXPECT_NE(again, first);
    EXPECT_EQ(bytesOf(again->encodedBody()), firstBytes);
    counts = encoder.counts();
    EXPECT_EQ(counts.reused, 2u);
    EXPECT_EQ(counts.stamped, 2u + QJRepeatedMessageEncoder::kKeptPerShape);
}

TEST(QJRepeatedMessageEncoder, AMessageGivenDescriptorsIsEncodedAgain) {
    QJRepeatedMessageEncoder encoder;
    auto payload = locationPayload(std::vector<uint8_t>(140, 3), 1, false, false);
    encoder.message(kLocation, payload);
    auto message = encoder.message(kLocation, payload);
    ASSERT_TRUE(message->encodedBody());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_TRUE(message->addFileDescriptor(fds[0]));
    close(fds[0]);
    close(fds[1]);
    EXPECT_FALSE(message->encodedBody());
    PVIPCMessageRef ipc = message->createIPCMessage();
    ASSERT_TRUE(ipc && ipc->body());
    EXPECT_EQ(ipc->descriptors().size(), 1u);
    EXPECT_TRUE(ipc->body()->containsKey(kQJConnectionMessageFileDescriptorKey));
}

} // namespace
