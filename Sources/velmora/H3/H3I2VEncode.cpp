// "h3-i2v-encode": the image-to-video conditioning of an H3 render against a reference run's
// dump: the keyframe pictures on the canvas, their latents and the prompt encoded with them, for
// the generation canvas and, when the dump has one, the refine canvas.
#include <cstdio>
#include <utility>

#include "H3/H3Conditioner.hpp"
#include "H3/H3Prompt.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "Support/NumberText.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/H3/H3DumpArgs.hpp"
#include "velmora/H3/H3ForwardReport.hpp"
#include "velmora/H3/H3GuideFrames.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/ImageFamily/ImageRender.hpp"
#include "velmora/Program/CommandEntries.hpp"
#include "velmora/Program/CommandHelp.hpp"
#include "velmora/Program/Paths.hpp"
#include "velmora/Program/ReportLines.hpp"
#include "velmora/Program/Resources.hpp"
#include "velmora/Program/SharedOptions.hpp"
#include "velmora/Program/SmokeError.hpp"

namespace velmora {
namespace {

using Ideogram4Parity::Arrays;

// Shared by both encodes in check(), so that their contexts can differ only through the pixels
// they were given.
constexpr const char* kPictureLabel = "<Picture %d>: ";

// One canvas to compare: the dump file holding the reference arrays, and the size our pictures are
// fitted to.
struct Stage {
  std::string file;
  int64_t width = 0, height = 0;
};

// The order of the list matters: picture i is compared with the dump's arrays named "kf" and i.
std::vector<std::string> framePaths(const Ideogram4Parity::Dump& dump) {
  std::vector<std::string> paths;
  for (const auto& path : dump.list("frames")) {
    if (!path.is_string()) throw SmokeError("run.json \"frames\" is not a list of paths");
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

// Batch element 0 of a dump array that is batch first.
at::Tensor first(const Arrays& arrays, const std::string& key, const std::string& file) {
  const at::Tensor value = Ideogram4Parity::array(arrays, key, file);
  // Two axes are required so that dropping the batch still leaves a tensor with rows: [1, 77, 8]
  // gives [77, 8], while [5] is refused.
  if (value.dim() < 2 || value.size(0) < 1) {
    throw SmokeError(file + " \"" + key + "\" has no batch axis: " + Ideogram4Parity::shapeText(value.sizes()));
  }
  return value[0];
}

float maxAbsDiff(const at::Tensor& a, const at::Tensor& b) {
  // Just the element counts have to agree, since both sides are flattened: [1, 4, 4, 3] compares
  // with [4, 4, 3]. Differing counts give infinity, which prints as a plain failure instead of
  // throwing in the subtraction.
  if (a.numel() != b.numel()) return std::numeric_limits<float>::infinity();
  return (a.to(at::kFloat).reshape({-1}) - b.to(at::kFloat).reshape({-1})).abs().max().item<float>();
}

// Every maximal run of vision rows (tag 0), as [start, end); the tag list is closed by a text row.
std::vector<std::pair<int64_t, int64_t>> pictureSpans(const std::vector<int>& tags) {
  std::vector<std::pair<int64_t, int64_t>> spans;
  int64_t start = -1;
  for (int64_t row = 0; row <= static_cast<int64_t>(tags.size()); ++row) {
    // The loop goes one row past the end and reads a text tag there, which closes a run that
    // reaches the last row. Tags 1 0 0 1 0 give [1, 3) and [4, 5).
    const int tag = row < static_cast<int64_t>(tags.size()) ? tags[static_cast<size_t>(row)] : 1;
    if (tag == 0 && start < 0) start = row;
    if (tag != 0 && start >= 0) {
      spans.emplace_back(start, row);
      start = -1;
    }
  }
  return spans;
}

// Rows [from, to) of a context, as many of them as it has.
at::Tensor rows(const at::Tensor& context, int64_t from, int64_t to) {
  const int64_t n = context.size(0);
  // Both ends are clamped to the row count: of 10 rows, 8 to 12 gives two and 12 to 15 gives none.
  // Spans come from the reference's tags, so they may reach past the end of our context when the
  // token counts differ.
  return context.narrow(0, std::min(from, n), std::max<int64_t>(0, std::min(to, n) - std::min(from, n)));
}

// Gathers the stages, pictures and model paths at construction, so a malformed dump fails before a
// model is loaded. run() then loads the two encoders once and takes every stage through them.
class I2VEncode {
 public:
  // args_ is built from dump_, so dump_ has to stay declared ahead of it.
  explicit I2VEncode(const std::string& directory) : dump_(directory), args_(dump_.run()) {
    stages_.push_back({"cond.safetensors", args_.integer("width"), args_.integer("height")});
    // The refine size is asked for only when the refine file exists, so a dump without that pass
    // needs no refine arguments.
    if (dump_.has("refine_cond.safetensors")) {
      stages_.push_back({"refine_cond.safetensors", args_.integer("refine_width"), args_.integer("refine_height")});
    }
    prompt_ = args_.text("prompt");
    for (const auto& path : framePaths(dump_)) pictures_.push_back(core::RGBImage::load(path));
    // One kind per picture, which keeps kinds_ as long as the frames passed beside it to the
    // encoder.
    kinds_.assign(pictures_.size(), h3::H3Prompt::Reference::image);
    vae_ = Paths::models() + "/vae/" + args_.text("vae");
    clip_ = Paths::models() + "/text_encoders/" + args_.text("clip");
  }

  void run() const {
    const h3::H3VideoEncoder vae(vae_, at::kHalf);
    const h3::H3Conditioner encoder(clip_, Resources::path("qwen25_tokenizer"), false);
    for (const Stage& stage : stages_) check(stage, vae, encoder);
  }

 private:
  // Compares in the order of the pipeline: fitted pixels, their latents, then the context of the
  // prompt encoded with them. The first line that is off shows where a difference enters.
  void check(const Stage& stage, const h3::H3VideoEncoder& vae, const h3::H3Conditioner& encoder) const {
    const Arrays arrays = dump_.file(stage.file);
    say(stage.file + " at " + std::to_string(stage.width) + "x" + std::to_string(stage.height) + ":");
    // Once this has passed, each frame has as many values as its reference, so the pixel
    // differences below come from values and not from size.
    checkFrameSize(stage, arrays);
    const std::vector<at::Tensor> frames = H3Render::i2vFrames(pictures_, stage.width, stage.height);
    std::vector<at::Tensor> theirPixels;
    for (size_t i = 0; i < frames.size(); ++i) {
      const std::string kf = "kf" + std::to_string(i);
      // Kept after the comparison because the second encode below runs on these pixels.
      theirPixels.push_back(first(arrays, kf + "_pixels", stage.file).to(at::kFloat));
      const float diff = maxAbsDiff(frames[i], theirPixels.back());
      char line[128];
      std::snprintf(line, sizeof line, "  frame %zu pixels: max abs diff %.6f (x255 = %.2f)", i,
                    static_cast<double>(diff), static_cast<double>(diff) * 255);
      say(line);
      // Encoded from our own pixels, so a pixel difference printed above carries into this line.
      // unsqueeze adds the leading axis: [H, W, 3] becomes [1, H, W, 3].
      const at::Tensor latent = vae.encode(frames[i].unsqueeze(0));
      H3Forward::report("frame " + std::to_string(i) + " latent", latent,
                        Ideogram4Parity::array(arrays, kf + "_latent", stage.file));
    }
    const ImageRender::Timer clock;
    const auto encoded = encoder.encode(prompt_, kinds_, frames, std::nullopt, kPictureLabel);
    const at::Tensor& ours = encoded.context;
    // Comes before the clock is read, so whatever work it completes is inside the printed time.
    core::eval(ours);
    const at::Tensor theirs = first(arrays, "context", stage.file);
    const std::vector<int> theirTags = tokenTags(arrays, stage.file);
    char line[128];
    std::snprintf(line, sizeof line, "  encoded %lld tokens (ComfyUI %lld) in %.1fs", static_cast<long long>(ours.size(0)),
                  static_cast<long long>(theirs.size(0)), clock.seconds());
    say(line);
    say(std::string("  token tags ") + (encoded.tags == theirTags ? "identical" : "DIFFER"));
    H3Forward::report("context", ours, theirs);
    // The groups pick rows by the reference's tags, so they are reported only if there is one tag
    // for each of our rows.
    if (static_cast<int64_t>(theirTags.size()) == ours.size(0)) groupReports(ours, theirs, theirTags);
    // The same prompt encoded from the reference's pixels. A gap that closes here came from
    // fitting the pictures; one that stays lies in the tokens or the encoder.
    const at::Tensor fromTheirs = encoder.encode(prompt_, kinds_, theirPixels, std::nullopt, kPictureLabel).context;
    H3Forward::report("context from ComfyUI's pixels", fromTheirs, theirs);
    int k = 0;
    for (const auto& [start, end] : pictureSpans(theirTags)) {
      H3Forward::report("    picture " + std::to_string(++k) + " rows " + std::to_string(start) + "..<" + std::to_string(end),
                        rows(ours, start, end), rows(theirs, start, end));
    }
  }

  // The size the run gives is the size of the frames it recorded: the frames are fitted to it, so
  // a size the dump merely claims would be allocated before anything could be compared.
  void checkFrameSize(const Stage& stage, const Arrays& arrays) const {
    // Decides nothing but which argument names the error quotes.
    const bool refine = stage.file != "cond.safetensors";
    int64_t pixels = 0;
    // An overflowing product clears fits instead of wrapping to a number that might match by
    // chance. A 64x32 canvas gives 2048 pixels, then 6144 values with three channels.
    const bool fits = stage.width >= 1 && stage.height >= 1 && !__builtin_mul_overflow(stage.width, stage.height, &pixels) &&
                      !__builtin_mul_overflow(pixels, 3, &pixels);
    for (size_t i = 0; i < pictures_.size(); ++i) {
      const std::string key = "kf" + std::to_string(i) + "_pixels";
      const at::Tensor theirs = first(arrays, key, stage.file);
      if (!fits || theirs.numel() != pixels)
        throw SmokeError(std::string("run.json args ") + (refine ? "\"refine_width\", \"refine_height\" " : "\"width\", \"height\" ") +
                         std::to_string(stage.width) + "x" + std::to_string(stage.height) + " are not the size of " +
                         stage.file + " \"" + key + "\" " + Ideogram4Parity::shapeText(theirs.sizes()));
    }
  }

  // The text rows and the vision rows by the reference's tags, of both contexts.
  static void groupReports(const at::Tensor& ours, const at::Tensor& theirs, const std::vector<int>& tags) {
    for (const auto& [label, tag] : {std::pair<const char*, int>{"text rows", 1}, {"vision rows", 0}}) {
      std::vector<int64_t> picked;
      for (size_t row = 0; row < tags.size(); ++row) {
        // Tags 1 0 0 1 put rows 0 and 3 in the text line, and rows 1 and 2 in the vision line.
        if (tags[row] == tag) picked.push_back(static_cast<int64_t>(row));
      }
      const at::Tensor index = at::tensor(picked, at::kLong);
      H3Forward::report(std::string("  ") + label, ours.index_select(0, index), theirs.index_select(0, index));
    }
  }

  Ideogram4Parity::Dump dump_;
  H3DumpArgs args_;
  std::vector<Stage> stages_;
  std::string prompt_, vae_, clip_;
  std::vector<core::RGBImage> pictures_;
  std::vector<h3::H3Prompt::Reference> kinds_;
};

}  // namespace

void runH3I2VEncode(const CommandArgs& args) {
  // The flag and its value are the whole command line; anything more or less gets the usage text.
  if (args.size() != 2 || args[0] != "--dump") throw SmokeError("usage: h3-i2v-encode --dump <dir>");
  I2VEncode(args[1]).run();
}

}  // namespace velmora

namespace velmora {

const CommandHelp& h3I2VEncodeHelp() {
  static const CommandHelp help{
      "usage: h3-i2v-encode --dump <dir>\n"
      "Image to video's frames, keyframes and prompt against tools/h3_dump.",
      {SharedOptions::dump("tools/h3_dump")}};
  return help;
}
}  // namespace velmora
