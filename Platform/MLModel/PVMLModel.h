#pragma once
// PVMLModel: the platform's machine-learning model runtime as the motion code uses it: load a named
// model, predict from a multi-array, and an error text. A model is installed as the file
// "/System/Library/MotionModels/<name>.vxmodel" below the root; without that file the model is not
// available. The runtime runs one kind of model, a linear scorer over the per-channel means of its input,
// given as text (the project's own format; docs/MLModel.md):
//
//   vxmodel 1
//   input <d0> [<d1> [<d2>]]      the input's shape (d0 channels, at most 3 dimensions)
//   output <k>                    the number of class scores (0 to 256)
//   bias <b_0> ... <b_k-1>
//   weights <w_0> ... <w_d0-1>    k lines, one per class
//
// score[j] = b_j + sum over c of w_jc * (the mean of the input's elements of channel c). Reading rules:
// at most 1 MiB of text; every number finite; every dimension 1 to 4096 and their product at most 2^20;
// lines in that order, each complete; anything else refuses the model with a reason (nothing is read past
// the text, nothing allocated beyond those bounds). Any thread; a model is a plain value once loaded.
#include "Platform/MLModel/PVMLMultiArray.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class PVMLModel {
public:
    static constexpr size_t kMaxTextBytes = 1 << 20;
    static constexpr size_t kMaxDimension = 4096;
    static constexpr size_t kMaxElements = 1 << 20;
    static constexpr size_t kMaxOutputs = 256;

    // The installed model of that name (letters, digits, "_" and "-" only); null with the reason.
    static std::unique_ptr<PVMLModel> load(const std::string& name, std::string& error);
    static std::unique_ptr<PVMLModel> parse(std::string_view text, std::string& error);
    // The model's own file below the root.
    static std::string pathForModel(const std::string& name);

    // The class scores for an input of the model's shape; nothing, with the reason, for another shape
    // or an element that is not finite.
    std::optional<PVMLMultiArray> predict(const PVMLMultiArray& input, std::string& error) const;
    const std::vector<size_t>& inputShape() const { return fShape; }
    size_t outputCount() const { return fBias.size(); }

private:
    std::vector<size_t> fShape;
    std::vector<double> fBias;
    std::vector<std::vector<double>> fWeights; // [class][channel]
};
