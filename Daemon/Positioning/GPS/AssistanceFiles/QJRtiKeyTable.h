#pragma once
// The public keys that sign integrity (RTI) files: 20 P-256 points, chosen by a file's key index 1 to 20.
// They are deployment data, not part of the daemon: the table is the file "/etc/vantaged/gnss-rti-keys"
// below the root, and no table ships, so a device without one refuses every integrity file.
//
// Format: one key a line, "<index> <128 hexadecimal digits>" (X then Y, big-endian); blank lines and
// lines starting with '#' are skipped. The file must be a regular file (not a link) of at most 16 KiB,
// owned by root or by the daemon's own user and writable by nobody else; any other file, and any
// malformed line, makes the whole table empty (nothing verifies while the table may have been tampered
// with). Read on each use: files come a few times a day. Any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

class QJRtiKeyTable {
public:
    static constexpr int kKeyCount = 20;
    static constexpr const char* kPlatformPath = "/etc/vantaged/gnss-rti-keys";
    using Key = std::array<uint8_t, 64>;

    // The table at the root's key path; empty (with the reason logged) when it is missing or unsafe.
    static QJRtiKeyTable load();
    static QJRtiKeyTable loadFrom(const std::string& fullPath);
    // Parses the text of a table; false for a malformed one.
    bool parse(const std::string& text);

    // The key of index 1 to 20, when the table has one.
    std::optional<Key> key(int index) const;

private:
    std::array<std::optional<Key>, kKeyCount> fKeys;
};
