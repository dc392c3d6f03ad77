// qwen-text and qwen-vision: the Qwen3-VL language and vision towers against a text-encoder dump
// (te.json and te.safetensors).
#include <algorithm>
#include <cctype>
#include <set>

#include "Qwen3VL/Qwen3VLText.hpp"
#include "Qwen3VL/Qwen3VLVision.hpp"
#include "Support/AtomicFile.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/Nvfp4Linear.hpp"
#include "velmora/CommandEntries.hpp"
#include "velmora/FamilyCache.hpp"
#include "velmora/H3ForwardReport.hpp"
#include "velmora/Ideogram4Parity.hpp"
#include "velmora/ImageRender.hpp"
#include "velmora/Paths.hpp"
#include "velmora/SmokeError.hpp"

namespace velmora {
namespace {

using Ideogram4Parity::Arrays;
using Ideogram4Parity::shapeText;

void say(const std::string& line) { FamilyCache::printLine(line); }
std::string fixed(double value, int digits) { return support::formatFixed(value, digits); }

// Options shared by both commands. dump starts empty, and that is how towerFlags notices that
// --dump was not given.
struct TowerFlags {
  std::string dump;
  std::string checkpoint = Paths::models() + "/text_encoders/qwen3vl_32b_minimax_h3_int8_convrot.safetensors";
  core::Int8Storage storage = core::Int8Storage::int8;
};

// Reads flag and value pairs; a repeated flag keeps its last value. qwen-vision passes storage as
// false, which makes --storage an unknown flag there.
TowerFlags towerFlags(const std::vector<std::string>& args, bool storage) {
  TowerFlags f;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    const bool known = flag == "--dump" || flag == "--checkpoint" || (storage && flag == "--storage");
    if (!known) throw SmokeError("unknown flag " + flag);
    // The name is checked first, so a stray last word is reported as unknown rather than as
    // lacking a value.
    if (i + 1 >= args.size()) throw SmokeError(flag + " needs a value");
    const std::string& value = args[i + 1];
    if (flag == "--dump") {
      f.dump = value;
    } else if (flag == "--checkpoint") {
      f.checkpoint = value;
    } else {
      const auto parsed = core::parseStorage(value);
      if (!parsed) throw SmokeError("--storage resident|int8|packed|w8a8, got " + value);
      f.storage = *parsed;
    }
  }
  // An empty value given to --dump is refused here as well.
  if (f.dump.empty()) throw SmokeError("--dump <dir> is required");
  return f;
}

at::Tensor need(const Arrays& arrays, const std::string& key) {
  auto it = arrays.find(key);
  if (it == arrays.end()) throw SmokeError("te.safetensors has no \"" + key + "\"");
  return it->second;
}

// Returns a reference into te, so te must outlive the result. The contains test has to come first:
// indexing a const JSON object with an absent key is undefined.
const nlohmann::json& member(const nlohmann::json& te, const std::string& key) {
  if (!te.contains(key) || !te[key].is_array()) throw SmokeError("te.json has no list \"" + key + "\"");
  return te[key];
}

// Builds the dump's key for one image: 0 and "merged" give "img0_merged".
std::string image(int64_t i, const std::string& what) { return "img" + std::to_string(i) + "_" + what; }

}  // namespace

// Rebuilds the text tower's input from the dump, runs one forward pass and reports the traced
// layers and the final context against the dumped ones. Image rows come from the dump instead of
// the vision tower, so differences reported here do not stem from running that tower.
void runQwenText(const CommandArgs& args) {
  const TowerFlags flags = towerFlags(args, true);
  const Arrays dump = Ideogram4Parity::readArrays(flags.dump + "/te.safetensors");
  const nlohmann::json te = nlohmann::json::parse(support::readFile(flags.dump + "/te.json"));
  if (!te.is_object()) throw SmokeError("te.json: the top level is not an object");
  const ImageRender::Timer loading;
  const core::Checkpoint checkpoint(flags.checkpoint);
  const qwen3vl::Qwen3VLText model(checkpoint, {}, at::kFloat, flags.storage);
  say("loaded " + std::to_string(model.layerCount()) + "-layer text model in " + fixed(loading.seconds(), 1) + "s (" +
      std::string(core::storageName(flags.storage)) + ")");
  // An optional check of weight decoding. It prints only when the dump has the reference weight
  // and the checkpoint's layer turns out to be an Nvfp4Linear; other layer types pass without a
  // line.
  if (dump.count("k_proj_weight")) {
    const auto layer = checkpoint.linear("model.layers.0.self_attn.k_proj", at::kFloat, core::Int8Storage::resident);
    if (const auto* nvfp4 = dynamic_cast<const core::Nvfp4Linear*>(layer.get())) {
      const float diff = (nvfp4->weight().to(at::kFloat) - dump.at("k_proj_weight").to(at::kFloat)).abs().max().item<float>();
      char text[64];
      std::snprintf(text, sizeof text, "%.3e", static_cast<double>(diff));
      say(std::string("  layer 0 k_proj decode: max abs diff ") + text);
    }
  }
  std::vector<at::Tensor> pieces;
  std::vector<int64_t> run;
  int64_t images = 0;
  // Embeds the collected ids as one piece. The empty test covers an image at the very start or two
  // images in a row, where there is nothing to embed.
  auto flush = [&] {
    if (!run.empty()) pieces.push_back(model.embed(run));
    run.clear();
  };
  const auto& tokens = member(te, "tokens");
  for (const auto& token : tokens) {
    if (!token.is_number_integer()) throw SmokeError("te.json \"tokens\" holds a non-integer");
    const int64_t id = token.get<int64_t>();
    // A negative entry stands for a whole image block, not for one token. Tokens 5, 7, -1, 9
    // become three pieces: the embeddings of 5 and 7, the rows of img0_merged, and the embedding
    // of 9.
    if (id >= 0) {
      run.push_back(id);
      continue;
    }
    // The pending text must go in before the image rows, or the pieces would be joined out of
    // order. Images are numbered by their appearance in the list.
    flush();
    pieces.push_back(need(dump, image(images++, "merged")).to(at::kFloat));
  }
  // Text after the last image has no later image to flush it.
  flush();
  if (pieces.empty()) throw SmokeError("te.json \"tokens\" is empty");
  const at::Tensor x = at::cat(pieces, 0);
  say("embeds " + shapeText(x.sizes()) + " from " + std::to_string(tokens.size()) + " tokens and " +
      std::to_string(images) + " image blocks");
  const size_t imageCount = member(te, "images").size();
  std::vector<at::Tensor> deepstack;
  // Image 0 decides how many levels there are: counting stops at the first number it lacks. Each
  // level joins the rows of the images in order, and an image without that level ends the command
  // through need.
  for (int64_t j = 0; dump.count(image(0, "deepstack" + std::to_string(j))); ++j) {
    std::vector<at::Tensor> levels;
    for (size_t i = 0; i < imageCount; ++i) levels.push_back(need(dump, image(static_cast<int64_t>(i), "deepstack" + std::to_string(j))));
    deepstack.push_back(at::cat(levels, 0));
  }
  std::optional<at::Tensor> visualRows;
  // Turns the mask into a flat list of row numbers: 0, 1, 1, 0 gives 1, 2.
  if (dump.count("visual_mask")) visualRows = at::nonzero(dump.at("visual_mask").to(at::kInt).reshape({-1})).reshape({-1}).to(at::kInt);
  std::set<int64_t> layers;
  for (const auto& [name, tensor] : dump) {
    // The bare name "layer" is skipped by its length, because all_of is true for an empty rest and
    // stoll would then throw. "layer12" yields 12, while a name such as "layer_norm" fails the
    // digit test below.
    if (name.rfind("layer", 0) != 0 || name.size() == 5) continue;
    const std::string rest = name.substr(5);
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      layers.insert(std::stoll(rest));
    }
  }
  qwen3vl::Qwen3VLText::Trace trace(layers);
  std::optional<at::Tensor> positions;
  if (dump.count("position_ids")) positions = dump.at("position_ids");
  // Reset after loading, so the reported peak leaves out any higher one reached while the model
  // loaded.
  core::memory::resetPeakMemory();
  const ImageRender::Timer running;
  const at::Tensor out = model(x, positions, visualRows, deepstack, &trace);
  // Evaluated before the timer and the peak are read, so both cover the forward pass.
  core::eval(out);
  say("forward " + std::to_string(x.size(0)) + " tokens in " + fixed(running.seconds(), 2) + "s, peak " +
      Ideogram4Parity::peakText());
  // The set is ordered by number, so layer 2 is reported before layer 10. A layer the trace did
  // not record gets no line.
  for (int64_t k : layers) {
    auto ours = trace.layers.find(k);
    if (ours != trace.layers.end()) H3Forward::report("layer " + std::to_string(k), ours->second, dump.at("layer" + std::to_string(k)));
  }
  H3Forward::report("context", out, need(dump, "context"));
}

// Runs the vision tower on each image's dumped patches and reports the merged rows and deepstack
// levels. Images are taken from 0 upwards until a number has no patches, so a dump without
// img0_patches produces no reports.
void runQwenVision(const CommandArgs& args) {
  const TowerFlags flags = towerFlags(args, false);
  const Arrays dump = Ideogram4Parity::readArrays(flags.dump + "/te.safetensors");
  const qwen3vl::Qwen3VLVision vision(core::Checkpoint(flags.checkpoint), {}, at::kFloat);
  for (int64_t i = 0; dump.count(image(i, "patches")); ++i) {
    // data_ptr<int64_t> needs 64-bit elements, and the pointer range below needs them side by
    // side, hence the cast to kLong and contiguous().
    const at::Tensor gridTensor = need(dump, image(i, "grid")).to(at::kInt).reshape({-1}).to(at::kLong).contiguous();
    const std::vector<int64_t> grid(gridTensor.data_ptr<int64_t>(), gridTensor.data_ptr<int64_t>() + gridTensor.numel());
    // The first three values make the grid; further ones appear only in the printed shape.
    if (grid.size() < 3) throw SmokeError(image(i, "grid") + " holds fewer than three values");
    const ImageRender::Timer running;
    const auto out = vision(dump.at(image(i, "patches")), qwen3vl::Grid{grid[0], grid[1], grid[2]});
    core::eval(out.merged);
    core::eval(out.deepstack);
    say("image " + std::to_string(i) + ": grid " + shapeText(grid) + ", " + fixed(running.seconds(), 2) + "s");
    H3Forward::report("  merged", out.merged, need(dump, image(i, "merged")));
    // The tower's output sets the number of levels here, and each must have its counterpart in the
    // dump.
    for (size_t j = 0; j < out.deepstack.size(); ++j) {
      H3Forward::report("  deepstack " + std::to_string(j), out.deepstack[j], need(dump, image(i, "deepstack" + std::to_string(j))));
    }
  }
}

}  // namespace velmora
