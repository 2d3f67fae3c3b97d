/*
 * Drives the preferences store, and the managed consent switch, against real files below a
 * temporary root. A typical test puts a file in place, directly or through setValue, calls
 * synchronize() to drop the cached domain, and then compares what the copy functions return with
 * what lies on disk. That order matters: a file changed behind the store's back shows up only
 * after a synchronize() or a write. Failures that are hard to cause for real, such as a full disk
 * or no descriptor left, are switched on through process-wide test hooks and must be switched off
 * again before the test goes on.
 */
#include "Platform/Core/PVCore.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kDomain = "com.veltrix.prefs-test";

// The XML bytes serve both to plant a file and, later, to check that a file was left byte for byte
// as it was. The length is passed on, so nothing depends on a terminating NUL. The data is
// dereferenced unchecked, so pass only a dictionary that can be serialized.
std::string plist(const PVDictionaryRef& dictionary) {
    PVDataRef data = PVPropertyListCreateData(dictionary, kPVPropertyListXMLFormat_v1_0);
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

std::string stringValue(const PVTypeRef& value) {
    auto s = PVCast<PVString>(value);
    return s ? s->str() : std::string("<none>");
}

class PVPreferencesTests : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each starts with a root of its own.
    pvtest::TemporaryRoot root;
    // Relative to the root, as both root.writeFile() and root.path() take it.
    std::string managedRelative = std::string("private/var/Managed Preferences/mobile/") + kDomain + ".plist";
};

TEST_F(PVPreferencesTests, ValuesAreWrittenToTheUsersFileWithMode0600) {
    ASSERT_TRUE(PVPreferences::setValue("Name", PVString::create("first"), kDomain, "mobile"));
    EXPECT_EQ(stringValue(PVPreferences::copyValue("Name", kDomain, "mobile")), "first");

    const std::string path = PVPreferences::filePath(kDomain, "mobile");
    EXPECT_EQ(path, root.path("var/mobile/Library/Preferences/") + kDomain + ".plist");
    struct stat st {};
    // lstat does not follow links, so the regular-file check below also rules out a link at this
    // path.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the setuid, setgid and sticky bits, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    // What is on disk is the domain: a fresh read after synchronize sees it.
    ASSERT_TRUE(PVPreferences::synchronize(kDomain, "mobile"));
    EXPECT_EQ(stringValue(PVPreferences::copyValue("Name", kDomain, "mobile")), "first");
    // Null removes the key rather than storing an empty value, which is why the key list must be
    // empty as well.
    ASSERT_TRUE(PVPreferences::setValue("Name", nullptr, kDomain, "mobile"));
    EXPECT_EQ(PVPreferences::copyValue("Name", kDomain, "mobile"), nullptr);
    EXPECT_TRUE(PVPreferences::copyKeyList(kDomain, "mobile").empty());
}

TEST_F(PVPreferencesTests, SetMultipleWritesAndRemovesInOneGo) {
    ASSERT_TRUE(PVPreferences::setValue("Old", PVNumber::createSInt32(1), kDomain, "mobile"));
    auto values = PVMutableDictionary::create();
    values->setValue("A", PVBoolean::trueValue());
    values->setValue("B", PVNumber::createDouble(2.5));
    ASSERT_TRUE(PVPreferences::setMultiple(values, {"Old"}, kDomain, "mobile"));
    // The list comes in key order, so the whole vector can be compared: {Old} plus A and B, less
    // Old, gives {A, B}.
    EXPECT_EQ(PVPreferences::copyKeyList(kDomain, "mobile"), (std::vector<std::string>{"A", "B"}));
}

TEST_F(PVPreferencesTests, AManagedValueWinsUntilItsFileGoes) {
    ASSERT_TRUE(PVPreferences::setValue("Host", PVString::create("user.example"), kDomain, "mobile"));
    // Written past the store, so the override takes effect only with the synchronize() that
    // follows.
    root.writeFile(managedRelative,
                   plist(PVDictionary::create({{"Host", PVString::create("managed.example")}})));
    ASSERT_TRUE(PVPreferences::synchronize(kDomain, "mobile"));

    EXPECT_EQ(stringValue(PVPreferences::copyAppValue("Host", kDomain, "mobile")), "managed.example");
    EXPECT_EQ(stringValue(PVPreferences::copyValue("Host", kDomain, "mobile")), "user.example");
    EXPECT_TRUE(PVPreferences::isForced("Host", kDomain, "mobile"));

    // A write leaves the managed value in front.
    ASSERT_TRUE(PVPreferences::setValue("Host", PVString::create("newer.example"), kDomain, "mobile"));
    EXPECT_EQ(stringValue(PVPreferences::copyAppValue("Host", kDomain, "mobile")), "managed.example");

    ASSERT_EQ(unlink(root.path(managedRelative).c_str()), 0);
    // Deleting the file changes nothing yet, because the override is still answered from the
    // cache.
    EXPECT_EQ(stringValue(PVPreferences::copyAppValue("Host", kDomain, "mobile")), "managed.example");
    ASSERT_TRUE(PVPreferences::synchronize(kDomain, "mobile"));
    // The value written while the override hid it turns up now, so that write did reach the user's
    // file.
    EXPECT_EQ(stringValue(PVPreferences::copyAppValue("Host", kDomain, "mobile")), "newer.example");
    EXPECT_FALSE(PVPreferences::isForced("Host", kDomain, "mobile"));
}

TEST_F(PVPreferencesTests, AManagedFileOthersCanWriteIsIgnored) {
    const std::string path =
        root.writeFile(managedRelative, plist(PVDictionary::create({{"Host", PVString::create("evil")}})));
    // chmod sets the exact mode, whereas a mode given at creation would be cut down by the umask.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_TRUE(PVPreferences::synchronize(kDomain, "mobile"));
    // The user has stored no Host, so null can only mean that the override was left out.
    EXPECT_EQ(PVPreferences::copyAppValue("Host", kDomain, "mobile"), nullptr);
}

TEST_F(PVPreferencesTests, EveryWritePostsTheDomainsChangeNotification) {
    // Atomic because the observer counts on the queue while the test reads the total from its own
    // thread.
    std::atomic<int> posts{0};
    auto queue = PVDispatchQueue::createSerial("prefs-test");
    PVNotifyToken token = PVNotify::observe(PVPreferences::changeNotificationName(kDomain), queue,
                                            [&](PVNotifyToken) { ++posts; });
    EXPECT_EQ(PVPreferences::changeNotificationName(kDomain), std::string(kDomain) + "/Prefs");
    PVPreferences::setValue("A", PVBoolean::trueValue(), kDomain, "mobile");
    // A null dictionary is allowed when there are only keys to remove, and the removal counts as a
    // write that posts.
    PVPreferences::setMultiple(nullptr, {"A"}, kDomain, "mobile");
    PVPreferences::copyValue("A", kDomain, "mobile"); // reads post nothing
    // Notifications arrive through the queue, so it has to run empty before the count means
    // anything.
    pvtest::drain();
    EXPECT_EQ(posts.load(), 2);
    // The observer holds posts by reference and must be gone before that variable is.
    PVNotify::cancel(token);
}

TEST_F(PVPreferencesTests, DomainsThatAreNotFileNamesAndUnknownUsersAreRefused) {
    for (const char* domain : {"", ".", "..", "../../etc/evil", "a/b"}) {
        SCOPED_TRACE(domain);
        EXPECT_FALSE(PVPreferences::isValidDomain(domain));
        EXPECT_FALSE(PVPreferences::setValue("K", PVBoolean::trueValue(), domain, "mobile"));
        EXPECT_EQ(PVPreferences::copyValue("K", domain, "mobile"), nullptr);
        EXPECT_TRUE(PVPreferences::filePath(domain, "mobile").empty());
    }
    // Only the exact names "." and ".." are refused; a longer name may begin with a dot.
    EXPECT_TRUE(PVPreferences::isValidDomain(".GlobalPreferences"));
    EXPECT_FALSE(PVPreferences::setValue("K", PVBoolean::trueValue(), kDomain, "somebody"));
    EXPECT_FALSE(PVPreferences::synchronize(kDomain, "somebody"));
    struct stat st {};
    EXPECT_NE(stat(root.path("etc/evil.plist").c_str(), &st), 0);
}

TEST_F(PVPreferencesTests, OtherWritersEditsAreSeenAfterSynchronizeAndKeptByTheNextWrite) {
    PVPreferences::setValue("Mine", PVBoolean::trueValue(), kDomain, "mobile");
    const std::string relative = std::string("var/mobile/Library/Preferences/") + kDomain + ".plist";
    root.writeFile(relative, plist(PVDictionary::create({{"Mine", PVBoolean::trueValue()},
                                                         {"Theirs", PVString::create("edited")}})));
    // Takes write permission from others whatever the umask was; with it the file would be ignored
    // and Theirs never seen.
    chmod(root.path(relative).c_str(), 0600);
    EXPECT_EQ(PVPreferences::copyValue("Theirs", kDomain, "mobile"), nullptr); // still the cached domain
    // The write starts from the file, not from the cache: {Mine, Theirs} on disk plus Later gives
    // the three keys expected below. Had it started from the cached {Mine}, the other writer's
    // entry would be lost.
    PVPreferences::setValue("Later", PVBoolean::falseValue(), kDomain, "mobile");
    EXPECT_EQ(PVPreferences::copyKeyList(kDomain, "mobile"),
              (std::vector<std::string>{"Later", "Mine", "Theirs"}));
}

// Whoever could write the file may have planted its values: ours or not, it is not read, and the first
// write keeps it aside whole.
TEST_F(PVPreferencesTests, AFileOfOursOthersCouldWriteIsNotReadAndKeptAsideAtTheFirstWrite) {
    const std::string relative = std::string("var/mobile/Library/Preferences/") + kDomain + ".plist";
    const std::string planted = plist(PVDictionary::create({{"K", PVBoolean::trueValue()}}));
    const std::string path = root.writeFile(relative, planted);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_TRUE(PVPreferences::synchronize(kDomain, "mobile"));
    EXPECT_EQ(PVPreferences::copyValue("K", kDomain, "mobile"), nullptr);
    ASSERT_TRUE(PVPreferences::setValue("New", PVBoolean::trueValue(), kDomain, "mobile"));
    // K is missing, so the new domain began empty instead of being merged with the planted one.
    EXPECT_EQ(PVPreferences::copyKeyList(kDomain, "mobile"), (std::vector<std::string>{"New"}));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    PVDataRef aside = PVDataCreateWithContentsOfFile(path + ".untrusted", 1 << 20);
    ASSERT_TRUE(aside);
    // Comparing bytes, not parsed values, shows that the file was kept whole and not written anew
    // from what it held.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(aside->bytes()), aside->length()), planted);
}

TEST_F(PVPreferencesTests, ALinkInPlaceOfTheFileIsNeitherReadNorWrittenThrough) {
    // The target is a valid property list holding K, so a null K below is due to the link and not
    // to bad contents.
    const std::string target =
        root.writeFile("elsewhere.plist", plist(PVDictionary::create({{"K", PVString::create("x")}})));
    const std::string path = PVPreferences::filePath(kDomain, "mobile");
    // symlink() creates no parent directories, and no write has gone through the store yet to make
    // them.
    root.makeDirectory("var/mobile/Library/Preferences");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_TRUE(PVPreferences::synchronize(kDomain, "mobile"));
    EXPECT_EQ(PVPreferences::copyValue("K", kDomain, "mobile"), nullptr);

    ASSERT_TRUE(PVPreferences::setValue("New", PVBoolean::trueValue(), kDomain, "mobile"));
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)); // the link itself was replaced
    // stat would follow the link and report the regular file behind it, so lstat is needed here
    // too.
    ASSERT_EQ(lstat((path + ".untrusted").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept aside";
    PVDataRef untouched = PVDataCreateWithContentsOfFile(target, 1 << 20);
    ASSERT_TRUE(untouched);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(untouched->bytes()), untouched->length()),
              plist(PVDictionary::create({{"K", PVString::create("x")}})));
}

TEST_F(PVPreferencesTests, AFileThatIsNotAPropertyListReadsAsEmptyAndIsReplacedOnWrite) {
    const std::string relative = std::string("var/mobile/Library/Preferences/") + kDomain + ".plist";
    const std::string path = root.writeFile(relative, "certainly not a property list");
    // With a proper mode only the contents are at fault, which is what selects ".unreadable"
    // rather than ".untrusted" as the suffix.
    chmod(path.c_str(), 0600);
    ASSERT_TRUE(PVPreferences::synchronize(kDomain, "mobile"));
    EXPECT_TRUE(PVPreferences::copyKeyList(kDomain, "mobile").empty());
    ASSERT_TRUE(PVPreferences::setValue("K", PVBoolean::trueValue(), kDomain, "mobile"));
    // Makes the key list come from the file just written, so that file must parse.
    ASSERT_TRUE(PVPreferences::synchronize(kDomain, "mobile"));
    EXPECT_EQ(PVPreferences::copyKeyList(kDomain, "mobile"), (std::vector<std::string>{"K"}));
    PVDataRef aside = PVDataCreateWithContentsOfFile(path + ".unreadable", 1 << 20);
    ASSERT_TRUE(aside) << "the unreadable file is kept aside, not written over";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(aside->bytes()), aside->length()),
              "certainly not a property list");
}

// Whoever could write the file might have planted its values: they are never taken over, and the file
// is kept as it was under another name.
TEST_F(PVPreferencesTests, AnotherUsersFileOthersMayWriteIsNeverAdopted) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const std::string relative = std::string("var/mobile/Library/Preferences/") + kDomain + ".plist";
    const std::string path =
        root.writeFile(relative, plist(PVDictionary::create({{"Server", PVString::create("planted")}})));
    // Past the skip the process runs as uid 0, so 12345 is certain to be another user.
    ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
    chmod(path.c_str(), 0666);
    ASSERT_TRUE(PVPreferences::synchronize(kDomain, "mobile"));
    EXPECT_EQ(PVPreferences::copyValue("Server", kDomain, "mobile"), nullptr);
    ASSERT_TRUE(PVPreferences::setValue("K", PVBoolean::trueValue(), kDomain, "mobile"));
    ASSERT_TRUE(PVPreferences::synchronize(kDomain, "mobile"));
    EXPECT_EQ(PVPreferences::copyKeyList(kDomain, "mobile"), (std::vector<std::string>{"K"}));
    struct stat st {};
    ASSERT_EQ(stat((path + ".untrusted").c_str(), &st), 0);
    // The owner is unchanged, so the file itself was moved aside; a copy made by this process
    // would belong to uid 0.
    EXPECT_EQ(st.st_uid, 12345u);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
}

// A write that fails leaves the file and what readers see as they were, and says so.
TEST_F(PVPreferencesTests, AFailedWriteIsRefusedAndChangesNothing) {
    ASSERT_TRUE(PVPreferences::setValue("Switch", PVBoolean::trueValue(), kDomain, "mobile"));
    // Fails each atomic write with "no space left" until the check is cleared, which has to happen
    // before anything else is written.
    pvsim::AtomicWrites::setFailureCheck([](const std::string&) { return ENOSPC; });
    EXPECT_FALSE(PVPreferences::setValue("Switch", PVBoolean::falseValue(), kDomain, "mobile"));
    pvsim::AtomicWrites::setFailureCheck(nullptr);
    // Checked twice: first as readers see it now, then after synchronize() from the file. Both
    // must still hold true, not the refused false.
    auto value = PVCast<PVBoolean>(PVPreferences::copyValue("Switch", kDomain, "mobile"));
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->value());
    ASSERT_TRUE(PVPreferences::synchronize(kDomain, "mobile"));
    value = PVCast<PVBoolean>(PVPreferences::copyValue("Switch", kDomain, "mobile"));
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->value());
}

// While it lives every read of a preferences file fails as with no descriptor left.
class NoFreeDescriptor {
public:
    // Do not nest two of these: the inner destructor passes false whatever was set before, ending
    // the failure for the outer one as well.
    NoFreeDescriptor() { PVPreferences::failReadsForTesting(true); }
    ~NoFreeDescriptor() { PVPreferences::failReadsForTesting(false); }
};

// A file that is there but cannot be read at the moment is no empty domain: a reload that fails keeps
// what was read before, managed values too, and the next reload that works sees the file again.
TEST_F(PVPreferencesTests, AReloadThatCannotReadTheFileKeepsTheValuesReadBefore) {
    ASSERT_TRUE(PVPreferences::setValue("Name", PVString::create("first"), kDomain, "mobile"));
    root.writeFile(managedRelative, plist(PVDictionary::create({{"Forced", PVString::create("managed")}})));
    // Loads the user's and the managed values, so that the failing reload has something to keep.
    ASSERT_TRUE(PVPreferences::synchronize(kDomain, "mobile"));
    ASSERT_EQ(stringValue(PVPreferences::copyAppValue("Forced", kDomain, "mobile")), "managed");
    // Starts as true so that only a synchronize() that really returned false passes. The result is
    // carried out of the block because the checks run once reads work again.
    bool reloaded = true;
    {
        NoFreeDescriptor full;
        reloaded = PVPreferences::synchronize(kDomain, "mobile");
    }
    EXPECT_FALSE(reloaded);
    EXPECT_EQ(stringValue(PVPreferences::copyValue("Name", kDomain, "mobile")), "first");
    EXPECT_EQ(stringValue(PVPreferences::copyAppValue("Forced", kDomain, "mobile")), "managed");
    EXPECT_TRUE(PVPreferences::isForced("Forced", kDomain, "mobile"));

    ASSERT_EQ(unlink(root.path(managedRelative).c_str()), 0);
    // A file that is gone differs from one that cannot be read: the reload succeeds and the
    // override is dropped.
    ASSERT_TRUE(PVPreferences::synchronize(kDomain, "mobile"));
    EXPECT_FALSE(PVPreferences::isForced("Forced", kDomain, "mobile"));
    EXPECT_EQ(stringValue(PVPreferences::copyValue("Name", kDomain, "mobile")), "first");
}

// Only a managed boolean true grants the consent; it is read afresh each time.
TEST(PVManagedConfigurationTests, HealthDataConsentIsAManagedBooleanTrue) {
    pvtest::TemporaryRoot root;
    const std::string managed =
        std::string("private/var/Managed Preferences/mobile/") + PVManagedConfiguration::kDomain + ".plist";
    EXPECT_FALSE(PVManagedConfiguration::isHealthDataSubmissionAllowed()); // no file
    // Integer 1 and the text "yes" would pass a loose conversion to bool, so they show that the
    // type must be boolean too.
    struct Case {
        const char* name;
        PVTypeRef value;
        bool allowed;
    } cases[] = {{"true", PVBoolean::trueValue(), true},
                 {"false", PVBoolean::create(false), false},
                 {"integer 1", PVNumber::createSInt32(1), false},
                 {"text", PVString::create("yes"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the same file with no synchronize() in between. The first expects
        // true and the second false, so an answer kept from the first would fail.
        root.writeFile(managed, plist(PVDictionary::create(
                                    {{PVManagedConfiguration::kHealthDataSubmissionAllowedKey, c.value}})));
        EXPECT_EQ(PVManagedConfiguration::isHealthDataSubmissionAllowed(), c.allowed);
    }
    ASSERT_EQ(unlink(root.path(managed).c_str()), 0);
    EXPECT_FALSE(PVManagedConfiguration::isHealthDataSubmissionAllowed());
}

} // namespace
