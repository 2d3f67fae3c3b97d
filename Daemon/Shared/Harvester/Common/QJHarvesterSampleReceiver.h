#pragma once
// What the point-of-interest collector implements to take the samples contributing tools submit to the
// harvester service (which finds it among its collectors). On the harvester's silo.
namespace qjp {
class QJPPoiHarvest;
}

class QJHarvesterSampleReceiver {
public:
    virtual ~QJHarvesterSampleReceiver() = default;
    virtual void submitSample(const qjp::QJPPoiHarvest& sample) = 0;
};
