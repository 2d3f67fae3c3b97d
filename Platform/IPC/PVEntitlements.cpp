/*
 * Answers whether a peer holds an entitlement by reading the policy files afresh on each query,
 * with no state kept between calls. copyValue checks the two directories, lists the main file
 * followed by the sorted drop-in files, and runs each through readPolicyFile and applyRules. One
 * Verdict gathers the matches across all the files, so the answer is known only after the last of
 * them. Missing files and directories are skipped, while any other failure ends the query with
 * null and an error, whatever was matched before.
 */
#include "Platform/IPC/PVEntitlements.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Root/PVRoot.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Returns false so that a check can set the error and fail in one return statement.
bool failEntitlement(PVError* error, std::string why) {
    PVErrorSet(error, EPERM, kPVPOSIXErrorDomain, std::move(why));
    return false;
}

// Mode 0644 passes; 0664 fails on the group's write bit, even when root owns the file.
bool trustedOwnerAndMode(const struct stat& st) {
    const bool owner = st.st_uid == 0 || st.st_uid == geteuid();
    return owner && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Missing is fine (no policy there); anything else that is not a safe directory fails.
bool checkDirectory(const std::string& path, bool& exists, PVError* error) {
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link to a directory fails the S_ISDIR test
    // below.
    if (lstat(path.c_str(), &st) != 0) {
        exists = false;
        return errno == ENOENT ? true : failEntitlement(error, path + ": " + strerror(errno));
    }
    exists = true;
    if (!S_ISDIR(st.st_mode))
        return failEntitlement(error, path + ": not a directory");
    if (!trustedOwnerAndMode(st))
        return failEntitlement(error, path + ": unsafe owner or permissions");
    return true;
}

// The file's dictionary; null for a missing file (exists false) or on failure (error set).
PVDictionaryRef readPolicyFile(const std::string& path, bool& exists, PVError* error) {
    // Set before the open, so that null with exists still true means a failure to the caller; only
    // ENOENT clears it.
    exists = true;
    // O_NOFOLLOW makes the open fail if the last component is a symbolic link. O_NONBLOCK keeps a
    // FIFO under this name from blocking the open until a writer comes; the S_ISREG test then
    // rejects it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            exists = false;
            return nullptr;
        }
        failEntitlement(error, path + ": " + strerror(errno));
        return nullptr;
    }
    struct stat st {};
    std::vector<uint8_t> bytes;
    // The checks use the open descriptor, not the path, so they hold for the same file that is
    // read below even if the name is replaced meanwhile.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        failEntitlement(error, path + ": not a regular file");
    else if (!trustedOwnerAndMode(st))
        ok = failEntitlement(error, path + ": unsafe owner or permissions");
    else if (size_t(st.st_size) > PVEntitlements::kMaxPolicyFileBytes)
        ok = failEntitlement(error, path + ": too large");
    if (ok) {
        bytes.resize(size_t(st.st_size));
        if (PVReadFully(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            ok = failEntitlement(error, path + ": short read");
    }
    close(fd);
    if (!ok)
        return nullptr;
    PVPropertyListLimits limits;
    limits.maxBytes = PVEntitlements::kMaxPolicyFileBytes;
    limits.maxDepth = 16;
    limits.maxElements = 100000;
    PVError plistError;
    auto dictionary = PVCast<PVDictionary>(
        PVPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &plistError, limits));
    // A well-formed property list whose root is not a dictionary also ends here, as the cast gives
    // null.
    if (!dictionary)
        failEntitlement(error, path + ": malformed policy " + plistError.description);
    return dictionary;
}

bool lookupUser(const std::string& name, uid_t& uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // For an unknown name getpwnam_r can return 0 and leave found null, so both are tested.
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    uid = found->pw_uid;
    return true;
}

// realpath resolves links and dot components and needs the file to exist: "/usr/bin/../bin/app"
// resolves to a different string and is refused, as is a path to nothing.
bool isCanonicalPath(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return false;
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) && path == resolved;
}

// Shared by all files of one query. The two are kept apart so that a later true cannot erase an
// earlier denial.
struct Verdict {
    PVTypeRef grant;  // a boolean true seen
    PVTypeRef denial; // any other value seen
};

// Applies one file's rules; false (error set) when the file is malformed.
bool applyRules(const std::string& path, const PVDictionary& policy, const PVIPCPeerIdentity& peer,
                const std::string& entitlement, Verdict& verdict, PVError* error) {
    auto rules = policy.valueForKeyAs<PVArray>("Rules");
    if (!rules)
        return failEntitlement(error, path + ": no Rules array");
    for (const PVTypeRef& item : *rules) {
        auto rule = PVCast<PVDictionary>(item);
        if (!rule)
            return failEntitlement(error, path + ": a rule is not a dictionary");
        auto userName = rule->valueForKeyAs<PVString>("User");
        auto userId = rule->valueForKeyAs<PVNumber>("UserID");
        auto executable = rule->valueForKeyAs<PVString>("Executable");
        auto entitlements = rule->valueForKeyAs<PVDictionary>("Entitlements");
        // The two bools are equal when both keys are given or neither is, so exactly one of User
        // and UserID is required. These form checks come before the peer is compared: a malformed
        // rule about another program fails this query too.
        if (bool(userName) == bool(userId) || !executable || !entitlements)
            return failEntitlement(error, path + ": a rule lacks User or UserID, Executable or Entitlements");
        uid_t uid = uid_t(-1);
        int64_t number = -1;
        // The range is checked before the cast to uid_t, which would otherwise turn -1 into
        // 4294967295. The largest UserID accepted is 2147483647.
        if (userId && (!userId->getSInt64(number) || number < 0 || number > INT32_MAX))
            return failEntitlement(error, path + ": a rule has a bad UserID");
        if (userId)
            uid = uid_t(number);
        else if (!lookupUser(userName->str(), uid))
            continue; // a user this system does not have: the rule names nobody
        if (!isCanonicalPath(executable->str()))
            continue; // a path that is not canonical cannot match what the kernel reports
        if (uid != peer.uid || executable->str() != peer.executablePath)
            continue;
        // A matching rule that does not name the entitlement leaves the verdict as it was. A
        // false, a number or a string counts as a denial.
        if (PVTypeRef value = entitlements->valueForKey(entitlement)) {
            auto boolean = PVCast<PVBoolean>(value);
            if (boolean && boolean->value())
                verdict.grant = value;
            else
                verdict.denial = value;
        }
    }
    return true;
}

} // namespace

namespace PVEntitlements {

std::string policyFilePath() {
    return PVRoot::path("/etc/vantaged/entitlements.plist");
}

std::string policyDirectoryPath() {
    return PVRoot::path("/etc/vantaged/entitlements.d");
}

// A non-null result is not yet a grant: a denial comes back as the value found, such as false, so
// the caller must test for a boolean true.
PVTypeRef copyValue(const PVIPCPeerIdentity& peer, const std::string& entitlement, PVError* error) {
    bool exists = false;
    if (!checkDirectory(PVRoot::path("/etc/vantaged"), exists, error))
        return nullptr;
    if (!exists)
        return nullptr;
    std::vector<std::string> files{policyFilePath()};
    const std::string directory = policyDirectoryPath();
    if (!checkDirectory(directory, exists, error))
        return nullptr;
    if (exists) {
        DIR* dir = opendir(directory.c_str());
        if (!dir) {
            failEntitlement(error, directory + ": " + strerror(errno));
            return nullptr;
        }
        std::vector<std::string> names;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // More than 6 characters means something precedes the suffix: "a.plist" is taken,
            // "a.plist.bak" and hidden names are not.
            if (name.size() > 6 && name[0] != '.' && name.compare(name.size() - 6, 6, ".plist") == 0)
                names.push_back(name);
        }
        closedir(dir);
        // readdir gives no fixed order. Sorting settles which file's error is reported first and,
        // among several denials, which value is returned: the last one.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            files.push_back(directory + "/" + name);
    }
    Verdict verdict;
    for (const std::string& path : files) {
        PVDictionaryRef policy = readPolicyFile(path, exists, error);
        if (!exists)
            continue;
        if (!policy || !applyRules(path, *policy, peer, entitlement, verdict, error))
            return nullptr;
    }
    // Tested only after the files are read, so that a broken policy is reported as an error for
    // such a peer as well.
    if (peer.executablePath.empty())
        return nullptr;
    return verdict.denial ? verdict.denial : verdict.grant;
}

} // namespace PVEntitlements
