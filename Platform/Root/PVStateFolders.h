#pragma once
// The folders that hold the daemon's state files, checked with the files themselves (PVStateFile.h): a
// file of ours in a folder that someone else may write could have been swapped for an older one (a
// decision rolled back), and a folder reached through a link or owned by someone else may be another
// root's state. Any thread.
#include "Platform/Storage/PVStateFile.h"

#include <string>
#include <sys/types.h>

enum class PVStateFolders {
    Trusted,   // every folder is a real directory of this user (or root's) that no one else may write
    Tightened, // a folder of ours that group or others could write is closed to them now
    Refused,   // a link, another user's folder, or one that could not be closed (logged)
};

// The folders between the root (not included: it is the operator's choice) and file. A folder of ours
// that group or others may write is made unwritable to them through a descriptor of the folder itself;
// each change and each refusal is logged. A file outside the root, or a folder not made yet: Trusted.
PVStateFolders PVCheckStateFolders(const std::string& file);

// PVCheckStateFile after PVCheckStateFolders: a file below a refused folder is Refused (neither used nor
// written); one in a folder that was open to others is set aside as ".untrusted" whatever it looks like,
// since anyone could have put it there; otherwise the file's own check decides.
PVStateFileCheck PVCheckStateFileAndFolders(const std::string& path, std::string* aside = nullptr,
                                            mode_t untrusted = 022);
