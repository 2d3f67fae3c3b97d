// The classifier's model file reader on arbitrary bytes, then one classification with what it read.
#include "Daemon/Shared/Context/QJBayesianFilter.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto model =
        QJBayesianFilterModel::parse(std::string_view(reinterpret_cast<const char*>(data), size), error);
    const int queryCount = model ? model->queryCount : 1;
    QJBayesianFilter filter(std::move(model), 1, 1, nullptr, 0, nullptr, 0);
    std::vector<double> query(size_t(queryCount), 0.5), posteriors;
    double evidence = 0;
    filter.classify(query, posteriors, evidence, 10);
    filter.updatePriors(true, 10);
    return 0;
}
