/*
 * Checks which entitlement values a policy hands to a peer and when the lookup refuses. The tests
 * write property-list policies beneath a temporary root, then look up one entitlement for a peer
 * identity that describes the test process itself. The lookup receives only the peer, the key and
 * an error, never a path, so the root object has to be alive before files are written and values
 * read. Refusal comes in two kinds that the tests keep apart: no grant with an empty error, and no
 * grant with a reason because the policy itself was rejected.
 */
#include "Platform/Core/PVBoolean.h"
#include "Platform/IPC/PVEntitlements.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kEntitlement = "com.veltrix.vantaged.test-privilege";

// Resolved through realpath because rules match canonical paths only.
std::string selfExecutable() {
    char path[PATH_MAX];
    EXPECT_TRUE(realpath("/proc/self/exe", path));
    return path;
}

// startTime is a fixed 1, not the real start time of the process; the grants expected below hold
// with it.
PVIPCPeerIdentity selfPeer() {
    PVIPCPeerIdentity peer;
    peer.pid = getpid();
    peer.uid = geteuid();
    peer.gid = getegid();
    peer.startTime = 1;
    peer.executablePath = selfExecutable();
    return peer;
}

// The value is inserted as raw XML, so a test can supply any property-list type. An empty user
// makes a rule for the numeric effective uid; otherwise the rule names the user by text.
std::string policy(const std::string& executable, const std::string& value, const std::string& user = "") {
    const std::string who = user.empty()
                                ? "<key>UserID</key><integer>" + std::to_string(geteuid()) + "</integer>"
                                : "<key>User</key><string>" + user + "</string>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
           "version=\"1.0\"><dict><key>Rules</key><array><dict>" +
           who + "<key>Executable</key><string>" + executable +
           "</string><key>Entitlements</key><dict><key>" + kEntitlement + "</key>" + value +
           "</dict></dict></array></dict></plist>\n";
}

// chmod sets the exact mode, whatever the umask is. The directory goes back to 0755 on every call,
// so a test that wants a looser directory must change it after its last write.
std::string write(const pvtest::TemporaryRoot& root, const std::string& relative, const std::string& text,
                  mode_t mode = 0644) {
    std::string path = root.writeFile(relative, text);
    chmod(path.c_str(), mode);
    chmod(root.path("etc/vantaged").c_str(), 0755);
    return path;
}

// No value, a value of another type and a boolean false all give false here; only the error tells
// a plain refusal from a rejected policy.
bool granted(const PVIPCPeerIdentity& peer, PVError* error = nullptr) {
    auto value = PVCast<PVBoolean>(PVEntitlements::copyValue(peer, kEntitlement, error));
    return value && value->value();
}

TEST(PVEntitlements, OnlyABooleanTrueGrants) {
    pvtest::TemporaryRoot root;
    for (const char* value :
         {"<true/>", "<false/>", "<integer>1</integer>", "<string>true</string>", "<dict/>"}) {
        write(root, "etc/vantaged/entitlements.plist", policy(selfExecutable(), value));
        PVError error;
        EXPECT_EQ(granted(selfPeer(), &error), std::string(value) == "<true/>") << value;
        EXPECT_TRUE(error.description.empty()) << error.description;
    }
}

TEST(PVEntitlements, NoPolicyGrantsNothingWithoutAnError) {
    pvtest::TemporaryRoot root;
    PVError error;
    // Asks for the value directly, since granted() would also accept a stored false.
    EXPECT_FALSE(PVEntitlements::copyValue(selfPeer(), kEntitlement, &error));
    EXPECT_TRUE(error.description.empty());
}

TEST(PVEntitlements, RulesMatchUserAndCanonicalExecutableOnly) {
    pvtest::TemporaryRoot root;
    write(root, "etc/vantaged/entitlements.plist", policy(selfExecutable(), "<true/>"));
    EXPECT_TRUE(granted(selfPeer()));
    PVIPCPeerIdentity other = selfPeer();
    // Each variation starts from a fresh selfPeer() and alters one field, so a refusal has one
    // cause.
    other.executablePath = "/usr/bin/true"; // an executable no rule names
    EXPECT_FALSE(granted(other));
    other = selfPeer();
    other.uid = geteuid() + 1;
    EXPECT_FALSE(granted(other));
    other = selfPeer();
    other.executablePath.clear(); // could not be read when the peer connected
    EXPECT_FALSE(granted(other));

    // A rule path that is not canonical matches nothing, even though it names the same file.
    const std::string exe = selfExecutable();
    // For example, /tmp/t becomes /tmp/./t.
    const std::string dotted = exe.substr(0, exe.rfind('/')) + "/./" + exe.substr(exe.rfind('/') + 1);
    write(root, "etc/vantaged/entitlements.plist", policy(dotted, "<true/>"));
    EXPECT_FALSE(granted(selfPeer()));
    write(root, "etc/vantaged/entitlements.plist", policy(exe, "<true/>", "no-such-user-of-this-system"));
    EXPECT_FALSE(granted(selfPeer()));
}

TEST(PVEntitlements, DropInFilesAddRulesAndAnyOtherValueWins) {
    pvtest::TemporaryRoot root;
    write(root, "etc/vantaged/entitlements.d/10-app.plist", policy(selfExecutable(), "<true/>"));
    EXPECT_TRUE(granted(selfPeer()));
    // Both files now match this peer, and the false beats the drop-in's true.
    write(root, "etc/vantaged/entitlements.plist", policy(selfExecutable(), "<false/>"));
    EXPECT_FALSE(granted(selfPeer()));
}

// Apart from the truncated file, every case includes a rule that would grant by itself, so the
// denial must come from the defect.
TEST(PVEntitlements, UnsafeOrMalformedPolicyDeniesEverything) {
    using Setup = void (*)(const pvtest::TemporaryRoot&);
    struct Case {
        const char* name;
        Setup setUp;
    };
    const Case cases[] = {
        {"group-writable file",
         [](const pvtest::TemporaryRoot& r) {
             write(r, "etc/vantaged/entitlements.plist", policy(selfExecutable(), "<true/>"), 0664);
         }},
        {"other-writable drop-in",
         [](const pvtest::TemporaryRoot& r) {
             write(r, "etc/vantaged/entitlements.plist", policy(selfExecutable(), "<true/>"));
             write(r, "etc/vantaged/entitlements.d/extra.plist", policy("/usr/bin/true", "<true/>"), 0646);
         }},
        {"group-writable directory",
         [](const pvtest::TemporaryRoot& r) {
             write(r, "etc/vantaged/entitlements.plist", policy(selfExecutable(), "<true/>"));
             // Must follow write(), which resets this directory to 0755.
             chmod(r.path("etc/vantaged").c_str(), 0775);
         }},
        {"symbolic link",
         [](const pvtest::TemporaryRoot& r) {
             // The directory does not exist yet, so the chmod on it inside write() fails and is
             // ignored.
             std::string target = write(r, "elsewhere.plist", policy(selfExecutable(), "<true/>"));
             r.makeDirectory("etc/vantaged");
             ASSERT_EQ(symlink(target.c_str(), r.path("etc/vantaged/entitlements.plist").c_str()), 0);
         }},
        {"malformed file",
         [](const pvtest::TemporaryRoot& r) {
             write(r, "etc/vantaged/entitlements.plist", "<plist><dict><key>Rules");
         }},
        {"malformed rule",
         [](const pvtest::TemporaryRoot& r) {
             write(r, "etc/vantaged/entitlements.plist", policy(selfExecutable(), "<true/>"));
             // Well-formed XML whose rule is a string instead of a dictionary; it also voids the
             // good rule in the main file.
             write(r, "etc/vantaged/entitlements.d/bad.plist",
                   "<plist "
                   "version=\"1.0\"><dict><key>Rules</key><array><string>x</string></array></dict></plist>");
         }},
    };
    for (const Case& c : cases) {
        // A new root for each case keeps earlier files from affecting it.
        pvtest::TemporaryRoot root;
        c.setUp(root);
        PVError error;
        EXPECT_FALSE(granted(selfPeer(), &error)) << c.name;
        EXPECT_FALSE(error.description.empty()) << c.name;
    }
}

} // namespace
