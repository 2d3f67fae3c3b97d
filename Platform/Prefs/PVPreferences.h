#pragma once
// The platform's preferences store: one property-list file per domain and user,
// "<home of the user>/Library/Preferences/<domain>.plist", and read-only managed overrides pushed by a
// management profile, "<root>/private/var/Managed Preferences/<user>/<domain>.plist".
//
// Values are cached per domain and user; a read loads the file once, synchronize() reloads it (and the
// managed file). A write re-reads the file, applies the change and writes the whole domain back at once,
// atomically (temporary file, fsync, rename), mode 0600, owned by the user the daemon runs as; it then
// posts the domain's change notification ("<domain>/Prefs"). Files are never opened through a symbolic
// link. A user's file that is ignored (a link, not a regular file, another user's, writable by others
// (ours too), or not a property-list dictionary) reads as an empty domain; the first write
// keeps it aside ("<file>.untrusted", or ".unreadable" for its contents, a number added when taken) and
// writes a fresh domain, so that nothing in it is written over or taken over. The first write of a file
// in a process also removes the temporary files of writes a crash cut short. Domains are file names: an
// empty domain, one with a '/' or a NUL, and "." and ".." are refused, as is a user the platform does
// not know.
//
// Every function may be called from any thread; the store serializes them.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"

#include <string>
#include <string_view>
#include <vector>

namespace PVPreferences {

// Posted (in process, PVNotify) when a management profile changes the managed overrides.
constexpr const char* kManagedPreferencesChangedNotification =
    "com.veltrix.managedconfiguration.profilechanged";

// Preference files larger than this are treated as unreadable.
constexpr size_t kMaxFileBytes = size_t(8) << 20;

bool isValidDomain(std::string_view domain);

// "<domain>/Prefs".
std::string changeNotificationName(std::string_view domain);
// The user's file of the domain; empty for an invalid domain or an unknown user.
std::string filePath(std::string_view domain, std::string_view user);
// "<root>/private/var/Managed Preferences/<user>" (the user as given; empty: the current user).
std::string managedDirectory(std::string_view user);
// managedDirectory(user) + "/" + domain + ".plist"; empty for an invalid domain.
std::string managedFilePath(std::string_view domain, std::string_view user);

// The user's own value of key (managed overrides left out), or null.
PVTypeRef copyValue(std::string_view key, std::string_view domain, std::string_view user);
// The value an application sees: the managed override when there is one, else the user's value.
PVTypeRef copyAppValue(std::string_view key, std::string_view domain, std::string_view user);
// Whether the managed overrides of the domain hold key.
bool isForced(std::string_view key, std::string_view domain, std::string_view user);
// Every key of the user's domain (managed overrides left out), in key order.
std::vector<std::string> copyKeyList(std::string_view domain, std::string_view user);
// The user's whole domain; never null (empty when nothing is stored or the domain is refused).
PVDictionaryRef copyValues(std::string_view domain, std::string_view user);
// The managed overrides of the domain; never null.
PVDictionaryRef copyManagedValues(std::string_view domain, std::string_view user);

// Stores value under key; a null value removes the key. False when the domain is refused or the file
// cannot be written (the stored domain is then unchanged).
bool setValue(std::string_view key, PVTypeRef value, std::string_view domain, std::string_view user);
// Stores every entry of values and removes every key of keysToRemove, in one write.
bool setMultiple(const PVDictionaryRef& values, const std::vector<std::string>& keysToRemove,
                 std::string_view domain, std::string_view user);

// Drops what is cached of the domain, so that the next read sees the files as they are now. False when
// the domain is refused or its file exists but cannot be read; such a file's values read before are kept.
bool synchronize(std::string_view domain, std::string_view user);

// Tests: while true, every read of a preferences file fails as an open does with no descriptor left
// (EMFILE). Lowering the process's descriptor limit would do the same to every thread, the sanitizers'
// own checks included.
void failReadsForTesting(bool fail);

} // namespace PVPreferences
