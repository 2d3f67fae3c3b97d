#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Security/PVSecItem.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

PVDictionaryRef dict(PVDictionary::Map map) {
    return PVDictionary::create(std::move(map));
}
PVTypeRef str(const char* s) {
    return PVString::create(s);
}
PVTypeRef data(const std::string& s) {
    return PVData::create(s.data(), s.size());
}

std::vector<std::string> itemFiles() {
    std::vector<std::string> files;
    if (DIR* dir = opendir(PVSecItemDirectory().c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name).find(".cred") != std::string::npos)
                files.push_back(PVSecItemDirectory() + "/" + entry->d_name);
        closedir(dir);
    }
    return files;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class PVSecItemTests : public ::testing::Test {
protected:
    void SetUp() override { pvsim::KeyBag::reset(); }
    void TearDown() override { pvsim::KeyBag::reset(); }

    PVDictionaryRef query(const char* identifier, PVDictionary::Map extra = {}) {
        extra[kPVSecClass] = str(kPVSecClassGenericPassword);
        extra[kPVSecAttrGeneric] = str(identifier);
        return dict(std::move(extra));
    }
    PVSecStatus add(const char* identifier, const std::string& secret, const char* accessible) {
        return PVSecItemAdd(query(identifier, {{kPVSecAttrService, str("com.veltrix.vantaged")},
                                               {kPVSecAttrAccessible, str(accessible)},
                                               {kPVSecValueData, data(secret)}}));
    }
    std::string readSecret(const char* identifier, PVSecStatus* status = nullptr) {
        PVTypeRef result;
        PVSecStatus s =
            PVSecItemCopyMatching(query(identifier, {{kPVSecReturnData, PVBoolean::trueValue()}}), &result);
        if (status)
            *status = s;
        auto value = PVCast<PVData>(result);
        return value ? std::string(reinterpret_cast<const char*>(value->bytes()), value->length()) : "<none>";
    }

    pvtest::TemporaryRoot root;
};

TEST_F(PVSecItemTests, AnItemIsSealedInItsOwnFileAndReadBack) {
    const std::string secret = "subject-token-5f0c1e";
    ASSERT_EQ(add("com.veltrix.token", secret, kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly),
              errPVSecSuccess);
    EXPECT_EQ(readSecret("com.veltrix.token"), secret);

    auto files = itemFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(contents(files[0]).find(secret), std::string::npos);
    EXPECT_EQ(modeOf(files[0]), 0600u);
    EXPECT_EQ(modeOf(PVSecItemDirectory()), 0700u);
    EXPECT_EQ(modeOf(PVSecItemKeyPath()), 0400u);
    EXPECT_EQ(PVSecItemKeyPath().rfind(PVSecItemDirectory() + "/", 0),
              std::string::npos); // the key lies outside

    PVTypeRef result;
    ASSERT_EQ(PVSecItemCopyMatching(
                  query("com.veltrix.token", {{kPVSecReturnAttributes, PVBoolean::trueValue()}}), &result),
              errPVSecSuccess);
    auto attributes = PVCast<PVDictionary>(result);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->valueForKeyAs<PVString>(kPVSecAttrService)->str(), "com.veltrix.vantaged");
    EXPECT_FALSE(attributes->containsKey(kPVSecValueData));
    EXPECT_TRUE(attributes->containsKey(kPVSecAttrCreationDate));
}

TEST_F(PVSecItemTests, UpdateDuplicatesAndDelete) {
    ASSERT_EQ(add("a", "one", kPVSecAttrAccessibleAlways), errPVSecSuccess);
    ASSERT_EQ(add("b", "two", kPVSecAttrAccessibleAlways), errPVSecSuccess);
    EXPECT_EQ(add("a", "again", kPVSecAttrAccessibleAlways), errPVSecDuplicateItem);

    ASSERT_EQ(PVSecItemUpdate(query("a"), dict({{kPVSecValueData, data("uno")}})), errPVSecSuccess);
    EXPECT_EQ(readSecret("a"), "uno");
    ASSERT_EQ(PVSecItemUpdate(query("a"), dict({{kPVSecAttrLabel, str("first")}})), errPVSecSuccess);
    EXPECT_EQ(readSecret("a"), "uno"); // the value stays when only attributes change
    EXPECT_EQ(PVSecItemUpdate(query("a"), dict({{kPVSecAttrGeneric, str("b")}})), errPVSecDuplicateItem);

    PVTypeRef all;
    ASSERT_EQ(PVSecItemCopyMatching(dict({{kPVSecClass, str(kPVSecClassGenericPassword)},
                                          {kPVSecMatchLimit, str(kPVSecMatchLimitAll)},
                                          {kPVSecReturnAttributes, PVBoolean::trueValue()}}),
                                    &all),
              errPVSecSuccess);
    EXPECT_EQ(PVCast<PVArray>(all)->count(), 2u);

    EXPECT_EQ(PVSecItemDelete(query("a")), errPVSecSuccess);
    PVSecStatus status;
    readSecret("a", &status);
    EXPECT_EQ(status, errPVSecItemNotFound);
    EXPECT_EQ(PVSecItemDelete(query("a")), errPVSecItemNotFound);
    EXPECT_EQ(PVSecItemAdd(dict({{kPVSecAttrGeneric, str("no class")}})), errPVSecParam);
    EXPECT_EQ(add("c", "x", "nonsense"), errPVSecParam);
}

TEST_F(PVSecItemTests, ItemsAreReadableOnlyAsTheirAccessibilityAndTheKeyBagAllow) {
    ASSERT_EQ(add("unlocked", "u", kPVSecAttrAccessibleWhenUnlockedThisDeviceOnly), errPVSecSuccess);
    ASSERT_EQ(add("first", "f", kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly), errPVSecSuccess);
    ASSERT_EQ(add("always", "a", kPVSecAttrAccessibleAlwaysThisDeviceOnly), errPVSecSuccess);

    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false); // a fresh boot, not yet unlocked
    PVSecStatus status;
    readSecret("unlocked", &status);
    EXPECT_EQ(status, errPVSecInteractionNotAllowed);
    readSecret("first", &status);
    EXPECT_EQ(status, errPVSecInteractionNotAllowed);
    EXPECT_EQ(readSecret("always"), "a");
    EXPECT_EQ(add("new", "n", kPVSecAttrAccessibleWhenUnlocked), errPVSecInteractionNotAllowed);
    EXPECT_EQ(PVSecItemUpdate(query("first"), dict({{kPVSecValueData, data("")}})),
              errPVSecInteractionNotAllowed);

    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked); // locked again, but unlocked since boot
    EXPECT_EQ(readSecret("first"), "f");
    readSecret("unlocked", &status);
    EXPECT_EQ(status, errPVSecInteractionNotAllowed);
}

TEST_F(PVSecItemTests, ATamperedItemDoesNotAuthenticate) {
    ASSERT_EQ(add("t", "secret", kPVSecAttrAccessibleAlways), errPVSecSuccess);
    const std::string file = itemFiles().at(0);
    std::string bytes = contents(file);
    bytes[bytes.size() - 20] ^= 1;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    PVSecStatus status;
    readSecret("t", &status);
    EXPECT_EQ(status, errPVSecDecode);
}

TEST_F(PVSecItemTests, AKeyOthersCanReadIsRefused) {
    ASSERT_EQ(add("k", "secret", kPVSecAttrAccessibleAlways), errPVSecSuccess);
    ASSERT_EQ(chmod(PVSecItemKeyPath().c_str(), 0440), 0);
    PVSecStatus status;
    readSecret("k", &status);
    EXPECT_EQ(status, errPVSecIO);
}

} // namespace
