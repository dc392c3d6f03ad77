/*
 * Checks the decoding of NVFP4 weights in two stages. The synthetic stage packs a small layer by
 * hand, computes the weight it must decode to, and compares weight and forward. The optional
 * second stage walks a reference file and loads the layer of the same name from a checkpoint for
 * each weight in it. Decoded weights must match exactly in both stages, and the first failure
 * throws before the closing line can print.
 */
#include "velmora/Checks/Nvfp4Check.hpp"

#include <cstdio>
#include <iostream>
#include <optional>

#include "Support/NumberText.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Nvfp4Linear.hpp"
#include "VelmoraCore/SafeTensors.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {

void runNvfp4Check(const CommandArgs& args) { Nvfp4Check::run(args); }

namespace Nvfp4Check {
namespace {

constexpr uint8_t kScaleBytes[6] = {0x38, 0x3C, 0x30, 0x40, 0x44, 0x01};

// 7 * block alone would repeat every six blocks; the block / 5 term shifts that cycle, so a scale
// read from the wrong place is likelier to show. Block 5 takes entry (35 + 1) % 6 = 0.
uint8_t scaleChoice(int64_t block) { return kScaleBytes[(7 * block + block / 5) % 6]; }

// Both sides are widened to float32 first. A NaN carries through to the result, and since callers
// test for unequal to zero, it counts as a failure.
float maxDiff(const at::Tensor& a, const at::Tensor& b) {
  return (a.to(at::kFloat) - b.to(at::kFloat)).abs().max().item<float>();
}

}  // namespace

void run(const CommandArgs& args) {
  std::optional<std::string> ref;
  std::string checkpoint;
  bool checkpointGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--cpu") continue;  // the CPU is the only device here
    if (word == "--ref" || word == "--checkpoint") {
      // The next word is taken as the value whatever it is, and a repeated flag keeps its last
      // value.
      if (i + 1 >= args.size()) throw SmokeError("usage: velmora nvfp4-check " + word + " <file>");
      if (word == "--ref") {
        ref = args[++i];
      } else {
        checkpoint = args[++i];
        checkpointGiven = true;
      }
      continue;
    }
    throw SmokeError("unknown flag " + word);
  }
  // Runs after the whole command line is read, so an unknown flag is refused before any work is
  // done.
  synthetic(std::cout);
  if (ref) {
    // The checkpoint matters only when there is a reference; the models root is looked up just
    // when the default path is needed.
    if (!checkpointGiven) {
      checkpoint = Paths::models() + "/text_encoders/qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors";
    }
    real(*ref, checkpoint, std::cout);
  }
  std::cout << "nvfp4-check: all checks passed" << std::endl;
}

void synthetic(std::ostream& out) {
  at::Tensor codes = at::empty({128, 64}, at::kByte);
  uint8_t* c = codes.data_ptr<uint8_t>();
  // 37 * k repeats every 256 bytes, which is every four rows of 64; k / 128 adds 2 each time
  // round, so rows four apart still differ.
  for (int64_t k = 0; k < 8192; ++k) c[k] = static_cast<uint8_t>((37 * k + k / 128) % 256);
  at::Tensor tiled = at::empty({128, 8}, at::kByte);
  uint8_t* t = tiled.data_ptr<uint8_t>();
  at::Tensor w = at::empty({128, 128}, at::kFloat);
  auto wa = w.accessor<float, 2>();
  for (int64_t i = 0; i < 128; ++i) {
    for (int64_t b = 0; b < 8; ++b) {
      const uint8_t s = scaleChoice(i * 8 + b);
      // The scales are stored in tiles of 32 rows by 4 blocks, not row by row. Row 33, block 5
      // lands at 1 * 512 + 1 * 16 + 1 * 4 + 1 = 533, where a plain layout would give 33 * 8 + 5 =
      // 269. Each of the 1024 places is written exactly once.
      t[(b / 4) * 512 + (i % 32) * 16 + (i / 32) * 4 + (b % 4)] = s;
      const float blockScale = core::float8E4M3Value(s) * 0.25f;
      for (int64_t j = b * 16; j < b * 16 + 16; ++j) {
        // One byte holds two columns, the even one in the high four bits: columns 6 and 7 both
        // read byte 3 of the row.
        const uint8_t byte = c[i * 64 + j / 2];
        wa[i][j] = core::e2m1Value(j % 2 == 0 ? byte >> 4 : byte & 0xF) * blockScale;
      }
    }
  }
  // The factors 1, 2, 3 repeat along the input and the bias differs in each output, so a factor or
  // bias applied to the wrong element changes the answer.
  const at::Tensor pre = (at::arange(128, at::kFloat).remainder(3) + 1);
  const at::Tensor bias = at::arange(128, at::kFloat);
  const core::Nvfp4Linear layer(codes, tiled, at::scalar_tensor(0.25f), pre, bias, at::kFloat);
  const float dw = maxDiff(layer.weight(), w);
  if (dw != 0.0f) throw SmokeError("synthetic weight: max difference " + support::formatFloat(dw));
  // Inputs are whole numbers from -5 to 5, which keeps the float32 products short, as the forward
  // is held to zero difference.
  const at::Tensor x = at::arange(256, at::kFloat).reshape({2, 128}).remainder(11) - 5;
  const at::Tensor expected = at::matmul(x * pre, w.t()) + bias;
  const float dy = maxDiff(layer(x), expected);
  if (dy != 0.0f) throw SmokeError("synthetic forward: max difference " + support::formatFloat(dy));
  out << "  synthetic layer: weight and forward exact" << std::endl;
}

void real(const std::string& ref, const std::string& checkpointPath, std::ostream& out) {
  const core::SafeTensors reference = core::loadSafeTensors(ref);
  const core::Checkpoint checkpoint(checkpointPath, "");
  const std::string suffix = ".weight";
  for (const auto& [name, stored] : reference.tensors) {  // std::map: ascending names
    // The length test has to come first: for a shorter name the subtraction would wrap round and
    // compare would throw.
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string layerName = name.substr(0, name.size() - suffix.size());
    const core::LinearPtr layer =
        checkpoint.linear(layerName, at::kFloat, core::Int8Storage::resident, false);
    // The loader returns a general linear layer; the cast makes sure the checkpoint really stores
    // this one as NVFP4 before its decoded weight is asked for.
    const auto nvfp4 = std::dynamic_pointer_cast<core::Nvfp4Linear>(layer);
    if (!nvfp4) throw SmokeError(layerName + ": not an nvfp4 layer");
    const float d = maxDiff(nvfp4->weight(), core::typedArray(stored, ref, name));
    // Only the fixed text and the number go through the buffer; the layer name is written
    // separately, so a long one isn't cut.
    char line[64];
    std::snprintf(line, sizeof line, ": weight max abs diff %.3e", static_cast<double>(d));
    out << "  " << layerName << line << std::endl;
    // Thrown after the line is printed, so the size of the difference can be read.
    if (d != 0.0f) throw SmokeError(layerName + ": decoded weight differs from ComfyUI's");
    const auto x = reference.tensors.find(layerName + ".x");
    const auto y = reference.tensors.find(layerName + ".y");
    if (x == reference.tensors.end() || y == reference.tensors.end()) {
      throw SmokeError(ref + ": reference tensor " + layerName +
                       (x == reference.tensors.end() ? ".x" : ".y") + " is missing");
    }
    // The weight is already known to be equal here, so the line shows the forward calculation
    // alone. This function sets no limit on the difference.
    out << H3Forward::reportLine(layerName + " forward", (*nvfp4)(core::typedArray(x->second, ref, x->first)),
                                 core::typedArray(y->second, ref, y->first))
        << std::endl;
  }
}

}  // namespace Nvfp4Check
}  // namespace velmora

namespace velmora {

const CommandHelp& nvfp4CheckHelp() {
  static const CommandHelp help{
      "usage: velmora nvfp4-check [--ref <file> [--checkpoint <file>]] [--cpu]\n"
      "The NVFP4 decode on synthetic blocks, and with --ref on a real checkpoint's layers.",
      {{"--ref", "<file>", "reference safetensors file of decoded layers to compare with; default none"},
       {"--checkpoint", "<file>", "the NVFP4 checkpoint for --ref; default text_encoders/"
                                  "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors under the models root"},
       {"--cpu", "", "accepted for compatibility; the CPU is the only device here"}}};
  return help;
}
}  // namespace velmora
