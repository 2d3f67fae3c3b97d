// What a smoother client sends: a keyed archive decoded against the request's classes, then the request.
#include "Daemon/Positioning/Smoothing/QJSmootherRequest.h"
#include "Platform/Core/PVData.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVTypeRef root = PVKeyedArchiveCopyRootObject(PVData::create(data, size), QJSmootherRequestClasses());
    QJSmootherRequest request;
    QJSmootherDecodeRequest(root, request);
    return 0;
}
