// libFuzzer program: the name-value pair loader (what loadFromFile does with a file's bytes: either
// property-list format, a dictionary at the top). What loads saves in both formats and loads again.
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJNameValuePair pair;
    if (!pair.deserialize(PVData::create(data, size)))
        return 0;
    const PVTypeRef contents = pair.getDictionary();
    if (pvfuzz::countElements(contents, pvfuzz::kMaxElementsWrittenBack) > pvfuzz::kMaxElementsWrittenBack)
        return 0;
    PVDataRef binary;
    if (!pair.serializeBinary(binary))
        pvfuzz::broken("a loaded pair saves as a binary property list");
    QJNameValuePair fromBinary;
    if (!fromBinary.deserialize(binary))
        pvfuzz::broken("a pair saved as a binary property list loads again");
    if (!pvfuzz::holdsNaN(contents) && !PVEqual(fromBinary.getDictionary(), contents))
        pvfuzz::broken("a pair saved as a binary property list loads as the same pair");
    // The XML save may refuse (strings XML cannot hold); what it writes must load.
    PVDataRef xml;
    if (pair.serialize(xml)) {
        QJNameValuePair fromXML;
        if (!fromXML.deserialize(xml))
            pvfuzz::broken("a pair saved as XML loads again");
    }
    return 0;
}
