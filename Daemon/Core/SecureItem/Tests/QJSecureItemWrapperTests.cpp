#include "Daemon/Core/SecureItem/QJSecureItemWrapper.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Security/PVSecItem.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

namespace {

std::string valueOf(const QJSecureItemWrapper& wrapper) {
    auto value = PVCast<PVString>(wrapper.objectForKey(kPVSecValueData));
    return value ? value->str() : "<none>";
}

size_t itemCount() {
    size_t n = 0;
    if (DIR* dir = opendir(PVSecItemDirectory().c_str())) {
        while (dirent* entry = readdir(dir))
            n += std::string(entry->d_name).find(".cred") != std::string::npos;
        closedir(dir);
    }
    return n;
}

std::string allItemBytes() {
    std::string all;
    if (DIR* dir = opendir(PVSecItemDirectory().c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (std::string(entry->d_name).find(".cred") == std::string::npos)
                continue;
            std::ifstream in(PVSecItemDirectory() + "/" + entry->d_name, std::ios::binary);
            all += std::string(std::istreambuf_iterator<char>(in), {});
        }
        closedir(dir);
    }
    return all;
}

class QJSecureItemWrapperTests : public ::testing::Test {
protected:
    void SetUp() override { pvsim::KeyBag::reset(); }
    void TearDown() override { pvsim::KeyBag::reset(); }
    std::unique_ptr<QJSecureItemWrapper> make(const char* identifier) {
        return QJSecureItemWrapper::initWithIdentifier(PVString::create(identifier));
    }
    void markLikeTheDaemon(QJSecureItemWrapper& wrapper) {
        wrapper.setObjectForKey(PVBoolean::trueValue(), kPVSecAttrIsInvisible);
        wrapper.setObjectForKey(PVString::create(kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly),
                                kPVSecAttrAccessible);
    }

    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
};

TEST_F(QJSecureItemWrapperTests, ACredentialOutlivesTheObjectsAndIsNeverInTheClear) {
    const std::string secret = "health-study-subject-8c41f2aa";
    {
        auto wrapper = make("com.veltrix.vantaged.subject");
        ASSERT_TRUE(wrapper);
        EXPECT_EQ(valueOf(*wrapper), ""); // a fresh item: empty, nothing written yet
        EXPECT_EQ(itemCount(), 0u);
        markLikeTheDaemon(*wrapper);
        EXPECT_EQ(itemCount(), 1u); // the first change adds the item
        wrapper->setObjectForKey(PVString::create(secret), kPVSecValueData);
    }
    auto again = make("com.veltrix.vantaged.subject");
    EXPECT_EQ(valueOf(*again), secret);
    EXPECT_EQ(allItemBytes().find(secret), std::string::npos);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(QJSecureItemWrapperTests, EqualAndNullValuesWriteNothing) {
    auto wrapper = make("id");
    wrapper->setObjectForKey(PVString::create(""), kPVSecValueData); // equal to the current value
    wrapper->setObjectForKey(nullptr, kPVSecValueData);
    EXPECT_EQ(itemCount(), 0u);
    EXPECT_EQ(QJSecureItemWrapper::initWithIdentifier(nullptr), nullptr);
}

TEST_F(QJSecureItemWrapperTests, DifferentIdentifiersAreDifferentItems) {
    make("first")->setObjectForKey(PVString::create("1"), kPVSecValueData);
    make("second")->setObjectForKey(PVString::create("2"), kPVSecValueData);
    EXPECT_EQ(valueOf(*make("first")), "1");
    EXPECT_EQ(valueOf(*make("second")), "2");
}

TEST_F(QJSecureItemWrapperTests, AnItemThatCannotBeReadIsNotOverwritten) {
    {
        auto wrapper = make("token");
        markLikeTheDaemon(*wrapper);
        wrapper->setObjectForKey(PVString::create("kept-secret"), kPVSecValueData);
    }
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false); // rebooted, not yet unlocked
    auto locked = make("token");
    EXPECT_TRUE(locked->isUnreadable());
    EXPECT_EQ(valueOf(*locked), "");
    locked->setObjectForKey(PVString::create("replacement"), kPVSecValueData);
    EXPECT_TRUE(log.contains("not writing a secure item that exists but could not be read"));
    EXPECT_EQ(valueOf(*locked), "replacement"); // the caller sees its own value

    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    locked->setObjectForKey(PVString::create("later"), kPVSecAttrLabel); // still refused by this wrapper
    EXPECT_EQ(valueOf(*make("token")), "kept-secret");
}

// The daemon's callers mark the item field by field, each change a write: whatever the lock state when
// the item is first made, it ends up stored with the accessibility the caller chose and the value.
TEST_F(QJSecureItemWrapperTests, TheCallersAccessibilityDecidesWhenTheItemIsReadable) {
    struct Case {
        const char* name;
        int madeIn;
        bool madeAfterFirstUnlock;
        const char* accessible;
        bool readableAfterReboot; // locked, not yet unlocked
    } cases[] = {
        {"always, made unlocked", PVKeyBag::kLockStateUnlocked, true,
         kPVSecAttrAccessibleAlwaysThisDeviceOnly, true},
        {"always, made before first unlock", PVKeyBag::kLockStateLocked, false,
         kPVSecAttrAccessibleAlwaysThisDeviceOnly, true},
        {"after first unlock, made unlocked", PVKeyBag::kLockStateUnlocked, true,
         kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly, false},
        {"after first unlock, made locked", PVKeyBag::kLockStateLocked, true,
         kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pvsim::KeyBag::reset();
        pvsim::KeyBag::setBootState(c.madeIn, c.madeAfterFirstUnlock);
        {
            auto wrapper = make(c.name);
            wrapper->setObjectForKey(PVBoolean::trueValue(), kPVSecAttrIsInvisible);
            wrapper->setObjectForKey(PVString::create(c.accessible), kPVSecAttrAccessible);
            wrapper->setObjectForKey(PVString::create("the value"), kPVSecValueData);
        }
        pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
        auto rebooted = make(c.name);
        EXPECT_EQ(rebooted->isUnreadable(), !c.readableAfterReboot);
        EXPECT_EQ(valueOf(*rebooted), c.readableAfterReboot ? "the value" : "");

        pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
        auto unlocked = make(c.name);
        EXPECT_EQ(valueOf(*unlocked), "the value");
        auto accessible = PVCast<PVString>(unlocked->objectForKey(kPVSecAttrAccessible));
        EXPECT_EQ(accessible ? accessible->str() : "<none>", c.accessible);
        EXPECT_NE(unlocked->objectForKey(kPVSecAttrIsInvisible), nullptr);
    }
}

TEST_F(QJSecureItemWrapperTests, ConversionsOfTheStoreForm) {
    EXPECT_EQ(QJSecureItemWrapper::dictionaryToSecureItemFormat(nullptr), nullptr);
    EXPECT_TRUE(log.contains("nil dictionary passed for converstion"));
    EXPECT_EQ(QJSecureItemWrapper::dictionaryToSecureItemFormat(PVDictionary::create({})), nullptr);
    auto stored = QJSecureItemWrapper::dictionaryToSecureItemFormat(
        PVDictionary::create({{kPVSecValueData, PVString::create("abc")}}));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->valueForKeyAs<PVString>(kPVSecClass)->str(), kPVSecClassGenericPassword);
    EXPECT_EQ(stored->valueForKeyAs<PVData>(kPVSecValueData)->length(), 3u);
    EXPECT_EQ(QJSecureItemWrapper::secureItemFormatToDictionary(nullptr), nullptr);
}

TEST_F(QJSecureItemWrapperTests, ResetDeletesTheStoredItem) {
    auto wrapper = make("reset-me");
    wrapper->setObjectForKey(PVString::create("value"), kPVSecValueData);
    EXPECT_EQ(itemCount(), 1u);
    wrapper->resetSecureItem();
    EXPECT_EQ(itemCount(), 0u);
    EXPECT_EQ(valueOf(*wrapper), "");
    EXPECT_EQ(PVCast<PVString>(wrapper->objectForKey(kPVSecAttrService))->str(), "com.veltrix.vantaged");
}

} // namespace
