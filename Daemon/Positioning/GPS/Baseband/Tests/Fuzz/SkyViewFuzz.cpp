// The sky-view fixture parser: a refusal says why and keeps nothing; every accepted record lies in the
// ranges of the format, and no more records are kept than the cap allows.
#include "Daemon/Positioning/GPS/Baseband/QJParseXtra.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void broken(const char* rule) {
    fprintf(stderr, "fuzz: broken rule: %s\n", rule);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<QJParseXtra::SkyViewRecord> records;
    std::string error;
    if (!QJParseXtra::parseSkyView(data, size, records, error)) {
        if (error.empty())
            broken("a refusal says why");
        if (!records.empty())
            broken("a refused sky view keeps nothing");
        return 0;
    }
    if (records.size() > QJParseXtra::kMaximumSkyViewRecords)
        broken("the records are capped");
    for (const auto& r : records)
        if (r.sv == 0 || !(r.azimuth >= 0 && r.azimuth < 360) || !(r.elevation >= -90 && r.elevation <= 90) ||
            (r.timed && !(r.from <= r.to)))
            broken("a record lies in the format's ranges");
    const QJParseXtra parser(records);
    if (parser.getVisibleSvs(0, 0, 0, 0, 15).size() > records.size())
        broken("no more visible satellites than records");
    return 0;
}
