/*
 * Checks that wrapped callbacks run until a drop, that destroying the manager drops them too, and
 * that the delegating form invalidates and releases its delegate. Counters captured by reference
 * show which callbacks ran.
 */
#include "Daemon/Core/CallbackDrop/QJCallbackDropManager.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Counts the calls as well as keeping the flag, so a repeated invalidation shows even when the
// flag is already false.
class FlagDelegate : public QJDelegatingCallbackDropManager::Delegate {
public:
    void setValid(bool valid) override {
        this->valid = valid;
        ++calls;
    }
    bool valid = true;
    int calls = 0;
};

} // namespace

TEST(QJCallbackDropManagerTests, CallbacksRunUntilDroppedAndEachDropMakesOneNewLiveToken) {
    QJCallbackDropManager manager;
    int runs = 0;
    // Each callback adds a different power of ten, so the sum in runs tells which of them got
    // through.
    auto first = manager.droppable([&runs](int n) { runs += n; });
    first(1);
    EXPECT_EQ(runs, 1);

    manager.dropCallbacks();
    auto between = manager.droppable([&runs](int n) { runs += n; });
    const auto betweenToken = manager.weakToken();
    manager.dropCallbacks();
    first(10);
    between(100);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(QJCallbackDropManager::isLive(betweenToken));

    const auto current = manager.weakToken();
    ASSERT_TRUE(QJCallbackDropManager::isLive(current));
    EXPECT_EQ(*current.lock(), QJCallbackDropManager::kTokenMarker);
    // The manager holds the sole strong reference: the one made by lock() in the line before was a
    // temporary.
    EXPECT_EQ(current.use_count(), 1);
    manager.droppable([&runs](int n) { runs += n; })(1000);
    // 1 from the first call plus 1000 from this one; the dropped 10 and 100 would show as 1111.
    EXPECT_EQ(runs, 1001);
}

TEST(QJCallbackDropManagerTests, TheDestructorDropsEverything) {
    std::function<void()> late;
    int runs = 0;
    {
        QJCallbackDropManager manager;
        late = manager.droppable([&runs] { ++runs; });
    }
    // Calling this after the manager is gone is fine, since the wrapper owns its weak token and
    // never touches the manager.
    late();
    EXPECT_EQ(runs, 0);
}

TEST(QJCallbackDropManagerTests, TheDelegatingFormInvalidatesAndReleasesItsDelegate) {
    auto delegate = std::make_shared<FlagDelegate>();
    std::function<void()> late;
    int runs = 0;
    {
        QJDelegatingCallbackDropManager manager;
        manager.setDelegate(delegate);
        EXPECT_EQ(manager.delegate(), delegate);
        late = manager.droppable([&runs] { ++runs; });
        manager.dropCallbacks();
        EXPECT_FALSE(delegate->valid);
        EXPECT_EQ(manager.delegate(), nullptr);
        EXPECT_EQ(delegate.use_count(), 1);
        late();
        EXPECT_EQ(runs, 0);

        // Without a delegate a drop only drops; the destructor invalidates a delegate set later.
        manager.dropCallbacks();
        EXPECT_EQ(delegate->calls, 1);
        // Set back to true by hand so that the false seen after the scope can come only from the
        // destructor, which makes the second call.
        delegate->valid = true;
        manager.setDelegate(delegate);
    }
    EXPECT_FALSE(delegate->valid);
    EXPECT_EQ(delegate->calls, 2);
    EXPECT_EQ(delegate.use_count(), 1);
}
