/*
 * Exercises the transaction registry and compares the process facts with the system's own answers.
 * The registry is shared by the whole process, so the tests use names of their own and measure the
 * overall and unsaved-data counts against a value read at the start.
 */
#include "Platform/Process/PVProcess.h"
#include "Platform/Process/PVTransaction.h"

#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(PVTransactionTests, CountsPerNameAndInTotal) {
    size_t before = PVTransaction::totalCount();
    {
        PVTransaction a("test.alpha");
        PVTransaction b("test.alpha");
        auto c = PVTransactionCreate("test.beta");
        EXPECT_EQ(PVTransaction::count("test.alpha"), 2u);
        EXPECT_EQ(PVTransaction::count("test.beta"), 1u);
        EXPECT_EQ(PVTransaction::totalCount(), before + 3);
        EXPECT_EQ(PVTransaction::counts().at("test.alpha"), 2u);

        a.release();
        a.release(); // a second release ends nothing more
        EXPECT_FALSE(a.isHeld());
        EXPECT_EQ(PVTransaction::count("test.alpha"), 1u);
        // c is the only owner, so the reset destroys the transaction and its destructor ends the
        // hold.
        c.reset();
        EXPECT_EQ(PVTransaction::count("test.beta"), 0u);
        // Looks for the key itself: an entry left behind at zero would pass the check above but
        // fail here.
        EXPECT_EQ(PVTransaction::counts().count("test.beta"), 0u);
    }
    // b was ended by its destructor; a, released by hand earlier, was not counted off a second
    // time.
    EXPECT_EQ(PVTransaction::count("test.alpha"), 0u);
    EXPECT_EQ(PVTransaction::totalCount(), before);
}

TEST(PVTransactionTests, MovingHandsOverTheHold) {
    PVTransaction a("test.moved");
    PVTransaction b(std::move(a));
    // Reading a after the move is well defined here, because the move constructor sets its fHeld
    // to false.
    EXPECT_FALSE(a.isHeld());
    EXPECT_TRUE(b.isHeld());
    EXPECT_EQ(PVTransaction::count("test.moved"), 1u);

    PVTransaction c("test.other");
    c = std::move(b); // c's own transaction ends, b's continues in c
    EXPECT_EQ(PVTransaction::count("test.other"), 0u);
    EXPECT_EQ(PVTransaction::count("test.moved"), 1u);
    c.release();
    EXPECT_EQ(PVTransaction::count("test.moved"), 0u);
}

TEST(PVTransactionTests, UnsavedDataHoldsAreCountedApartAndFollowTheirMoves) {
    const size_t before = PVTransaction::unsavedDataCount();
    PVTransaction busy("test.busy");
    EXPECT_EQ(PVTransaction::unsavedDataCount(), before);
    {
        PVTransaction a("test.unsaved", PVTransactionKind::kUnsavedData);
        EXPECT_EQ(a.kind(), PVTransactionKind::kUnsavedData);
        EXPECT_EQ(PVTransaction::unsavedDataCount(), before + 1);
        PVTransaction b(std::move(a));
        EXPECT_EQ(PVTransaction::unsavedDataCount(), before + 1);
        busy = std::move(b); // the busy one ends, the unsaved-data hold goes on in busy
        EXPECT_EQ(busy.kind(), PVTransactionKind::kUnsavedData);
        EXPECT_EQ(PVTransaction::count("test.busy"), 0u);
        EXPECT_EQ(PVTransaction::unsavedDataCount(), before + 1);
    }
    // busy was declared outside the block, so the hold has outlived both a, where it began, and b,
    // which passed it on.
    busy.release();
    EXPECT_EQ(PVTransaction::unsavedDataCount(), before);
}

TEST(PVTransactionTests, ConcurrentHoldersAreCountedExactly) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            // Each t lives for one pass, so 8 threads make 500 opens and closes apiece, 4000 in
            // all. The name's entry is erased and made again whenever the count touches zero, and
            // one lost update would leave a remainder.
            for (int j = 0; j < 500; ++j)
                PVTransaction t("test.concurrent");
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(PVTransaction::count("test.concurrent"), 0u);
}

TEST(PVProcessTests, ReportsTheProcessIdentity) {
    EXPECT_EQ(PVProcess::pid(), getpid());
    EXPECT_EQ(PVProcess::uid(), getuid());
    EXPECT_EQ(PVProcess::effectiveUid(), geteuid());
    // Compared with geteuid() rather than a fixed answer, so the test holds for root and for other
    // users.
    EXPECT_EQ(PVProcess::isRoot(), geteuid() == 0);
}

} // namespace
