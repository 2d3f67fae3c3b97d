#include "Daemon/Positioning/Heron/QJProtobufSerializer.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"

#include <google/protobuf/message_lite.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QJProtobufSerializer::QJProtobufSerializer() = default;

QJProtobufSerializer::~QJProtobufSerializer() {
    std::lock_guard<std::mutex> lock(fMutex);
    closeLocked();
}

void QJProtobufSerializer::closeLogFile() {
    std::lock_guard<std::mutex> lock(fMutex);
    closeLocked();
}

void QJProtobufSerializer::closeLocked() {
    if (fFd < 0)
        return;
    flushLocked();
    ::close(fFd);
    fFd = -1;
}

bool QJProtobufSerializer::flushLocked() {
    size_t done = 0;
    while (done < fPending.size()) {
        const ssize_t n = ::write(fFd, fPending.data() + done, fPending.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fPending.clear();
            return false;
        }
        done += size_t(n);
    }
    fPending.clear();
    return true;
}

void QJProtobufSerializer::setEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(fMutex);
    fEnabled = enabled;
}

bool QJProtobufSerializer::isEnabled() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fEnabled;
}

std::string QJProtobufSerializer::currentPath() {
    std::lock_guard<std::mutex> lock(fMutex);
    return fPath;
}

std::string QJProtobufSerializer::getUniqueLogFileName() const {
    std::string serial;
    if (!QJPlatformInfo::copySerialNumber(serial) || serial.empty())
        serial = "unknown";
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &utc);
    return fNamePrefix + "_" + serial + "_" + stamp;
}

bool QJProtobufSerializer::write(const google::protobuf::MessageLite& message) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!fEnabled)
        return false;
    if (fFd < 0) {
        fFileName = getUniqueLogFileName();
        fPath =
            fDirectory + (fDirectory.empty() || fDirectory.back() == '/' ? "" : "/") + fFileName + fExtension;
        const int fd = ::open(fPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        // A file that was already there must be a plain file of its own, private like a new one.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::fchmod(fd, 0600) != 0) {
            ::close(fd);
            return false;
        }
        fFd = fd;
    }
    std::string body;
    if (!message.SerializeToString(&body))
        return false;
    std::string record;
    for (uint64_t n = body.size();; n >>= 7) {
        const uint8_t byte = uint8_t(n & 0x7F);
        if (n < 0x80) {
            record.push_back(char(byte));
            break;
        }
        record.push_back(char(byte | 0x80));
    }
    record += body;
    bool ok = true;
    if (fPending.size() + record.size() > kFlushThreshold)
        ok = flushLocked();
    fPending += record;
    return ok;
}
