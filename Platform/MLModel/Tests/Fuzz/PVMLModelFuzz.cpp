// Model texts as an installed file gives them: parsing never reads past the text, a model it accepts
// has a shape within the bounds, and predicting from an input of that shape answers one score a class.
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/MLModel/PVMLModel.h"

#include <cmath>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto model = PVMLModel::parse(std::string_view(reinterpret_cast<const char*>(data), size), error);
    if (!model) {
        if (error.empty())
            pvfuzz::broken("a refused model without a reason");
        return 0;
    }
    size_t elements = 1;
    for (size_t d : model->inputShape()) {
        if (d == 0 || d > PVMLModel::kMaxDimension)
            pvfuzz::broken("a dimension outside the bounds");
        elements *= d;
    }
    if (model->inputShape().empty() || elements > PVMLModel::kMaxElements ||
        model->outputCount() > PVMLModel::kMaxOutputs)
        pvfuzz::broken("a model outside the bounds");
    PVMLMultiArray input(model->inputShape());
    for (size_t i = 0; i < input.count(); ++i)
        input.at(i) = double(i % 7) - 3;
    auto output = model->predict(input, error);
    if (!output || output->count() != model->outputCount())
        pvfuzz::broken("no score a class for an input of the model's shape");
    for (double v : output->values())
        if (std::isnan(v))
            pvfuzz::broken("a score that is not a number");
    return 0;
}
