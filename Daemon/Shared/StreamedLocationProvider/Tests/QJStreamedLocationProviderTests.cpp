#include "Daemon/Shared/StreamedLocationProvider/QJStreamedLocationProviderAdapter.h"
#include "Daemon/Shared/StreamedLocationProvider/QJStreamedLocationProviderDisablementAssertion.h"

#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

namespace {

class QJStreamedLocationProviderTest : public ::testing::Test {
protected:
    void SetUp() override { QJStreamedLocationProviderAdapter::registerServiceClass(); }
    void TearDown() override {
        pvtest::drain();
        fVendor->retireAllServices();
    }
    int32_t count() {
        auto provider =
            fVendor->proxyForService<QJStreamedLocationProviderProtocol>("QJStreamedLocationProvider");
        return provider ? provider->syncgetDisablementAssertionCount() : -1;
    }
    template <class F> void onSilo(F&& f) { fSilo->sync(std::forward<F>(f)); }

    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("StreamTestSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
};

} // namespace

TEST_F(QJStreamedLocationProviderTest, AssertionsCountWhileTheyAreHeld) {
    std::unique_ptr<QJStreamedLocationProviderDisablementAssertion> first, second;
    onSilo([&] {
        first = std::make_unique<QJStreamedLocationProviderDisablementAssertion>(fUniverse);
        second = std::make_unique<QJStreamedLocationProviderDisablementAssertion>(fUniverse);
    });
    pvtest::drain();
    EXPECT_EQ(count(), 2);
    onSilo([&] {
        first->invalidate();
        first->invalidate(); // once only
        EXPECT_FALSE(first->isHeld());
    });
    pvtest::drain();
    EXPECT_EQ(count(), 1);
    onSilo([&] {
        first.reset();
        second.reset();
    });
    pvtest::drain();
    EXPECT_EQ(count(), 0);
}
