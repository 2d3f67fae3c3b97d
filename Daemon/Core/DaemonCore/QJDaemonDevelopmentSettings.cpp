/*
 * Turns numbers from a property list into size limits and injected write failures. Lookups all go
 * through number(), which opens and parses the file anew, so no state is shared between threads
 * and an edit counts from the next lookup. The installed callbacks capture nothing and repeat that
 * lookup when called, so a failure can be switched on and off while the daemon runs.
 */
#include "Daemon/Core/DaemonCore/QJDaemonDevelopmentSettings.h"

#include "Daemon/Core/DaemonCore/QJDaemonCoreLog.h"
#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVData.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaximumBytes = 65536;

// The file, when it may be trusted: opened without following a link, checked on the open descriptor.
bool load(QJNameValuePair& values) {
    const std::string path = PVRoot::path(QJDaemonDevelopmentSettings::kPath);
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the type check below then
    // refuses it. A link as the last path component fails here with ELOOP.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Having no file is the ordinary case and stays silent, as the write checks come through
        // here again and again.
        if (errno != ENOENT)
            PVLOG_ERROR(QJDaemonCoreLog(),
                        "{\"msg%{public}.0s\":\"development settings ignored\", \"path\":%{public, "
                        "location:escape_only}s, \"reason\":\"%{public}s\"}",
                        "", path.c_str(), strerror(errno));
        return false;
    }
    struct stat info {};
    const char* refusal = nullptr;
    // The first failing test names the reason. A failed fstat must end the chain, because info is
    // still all zeros and would pass for a root-owned file.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        refusal = "not a regular file";
    else if (info.st_uid != 0 && info.st_uid != geteuid())
        refusal = "owned by another user";
    else if (info.st_mode & (S_IWGRP | S_IWOTH))
        refusal = "writable by others";
    else if (info.st_size < 0 || static_cast<size_t>(info.st_size) > kMaximumBytes)
        refusal = "too large";
    std::vector<uint8_t> bytes;
    if (!refusal) {
        bytes.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // If the file shrank after fstat, the unread tail is cut off: with 300 bytes expected and
        // 200 read, the parser gets 200 bytes and no zero padding.
        bytes.resize(done);
    }
    close(fd);
    if (refusal) {
        PVLOG_ERROR(QJDaemonCoreLog(),
                    "{\"msg%{public}.0s\":\"development settings ignored\", \"path\":%{public, "
                    "location:escape_only}s, \"reason\":\"%{public}s\"}",
                    "", path.c_str(), refusal);
        return false;
    }
    return values.deserialize(PVData::create(std::move(bytes)));
}

} // namespace

double QJDaemonDevelopmentSettings::number(const char* key, double fallback) {
    QJNameValuePair values;
    double value = fallback;
    if (load(values) && !values.get(key, value))
        value = fallback;
    return value;
}

uint64_t QJDaemonDevelopmentSettings::rotateBytes(uint64_t fallback) {
    const double bytes = number(kDiagnosticsRotateBytes, 0);
    // The upper bound keeps the cast within uint64_t; NaN fails both comparisons and gives
    // fallback.
    return bytes >= 4096 && bytes <= 1e15 ? uint64_t(bytes) : fallback;
}

namespace {

int errnoUnder(const char* key) {
    const double error = QJDaemonDevelopmentSettings::number(key, 0);
    // 0 means no injected failure. Fractions are cut, so 28.5 gives 28, while 0.5 and 5000 give 0.
    return error >= 1 && error <= 4095 ? int(error) : 0;
}

} // namespace

void QJDaemonDevelopmentSettings::installWriteFailureSwitch() {
    pvsim::AtomicWrites::setFailureCheck([](const std::string&) { return errnoUnder(kFailWritesWithError); });
    // A full disk fails the databases' commits too: SQLITE_FULL for ENOSPC, an I/O error for the others.
    QJSqliteEnvironment sqlite;
    sqlite.commitFault = [](const std::string&) {
        const int error = errnoUnder(kFailWritesWithError);
        return error == 0 ? 0 : error == ENOSPC ? SQLITE_FULL : SQLITE_IOERR;
    };
    QJSqliteEnvironment::set(sqlite);
    pvsim::AtomicWrites::setFolderSyncFailureCheck(
        [](const std::string&) { return errnoUnder(kFailFolderSyncsWithError); });
}
