// Fuzz target of the metrics aggregators' cache readers: the input is read as a property list (a daemon
// cache entry, possibly damaged or older) and, as a dictionary, handed to the three readers. A refused
// entry leaves the output untouched.
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Motion/Utilities/QJDeviceMotionMTXAggregator.h"
#include "Daemon/Motion/Utilities/QJGyroBiasMTXAggregator.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto dictionary = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, size));
    if (!dictionary)
        return 0;
    const QJNameValuePair entry(dictionary);
    QJGyroBiasMTXAggregator::State gyro;
    gyro.count = 7;
    if (!QJGyroBiasMTXAggregator::decodeCache(entry, gyro) && gyro.count != 7)
        pvfuzz::broken("a refused gyro-bias entry changed the state");
    QJDeviceMotionMTXAggregator::CompassState compass;
    compass.record.numSaturations = 9;
    if (!QJDeviceMotionMTXAggregator::decodeCache(entry, compass) && compass.record.numSaturations != 9)
        pvfuzz::broken("a refused compass entry changed the state");
    QJDeviceMotionMTXAggregator::GyroDailyState daily;
    daily.record.minsGyroActive = 11;
    if (!QJDeviceMotionMTXAggregator::decodeCache(entry, daily) && daily.record.minsGyroActive != 11)
        pvfuzz::broken("a refused daily gyro entry changed the state");
    return 0;
}
