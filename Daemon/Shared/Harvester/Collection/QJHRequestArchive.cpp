#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"

#include "Daemon/Core/ArchiveFiles/QJCommonArchiveFiles.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Positioning/GPS/QJCommonRequestHeader.h"
#include "Daemon/Shared/Harvester/Collection/QJHLocationClassifier.h"
#include "Daemon/Shared/Harvester/Common/QJSubHarvesterIdentifier.h"
#include "Daemon/Shared/Harvester/QJHarvesterLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/LocationMessages/QJPDataWriter.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string lastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& directory, const std::string& name) {
    return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The entries' names, sorted (the system's listing order is unspecified); null when the directory
// cannot be listed (or is not a confined path).
std::optional<std::vector<std::string>> listNames(const std::string& directory) {
    if (!QJCommonIsConfinedPath(directory.c_str()))
        return std::nullopt;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return uint64_t(st.st_size);
}

// A name's record count, bounded by what the 32-bit count can hold.
uint32_t nameCount(const std::string& path) {
    const size_t n = QJCommonParseSecondaryFileName(path).second;
    if (n > UINT32_MAX) {
        PVLOG_ERROR(QJHarvesterLog(),
                    "{\"msg\":\"secondary file count out of range\", \"file\":\"%{public}s\"}",
                    lastComponent(path).c_str());
        return UINT32_MAX;
    }
    return uint32_t(n);
}

uint32_t saturatingAdd(uint32_t a, uint64_t b) {
    return uint32_t(std::min<uint64_t>(uint64_t(a) + b, UINT32_MAX));
}

void removeItem(const std::string& path) {
    if (QJCommonIsConfinedPath(path.c_str()) && ::unlink(path.c_str()) == 0)
        PVLOG_DEBUG(QJHarvesterLog(), "{\"msg\":\"removed fs item\", \"URL\":\"%{public}s\"}",
                    lastComponent(path).c_str());
    else
        PVLOG_ERROR(
            QJHarvesterLog(),
            "{\"msg\":\"failed to remove fs item\", \"URL\":\"%{public}s\", \"error\":\"%{public}s\"}",
            lastComponent(path).c_str(), std::strerror(errno));
}

} // namespace

// --- QJHRequestArchive

QJHRequestArchive::QJHRequestArchive(std::string directory, uint32_t requestCode)
    : fDirectory(std::move(directory)), fRequestCode(requestCode), fLastRotationTime(PVAbsoluteTimeGetCurrent()) {
    while (fDirectory.size() > 1 && fDirectory.back() == '/')
        fDirectory.pop_back();
}

std::unique_ptr<QJHRequestArchive> QJHRequestArchive::initWithDirectory(const std::string& directory,
                                                                        uint32_t requestCode) {
    std::unique_ptr<QJHRequestArchive> archive(new QJHRequestArchive(directory, requestCode));
    std::string error;
    if (PVRoot::makeDirectories(archive->fDirectory, 0700, &error))
        PVLOG_DEBUG(QJHarvesterLog(), "{\"msg\":\"archive dir now exists\", \"path\":\"%{public}s\"}",
                    lastComponent(archive->fDirectory).c_str());
    else
        PVLOG_FAULT(
            QJHarvesterLog(),
            "{\"msg\":\"failed to create archive dir\", \"path\":\"%{public}s\", \"error\":\"%{public}s\"}",
            lastComponent(archive->fDirectory).c_str(), error.c_str());
    for (const std::string& file : archive->secondaryFileURLs())
        archive->fCount = saturatingAdd(archive->fCount, nameCount(file));
    return archive;
}

QJHRequestArchive::~QJHRequestArchive() {
    if (fSecondaryFd >= 0)
        ::close(fSecondaryFd);
    if (fDirectoryFd >= 0)
        ::close(fDirectoryFd);
}

std::string QJHRequestArchive::fileForPrimaryData() const {
    return join(fDirectory, "primary");
}

std::string QJHRequestArchive::fileForSecondaryData() const {
    return join(fDirectory, QJCommonSecondaryFileName(PVAbsoluteTimeGetCurrent(), 0));
}

std::optional<std::vector<std::string>> QJHRequestArchive::allFileURLs() const {
    auto names = listNames(fDirectory);
    if (!names) {
        PVLOG_ERROR(QJHarvesterLog(),
                    "{\"msg\":\"Error finding contents of directory\", \"directory\":\"%{public}s\"}",
                    lastComponent(fDirectory).c_str());
        return std::nullopt;
    }
    std::vector<std::string> paths;
    for (const std::string& name : *names)
        paths.push_back(join(fDirectory, name));
    return paths;
}

std::vector<std::string> QJHRequestArchive::secondaryFileURLs() const {
    std::vector<std::string> files;
    for (const std::string& path : allFileURLs().value_or(std::vector<std::string>{}))
        if (startsWith(lastComponent(path), "secondary-"))
            files.push_back(path);
    std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return QJCommonParseSecondaryFileName(a).first < QJCommonParseSecondaryFileName(b).first;
    });
    return files;
}

std::optional<std::string> QJHRequestArchive::primaryFileURL() const {
    std::optional<std::string> primary;
    for (const std::string& path : allFileURLs().value_or(std::vector<std::string>{})) {
        if (!startsWith(lastComponent(path), "primary"))
            continue;
        if (primary) {
            PVLOG_FAULT(QJHarvesterLog(), "{\"msg\":\"more than one primary file found\"}");
            break;
        }
        primary = path;
    }
    return primary;
}

uint64_t QJHRequestArchive::secondaryBytes() const {
    uint64_t total = 0;
    for (const std::string& file : secondaryFileURLs())
        total += fileSize(file);
    return total;
}

uint32_t QJHRequestArchive::secondaryDataSize() const {
    return uint32_t(std::min<uint64_t>(secondaryBytes(), UINT32_MAX));
}

void QJHRequestArchive::rotateSecondaryFile() {
    const std::string to = fileForSecondaryData();
    PVLOG_DEFAULT(QJHarvesterLog(),
                  "{\"msg\":\"rotating secondary file\", \"from\":\"%{public}s\", \"to\":\"%{public}s\"}",
                  fSecondaryPath ? lastComponent(*fSecondaryPath).c_str() : "", lastComponent(to).c_str());
    fSecondaryPath = to;
    if (fSecondaryFd >= 0)
        ::close(fSecondaryFd);
    if (fDirectoryFd < 0 && QJCommonIsConfinedPath(fDirectory.c_str()))
        fDirectoryFd = ::open(fDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    fSecondaryFd = QJCommonOpenForAppending(to.c_str());
    if (fSecondaryFd < 0)
        PVLOG_ERROR(
            QJHarvesterLog(),
            "{\"msg\":\"failed to open secondary file\", \"file\":\"%{public}s\", \"error\":\"%{public}s\"}",
            lastComponent(to).c_str(), std::strerror(errno));
    fLastRotationTime = PVAbsoluteTimeGetCurrent();
}

int QJHRequestArchive::secondaryFileHandle() {
    // A current file that another archive object pruned or erased is gone: records written into it
    // would be lost, so a new one starts.
    struct stat st {};
    const bool removed = fSecondaryFd >= 0 && ::fstat(fSecondaryFd, &st) == 0 && st.st_nlink == 0;
    if (!fSecondaryPath || removed || PVAbsoluteTimeGetCurrent() > fLastRotationTime + fRotationInterval)
        rotateSecondaryFile();
    return fSecondaryFd;
}

void QJHRequestArchive::incrementCountBy(uint32_t n) {
    fCount = saturatingAdd(fCount, n);
    if (!fSecondaryPath)
        return;
    const uint32_t inName = nameCount(*fSecondaryPath);
    const std::string to = join(fDirectory, QJCommonSecondaryFileName(PVAbsoluteTimeGetCurrent(), saturatingAdd(inName, n)));
    if (to == *fSecondaryPath)
        return;
    // Renamed within the directory opened (confined) at rotation: no path below the root is resolved
    // again, so the rename is one call and cannot be redirected.
    if (fDirectoryFd >= 0 &&
        ::renameat(fDirectoryFd, lastComponent(*fSecondaryPath).c_str(), fDirectoryFd, lastComponent(to).c_str()) == 0) {
        PVLOG_DEBUG(QJHarvesterLog(), "{\"msg\":\"updated secondary filename\", \"to\":\"%{public}s\"}",
                    lastComponent(to).c_str());
        fSecondaryPath = to;
    } else {
        PVLOG_FAULT(QJHarvesterLog(),
                    "{\"msg\":\"failed to update secondary filename\", \"to\":\"%{public}s\"}",
                    lastComponent(to).c_str());
    }
}

bool QJHRequestArchive::writeSecondaryData(const void* bytes, size_t length, uint32_t field) {
    QJPDataWriter record;
    record.writeLengthDelimitedField(field, bytes, length);
    return appendRecords(record.data().data(), record.data().size(), 1);
}

bool QJHRequestArchive::writeSecondaryDataBatch(const std::vector<std::string>& payloads, uint32_t field) {
    if (payloads.empty())
        return true;
    QJPDataWriter records;
    for (const std::string& payload : payloads)
        records.writeLengthDelimitedField(field, payload.data(), payload.size());
    return appendRecords(records.data().data(), records.data().size(), uint32_t(payloads.size()));
}

bool QJHRequestArchive::appendRecords(const uint8_t* bytes, size_t length, uint32_t records) {
    const uint64_t adding = length;
    // The total is kept across writes and read from the listing again before a refusal, so an ordinary
    // write costs one append and one rename.
    if (!fSecondaryBytes)
        fSecondaryBytes = secondaryBytes();
    if (*fSecondaryBytes + adding > fMaxSecondaryBytes) {
        fSecondaryBytes = secondaryBytes();
        if (*fSecondaryBytes + adding > fMaxSecondaryBytes) {
            PVLOG_ERROR(QJHarvesterLog(),
                        "{\"msg\":\"archive full, record refused\", \"directory\":\"%{public}s\", "
                        "\"bytes\":%{public}llu}",
                        lastComponent(fDirectory).c_str(), (unsigned long long)adding);
            return false;
        }
    }
    const int fd = secondaryFileHandle();
    if (fd < 0)
        return false;
    if (!PVWriteAll(fd, bytes, length)) {
        PVLOG_ERROR(QJHarvesterLog(),
                    "{\"msg\":\"failed to write secondary file\", \"error\":\"%{public}s\"}",
                    std::strerror(errno));
        fSecondaryBytes.reset();
        return false;
    }
    *fSecondaryBytes += adding;
    incrementCountBy(records);
    return true;
}

bool QJHRequestArchive::writePrimaryData(const void* bytes, size_t length) {
    if (auto existing = primaryFileURL()) {
        PVLOG_DEFAULT(QJHarvesterLog(), "{\"msg\":\"removing primary file\", \"url\":\"%{public}s\"}",
                      lastComponent(*existing).c_str());
        removeItem(*existing);
    }
    // The header covers what the upload's combining appends: the sealed records alone while they exist.
    const uint64_t payload = uint64_t(length) + (hasSealedData() ? fileSize(fileForSealedData()) : secondaryBytes());
    if (payload > kMaxPayloadBytes) {
        PVLOG_ERROR(
            QJHarvesterLog(),
            "{\"msg\":\"archive too large for its header, primary refused\", \"directory\":\"%{public}s\"}",
            lastComponent(fDirectory).c_str());
        return false;
    }
    QJPDataWriter header;
    const std::vector<uint8_t> leading = QJCommonRequestHeader();
    header.writeRawBytes(leading.data(), leading.size());
    header.writeBigEndianInt(fRequestCode);
    header.writeBigEndianInt(uint32_t(payload));
    const std::string path = fileForPrimaryData();
    const int fd = QJCommonOpenForAppending(path.c_str());
    if (fd < 0) {
        PVLOG_ERROR(QJHarvesterLog(), "{\"msg\":\"failed to open primary file\", \"error\":\"%{public}s\"}",
                    std::strerror(errno));
        return false;
    }
    const bool written = PVWriteAll(fd, header.data().data(), header.data().size()) &&
                         (length == 0 || PVWriteAll(fd, bytes, length));
    ::close(fd);
    if (!written) {
        // A torn header would have the records appended behind it and posted as a malformed body:
        // no primary file at all keeps them in their secondary files for the next upload.
        PVLOG_ERROR(QJHarvesterLog(), "{\"msg\":\"failed to write primary file\"}");
        removeItem(path);
    }
    return written;
}

namespace {
PVDataRef mapFile(const std::string& path) {
    const int fd = QJCommonOpenForReading(path.c_str());
    if (fd < 0)
        return nullptr;
    PVDataRef data = QJDataCreateWithFileDescriptor(fd);
    ::close(fd);
    return data;
}
} // namespace

void QJHRequestArchive::combineAllData() {
    fSecondaryBytes.reset();
    const std::string primary = fileForPrimaryData();
    // Without a primary file (its write failed) the records would become a body with no header, and
    // leave the archive: they wait for the next upload instead.
    struct stat st {};
    if (::lstat(primary.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        PVLOG_ERROR(QJHarvesterLog(), "{\"msg\":\"no primary file, records not combined\", \"directory\":\"%{public}s\"}",
                    lastComponent(fDirectory).c_str());
        return;
    }
    if (hasSealedData()) {
        // The signed records only; their count left the archive when they were sealed.
        QJCommonConcatenateFiles(primary.c_str(), fileForSealedData().c_str());
        return;
    }
    for (const std::string& file : secondaryFileURLs()) {
        const uint32_t records = nameCount(file);
        if (!QJCommonConcatenateFiles(primary.c_str(), file.c_str()))
            continue;
        // Those records now belong to the upload, not to the archive's held records.
        fCount -= std::min(fCount, records);
    }
    rotateSecondaryFile();
}

std::string QJHRequestArchive::fileForSealedData() const {
    return join(fDirectory, "sealed");
}

bool QJHRequestArchive::hasSealedData() const {
    struct stat st {};
    return ::lstat(fileForSealedData().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

PVDataRef QJHRequestArchive::sealSecondaryData() {
    fSecondaryBytes.reset();
    const std::string sealed = fileForSealedData();
    for (const std::string& file : secondaryFileURLs()) {
        const uint32_t records = nameCount(file);
        if (!QJCommonConcatenateFiles(sealed.c_str(), file.c_str()))
            continue;
        fCount -= std::min(fCount, records);
    }
    rotateSecondaryFile();
    return hasSealedData() ? mapFile(sealed) : nullptr;
}

std::string QJHRequestArchive::combineSecondaryData() {
    fSecondaryBytes.reset();
    const std::string target = fileForSecondaryData();
    for (const std::string& file : secondaryFileURLs())
        if (file != target)
            QJCommonConcatenateFiles(target.c_str(), file.c_str());
    rotateSecondaryFile();
    return target;
}


PVDataRef QJHRequestArchive::mappedData() {
    combineAllData();
    return mapFile(fileForPrimaryData());
}

PVDataRef QJHRequestArchive::mappedSecondaryData() {
    return mapFile(combineSecondaryData());
}

void QJHRequestArchive::pruneSecondaryDataSince(double time) {
    fSecondaryBytes.reset();
    for (const std::string& file : secondaryFileURLs()) {
        const auto [written, records] = QJCommonParseSecondaryFileName(file);
        if (!(written < time))
            continue;
        if (fSecondaryPath && *fSecondaryPath == file) {
            // The open file goes too: the next record starts a new one.
            fSecondaryPath.reset();
        }
        if (QJCommonIsConfinedPath(file.c_str()) && ::unlink(file.c_str()) == 0) {
            PVLOG_DEBUG(QJHarvesterLog(), "{\"msg\":\"removed fs item\", \"URL\":\"%{public}s\"}",
                        lastComponent(file).c_str());
            fCount -= uint32_t(std::min<uint64_t>(fCount, records));
        } else {
            PVLOG_ERROR(
                QJHarvesterLog(),
                "{\"msg\":\"failed to remove fs item\", \"URL\":\"%{public}s\", \"error\":\"%{public}s\"}",
                lastComponent(file).c_str(), std::strerror(errno));
        }
    }
}

void QJHRequestArchive::eraseAllData() {
    for (const std::string& path : allFileURLs().value_or(std::vector<std::string>{}))
        removeItem(path);
    fSecondaryPath.reset();
    fSecondaryBytes.reset();
    fCount = 0; // the records went with the files
}

PVDictionaryRef QJHRequestArchive::jsonObject() const {
    return PVDictionary::create({{"identifier", PVString::create(lastComponent(fDirectory))},
                                 {"count", PVNumber::createLong(long(fCount))}});
}

// --- QJHLocationAwareRequestArchive

std::unique_ptr<QJHLocationAwareRequestArchive>
QJHLocationAwareRequestArchive::initWithClassifier(std::shared_ptr<QJHLocationClassifier> classifier,
                                                   const std::string& rootDirectory, const std::string& basename,
                                                   uint32_t requestCode) {
    auto archive = std::make_unique<QJHLocationAwareRequestArchive>();
    archive->fClassifier = std::move(classifier);
    archive->fHome = QJHRequestArchive::initWithDirectory(join(rootDirectory, basename + "-home"), requestCode);
    archive->fWork = QJHRequestArchive::initWithDirectory(join(rootDirectory, basename + "-work"), requestCode);
    archive->fMain = QJHRequestArchive::initWithDirectory(join(rootDirectory, basename + "-main"), requestCode);
    return archive;
}

QJHRequestArchive& QJHLocationAwareRequestArchive::archiveFor(double latitude, double longitude) {
    switch (fClassifier ? fClassifier->loiTypeForLocation(latitude, longitude) : QJHLocationClassifier::kLoiTypeNone) {
    case QJHLocationClassifier::kLoiTypeHome:
        return *fHome;
    case QJHLocationClassifier::kLoiTypeWork:
        return *fWork;
    default:
        return *fMain;
    }
}

uint32_t QJHLocationAwareRequestArchive::count() const {
    return saturatingAdd(saturatingAdd(fHome->count(), fWork->count()), fMain->count());
}

void QJHLocationAwareRequestArchive::pruneSecondaryDataSince(double time) {
    fHome->pruneSecondaryDataSince(time);
    fWork->pruneSecondaryDataSince(time);
    fMain->pruneSecondaryDataSince(time);
}

PVDictionaryRef QJHLocationAwareRequestArchive::jsonObject() const {
    return PVDictionary::create({{"homeArchive", fHome->jsonObject()},
                                 {"workArchive", fWork->jsonObject()},
                                 {"mainArchive", fMain->jsonObject()}});
}

// --- QJHRequestStore

QJHRequestStore::QJHRequestStore(std::string rootDirectory, std::shared_ptr<QJHLocationClassifier> classifier)
    : fRootDirectory(std::move(rootDirectory)), fClassifier(std::move(classifier)) {}

std::unique_ptr<QJHRequestArchive> QJHRequestStore::archiveForHarvester(int32_t identifier) const {
    return QJHRequestArchive::initWithDirectory(join(fRootDirectory, QJSubHarvesterIdentifierName(identifier)),
                                                QJSubHarvesterRequestCode(identifier));
}

std::unique_ptr<QJHLocationAwareRequestArchive> QJHRequestStore::classifyingStoreForHarvester(int32_t identifier) const {
    return QJHLocationAwareRequestArchive::initWithClassifier(fClassifier, fRootDirectory,
                                                              QJSubHarvesterIdentifierName(identifier),
                                                              QJSubHarvesterRequestCode(identifier));
}

std::vector<std::string> QJHRequestStore::allArchiveURLs() const {
    auto names = listNames(fRootDirectory);
    if (!names) {
        PVLOG_FAULT(QJHarvesterLog(),
                    "{\"msg\":\"failed to find contents of rootDir\", \"url\":\"%{public}s\", "
                    "\"error\":\"%{public}s\"}",
                    lastComponent(fRootDirectory).c_str(), std::strerror(errno));
        return {};
    }
    PVLOG_DEBUG(QJHarvesterLog(), "{\"msg\":\"found contents of rootDir\", \"count\":%{public}zu}",
                names->size());
    std::vector<std::string> paths;
    for (const std::string& name : *names)
        paths.push_back(join(fRootDirectory, name));
    return paths;
}

std::vector<std::unique_ptr<QJHRequestArchive>> QJHRequestStore::requestArchivesForHarvester(int32_t identifier) const {
    const std::string typeName = QJSubHarvesterIdentifierName(identifier);
    std::vector<std::unique_ptr<QJHRequestArchive>> archives;
    for (const std::string& path : allArchiveURLs()) {
        const std::string name = lastComponent(path);
        // The plain archive and the three location-aware ones, not another collector's name that begins
        // the same way.
        if (name == typeName || name == typeName + "-home" || name == typeName + "-work" || name == typeName + "-main")
            archives.push_back(QJHRequestArchive::initWithDirectory(path, 0));
    }
    return archives;
}

void QJHRequestStore::clearDataForHarvester(int32_t identifier) const {
    for (auto& archive : requestArchivesForHarvester(identifier))
        archive->eraseAllData();
}

void QJHRequestStore::pruneSecondaryDataSinceForHarvester(double time, int32_t identifier) const {
    for (auto& archive : requestArchivesForHarvester(identifier))
        archive->pruneSecondaryDataSince(time);
}

PVTypeRef QJHRequestStore::jsonObject() const {
    PVMutableArrayRef out = PVMutableArray::create();
    for (const std::string& path : allArchiveURLs())
        out->append(QJHRequestArchive::initWithDirectory(path, 0)->jsonObject());
    return out;
}
