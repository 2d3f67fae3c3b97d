/*
 * Appends records to the log file, each behind a 2-byte little-endian length, once a chain of
 * policies has accepted them. The file is opened on the first write and again when its path has
 * vanished; one mutex guards the descriptor and its position. That position is kept at the end of
 * the file, which is how currentSize gives the size policy its figure. A partial append is cut off
 * again, so that later records keep their framing.
 */
#include "Daemon/Motion/Utilities/QJActivityLoggerWriter.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Motion/Utilities/QJActivityLoggerPolicy.h"
#include "Platform/Core/PVData.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::vector<uint8_t> readMask(const char* key, std::vector<uint8_t> fallback) {
    const auto data = PVCast<PVData>(PVPreferences::copyAppValue(key, QJActivityLoggerWriter::kPreferenceDomain, "mobile"));
    if (!data) {
        // The cast gives null both for a missing value and for one of another type; this second
        // lookup tells them apart, and only the latter is logged.
        if (PVPreferences::copyAppValue(key, QJActivityLoggerWriter::kPreferenceDomain, "mobile"))
            PVLOG_DEFAULT(QJMotionLogHandle(), "#Warning %{public}s is not data, using the default", key);
        return fallback;
    }
    return data->vector();
}

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}
} // namespace

std::vector<uint8_t> QJActivityLoggerWriter::readEnableMask() {
    // 32 bytes of 8 bits enable tags 0 to 255.
    return readMask(kEnableMaskKey, std::vector<uint8_t>(32, 0xFF));
}

std::vector<uint8_t> QJActivityLoggerWriter::readRateMask() {
    // 128 bytes of two 4-bit entries cover tags 0 to 255, each with an interval of 0 seconds.
    return readMask(kRateMaskKey, std::vector<uint8_t>(128, 0x00));
}

QJActivityLoggerWriter::QJActivityLoggerWriter(std::string filePath)
    : fFilePath(std::move(filePath)), fMutex(std::make_unique<BasicMutex>("ActLogger", true, true)) {
    std::vector<uint8_t> enable = readEnableMask();
    PVLOG_DEFAULT(QJMotionLogHandle(), "MsgEnabledBitMask is %{public}s", hex(enable).c_str());
    std::vector<uint8_t> rate = readRateMask();
    auto size = std::make_shared<QJActivityLoggerSizePolicy>(kMaxFileSize, *this);
    auto message = std::make_shared<QJActivityLoggerMsgPolicy>(std::move(enable));
    // The rate policy comes last because accepting a record stores its time: one refused for its
    // size or by the enable mask must not start the tag's interval.
    message->setNext(std::make_shared<QJActivityLoggerRatePolicy>(std::move(rate)));
    size->setNext(std::move(message));
    fPolicies = std::move(size);
}

QJActivityLoggerWriter::~QJActivityLoggerWriter() {
    MutexLock lock(*fMutex);
    closeLocked();
}

void QJActivityLoggerWriter::closeLocked() {
    if (fFd >= 0)
        ::close(fFd);
    fFd = -1;
}

bool QJActivityLoggerWriter::open() {
    MutexLock lock(*fMutex);
    closeLocked();
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO that has no reader.
    const int fd = ::open(fFilePath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        PVLOG_ERROR(QJMotionLogHandle(), "QJActivityLoggerWriter cannot open %{public}s: %{public}s",
                    fFilePath.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::lseek(fd, 0, SEEK_END) < 0) {
        PVLOG_ERROR(QJMotionLogHandle(), "QJActivityLoggerWriter %{public}s is not a regular file",
                    fFilePath.c_str());
        ::close(fd);
        return false;
    }
    fFd = fd;
    PVLOG_DEFAULT(QJMotionLogHandle(),
                  "QJActivityLoggerWriter open log file filePath is %{public}s, file is %p.",
                  fFilePath.c_str(), reinterpret_cast<void*>(intptr_t(fd))); // the file's handle
    return true;
}

uint64_t QJActivityLoggerWriter::currentSize() {
    MutexLock lock(*fMutex);
    if (fFd < 0)
        return 0;
    const off_t offset = ::lseek(fFd, 0, SEEK_CUR);
    return offset < 0 ? 0 : uint64_t(offset);
}

bool QJActivityLoggerWriter::logData(const uint8_t* bytes, size_t length) {
    // open() and currentSize() lock fMutex again on this thread, so it has to be recursive.
    MutexLock lock(*fMutex);
    struct stat st {};
    // An open descriptor outlives its deleted path; without the lstat, records would go on into a
    // file no longer reachable by that name.
    if ((fFd < 0 || ::lstat(fFilePath.c_str(), &st) != 0) && !open())
        return false;
    PVLOG_DEBUG(QJMotionLogHandle(), "QJActivityLoggerWriter logData, prepare to log %d bytes",
                int(uint16_t(length)));
    for (QJActivityLoggerPolicy* policy = fPolicies.get(); policy; policy = policy->next().get())
        if (!policy->shouldILog(bytes, length))
            return false;
    // The size policy let only lengths below 65536 through: the prefix holds the true length.
    std::vector<uint8_t> record(length + 2);
    // A length of 300 (0x012C) is stored as 0x2C, 0x01.
    record[0] = uint8_t(length & 0xFF);
    record[1] = uint8_t(length >> 8 & 0xFF);
    if (length)
        std::memcpy(record.data() + 2, bytes, length);
    const off_t start = ::lseek(fFd, 0, SEEK_END);
    if (start < 0) {
        PVLOG_ERROR(QJMotionLogHandle(), "QJActivityLoggerWriter failed to log data: %{public}s",
                    std::strerror(errno));
        return false;
    }
    ssize_t written;
    do
        written = ::write(fFd, record.data(), record.size());
    while (written < 0 && errno == EINTR);
    if (written == ssize_t(record.size()))
        return true;
    // A short write does not set errno, so ENOSPC is reported in its place.
    const int error = written < 0 ? errno : ENOSPC;
    // A record cut short would misframe every later one: back to where it began.
    if (written > 0 && (::ftruncate(fFd, start) != 0 || ::lseek(fFd, start, SEEK_SET) < 0)) {
        PVLOG_ERROR(QJMotionLogHandle(), "QJActivityLoggerWriter cannot cut %{public}s back, closing it",
                    fFilePath.c_str());
        // With the descriptor gone, the next logData opens the file afresh.
        closeLocked();
    }
    PVLOG_ERROR(QJMotionLogHandle(), "QJActivityLoggerWriter failed to log data: %{public}s",
                std::strerror(error));
    return false;
}
