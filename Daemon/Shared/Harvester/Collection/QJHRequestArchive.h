#pragma once
// The request archives: where every collector keeps what it collected until an upload takes it.
//
// QJHRequestArchive is one directory holding one upload request in the making: records (secondary data)
// are appended, each as one length-delimited field of the request message, into secondary files named
// "secondary-<time of last write>-<record count>" that rotate every 30 minutes of writing; at upload the
// request's own message (primary data) is written once behind a header into "primary", and the secondary
// files are appended to it, so the primary file after its header is one serialized request message.
// Counts live in file names, so a restart reads no file.
//
// The archives hold the user's location history: directories are 0700 and files 0600, below the daemon's
// root and never reached through a symbolic link. The header's payload length is 32 bits: a write that
// would carry an archive past that is refused with a log line. `count` is the number of records the
// secondary files still hold (an upload's combining takes them away).
//
// QJHLocationAwareRequestArchive keeps records collected at home, at work and elsewhere in three archives
// side by side; QJHRequestStore is the root of all archives. Everything runs on the harvester's silo.
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJHLocationClassifier;

class QJHRequestArchive {
public:
    static constexpr double kRotationInterval = 1800;
    // What the primary header's 32-bit payload length can state.
    static constexpr uint64_t kMaxPayloadBytes = UINT32_MAX;
    // Room kept for the primary message: the secondary files together stay below the rest.
    static constexpr uint64_t kPrimaryReserveBytes = uint64_t(1) << 20;
    static constexpr uint64_t kMaxSecondaryBytes = kMaxPayloadBytes - kPrimaryReserveBytes;

    // Creates the directory (and its missing parents) and counts the records named by its secondary
    // files.
    static std::unique_ptr<QJHRequestArchive> initWithDirectory(const std::string& directory,
                                                                uint32_t requestCode = 0);
    ~QJHRequestArchive();
    QJHRequestArchive(const QJHRequestArchive&) = delete;
    QJHRequestArchive& operator=(const QJHRequestArchive&) = delete;

    // Any message with SerializeToString (the location message library's).
    template <typename Message> bool writeSecondaryObject(const Message& message, uint32_t field) {
        std::string bytes;
        return message.SerializeToString(&bytes) && writeSecondaryData(bytes.data(), bytes.size(), field);
    }
    // Appends the record (key, length, bytes) to the current secondary file; false (logged) when it
    // cannot be written or would carry the archive past kMaxPayloadBytes.
    bool writeSecondaryData(const void* bytes, size_t length, uint32_t field);
    // Several records at once (each its own field), with one append and one rename: the way a collector
    // stores what one scan brought. All or none are counted; false (logged) as above.
    bool writeSecondaryDataBatch(const std::vector<std::string>& payloads, uint32_t field);
    template <typename Message> bool writePrimaryObject(const Message& message) {
        std::string bytes;
        return message.SerializeToString(&bytes) && writePrimaryData(bytes.data(), bytes.size());
    }
    // Replaces the primary file: header, then the message.
    bool writePrimaryData(const void* bytes, size_t length);

    // The current append descriptor, rotating first when there is no current file or the rotation
    // interval has passed; -1 when the file cannot be opened.
    int secondaryFileHandle();
    void rotateSecondaryFile();
    void incrementCountBy(uint32_t n);

    // Combines everything into the primary file and maps it (the upload body); null when it cannot be
    // mapped.
    PVDataRef mappedData();
    // Combines the secondary files into one and maps it (the bytes to sign); null without records.
    PVDataRef mappedSecondaryData();
    void combineAllData();
    // Moves every record held so far into the sealed file and maps it: the bytes a signature covers. While
    // a sealed file exists, combineAllData takes it alone, so records written after sealing wait for the
    // next upload. Null without sealed records.
    PVDataRef sealSecondaryData();
    bool hasSealedData() const;
    // The combined file's path.
    std::string combineSecondaryData();
    // Removes the secondary files last written before time.
    void pruneSecondaryDataSince(double time);
    void eraseAllData();

    uint32_t count() const { return fCount; }
    uint32_t requestCode() const { return fRequestCode; }
    // The secondary files' total size in bytes (saturating at UINT32_MAX).
    uint32_t secondaryDataSize() const;
    double rotationInterval() const { return fRotationInterval; }
    void setRotationInterval(double seconds) { fRotationInterval = seconds; }
    // Tests: a lower bound than kMaxSecondaryBytes.
    void setMaxSecondaryBytesForTesting(uint64_t bytes) { fMaxSecondaryBytes = bytes; }
    const std::optional<std::string>& secondaryPath() const { return fSecondaryPath; }
    const std::string& directory() const { return fDirectory; }

    std::string fileForPrimaryData() const;
    std::string fileForSecondaryData() const;
    std::string fileForSealedData() const;
    // Every entry's path (null when the directory cannot be listed).
    std::optional<std::vector<std::string>> allFileURLs() const;
    // Secondary files, oldest name time first.
    std::vector<std::string> secondaryFileURLs() const;
    std::optional<std::string> primaryFileURL() const;
    // {"identifier": the directory's name, "count": count}.
    PVDictionaryRef jsonObject() const;

private:
    QJHRequestArchive(std::string directory, uint32_t requestCode);
    uint64_t secondaryBytes() const;
    bool appendRecords(const uint8_t* bytes, size_t length, uint32_t records);

    std::string fDirectory;
    uint32_t fRequestCode;
    uint32_t fCount = 0;
    double fRotationInterval = kRotationInterval;
    double fLastRotationTime;
    std::optional<std::string> fSecondaryPath;
    int fSecondaryFd = -1;
    int fDirectoryFd = -1; // the archive directory, for renames within it
    std::optional<uint64_t> fSecondaryBytes; // the secondary files' total, once known
    uint64_t fMaxSecondaryBytes = kMaxSecondaryBytes;
};

class QJHLocationAwareRequestArchive {
public:
    static std::unique_ptr<QJHLocationAwareRequestArchive>
    initWithClassifier(std::shared_ptr<QJHLocationClassifier> classifier, const std::string& rootDirectory,
                       const std::string& basename, uint32_t requestCode);

    // The record goes to the home, work or main archive by where it was collected (anything with
    // latitude() and longitude() in degrees).
    template <typename Message, typename Location>
    bool writeSecondaryObject(const Message& message, const Location& collectedAt, uint32_t field) {
        return archiveFor(collectedAt.latitude(), collectedAt.longitude()).writeSecondaryObject(message, field);
    }
    // Serialized records collected at one place, written together (QJHRequestArchive::writeSecondaryDataBatch).
    template <typename Location>
    bool writeSecondaryDataBatch(const std::vector<std::string>& payloads, const Location& collectedAt, uint32_t field) {
        return archiveFor(collectedAt.latitude(), collectedAt.longitude()).writeSecondaryDataBatch(payloads, field);
    }
    QJHRequestArchive& archiveFor(double latitude, double longitude);
    uint32_t count() const;
    void pruneSecondaryDataSince(double time);
    QJHRequestArchive& homeArchive() { return *fHome; }
    QJHRequestArchive& workArchive() { return *fWork; }
    QJHRequestArchive& mainArchive() { return *fMain; }
    // The three, shared with the upload requests made of them.
    std::vector<std::shared_ptr<QJHRequestArchive>> archives() const { return {fHome, fWork, fMain}; }
    PVDictionaryRef jsonObject() const;

private:
    std::shared_ptr<QJHLocationClassifier> fClassifier;
    std::shared_ptr<QJHRequestArchive> fHome, fWork, fMain;
};

class QJHRequestStore {
public:
    // The archives' root under the daemon's root.
    static constexpr const char* kRootDirectory = "/var/root/Library/Caches/vantaged/harvest/";

    QJHRequestStore(std::string rootDirectory, std::shared_ptr<QJHLocationClassifier> classifier);

    std::unique_ptr<QJHRequestArchive> archiveForHarvester(int32_t identifier) const;
    std::unique_ptr<QJHLocationAwareRequestArchive> classifyingStoreForHarvester(int32_t identifier) const;
    // An archive (request code 0) for every root entry whose name begins with the type name.
    std::vector<std::unique_ptr<QJHRequestArchive>> requestArchivesForHarvester(int32_t identifier) const;
    void clearDataForHarvester(int32_t identifier) const;
    void pruneSecondaryDataSinceForHarvester(double time, int32_t identifier) const;
    std::vector<std::string> allArchiveURLs() const;
    // An array of every archive's jsonObject.
    PVTypeRef jsonObject() const;
    const std::string& rootDirectory() const { return fRootDirectory; }

private:
    std::string fRootDirectory;
    std::shared_ptr<QJHLocationClassifier> fClassifier;
};
