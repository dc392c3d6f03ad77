/*
 * Builds the network's convolutions from a safetensors checkpoint and refuses one whose shapes do
 * not fit together. The constructor looks up a known first weight, reads the layers by name
 * through a small reader, and finally checks the widths. The reader tests each layer alone for
 * presence, rank, bias length and floating-point type. Kernel sizes and the chaining of channels
 * are tested only in the last pass, so it must follow all the reads.
 */
#include "FILM/FILMError.hpp"
#include "FILM/FILMNet.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "VelmoraCore/ShapeText.hpp"

#include <optional>

namespace film {
namespace {

const std::string kFirstWeight = "extract.extract_sublevels.convs.0.0.conv.weight";

// Holds references to the path and the tensor map, so it must not outlive either; the constructor
// keeps both as its own parameter and local.
class ConvReader {
 public:
  ConvReader(const std::string& path, const std::map<std::string, core::StoredTensor>& tensors)
      : path_(path), tensors_(tensors) {}

  // The size and activation come from the caller, not from the file. The size is only recorded
  // here and compared with the stored kernel in checkWidths.
  FILMNet::Conv read(const std::string& stem, int64_t size, bool activation) const {
    FILMNet::Conv conv;
    at::Tensor weight = find(stem, ".weight"), bias = find(stem, ".bias");
    if (weight.dim() != 4) fail(stem, weight, "a 4-dimensional weight");
    if (bias.dim() != 1 || bias.size(0) != weight.size(0)) {
      throw FILMError(path_ + ": " + stem + ".bias is " + core::shapeText(bias) + ", expected [" +
                      std::to_string(weight.size(0)) + "]");
    }
    if (!at::isFloatingType(weight.scalar_type()) || !at::isFloatingType(bias.scalar_type())) {
      throw FILMError(path_ + ": " + stem + " is not stored as floating-point values");
    }
    // Reorders [out, in, kH, kW] to [out, kH, kW, in]. The compute copies below keep the stored
    // order of dimensions, which conv2d expects, and change only the type and memory layout.
    conv.weight = weight.permute({0, 2, 3, 1});
    conv.bias = bias;
    conv.size = size;
    conv.activation = activation;
    conv.computeWeight = weight.to(at::kFloat).contiguous(at::MemoryFormat::ChannelsLast);
    conv.computeBias = bias.to(at::kFloat).contiguous();
    return conv;
  }

  [[noreturn]] void fail(const std::string& stem, const at::Tensor& weight, const std::string& expected) const {
    throw FILMError(path_ + ": " + stem + ".weight is " + core::shapeText(weight) + ", expected " + expected);
  }

 private:
  at::Tensor find(const std::string& stem, const char* suffix) const {
    auto it = tensors_.find(stem + suffix);
    // Weight and bias share this message, so it names the layer and not which of the two is
    // absent.
    if (it == tensors_.end()) throw FILMError(path_ + ": missing " + stem);
    return it->second.array;
  }
  const std::string& path_;
  const std::map<std::string, core::StoredTensor>& tensors_;
};

std::string predictorStem(const std::string& base, int i) { return base + "._convs." + std::to_string(i) + ".conv"; }

std::vector<FILMNet::Conv> readPredictor(const ConvReader& reader, const std::string& base) {
  std::vector<FILMNet::Conv> convs;
  // Layers 0 to 2 have 3x3 kernels and layers 3 and 4 have 1x1. The last has no activation, so a
  // flow component can take either sign at full scale.
  for (int i = 0; i < 5; ++i) convs.push_back(reader.read(predictorStem(base, i), i < 3 ? 3 : 1, i < 4));
  return convs;
}

}  // namespace

FILMNet::FILMNet(const std::string& path) {
  core::SafeTensors file = core::loadSafeTensors(path);
  auto first = file.tensors.find(kFirstWeight);
  if (first == file.tensors.end()) throw FILMError(path + " is not a FILM checkpoint");
  // The first weight's stored type becomes the type of the whole network, to which the elementwise
  // steps in the inference code round.
  dtype = first->second.array.scalar_type();
  if (!at::isFloatingType(dtype)) {
    throw FILMError(path + ": " + kFirstWeight + " is not stored as floating-point values");
  }
  ConvReader reader(path, file.tensors);
  for (int l = 0; l < kSubLevels; ++l) {
    std::vector<Conv> pair;
    for (int j = 0; j < 2; ++j) {
      pair.push_back(reader.read("extract.extract_sublevels.convs." + std::to_string(l) + "." +
                                     std::to_string(j) + ".conv", 3, true));
    }
    extract.push_back(std::move(pair));
  }
  deepPredictor = readPredictor(reader, "predict_flow._predictor");
  for (int p = 0; p < 3; ++p) predictors.push_back(readPredictor(reader, "predict_flow._predictors." + std::to_string(p)));
  for (int j = 0; j < 4; ++j) {
    const std::string base = "fuse.convs." + std::to_string(j) + ".";
    fuse.push_back({reader.read(base + "0.conv", 2, false), reader.read(base + "1.conv", 3, true),
                    reader.read(base + "2.conv", 3, true)});
  }
  outputConv = reader.read("fuse.output_conv", 1, false);
  checkWidths(path);
}

// The network joins arrays along channels at fixed points, so every width follows from the
// extractor's: a checkpoint whose widths do not chain would fail deep inside a convolution.
void FILMNet::checkWidths(const std::string& path) const {
  // Checks one layer and returns its output width, which the caller feeds in as the next layer's
  // input. An empty out accepts any output width, shown as * in the message; the input width and
  // the square kernel must match exactly.
  auto expect = [&](const std::string& stem, const Conv& conv, std::optional<int64_t> out, int64_t in) {
    const at::Tensor& w = conv.computeWeight;  // [out, in, kH, kW]
    if ((out && w.size(0) != *out) || w.size(1) != in || w.size(2) != conv.size || w.size(3) != conv.size) {
      const std::string k = std::to_string(conv.size);
      throw FILMError(path + ": " + stem + ".weight is " + core::shapeText(w) + ", expected [" +
                      (out ? std::to_string(*out) : std::string("*")) + ", " + std::to_string(in) + ", " +
                      k + ", " + k + "]");
    }
    return w.size(0);
  };
  std::array<int64_t, kSubLevels> sub{};
  // The extractor starts from the 3 channels of an image.
  int64_t in = 3;
  for (int l = 0; l < kSubLevels; ++l) {
    const std::string base = "extract.extract_sublevels.convs." + std::to_string(l) + ".";
    in = expect(base + "0.conv", extract[l][0], std::nullopt, in);
    // The second layer's width is both kept as this sub-level's width and carried on as the next
    // sub-level's input.
    sub[l] = in = expect(base + "1.conv", extract[l][1], std::nullopt, in);
  }
  // Level n joins sub-levels 0 to n, capped at the last one. If the sub-level widths were 64, 128
  // and 256, level 1 would have 192 channels and level 2 would have 448.
  auto featureWidth = [&](int level) {
    int64_t sum = 0;
    for (int i = 0; i <= std::min(level, kSubLevels - 1); ++i) sum += sub[i];
    return sum;
  };
  auto estimator = [&](const std::string& base, const std::vector<Conv>& convs, int level) {
    // An estimator sees the features of both frames joined, hence the factor 2. Its fifth layer
    // must give 2 channels, the two components of a flow vector.
    int64_t width = 2 * featureWidth(level);
    for (int i = 0; i < 5; ++i) {
      width = expect(predictorStem(base, i), convs[i], i == 4 ? std::optional<int64_t>(2) : std::nullopt, width);
    }
  };
  estimator("predict_flow._predictor", deepPredictor, kSubLevels - 1);
  // Predictor 0 serves level 2 and predictor 2 serves level 0, the same mapping that flow uses
  // with predictors[2 - k].
  for (int p = 0; p < 3; ++p) estimator("predict_flow._predictors." + std::to_string(p), predictors[p], 2 - p);
  // Two warped frames, each 3 image channels plus its features, and two flows of 2 channels each.
  // With a feature width of 192 this is 2 * 195 + 4 = 394.
  auto aligned = [&](int level) { return 2 * (3 + featureWidth(level)) + 4; };
  int64_t width = aligned(kFlowLevels - 1);
  for (int j = 0; j < 4; ++j) {
    const std::string base = "fuse.convs." + std::to_string(j) + ".";
    // Follows fusion step by step: the 2x2 layer takes the running width, and the next layer takes
    // the aligned level joined with that result.
    const int64_t up = expect(base + "0.conv", fuse[j][0], std::nullopt, width);
    width = expect(base + "1.conv", fuse[j][1], std::nullopt, aligned(3 - j) + up);
    width = expect(base + "2.conv", fuse[j][2], std::nullopt, width);
  }
  expect("fuse.output_conv", outputConv, 3, width);
}

}  // namespace film
