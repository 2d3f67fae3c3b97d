// The information dictionary of a payment-pass report, from arbitrary bytes read as a keyed archive: the
// reader must never crash whatever types and values the keys hold.
#include "Daemon/Shared/Harvester/Passora/QJHarvestPassoraUsageMonitor.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const PVKeyedArchiveClassSet allowed = PVKeyedArchiveDefaultClasses();
    PVTypeRef object = PVKeyedArchiveCopyRootObject(data, size, allowed);
    QJHarvestPassoraPaymentUsageNotification n;
    QJHarvestPassoraReadInformation(PVCast<PVDictionary>(object), n);
    // An identifier of 0 means none: it is never reported as present.
    if ((n.hasMuid && n.muid == 0) || (n.hasResultProviderIdentifier && n.resultProviderIdentifier == 0))
        pvfuzz::broken("an identifier of 0 reported as present");
    if (!n.hasAssociatedStoreIds && !n.associatedStoreIds.empty())
        pvfuzz::broken("store identifiers without the flag");
    return 0;
}
