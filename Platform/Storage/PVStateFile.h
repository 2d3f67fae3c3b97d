#pragma once
// The rule for the files the daemon keeps its state in (its stores and databases under the root), checked
// before such a file is opened. A file someone else could have written or swapped must not steer the
// daemon, and nothing in it may be lost:
// - a name that is not a regular file of one link owned by this process's user (another user's file, a
//   symbolic link, a hard link to a file elsewhere), or one of ours that group or others may write (any
//   program could have planted its values), is set aside, "<path>.untrusted" (or ".untrusted.<n>"; the
//   newest few copies stay, PVFileSetAside), and the owner starts afresh;
// - a file of ours that group or others may only read is made 0600 through its descriptor.
// Each of both is logged. untrusted: the mode bits that make a file of ours untrusted (a lock file, which
// anyone who can open it can hold, is untrusted for any access of others: 077). Any thread.
#include <string>
#include <sys/types.h>

enum class PVStateFileCheck {
    Absent,    // no such name
    Kept,      // ours, 0600: nothing done
    Tightened, // ours, its mode made 0600
    SetAside,  // renamed away: the name is free
    Refused,   // neither usable nor set aside (logged): the owner must not use it
};

// aside: the new name of a file set aside.
PVStateFileCheck PVCheckStateFile(const std::string& path, std::string* aside = nullptr,
                                  mode_t untrusted = 022);
