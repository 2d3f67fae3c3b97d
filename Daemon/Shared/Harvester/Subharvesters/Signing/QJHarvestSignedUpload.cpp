#include "Daemon/Shared/Harvester/Subharvesters/Signing/QJHarvestSignedUpload.h"

#include "Daemon/Core/ArchiveFiles/QJCommonArchiveFiles.h"
#include "Daemon/Core/Utilities/QJQuinceSigner.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Platform/Core/PVData.h"
#include "Platform/Log/PVLog.h"

#include <mutex>
#include <set>

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

void finish(const std::shared_ptr<QJHRequestArchive>& archive, const QJHarvestSignedRequestWriter& writer,
            const std::optional<PVURL>& endpoint, const std::weak_ptr<QJHNetworkController>& network,
            const std::optional<std::vector<uint8_t>>& signature) {
    auto controller = network.lock();
    if (!controller) {
        PVLOG_DEFAULT(harvesterLog(), "signed upload dropped: the network controller is gone");
        return;
    }
    const std::string primary = writer(signature);
    if (primary.empty() || !archive->writePrimaryData(primary.data(), primary.size())) {
        PVLOG_ERROR(harvesterLog(), "signed upload: could not write the request");
        return;
    }
    QJHUploadRequest upload(archive);
    upload.setEndpoint(endpoint);
    controller->submitRequest(upload);
}

// The archives whose sealed records wait for their signature. A second seal meanwhile would append later
// records to the sealed file, which the first signature does not cover: the server would refuse both
// requests. The mark goes when the signer's completion (or its holder, never called) goes.
std::mutex gSigningMutex;
std::set<const QJHRequestArchive*>& archivesBeingSigned() {
    static std::set<const QJHRequestArchive*> archives;
    return archives;
}

struct SigningMark {
    explicit SigningMark(const QJHRequestArchive* archive) : fArchive(archive) {}
    SigningMark(const SigningMark&) = delete;
    SigningMark& operator=(const SigningMark&) = delete;
    ~SigningMark() {
        std::lock_guard<std::mutex> lock(gSigningMutex);
        archivesBeingSigned().erase(fArchive);
    }
    const QJHRequestArchive* fArchive;
};

} // namespace

std::vector<uint8_t> QJHarvestSignedDigest(const uint8_t* bytes, size_t length) {
    PVDataRef digest = QJCommonSha1Digest(PVData::create(bytes, length));
    if (!digest)
        return {};
    return std::vector<uint8_t>(digest->bytes(), digest->bytes() + digest->length());
}

void QJHarvestSubmitSigned(const std::shared_ptr<QJQuinceSigner>& signer,
                           const std::shared_ptr<QJHRequestArchive>& archive,
                           QJHarvestSignedRequestWriter writer, std::optional<PVURL> endpoint,
                           const std::weak_ptr<QJHNetworkController>& network) {
    if (!archive)
        return;
    if (signer) {
        std::lock_guard<std::mutex> lock(gSigningMutex);
        if (!archivesBeingSigned().insert(archive.get()).second) {
            PVLOG_DEFAULT(harvesterLog(),
                          "signed upload already waiting for its signature: the records wait for the next");
            return;
        }
    }
    PVDataRef sealed = archive->sealSecondaryData();
    if (!signer) {
        PVLOG_DEFAULT(harvesterLog(), "no request signer: uploading unsigned");
        finish(archive, writer, endpoint, network, std::nullopt);
        return;
    }
    std::vector<uint8_t> digest =
        sealed ? QJHarvestSignedDigest(sealed->bytes(), sealed->length()) : QJHarvestSignedDigest(nullptr, 0);
    auto mark = std::make_shared<SigningMark>(archive.get());
    signer->signData(std::move(digest), [archive, writer = std::move(writer), endpoint = std::move(endpoint),
                                         network, mark](std::optional<std::vector<uint8_t>> signature) {
        finish(archive, writer, endpoint, network, signature);
    });
}
