// Device-motion payloads as the fast path hands them over: the report never reads past the input, is
// valid exactly when the length is its form's, keeps the bytes it was given, and calls at most the one
// visitor operation of its form.
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Shared/Motion/DeviceMotion/JXDeviceMotionReport.h"

#include <cstdint>
#include <cstring>

namespace {

struct Counter : JXDeviceMotionReport::Visitor {
    int calls = 0;
    int form = 0;
    void visitForm1(const JXDeviceMotionReport&) override { ++calls, form = 1; }
    void visitCompass(const JXDeviceMotionReport&) override { ++calls, form = 2; }
    void visitForm3(const JXDeviceMotionReport&) override { ++calls, form = 3; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JXDeviceMotionReport report(data, size);
    Counter counter;
    report.accept(counter);
    const bool valid = size > 0 && JXDeviceMotionReport::lengthOfForm(data[0]) == size;
    if (report.isValid() != valid)
        pvfuzz::broken("validity differs from the form's length");
    if (!valid && (counter.calls != 0 || report.length() != 0))
        pvfuzz::broken("an invalid report holds bytes or calls a visitor");
    if (valid && (counter.calls != 1 || counter.form != data[0] || report.length() != size ||
                  std::memcmp(report.bytes(), data, size) != 0))
        pvfuzz::broken("a valid report is not its input");
    JXDeviceMotionVisitor visitor;
    report.accept(visitor);
    if (visitor.hasCompass() && std::memcmp(visitor.compass().data(), data, size) != 0)
        pvfuzz::broken("the compass copy is not the input");
    return 0;
}
