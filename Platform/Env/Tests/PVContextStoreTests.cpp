// The context store: saving and deleting a stream's events, the journal under the root, failures.
#include "Platform/Env/PVContextStore.h"

#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <fstream>

TEST(PVContextStore, EventsAreSavedJournalledAndDeletedWithTheirCount) {
    pvtest::TemporaryRoot root;
    PVContextStore::resetForTesting();
    const std::string stream = PVContextStore::kMicroLocationVisitStream;
    PVContextStore::Event e{stream, 10, 10, "place-\"A\"", 0.6,
                            PVDictionary::create({{"MicroLocationDomain", PVString::create("com.veltrix.pivella")}})};
    std::optional<bool> saved;
    // The same event is given twice to show that equal events aren't merged. The result is read
    // only after the drain, as the completion writes it through a reference to a local.
    PVContextStore::saveEvents({e, e}, nullptr, [&](bool ok, const std::optional<std::string>&) { saved = ok; });
    pvtest::drain();
    EXPECT_EQ(saved, true);
    EXPECT_EQ(PVContextStore::events(stream).size(), 2u);
    std::ifstream in(PVContextStore::journalPath(stream));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // The quotes within the value must come out escaped: place-"A" is journalled as place-\"A\",
    // which keeps the line readable as JSON.
    EXPECT_NE(line.find("\"value\":\"place-\\\"A\\\"\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"metadata\":{\"MicroLocationDomain\":\"com.veltrix.pivella\"}"), std::string::npos) << line;

    std::optional<size_t> deleted;
    PVContextStore::deleteAllEvents(stream, nullptr, [&](size_t n, const std::optional<std::string>&) { deleted = n; });
    pvtest::drain();
    // The count handed back is of the events removed, both copies here.
    EXPECT_EQ(deleted, 2u);
    EXPECT_TRUE(PVContextStore::events(stream).empty());

    // From here a save must report an error and must leave nothing behind in the stream, which the
    // deletion above had emptied.
    PVContextStore::setFailsForTesting(true);
    std::optional<std::string> error;
    PVContextStore::saveEvents({e}, nullptr, [&](bool, const std::optional<std::string>& err) { error = err; });
    pvtest::drain();
    EXPECT_TRUE(error);
    EXPECT_TRUE(PVContextStore::events(stream).empty());
    PVContextStore::resetForTesting();
}
