#pragma once
// A signed upload of one archive (the pass and app collectors): the archive's records are sealed, the
// SHA-1 digest of exactly those bytes goes to the request signer, and once it answers the request message
// (carrying the signature, or none when the signer gave none) becomes the archive's primary object and the
// archive is submitted. The sealed bytes alone are posted behind the request, so a record written while
// the signer works waits for the next upload. Runs on the harvester's silo, which is the signer's.
#include "Platform/LocationMessages/QJPLocationMessages.pb.h"
#include "Platform/Net/PVURL.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJHNetworkController;
class QJHRequestArchive;
class QJQuinceSigner;

// The request message's bytes for a signature (none: the field stays unset); empty on failure.
using QJHarvestSignedRequestWriter = std::function<std::string(const std::optional<std::vector<uint8_t>>&)>;

// Without a signer the request goes at once, unsigned. A network controller gone by the answer drops the
// upload (the sealed records then go with the next one).
void QJHarvestSubmitSigned(const std::shared_ptr<QJQuinceSigner>& signer,
                           const std::shared_ptr<QJHRequestArchive>& archive, QJHarvestSignedRequestWriter writer,
                           std::optional<PVURL> endpoint, const std::weak_ptr<QJHNetworkController>& network);

// The 20-byte SHA-1 digest the signature covers; empty data gives the digest of nothing.
std::vector<uint8_t> QJHarvestSignedDigest(const uint8_t* bytes, size_t length);

// The writer of a collection request with meta and signature (QJPPassCollectionRequest,
// QJPAppCollectionRequest).
template <class Request> QJHarvestSignedRequestWriter QJHarvestSignedRequestWriterWithMeta(const qjp::QJPMeta& meta) {
    return [meta](const std::optional<std::vector<uint8_t>>& signature) {
        Request request;
        *request.mutable_meta() = meta;
        if (signature)
            request.set_signature(std::string(signature->begin(), signature->end()));
        std::string bytes;
        request.SerializeToString(&bytes);
        return bytes;
    };
}
