#pragma once
// Which signal environment holds at a latitude and longitude, from the world grid file "qjsef.bin"
// (0.05-degree cells, four bits each, big-endian header after the "QJSEF" magic). One byte is read per
// look-up, and the last resolved cell is remembered so that locations inside it need no file access. A
// file that is missing is looked for again only once its folder has changed (a download that completes
// puts it there), not at every location, and its folder is looked at no more than once a second (on the
// monotonic clock). Used by the signal-environment provider on its silo.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace QJSignalEnvironmentProvider_Type {
enum SignalEnvironmentType : int32_t {
    SignalEnvUnknown = 0,
    SignalEnvRural = 1,
    SignalEnvUrban = 2,
    SignalEnvDenseUrban = 3,
    SignalEnvDenseUrbanCanyon = 4,
    SignalEnvMarine = 5,
    SignalEnvFoliage = 6,
};
}

class QJSignalEnvironmentDataManager {
public:
    struct SignalEnvironment {
        char header[104] = {};
        uint8_t version = 0;
        uint8_t headerLength = 0;
        int8_t minLat = 0;
        int8_t maxLat = 0;
        float binsize = 0;
        double timestamp = 0;
        uint32_t expirationAge = 0;
        uint32_t dataSize = 0;
        uint32_t crc = 0;
        FILE* file = nullptr;
    };

    QJSignalEnvironmentProvider_Type::SignalEnvironmentType
    GetSignalEnvironment(double latitude, double longitude, std::string path, bool& needsDownload);
    // Parses the header from the record's open file and leaves it at the first byte of cell data.
    static bool readSignalEnvHelper(SignalEnvironment& environment);

    // Tests: the random part of the expiry (0 to 86399 seconds) is this value instead.
    void setExpiryJitterForTesting(int64_t seconds) { fJitter = seconds; }

private:
    // Whether path is the file found missing last time and its folder has not changed since (or was
    // looked at less than a second ago).
    bool stillMissing(const std::string& path);
    void rememberMissing(const std::string& path);

    std::string fMissingPath;      // empty: no file is known to be missing
    timespec fMissingFolderTime{}; // the folder's modification time when it was found missing
    bool fMissingFolderExisted = false;
    uint64_t fFolderLookedAt = 0; // PVMachAbsoluteTime of the last look at the missing file's folder
    int32_t fCachedLatIndex = -1;
    int32_t fCachedLonIndex = -1;
    int32_t fCachedEnvironment = 0;
    int64_t fJitter = -1;
};
