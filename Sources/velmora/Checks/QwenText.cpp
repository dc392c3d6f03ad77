// qwen-text and qwen-vision: the Qwen3-VL language and vision towers against a text-encoder dump.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "Qwen3VL/Qwen3VLText.hpp"
#include "Qwen3VL/Qwen3VLVision.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "VelmoraCore/Nvfp4Linear.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/SmokeError.hpp"
#include "velmora/Checks/TextEncoderDump.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/SharedOptions.hpp"

namespace velmora {
namespace {

using Ideogram4Parity::shapeText;

std::string image(int64_t i, const std::string& what) { return TextEncoderDump::image(i, what); }

// An empty dump marks a missing --dump, which towerFlags rejects; the other two fields have
// working defaults.
struct TowerFlags {
  std::string dump;
  std::string checkpoint = Paths::models() + "/text_encoders/qwen3vl_32b_minimax_h3_int8_convrot.safetensors";
  core::Int8Storage storage = core::Int8Storage::int8;
};

// Pairs of a flag and its value; qwen-vision takes no "--storage".
TowerFlags towerFlags(const std::vector<std::string>& args, bool storage) {
  TowerFlags f;
  // Each step takes a flag and its value. The name is checked before the value, so a misspelt last
  // flag is reported as unknown and not as lacking a value. A repeated flag overwrites the earlier
  // one.
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    const bool known = flag == "--dump" || flag == "--checkpoint" || (storage && flag == "--storage");
    if (!known) throw SmokeError("unknown flag " + flag);
    if (i + 1 >= args.size()) throw SmokeError(flag + " needs a value");
    const std::string& value = args[i + 1];
    if (flag == "--dump") {
      f.dump = value;
    } else if (flag == "--checkpoint") {
      f.checkpoint = value;
    } else {
      // Reached only for --storage, since the test on known has already turned away other names,
      // and --storage itself when the caller does not allow it.
      const auto parsed = core::parseStorage(value);
      if (!parsed) throw SmokeError("unknown storage " + value);
      f.storage = *parsed;
    }
  }
  if (f.dump.empty()) throw SmokeError("--dump <dir> is required");
  return f;
}

// Layer 0's k projection decoded against the dump's, for an NVFP4 checkpoint only.
void kProjCheck(const core::Checkpoint& checkpoint, const TextEncoderDump& dump) {
  if (!dump.has("k_proj_weight")) return;
  // This layer is loaded separately with resident storage, whatever --storage selected for the
  // model, because the check needs the decoded weight itself.
  const auto layer = checkpoint.linear("model.layers.0.self_attn.k_proj", at::kFloat, core::Int8Storage::resident);
  // The cast gives null for a layer of another kind, and the check then ends without a line of
  // output.
  const auto* nvfp4 = dynamic_cast<const core::Nvfp4Linear*>(layer.get());
  if (!nvfp4) return;
  // Both sides are widened to float32 first, so the subtraction is not rounded to a narrower
  // stored type.
  const float diff = (nvfp4->weight().to(at::kFloat) - dump.array("k_proj_weight").to(at::kFloat)).abs().max().item<float>();
  char text[32];
  std::snprintf(text, sizeof text, "%.3e", static_cast<double>(diff));
  say(std::string("  layer 0 k_proj decode: max abs diff ") + text);
}

// The input sequence: runs of text ids embedded, each negative id replaced by the next image's
// merged features.
at::Tensor embeddings(const qwen3vl::Qwen3VLText& model, const TextEncoderDump& dump) {
  std::vector<at::Tensor> pieces;
  std::vector<int64_t> run;
  int64_t images = 0;
  // Embeds the text ids gathered so far and starts a new run. It does nothing for an empty run, as
  // happens when an image comes first or two images follow each other.
  auto flush = [&] {
    if (!run.empty()) pieces.push_back(model.embed(run));
    run.clear();
  };
  const auto& tokens = dump.list("tokens");
  for (const auto& token : tokens) {
    if (!token.is_number_integer()) throw SmokeError("te.json \"tokens\" holds a non-integer");
    const int64_t id = token.get<int64_t>();
    if (id >= 0) {
      run.push_back(id);
      continue;
    }
    // The pending text must go in before the image, or the rows would lose the order of the
    // tokens. For tokens [5, 6, -1, 7] the pieces are embed({5, 6}), img0_merged and embed({7}).
    flush();
    pieces.push_back(dump.array(image(images++, "merged")).to(at::kFloat));
  }
  flush();
  if (pieces.empty()) throw SmokeError("te.json \"tokens\" is empty");
  // Pieces are joined along dimension 0, so one image entry in the token list can take up many
  // rows, and x.size(0) may exceed the number of tokens.
  at::Tensor x = at::cat(pieces, 0);
  say("embeds " + shapeText(x.sizes()) + " from " + std::to_string(tokens.size()) + " tokens and " +
      std::to_string(images) + " image blocks");
  return x;
}

// Level j joins every image's deepstack feature j, while image 0 has that level.
std::vector<at::Tensor> deepstackLevels(const TextEncoderDump& dump) {
  const size_t images = dump.list("images").size();
  std::vector<at::Tensor> levels;
  // The first level that image 0 lacks ends the loop, so a dump without images yields an empty
  // list. Once image 0 has a level, every other listed image must have it too, or dump.array
  // throws.
  for (int64_t j = 0; dump.has(image(0, "deepstack" + std::to_string(j))); ++j) {
    std::vector<at::Tensor> parts;
    for (size_t i = 0; i < images; ++i) {
      parts.push_back(dump.array(image(static_cast<int64_t>(i), "deepstack" + std::to_string(j))));
    }
    // Images are joined in index order, the same order in which embeddings() places their merged
    // features.
    levels.push_back(at::cat(parts, 0));
  }
  return levels;
}

// "layer" followed by a decimal number names a layer to record.
std::set<int64_t> tracedLayers(const TextEncoderDump& dump) {
  std::set<int64_t> layers;
  for (const auto& entry : dump.arrays()) {
    const std::string& name = entry.first;
    // A bare "layer" is skipped here because all_of is true for an empty string, and std::stoll
    // would then throw on it.
    if (name.rfind("layer", 0) != 0 || name.size() == 5) continue;
    const std::string rest = name.substr(5);
    // The whole rest must be digits: "layer12" gives 12, while "layer1_x" is passed over. The cast
    // matters because std::isdigit is undefined for negative char values.
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      layers.insert(std::stoll(rest));
    }
  }
  return layers;
}

}  // namespace

// Loads the model, rebuilds its input from the dump, runs one forward pass and compares the
// recorded layers and the final context with the dumped arrays. Positions and the visual mask are
// optional; "context" is required, though its absence shows only after the forward pass.
void runQwenText(const CommandArgs& args) {
  const TowerFlags flags = towerFlags(args, true);
  const TextEncoderDump dump(flags.dump);
  // Called for its side effect: te.json is parsed now, so a missing or malformed file fails before
  // the slow model load.
  dump.description();
  const ImageRender::Timer loading;
  const core::Checkpoint checkpoint(flags.checkpoint);
  const qwen3vl::Qwen3VLText model(checkpoint, {}, at::kFloat, flags.storage);
  say("loaded " + std::to_string(model.layerCount()) + "-layer text model in " + fixed(loading.seconds(), 1) + "s (" +
      std::string(core::storageName(flags.storage)) + ")");
  kProjCheck(checkpoint, dump);
  const at::Tensor x = embeddings(model, dump);
  const std::vector<at::Tensor> deepstack = deepstackLevels(dump);
  std::optional<at::Tensor> visualRows;
  if (dump.has("visual_mask")) {
    // Turns the mask into row indices: [0, 1, 1, 0] becomes [1, 2]. at::nonzero returns one row
    // per hit, here with a single column, which the last reshape removes.
    visualRows = at::nonzero(dump.array("visual_mask").to(at::kInt).reshape({-1})).reshape({-1}).to(at::kInt);
  }
  std::optional<at::Tensor> positions;
  if (dump.has("position_ids")) positions = dump.array("position_ids");
  qwen3vl::Qwen3VLText::Trace trace(tracedLayers(dump));
  // Reset after loading, so the printed peak describes the forward pass and not a higher mark
  // reached while the weights were read.
  core::memory::resetPeakMemory();
  const ImageRender::Timer running;
  const at::Tensor out = model(x, positions, visualRows, deepstack, &trace);
  // The output is evaluated before the timer is read, so its computation falls within the reported
  // seconds.
  core::eval(out);
  say("forward " + std::to_string(x.size(0)) + " tokens in " + fixed(running.seconds(), 2) + "s, peak " +
      Ideogram4Parity::peakText());
  for (int64_t k : trace.keep) {
    // The layer numbers come from the dump's array names, so one that the model did not record is
    // skipped and not treated as an error.
    auto ours = trace.layers.find(k);
    if (ours != trace.layers.end()) H3Forward::report("layer " + std::to_string(k), ours->second, dump.array("layer" + std::to_string(k)));
  }
  H3Forward::report("context", out, dump.array("context"));
}

// Runs the vision tower on each image's dumped patches, so differences in image loading or
// preprocessing play no part here. Images are numbered from 0, and the first index without
// "patches" ends the loop.
void runQwenVision(const CommandArgs& args) {
  const TowerFlags flags = towerFlags(args, false);
  const TextEncoderDump dump(flags.dump);
  const qwen3vl::Qwen3VLVision vision(core::Checkpoint(flags.checkpoint), {}, at::kFloat);
  for (int64_t i = 0; dump.has(image(i, "patches")); ++i) {
    const at::Tensor values = dump.array(image(i, "grid")).to(at::kInt).reshape({-1}).to(at::kLong).contiguous();
    const std::vector<int64_t> grid(values.data_ptr<int64_t>(), values.data_ptr<int64_t>() + values.numel());
    // Guards the three index accesses below; further values are ignored by the model call but
    // still appear in the printed grid.
    if (grid.size() < 3) throw SmokeError(image(i, "grid") + " holds fewer than three values");
    const ImageRender::Timer running;
    const auto out = vision(dump.array(image(i, "patches")), qwen3vl::Grid{grid[0], grid[1], grid[2]});
    core::eval(out.merged);
    core::eval(out.deepstack);
    say("image " + std::to_string(i) + ": grid " + shapeText(grid) + ", " + fixed(running.seconds(), 2) + "s");
    H3Forward::report("  merged", out.merged, dump.array(image(i, "merged")));
    // The model's own level count drives this loop, so the dump must hold every level the model
    // returns, or dump.array throws.
    for (size_t j = 0; j < out.deepstack.size(); ++j) {
      H3Forward::report("  deepstack " + std::to_string(j), out.deepstack[j],
                        dump.array(image(i, "deepstack" + std::to_string(j))));
    }
  }
}

}  // namespace velmora

namespace velmora {

namespace {

// Repeats the default of TowerFlags::checkpoint as text, so the two have to be changed together.
OptionHelp towerCheckpoint() {
  return {"--checkpoint", "<f>", "the Qwen3-VL checkpoint; default text_encoders/"
                                 "qwen3vl_32b_minimax_h3_int8_convrot.safetensors under the models root"};
}

}  // namespace

// The static is built on the first call and lives until the program ends, which keeps the returned
// reference valid.
const CommandHelp& qwenTextHelp() {
  static const CommandHelp help{
      "usage: velmora qwen-text --dump <dir> [--checkpoint f] [--storage int8|w8a8]\n"
      "The Qwen3-VL text stack against a text-encoder dump.",
      {SharedOptions::dump("the text-encoder dump tool"), towerCheckpoint(),
       SharedOptions::storage("resident|int8|packed|w8a8", "the text stack", "int8")}};
  return help;
}

const CommandHelp& qwenVisionHelp() {
  static const CommandHelp help{"usage: velmora qwen-vision --dump <dir> [--checkpoint f]\n"
                                "The Qwen3-VL vision tower against a text-encoder dump.",
                                {SharedOptions::dump("the text-encoder dump tool"), towerCheckpoint()}};
  return help;
}
}  // namespace velmora
